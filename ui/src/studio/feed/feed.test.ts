import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { captureLogs } from "../../testing/logs";
import { fakeStream } from "../session/testing/fakeMedia";
import { FRAME_BYTES, FrameReader, mirrorRows, type Surface2D, type VideoFrameFactory } from "./frameReader";
import { useVirtualCameraFeed, useVirtualCameraStatus } from "./hooks";
import { FakeDecodedFrames, installCameraHost, fakeEnvironment, type FakeEnvironment } from "./testing/fakeFeed";
import {
  FEED_STATS_GLOBAL,
  postFrame,
  runFeedLoop,
  startVirtualCameraOutput,
  stopVirtualCameraOutput,
  type FeedFrameStats,
  type FeedStatus,
} from "./virtualCameraFeed";

const settle = async () => {
  for (let turn = 0; turn < 5; turn += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

afterEach(() => {
  vi.useRealTimers();
});

function startLoop(environment: FakeEnvironment, mirrored = { value: false }) {
  const statuses: FeedStatus[] = [];
  const end = runFeedLoop({
    stream: fakeStream(),
    isMirrored: () => mirrored.value,
    report: (status) => statuses.push(status),
    environment,
  });
  return { statuses, end, mirrored };
}

/** A frame source whose picture holds, in every pixel, its row times 10000 plus its column. */
function columnFrames(width = 1280, height = 720, format = "RGBA"): VideoFrameFactory & { made: number } {
  const factory = Object.assign(
    () => {
      factory.made += 1;
      return {
        format,
        displayWidth: width,
        displayHeight: height,
        copyTo: (destination: AllowSharedBufferSource) => {
          const pixels = new Uint32Array(destination as ArrayBuffer);
          for (let row = 0; row < height; row += 1) {
            for (let column = 0; column < width; column += 1) pixels[row * width + column] = row * 10000 + column;
          }
          return Promise.resolve([{ offset: 0, stride: width * 4 }]);
        },
        close: () => undefined,
      };
    },
    { made: 0 },
  );
  return factory;
}

describe("feed loop", () => {
  it("starts the output, plays, then posts one frame per presented frame with one post in flight", async () => {
    const environment = fakeEnvironment();
    let releasePost: () => void = () => undefined;
    environment.postFrame = vi.fn(() => new Promise<void>((resolve) => (releasePost = resolve)));
    const { statuses, end } = startLoop(environment);
    expect(statuses).toEqual(["starting"]);
    await settle();
    expect(statuses).toEqual(["starting", "streaming"]);
    expect(environment.video.muted).toBe(true);
    expect(environment.video.playsInline).toBe(true);
    expect(environment.video.pendingFrames).toBe(1);

    environment.video.present();
    await settle();
    expect(environment.postFrame).toHaveBeenCalledTimes(1);
    // The next frame is asked for only once this post is over.
    expect(environment.video.pendingFrames).toBe(0);
    environment.video.present();
    releasePost();
    await settle();
    expect(environment.video.pendingFrames).toBe(1);
    expect(environment.surface.draws[0]).toEqual([environment.video, 0, 0, 1280, 720]);

    end();
    expect(environment.video.pendingFrames).toBe(0);
    expect(environment.video.srcObject).toBeNull();
    await settle();
    expect(environment.stopOutput).toHaveBeenCalledTimes(1);
    end();
    expect(environment.stopOutput).toHaveBeenCalledTimes(1);
  });

  it("takes the SDK's decoded pictures without playing the stream: each one, and the latest after a post", async () => {
    const environment = fakeEnvironment();
    const decoded = new FakeDecodedFrames();
    environment.decodedFrames = () => decoded;
    const releases: Array<() => void> = [];
    environment.postFrame = vi.fn((bytes: ArrayBuffer) => {
      environment.posts.push(bytes.slice(0));
      return new Promise<void>((resolve) => releases.push(resolve));
    });
    const mirrored = { value: false };
    const { statuses, end } = startLoop(environment, mirrored);
    await settle();
    expect(statuses).toEqual(["starting", "streaming"]);
    expect(environment.video.paused).toBe(true);
    expect(environment.video.srcObject).toBeNull();
    expect(environment.postFrame).not.toHaveBeenCalled();

    decoded.show();
    await settle();
    expect(environment.postFrame).toHaveBeenCalledTimes(1);
    // Pictures decoded during a post: only the latest goes, once the post is over.
    mirrored.value = true;
    decoded.show(640, 360, 7);
    decoded.show(640, 360, 9);
    await settle();
    expect(environment.postFrame).toHaveBeenCalledTimes(1);
    releases.shift()!();
    await settle();
    expect(environment.postFrame).toHaveBeenCalledTimes(2);
    releases.shift()!();
    await settle();
    // Nothing new decoded: nothing posted again.
    expect(environment.postFrame).toHaveBeenCalledTimes(2);
    const [first, second] = environment.posts.map((bytes) => new Uint32Array(bytes));
    expect([first[0], first[1279], first[1280 * 719 + 1279]]).toEqual([0, 639, 3590639]);
    expect(second[0]).toBe(9);
    expect(decoded.reads).toBe(2);
    expect(environment.surface.draws).toEqual([]);

    end();
    expect(decoded.subscribers).toBe(0);
    decoded.show();
    await settle();
    expect(environment.postFrame).toHaveBeenCalledTimes(2);
    expect(environment.stopOutput).toHaveBeenCalledTimes(1);
  });

  it("ends with error after the frame endpoint answers 409 three times in a row, and stops the output", async () => {
    const logs = captureLogs();
    const fetchMock = vi
      .spyOn(globalThis, "fetch")
      .mockImplementation(() => Promise.resolve(new Response(null, { status: 409 })));
    const environment = fakeEnvironment();
    environment.postFrame = postFrame;
    const { statuses } = startLoop(environment);
    await settle();
    for (let frame = 0; frame < 3; frame += 1) {
      environment.video.present();
      await settle();
    }
    expect(statuses).toEqual(["starting", "streaming", "error"]);
    expect(environment.events).toEqual(["start", "stop"]);
    expect(environment.video.pendingFrames).toBe(0);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    expect(fetchMock.mock.calls[0][0]).toBe("vcam://localhost/frame");
    expect(fetchMock.mock.calls[0][1]).toMatchObject({ method: "POST" });
    expect((fetchMock.mock.calls[0][1]?.body as ArrayBuffer).byteLength).toBe(FRAME_BYTES);
    const warning = logs.find("Virtual camera frame transport failed repeatedly");
    expect(warning?.level).toBe("warn");
    expect(String((warning?.context as { error: Error }).error)).toContain("virtual camera rejected frame: 409");
  });

  it.each([
    ["two failures then a success start the count again", [true, true, false, true, true, false], "streaming"],
    ["three failures after a success end the feed", [false, true, true, true], "error"],
  ])("%s", async (_what, failing, final) => {
    // The totals a measuring page script reads: a copy, counting posted frames and failures.
    const readStats = (window as unknown as Record<string, () => FeedFrameStats>)[FEED_STATS_GLOBAL];
    const before = readStats();
    const environment = fakeEnvironment();
    environment.postOutcomes.push(...failing.map((fails) => (fails ? new Error("rejected") : null)));
    const { statuses } = startLoop(environment);
    await settle();
    for (let frame = 0; frame < failing.length; frame += 1) {
      environment.video.present();
      await settle();
    }
    expect(statuses.at(-1)).toBe(final);
    expect(environment.postFrame).toHaveBeenCalledTimes(failing.length);
    const after = readStats();
    expect(after.frames - before.frames).toBe(failing.filter((fails) => !fails).length);
    expect(after.failures - before.failures).toBe(failing.filter((fails) => fails).length);
    expect(after.drawMs).toBeGreaterThanOrEqual(before.drawMs);
    after.frames = -1;
    expect(readStats().frames).not.toBe(-1);
  });

  it("reads the mirror setting for every frame, without restarting the output", async () => {
    const environment = fakeEnvironment();
    const { mirrored } = startLoop(environment);
    await settle();
    environment.video.present();
    await settle();
    mirrored.value = true;
    environment.video.present();
    await settle();
    expect(environment.surface.drawTransforms()).toEqual([
      [1, 0, 0, 1, 0, 0],
      [-1, 0, 0, 1, 1280, 0],
    ]);
    expect(environment.startOutput).toHaveBeenCalledTimes(1);
  });

  it("stretches a picture larger than 1280 x 720 through the canvas", async () => {
    const environment = fakeEnvironment({ frameFactory: columnFrames(1920, 1080) });
    environment.video.videoWidth = 1920;
    environment.video.videoHeight = 1080;
    startLoop(environment);
    await settle();
    environment.video.present();
    await settle();
    expect(environment.surface.draws).toEqual([[environment.video, 0, 0, 1280, 720]]);
  });

  it("falls back to a timer of 1000/30 ms when the video offers no frame callbacks", async () => {
    vi.useFakeTimers();
    const environment = fakeEnvironment();
    const bare = {
      muted: false,
      playsInline: false,
      srcObject: null,
      videoWidth: 1280,
      videoHeight: 720,
      play: () => Promise.resolve(),
      pause: () => undefined,
    };
    environment.createVideo = () => bare as unknown as HTMLVideoElement;
    startLoop(environment);
    await vi.advanceTimersByTimeAsync(0);
    expect(environment.postFrame).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(34);
    expect(environment.postFrame).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(34);
    expect(environment.postFrame).toHaveBeenCalledTimes(2);
  });

  it.each([
    [
      "the output cannot start",
      (environment: FakeEnvironment) => (environment.startOutput = () => Promise.reject(new Error("busy"))),
    ],
    [
      "playback fails",
      (environment: FakeEnvironment) => (environment.video.playResult = Promise.reject(new Error("NotAllowedError"))),
    ],
  ])("reports error and stops the output when %s", async (_what, breakIt) => {
    const logs = captureLogs();
    const environment = fakeEnvironment();
    void breakIt(environment);
    const { statuses } = startLoop(environment);
    await settle();
    expect(statuses).toEqual(["starting", "error"]);
    expect(logs.has("warn", "Virtual camera stream unavailable")).toBe(true);
    expect(environment.stopOutput).toHaveBeenCalledTimes(1);
    expect(environment.postFrame).not.toHaveBeenCalled();
  });

  it("an ended loop ignores a late start: no playback, no status", async () => {
    const environment = fakeEnvironment();
    let finishStart: () => void = () => undefined;
    environment.startOutput = () => new Promise<void>((resolve) => (finishStart = resolve));
    const { statuses, end } = startLoop(environment);
    end();
    finishStart();
    await settle();
    expect(statuses).toEqual(["starting"]);
    expect(environment.video.paused).toBe(true);
    expect(environment.video.pendingFrames).toBe(0);
  });

  it("without a 2D surface, warns and reports error afterwards, unless ended first", async () => {
    const logs = captureLogs();
    const environment = fakeEnvironment({ surface: false });
    const { statuses } = startLoop(environment);
    expect(statuses).toEqual([]);
    await settle();
    expect(statuses).toEqual(["error"]);
    expect(logs.has("warn", "Virtual camera sink disabled: 2D canvas unavailable")).toBe(true);
    expect(environment.startOutput).not.toHaveBeenCalled();

    const quick = startLoop(fakeEnvironment({ surface: false }));
    quick.end();
    await settle();
    expect(quick.statuses).toEqual([]);
  });
});

describe("frame reader", () => {
  const video = { videoWidth: 1280, videoHeight: 720 } as HTMLVideoElement;

  it("copies a 1280 x 720 frame into one reused buffer and mirrors it there, column x to 1279 - x", async () => {
    const surface = fakeEnvironment().surface;
    const frames = columnFrames();
    const reader = new FrameReader(surface as unknown as Surface2D, frames);
    const plain = await reader.read(video, false);
    const plainPixels = new Uint32Array(plain);
    expect(plain.byteLength).toBe(FRAME_BYTES);
    expect([plainPixels[0], plainPixels[1279], plainPixels[1280 * 719 + 5]]).toEqual([0, 1279, 7190005]);
    const flipped = await reader.read(video, true);
    expect(flipped).toBe(plain);
    const pixels = new Uint32Array(flipped);
    for (const row of [0, 359, 719]) {
      for (const column of [0, 1, 639, 640, 1279])
        expect(pixels[row * 1280 + column]).toBe(row * 10000 + 1279 - column);
    }
    expect(surface.draws).toEqual([]);
    expect(frames.made).toBe(2);
  });

  it.each([
    [640, 360],
    [640, 480],
    [1, 1],
    [1280, 360],
  ])(
    "stretches a %ix%i frame onto 1280 x 720 from the nearest pixels, mirrored by the same rule",
    async (width, height) => {
      const surface = fakeEnvironment().surface;
      const reader = new FrameReader(surface as unknown as Surface2D, columnFrames(width, height));
      const small = { videoWidth: width, videoHeight: height } as HTMLVideoElement;
      const nearest = (index: number, size: number, source: number) => Math.floor(((index + 0.5) * source) / size);
      const expected = (row: number, column: number) =>
        nearest(row, 720, height) * 10000 + nearest(column, 1280, width);
      const plain = new Uint32Array((await reader.read(small, false)).slice(0));
      const mirrored = new Uint32Array(await reader.read(small, true));
      for (const row of [0, 1, 2, 359, 360, 719]) {
        for (const column of [0, 1, 2, 3, 638, 639, 640, 1278, 1279]) {
          expect(plain[row * 1280 + column]).toBe(expected(row, column));
          expect(mirrored[row * 1280 + column]).toBe(expected(row, 1279 - column));
        }
      }
      expect(surface.draws).toEqual([]);
    },
  );

  it.each([
    [640, 360],
    [1280, 720],
    [1, 1],
  ])(
    "gives a decoded %ix%i picture the same bytes as a video frame of it, mirrored the same",
    async (width, height) => {
      const surface = fakeEnvironment().surface;
      const small = { videoWidth: width, videoHeight: height } as HTMLVideoElement;
      const decoded = new FakeDecodedFrames();
      decoded.show(width, height);
      for (const mirrored of [false, true]) {
        const fromVideo = new Uint32Array(
          (
            await new FrameReader(surface as unknown as Surface2D, columnFrames(width, height)).read(small, mirrored)
          ).slice(0),
        );
        const fromPicture = new FrameReader(surface as unknown as Surface2D, null).readPicture(decoded, mirrored);
        expect(fromPicture).not.toBeNull();
        const pixels = new Uint32Array(fromPicture!);
        const differing = fromVideo.filter((pixel, index) => pixels[index] !== pixel).length;
        expect([pixels.length, differing]).toEqual([1280 * 720, 0]);
      }
      expect(surface.draws).toEqual([]);
    },
  );

  it("reads no decoded picture before the first, and draws one larger than 1280 x 720 through the canvas", () => {
    const surface = fakeEnvironment().surface;
    const reader = new FrameReader(surface as unknown as Surface2D, null);
    const decoded = new FakeDecodedFrames();
    expect(reader.readPicture(decoded, false)).toBeNull();
    decoded.show(1920, 1080);
    expect(reader.readPicture(decoded, true)?.byteLength).toBe(FRAME_BYTES);
    expect(surface.draws).toEqual([[decoded.image, 0, 0, 1280, 720]]);
    expect(surface.drawTransforms()).toEqual([[-1, 0, 0, 1, 1280, 0]]);
  });

  it("draws one frame when the video has no current frame to take, and copies the next", async () => {
    const surface = fakeEnvironment().surface;
    const frames = columnFrames();
    let first = true;
    const reader = new FrameReader(surface as unknown as Surface2D, (source) => {
      if (first) {
        first = false;
        throw new DOMException("no frame yet", "InvalidStateError");
      }
      return frames(source);
    });
    await reader.read(video, false);
    expect(surface.draws).toHaveLength(1);
    await reader.read(video, false);
    expect(surface.draws).toHaveLength(1);
    expect(frames.made).toBe(1);
    expect(reader.copiesFrames).toBe(true);
  });

  it("draws instead, from then on, once a copy fails", async () => {
    const surface = fakeEnvironment().surface;
    let made = 0;
    const failing: VideoFrameFactory = () => {
      made += 1;
      return {
        format: "BGRA",
        displayWidth: 1280,
        displayHeight: 720,
        copyTo: () => Promise.reject(new Error("NotSupportedError")),
        close: () => undefined,
      };
    };
    const reader = new FrameReader(surface as unknown as Surface2D, failing);
    const first = await reader.read(video, true);
    await reader.read(video, false);
    expect(first.byteLength).toBe(FRAME_BYTES);
    expect(made).toBe(1);
    expect(reader.copiesFrames).toBe(false);
    expect(surface.drawTransforms()).toEqual([
      [-1, 0, 0, 1, 1280, 0],
      [1, 0, 0, 1, 0, 0],
    ]);
  });

  // WebKitGTK's frames come as BGRA whatever format the copy asks for: the bytes posted are RGBA.
  it.each([
    ["RGBA", 1280, 720, 0x44332211],
    ["RGBX", 640, 360, 0x44332211],
    ["BGRA", 1280, 720, 0x44112233],
    ["BGRX", 640, 360, 0x44112233],
  ])("posts a %s %ix%i frame as RGBA bytes", async (format, width, height, expected) => {
    const surface = fakeEnvironment().surface;
    const pixel = (): VideoFrameFactory => () => ({
      format,
      displayWidth: width,
      displayHeight: height,
      copyTo: (destination: AllowSharedBufferSource) => {
        // Bytes 11 22 33 44 in memory: the first three are the colour in the frame's own order.
        new Uint32Array(destination as ArrayBuffer).fill(0x44332211);
        return Promise.resolve([{ offset: 0, stride: width * 4 }]);
      },
      close: () => undefined,
    });
    const small = { videoWidth: width, videoHeight: height } as HTMLVideoElement;
    for (const mirrored of [false, true]) {
      const reader = new FrameReader(surface as unknown as Surface2D, pixel());
      const pixels = new Uint32Array(await reader.read(small, mirrored));
      expect([pixels[0], pixels[1280 * 720 - 1]]).toEqual([expected, expected]);
    }
    expect(surface.draws).toEqual([]);
  });

  it("draws frames of a planar format through the canvas", async () => {
    const surface = fakeEnvironment().surface;
    const reader = new FrameReader(surface as unknown as Surface2D, columnFrames(1280, 720, "I420"));
    await reader.read(video, false);
    expect(surface.draws).toHaveLength(1);
    expect(reader.copiesFrames).toBe(false);
  });

  it("mirrors rows of any width in place", () => {
    const pixels = Uint32Array.from([1, 2, 3, 4, 5, 6]);
    mirrorRows(pixels, 3, 2);
    expect([...pixels]).toEqual([3, 2, 1, 6, 5, 4]);
  });
});

describe("host output", () => {
  it("starts with 1280 x 720 at 30 through the queue", async () => {
    const camera = installCameraHost();
    await startVirtualCameraOutput();
    await stopVirtualCameraOutput();
    expect(camera.host.calls).toEqual([
      { command: "start_virtual_camera_stream", args: { width: 1280, height: 720, fps: 30 } },
      { command: "stop_virtual_camera_stream", args: {} },
    ]);
  });

  it("stops an output left streaming and starts once more", async () => {
    const camera = installCameraHost();
    camera.script("start_virtual_camera_stream", { error: { kind: "invalidState", message: "already streaming" } });
    camera.script("get_virtual_camera_status", { ok: { state: "streaming", detail: null } });
    await startVirtualCameraOutput();
    expect(camera.host.calls.map((call) => call.command)).toEqual([
      "start_virtual_camera_stream",
      "get_virtual_camera_status",
      "stop_virtual_camera_stream",
      "start_virtual_camera_stream",
    ]);
  });

  it.each([
    [
      "invalidState while not streaming",
      [{ error: { kind: "invalidState", message: "not installed" } }],
      { ok: { state: "notInstalled", detail: null } },
      { kind: "invalidState", message: "not installed" },
    ],
    [
      "another error",
      [{ error: { kind: "backend", message: "frame sink state poisoned" } }],
      null,
      { kind: "backend", message: "frame sink state poisoned" },
    ],
    [
      "a second refusal",
      [{ error: { kind: "invalidState", message: "a" } }, { error: { kind: "invalidState", message: "b" } }],
      { ok: { state: "streaming", detail: null } },
      { kind: "invalidState", message: "b" },
    ],
  ])("fails with the host's error value on %s", async (_what, starts, status, error) => {
    const camera = installCameraHost();
    camera.script("start_virtual_camera_stream", ...starts);
    if (status) camera.script("get_virtual_camera_status", status);
    await expect(startVirtualCameraOutput()).rejects.toEqual(error);
  });
});

describe("useVirtualCameraFeed", () => {
  it("reads idle for another stream or when disabled; a changed stream stops the old output before starting anew", async () => {
    const camera = installCameraHost();
    const first = fakeStream();
    const second = fakeStream();
    const environment = { ...fakeEnvironment() };
    environment.startOutput = startVirtualCameraOutput;
    environment.stopOutput = stopVirtualCameraOutput;
    const { result, rerender } = renderHook(
      ({ stream, enabled }: { stream: MediaStream | null; enabled: boolean }) =>
        useVirtualCameraFeed(stream, enabled, false, environment),
      { initialProps: { stream: first, enabled: false } },
    );
    expect(result.current).toBe("idle");
    rerender({ stream: first, enabled: true });
    expect(result.current).toBe("starting");
    await act(settle);
    expect(result.current).toBe("streaming");
    rerender({ stream: second, enabled: true });
    expect(result.current).toBe("starting");
    await act(settle);
    expect(result.current).toBe("streaming");
    expect(camera.host.calls.map((call) => call.command)).toEqual([
      "start_virtual_camera_stream",
      "stop_virtual_camera_stream",
      "start_virtual_camera_stream",
    ]);
    rerender({ stream: second, enabled: false });
    expect(result.current).toBe("idle");
    await act(settle);
    expect(camera.host.calls.at(-1)?.command).toBe("stop_virtual_camera_stream");
  });
});

describe("virtual camera status", () => {
  it("reads the status after subscribing and polls every 3000 ms only while awaiting approval", async () => {
    vi.useFakeTimers();
    const camera = installCameraHost();
    camera.status = { state: "awaitingApproval", detail: null };
    const { result } = renderHook(() => useVirtualCameraStatus());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current).toEqual({ state: "awaitingApproval", detail: null });
    expect(camera.host.listenerCount("virtual-camera-status")).toBe(1);
    const reads = () => camera.host.callsOf("get_virtual_camera_status").length;
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(reads()).toBe(2);
    camera.status = { state: "installed", detail: null };
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(reads()).toBe(3);
    expect(result.current).toEqual({ state: "installed", detail: null });
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(reads()).toBe(3);
    // An event showing approval pending again starts the polling again.
    act(() => camera.host.emit("virtual-camera-status", { state: "awaitingApproval", detail: "approve" }));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(reads()).toBe(4);
  });

  it("discards a read that an event overtook", async () => {
    const camera = installCameraHost();
    camera.status = { state: "notInstalled", detail: null };
    const bridge = window.__MIRELVANTA_HOST__!;
    const invoke = bridge.invoke.bind(bridge);
    let answerRead: () => void = () => undefined;
    bridge.invoke = (command, args) =>
      command === "get_virtual_camera_status"
        ? new Promise((resolve) => (answerRead = () => resolve(invoke(command, args))))
        : invoke(command, args);
    const { result } = renderHook(() => useVirtualCameraStatus());
    await act(settle);
    act(() => camera.host.emit("virtual-camera-status", { state: "error", detail: "camera worker stopped" }));
    answerRead();
    await act(settle);
    expect(result.current).toEqual({ state: "error", detail: "camera worker stopped" });
  });

  it("keeps polling after a failed read while approval is awaited, and warns", async () => {
    vi.useFakeTimers();
    const logs = captureLogs();
    const camera = installCameraHost();
    camera.status = { state: "awaitingApproval", detail: null };
    const { result } = renderHook(() => useVirtualCameraStatus());
    await act(() => vi.advanceTimersByTimeAsync(0));
    camera.script("get_virtual_camera_status", { error: { kind: "backend", message: "camera worker stopped" } });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(logs.has("warn", "Unable to read virtual camera status")).toBe(true);
    expect(result.current).toEqual({ state: "awaitingApproval", detail: null });
    camera.status = { state: "installed", detail: null };
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(result.current).toEqual({ state: "installed", detail: null });
  });

  it("stops the timer and unsubscribes when the screen goes away, and is not followed outside the host", async () => {
    vi.useFakeTimers();
    const camera = installCameraHost();
    camera.status = { state: "awaitingApproval", detail: null };
    const { unmount } = renderHook(() => useVirtualCameraStatus());
    await act(() => vi.advanceTimersByTimeAsync(0));
    unmount();
    await vi.advanceTimersByTimeAsync(10000);
    expect(camera.host.callsOf("get_virtual_camera_status")).toHaveLength(1);
    expect(camera.host.listenerCount("virtual-camera-status")).toBe(0);

    camera.host.uninstall();
    const outside = renderHook(() => useVirtualCameraStatus());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(outside.result.current).toBeNull();
  });

  it("warns when the subscription fails", async () => {
    const logs = captureLogs();
    installCameraHost();
    const bridge = window.__MIRELVANTA_HOST__!;
    bridge.listen = () => Promise.reject(new Error("no events"));
    const { result } = renderHook(() => useVirtualCameraStatus());
    await act(settle);
    expect(result.current).toBeNull();
    expect(logs.has("warn", "Unable to read virtual camera status")).toBe(true);
  });
});
