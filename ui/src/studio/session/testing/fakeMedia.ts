// Media tracks and streams for unit tests: the test environment has no camera.

export class FakeTrack extends EventTarget {
  readonly id = crypto.randomUUID();
  readyState: MediaStreamTrackState = "live";

  constructor(
    readonly kind: "video" | "audio" = "video",
    private readonly settings: MediaTrackSettings = { width: 1280, height: 720, frameRate: 30 },
  ) {
    super();
  }

  getSettings(): MediaTrackSettings {
    return { ...this.settings };
  }

  stop(): void {
    this.readyState = "ended";
  }

  /** What the browser does when the source goes away: the track ends and says so. */
  end(): void {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

export function fakeTrack(kind: "video" | "audio" = "video", settings?: MediaTrackSettings): MediaStreamTrack {
  return new FakeTrack(kind, settings) as unknown as MediaStreamTrack;
}

export function fakeStream(...tracks: MediaStreamTrack[]): MediaStream {
  return new MediaStream(tracks.length > 0 ? tracks : [fakeTrack()]);
}

// happy-dom's MediaStream has no getTracks(); browsers do.
if (typeof MediaStream !== "undefined" && typeof MediaStream.prototype.getTracks !== "function") {
  MediaStream.prototype.getTracks = function getTracks(this: MediaStream) {
    return [...this.getAudioTracks(), ...this.getVideoTracks()];
  };
}
