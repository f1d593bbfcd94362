// Opens and closes the physical camera that feeds the studio. The program's own virtual camera is
// never opened: its picture is the processed output, and feeding it back in would loop the video.

export type CaptureStatus = "idle" | "opening" | "live";

export type CaptureErrorKind =
  | "unsupported"
  | "permissionDenied"
  | "notFound"
  | "busy"
  | "captureFailed"
  | "noOtherCamera"
  | "disconnected"
  | "playbackFailed";

export interface CaptureState {
  status: CaptureStatus;
  inputStream: MediaStream | null;
  error: CaptureErrorKind | null;
}

export const idleCaptureState: CaptureState = { status: "idle", inputStream: null, error: null };

/** The parts of the web view's media capture interface that the controller uses. */
export interface MediaDevicesLike {
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  enumerateDevices?: () => Promise<MediaDeviceInfo[]>;
}

const ownCameraName = "mirelvanta camera";

/** The own camera's label: the name itself, or the name followed by a blank and more ("… 2"). */
export function isOwnCameraLabel(label: string): boolean {
  const normalised = label.trim().toLowerCase();
  return normalised === ownCameraName || normalised.startsWith(`${ownCameraName} `);
}

/**
 * The preferred real camera of the enumeration when listed, else the first; blank labels (no
 * permission yet) are never chosen.
 */
export function pickCandidate(
  devices: readonly MediaDeviceInfo[],
  excludedId?: string,
  preferredId?: string | null,
): MediaDeviceInfo | null {
  const usable = devices.filter(
    (device) =>
      device.kind === "videoinput" &&
      device.deviceId !== "" &&
      device.deviceId !== "default" &&
      device.deviceId !== excludedId &&
      device.label.trim() !== "" &&
      !isOwnCameraLabel(device.label),
  );
  return usable.find((device) => device.deviceId === preferredId) ?? usable[0] ?? null;
}

export function captureErrorKind(error: unknown): CaptureErrorKind {
  const name =
    error instanceof Error || (typeof error === "object" && error !== null && "name" in error)
      ? String(error.name)
      : "";
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
      return "permissionDenied";
    case "NotFoundError":
    case "OverconstrainedError":
      return "notFound";
    case "NotReadableError":
    case "AbortError":
      return "busy";
    default:
      return "captureFailed";
  }
}

const videoRequest: MediaTrackConstraints = {
  width: { ideal: 1280 },
  height: { ideal: 720 },
  frameRate: { ideal: 30 },
};

function requestFor(deviceId: string | null): MediaStreamConstraints {
  return {
    audio: false,
    video: deviceId === null ? { ...videoRequest } : { ...videoRequest, deviceId: { exact: deviceId } },
  };
}

const hasLiveVideo = (stream: MediaStream) => stream.getVideoTracks().some((track) => track.readyState === "live");
const ownTrack = (stream: MediaStream) => stream.getVideoTracks().find((track) => isOwnCameraLabel(track.label));

class Attempt {
  readonly tracks: MediaStreamTrack[] = [];
  constructor(readonly onEnded: () => void) {}

  adopt(stream: MediaStream) {
    for (const track of stream.getTracks()) {
      if (this.tracks.includes(track)) continue;
      this.tracks.push(track);
      track.addEventListener("ended", this.onEnded);
    }
  }

  release() {
    for (const track of this.tracks.splice(0)) {
      track.removeEventListener("ended", this.onEnded);
      track.stop();
    }
  }
}

// Thrown inside an attempt to end it with a kind of our own rather than one mapped from a failure.
class AttemptEnd extends Error {
  constructor(readonly kind: CaptureErrorKind) {
    super(kind);
  }
}

export class CaptureController {
  private state: CaptureState = idleCaptureState;
  private current: Attempt | null = null;
  private readonly listeners = new Set<(state: CaptureState) => void>();

  constructor(private readonly devices: () => MediaDevicesLike | undefined) {}

  getState = (): CaptureState => this.state;

  subscribe = (listener: (state: CaptureState) => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(state: CaptureState) {
    this.state = state;
    for (const listener of this.listeners) listener(state);
  }

  /** Opens the first real camera, or `preferredDeviceId` when it is still listed (the camera open before). */
  start = (preferredDeviceId: string | null = null): void => {
    if (this.current) return;
    const devices = this.devices();
    const getUserMedia = devices?.getUserMedia?.bind(devices);
    if (!devices || !getUserMedia) {
      this.set({ status: "idle", inputStream: null, error: "unsupported" });
      return;
    }
    const attempt: Attempt = new Attempt(() => this.end(attempt, "disconnected"));
    this.current = attempt;
    this.set({ status: "opening", inputStream: null, error: null });
    void this.open(attempt, devices, getUserMedia, preferredDeviceId);
  };

  private async open(
    attempt: Attempt,
    devices: MediaDevicesLike,
    getUserMedia: (constraints: MediaStreamConstraints) => Promise<MediaStream>,
    preferredDeviceId: string | null,
  ) {
    const enumerate = devices.enumerateDevices?.bind(devices);
    const isCurrent = () => this.current === attempt;
    try {
      let candidate: MediaDeviceInfo | null = null;
      if (enumerate) candidate = pickCandidate(await enumerate().catch(() => []), undefined, preferredDeviceId);
      if (!isCurrent()) return;

      let stream = await getUserMedia(requestFor(candidate?.deviceId ?? null));
      attempt.adopt(stream);
      if (!isCurrent()) return attempt.release();
      if (!hasLiveVideo(stream)) throw new AttemptEnd("disconnected");

      const own = ownTrack(stream);
      if (own) {
        if (!enumerate) throw new AttemptEnd("noOtherCamera");
        const listed = await enumerate();
        if (!isCurrent()) return;
        const other = pickCandidate(listed, own.getSettings().deviceId);
        if (!other) throw new AttemptEnd("noOtherCamera");
        attempt.release();
        stream = await getUserMedia(requestFor(other.deviceId));
        attempt.adopt(stream);
        if (!isCurrent()) return attempt.release();
        if (!hasLiveVideo(stream) || ownTrack(stream)) throw new AttemptEnd("noOtherCamera");
      }
      this.set({ status: "live", inputStream: stream, error: null });
    } catch (error) {
      this.end(attempt, error instanceof AttemptEnd ? error.kind : captureErrorKind(error));
    }
  }

  private end(attempt: Attempt, kind: CaptureErrorKind) {
    if (this.current !== attempt) {
      // A superseded attempt only cleans up after itself.
      attempt.release();
      return;
    }
    this.current = null;
    attempt.release();
    this.set({ status: "idle", inputStream: null, error: kind });
  }

  stop = (): void => {
    const attempt = this.current;
    this.current = null;
    attempt?.release();
    this.set(idleCaptureState);
  };

  failPlayback = (): void => {
    if (this.current) this.end(this.current, "playbackFailed");
  };

  /** The owner went away: every adopted track stops and late steps of the attempt change nothing. */
  dispose = (): void => {
    const attempt = this.current;
    this.current = null;
    attempt?.release();
  };
}
