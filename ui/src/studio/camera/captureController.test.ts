import { describe, expect, it } from "vitest";
import { CaptureController, captureErrorKind, isOwnCameraLabel, pickCandidate } from "./captureController";

class FakeTrack extends EventTarget {
  readyState: "live" | "ended" = "live";
  stopped = false;
  constructor(
    readonly label: string,
    readonly deviceId: string,
    readonly kind = "video",
  ) {
    super();
  }
  stop() {
    this.stopped = true;
    this.readyState = "ended";
  }
  getSettings() {
    return { deviceId: this.deviceId };
  }
  unplug() {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

function fakeStream(tracks: FakeTrack[]) {
  return {
    getTracks: () => tracks,
    getVideoTracks: () => tracks.filter((track) => track.kind === "video"),
  } as unknown as MediaStream;
}

const device = (deviceId: string, label: string, kind = "videoinput") =>
  ({ deviceId, label, kind, groupId: "" }) as MediaDeviceInfo;

interface Camera {
  id: string;
  label: string;
}

// A machine with these cameras; `generic` is what a request without a device id gets.
function machine(cameras: Camera[], options: { labels?: boolean; generic?: string; enumerate?: boolean } = {}) {
  const tracks: FakeTrack[] = [];
  const requests: Array<string | null> = [];
  let hold: Promise<void> | null = null;
  const devices = {
    getUserMedia: async (constraints: MediaStreamConstraints) => {
      const video = constraints.video as MediaTrackConstraints;
      const exact = (video.deviceId as { exact?: string } | undefined)?.exact ?? null;
      requests.push(exact);
      if (hold) await hold;
      const camera = cameras.find((entry) => entry.id === (exact ?? options.generic ?? cameras[0]?.id));
      if (!camera) throw Object.assign(new Error("none"), { name: "NotFoundError" });
      const track = new FakeTrack(camera.label, camera.id);
      tracks.push(track);
      return fakeStream([track]);
    },
    enumerateDevices:
      options.enumerate === false
        ? undefined
        : () =>
            Promise.resolve(cameras.map((camera) => device(camera.id, options.labels === false ? "" : camera.label))),
  };
  return {
    devices,
    tracks,
    requests,
    holdRequests() {
      let release!: () => void;
      hold = new Promise((resolve) => (release = resolve));
      return () => {
        hold = null;
        release();
      };
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("own-camera and candidate rules", () => {
  it.each([
    ["Mirelvanta Camera", true],
    ["  mirelvanta camera  ", true],
    ["Mirelvanta Camera 2", true],
    ["Mirelvanta Cameras", false],
    ["Mirelvanta Camera2", false],
    ["USB Camera", false],
  ])("%j is the own camera: %s", (label, own) => {
    expect(isOwnCameraLabel(label)).toBe(own);
  });

  it("skips other kinds, empty and default ids, blank labels, the own camera and the excluded id", () => {
    const list = [
      device("mic", "Mic", "audioinput"),
      device("", "No id"),
      device("default", "Default"),
      device("blank", "   "),
      device("own", "Mirelvanta Camera"),
      device("x", "Excluded"),
      device("usb", "USB Camera"),
    ];
    expect(pickCandidate(list, "x")?.deviceId).toBe("usb");
    expect(pickCandidate(list.slice(0, 5))).toBeNull();
  });

  it.each([
    ["NotAllowedError", "permissionDenied"],
    ["SecurityError", "permissionDenied"],
    ["NotFoundError", "notFound"],
    ["OverconstrainedError", "notFound"],
    ["NotReadableError", "busy"],
    ["AbortError", "busy"],
    ["TypeError", "captureFailed"],
  ])("a failure named %s is %s", (name, kind) => {
    expect(captureErrorKind(Object.assign(new Error("x"), { name }))).toBe(kind);
  });
});

describe("CaptureController", () => {
  it("opens the first real camera by its exact id", async () => {
    const m = machine([
      { id: "own", label: "Mirelvanta Camera" },
      { id: "usb", label: "USB Camera" },
    ]);
    const controller = new CaptureController(() => m.devices);
    controller.start();
    expect(controller.getState().status).toBe("opening");
    await settle();
    expect(m.requests).toEqual(["usb"]);
    expect(controller.getState()).toMatchObject({ status: "live", error: null });
  });

  it("with only the own camera ends noOtherCamera and leaves none of its tracks running", async () => {
    const m = machine([{ id: "own", label: "Mirelvanta Camera" }], { labels: false });
    const controller = new CaptureController(() => m.devices);
    controller.start();
    await settle();
    expect(m.requests).toEqual([null]);
    expect(controller.getState()).toEqual({ status: "idle", inputStream: null, error: "noOtherCamera" });
    expect(m.tracks.every((track) => track.stopped)).toBe(true);
  });

  it("falls back to another camera when the generic request gave the own one", async () => {
    const m = machine(
      [
        { id: "own", label: "Mirelvanta Camera 1" },
        { id: "usb", label: "USB Camera" },
      ],
      { labels: false, generic: "own" },
    );
    // Labels appear once the first request has granted permission.
    const controller = new CaptureController(() => ({
      getUserMedia: m.devices.getUserMedia,
      enumerateDevices: async () => {
        const list = await m.devices.enumerateDevices!();
        return m.requests.length === 0 ? list : [device("own", "Mirelvanta Camera 1"), device("usb", "USB Camera")];
      },
    }));
    controller.start();
    await settle();
    expect(m.requests).toEqual([null, "usb"]);
    expect(m.tracks[0].stopped).toBe(true);
    expect(controller.getState().status).toBe("live");
  });

  it("without enumeration, an own-camera stream ends noOtherCamera", async () => {
    const m = machine([{ id: "own", label: "Mirelvanta Camera" }], { enumerate: false });
    const controller = new CaptureController(() => m.devices);
    controller.start();
    await settle();
    expect(controller.getState().error).toBe("noOtherCamera");
  });

  it("a track that ends while live gives disconnected", async () => {
    const m = machine([{ id: "usb", label: "USB Camera" }]);
    const controller = new CaptureController(() => m.devices);
    controller.start();
    await settle();
    m.tracks[0].unplug();
    expect(controller.getState()).toEqual({ status: "idle", inputStream: null, error: "disconnected" });
  });

  it("close while opening ends idle without error and stops the late stream at once", async () => {
    const m = machine([{ id: "usb", label: "USB Camera" }]);
    const release = m.holdRequests();
    const controller = new CaptureController(() => m.devices);
    controller.start();
    await settle();
    controller.stop();
    release();
    await settle();
    expect(controller.getState()).toEqual({ status: "idle", inputStream: null, error: null });
    expect(m.tracks[0].stopped).toBe(true);
  });

  it("a second start while opening or live does nothing", async () => {
    const m = machine([{ id: "usb", label: "USB Camera" }]);
    const controller = new CaptureController(() => m.devices);
    controller.start();
    controller.start();
    await settle();
    controller.start();
    await settle();
    expect(m.requests).toHaveLength(1);
  });

  it.each([
    [undefined, "unsupported"],
    [{}, "unsupported"],
  ])("no user-media request gives unsupported", (devices, kind) => {
    const controller = new CaptureController(() => devices);
    controller.start();
    expect(controller.getState()).toEqual({ status: "idle", inputStream: null, error: kind });
  });

  it("a refused request maps to its kind, and the next start clears it", async () => {
    const m = machine([]);
    const controller = new CaptureController(() => m.devices);
    controller.start();
    await settle();
    expect(controller.getState().error).toBe("notFound");
    controller.start();
    expect(controller.getState()).toMatchObject({ status: "opening", error: null });
  });

  it("playback failure ends the attempt with playbackFailed", async () => {
    const m = machine([{ id: "usb", label: "USB Camera" }]);
    const controller = new CaptureController(() => m.devices);
    controller.start();
    await settle();
    controller.failPlayback();
    expect(controller.getState().error).toBe("playbackFailed");
    expect(m.tracks[0].stopped).toBe(true);
  });
});
