import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type DecodedFrames, registerDecodedFrames } from "../../realtime/decodedFrames";
import { VideoView, containRect } from "./VideoView";

let draws: number[][];
let drawTimes: number[];
let clears: number;
let frameCallbacks: Map<number, () => void>;
let nextHandle: number;
let playResult: Promise<void>;
let picture: { readyState: number; width: number; height: number; time: number };

function stubVideo({ frameCallbacks: withCallbacks }: { frameCallbacks: boolean }) {
  const proto = HTMLMediaElement.prototype as unknown as Record<string, unknown>;
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => playResult);
  vi.spyOn(HTMLMediaElement.prototype, "readyState", "get").mockImplementation(() => picture.readyState);
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "get").mockImplementation(() => picture.time);
  // jsdom's video has no picture size.
  Object.defineProperty(HTMLVideoElement.prototype, "videoWidth", { configurable: true, get: () => picture.width });
  Object.defineProperty(HTMLVideoElement.prototype, "videoHeight", { configurable: true, get: () => picture.height });
  if (withCallbacks) {
    proto.requestVideoFrameCallback = (callback: () => void) => {
      nextHandle += 1;
      frameCallbacks.set(nextHandle, callback);
      return nextHandle;
    };
    proto.cancelVideoFrameCallback = (handle: number) => frameCallbacks.delete(handle);
  }
}

/** The stream presents a new frame: every pending frame callback runs once. */
function present(time: number, width = 1280, height = 720) {
  picture = { readyState: 2, width, height, time };
  const pending = [...frameCallbacks.values()];
  frameCallbacks.clear();
  for (const callback of pending) callback();
}

/** Display frames pass (the views draw in animation frames). */
const later = (ms = 50) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers();
  draws = [];
  drawTimes = [];
  clears = 0;
  frameCallbacks = new Map();
  nextHandle = 0;
  playResult = Promise.resolve();
  picture = { readyState: 0, width: 0, height: 0, time: 0 };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
    () =>
      ({
        clearRect: () => (clears += 1),
        drawImage: (_source: unknown, ...box: number[]) => {
          draws.push(box);
          drawTimes.push(performance.now());
        },
      }) as unknown as RenderingContext,
  );
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(320);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(180);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  const proto = HTMLMediaElement.prototype as unknown as Record<string, unknown>;
  delete proto.requestVideoFrameCallback;
  delete proto.cancelVideoFrameCallback;
  delete (HTMLVideoElement.prototype as unknown as Record<string, unknown>).videoWidth;
  delete (HTMLVideoElement.prototype as unknown as Record<string, unknown>).videoHeight;
});

const stream = new MediaStream();

describe("VideoView", () => {
  it("plays the stream in a hidden video and draws each presented frame into a canvas of the box's size", async () => {
    stubVideo({ frameCallbacks: true });
    const { getByRole, container } = render(<VideoView stream={stream} label="Preview" onPlaybackFailed={vi.fn()} />);
    const video = container.querySelector("video")!;
    expect(video.srcObject).toBe(stream);
    expect(video.muted).toBe(true);
    expect(video.className).toBe("hidden");
    const canvas = getByRole("img", { name: "Preview" }) as HTMLCanvasElement;
    expect(canvas.tagName).toBe("CANVAS");

    present(1);
    await later();
    present(1.033);
    await later();
    expect(draws).toEqual([
      [0, 0, 320, 180],
      [0, 0, 320, 180],
    ]);
    expect(clears).toBe(2);
    expect([canvas.width, canvas.height]).toEqual([320, 180]);
  });

  it("draws the SDK's decoded pictures as they come, without playing its stream", async () => {
    stubVideo({ frameCallbacks: true });
    const listeners = new Set<() => void>();
    const image = { decoded: true } as unknown as CanvasImageSource;
    const frames: DecodedFrames & { count: number; width: number; height: number } = {
      count: 0,
      width: 0,
      height: 0,
      get image() {
        return this.count > 0 ? image : null;
      },
      readPixels: () => null,
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    };
    const track = {} as MediaStreamTrack;
    registerDecodedFrames(track, frames);
    const processed = { getVideoTracks: () => [track] } as unknown as MediaStream;
    const decode = (width: number, height: number) => {
      Object.assign(frames, { count: frames.count + 1, width, height });
      for (const listener of [...listeners]) listener();
    };
    const { container, unmount } = render(<VideoView stream={processed} label="Output" onPlaybackFailed={vi.fn()} />);
    expect(container.querySelector("video")).toBeNull();
    await later();
    expect(draws).toEqual([]);
    decode(640, 480);
    await later();
    decode(640, 360);
    await later();
    expect(draws).toEqual([
      [40, 0, 240, 180],
      [0, 0, 320, 180],
    ]);
    unmount();
    expect(listeners.size).toBe(0);
    decode(640, 360);
    await later();
    expect(draws).toHaveLength(2);
  });

  it("draws nothing before the video has a picture", async () => {
    stubVideo({ frameCallbacks: true });
    render(<VideoView stream={stream} label="Preview" onPlaybackFailed={vi.fn()} />);
    picture = { readyState: 1, width: 0, height: 0, time: 0 };
    for (const callback of [...frameCallbacks.values()]) callback();
    await later();
    expect(draws).toEqual([]);
  });

  it("draws two views' pictures together, at most 30 times a second", async () => {
    stubVideo({ frameCallbacks: true });
    render(
      <>
        <VideoView stream={stream} label="Preview" onPlaybackFailed={vi.fn()} />
        <VideoView stream={new MediaStream()} label="Output" onPlaybackFailed={vi.fn()} />
      </>,
    );
    await later(100);
    // Each view's frame callback fires on its own, a few milliseconds apart.
    const [preview, output] = [...frameCallbacks.entries()];
    picture = { readyState: 2, width: 640, height: 360, time: 1 };
    frameCallbacks.delete(preview[0]);
    preview[1]();
    await later(5);
    frameCallbacks.delete(output[0]);
    output[1]();
    await later(5);
    await later(40);
    expect(draws).toHaveLength(2);
    // In the same animation frame: one change on screen.
    expect(drawTimes[1]).toBe(drawTimes[0]);
    // Frames arriving faster than 30 a second: each view is drawn once per period.
    for (let i = 0; i < 3; i += 1) present(1 + i / 100);
    await later(40);
    expect(draws.length).toBeLessThanOrEqual(4);
  });

  it.each([
    ["a wider picture fills the width", { width: 1920, height: 800 }, { x: 0, y: 23.33, width: 320, height: 133.33 }],
    ["a 4:3 picture is centred", { width: 640, height: 480 }, { x: 40, y: 0, width: 240, height: 180 }],
    ["a 16:9 picture fills the box", { width: 640, height: 360 }, { x: 0, y: 0, width: 320, height: 180 }],
  ])("fits the picture whole: %s", (_what, source, expected) => {
    const place = containRect(source, { width: 320, height: 180 });
    for (const key of ["x", "y", "width", "height"] as const) expect(place[key]).toBeCloseTo(expected[key], 1);
  });

  it("flips the canvas while mirrored", () => {
    stubVideo({ frameCallbacks: true });
    const { getByRole, rerender } = render(<VideoView stream={stream} label="Out" onPlaybackFailed={vi.fn()} />);
    expect((getByRole("img") as HTMLCanvasElement).style.transform).toBe("");
    rerender(<VideoView stream={stream} label="Out" mirrored onPlaybackFailed={vi.fn()} />);
    expect((getByRole("img") as HTMLCanvasElement).style.transform).toBe("scaleX(-1)");
  });

  it("without frame callbacks, draws each new picture from a timer and not the same one twice", async () => {
    stubVideo({ frameCallbacks: false });
    render(<VideoView stream={stream} label="Preview" onPlaybackFailed={vi.fn()} />);
    picture = { readyState: 2, width: 640, height: 360, time: 1 };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(draws).toHaveLength(1);
    picture = { ...picture, time: 1.1 };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(draws).toHaveLength(2);
  });

  it.each([
    ["a refused play", new DOMException("no", "NotAllowedError"), 1],
    ["a play interrupted by the next stream", new DOMException("stop", "AbortError"), 0],
  ])("reports %s as a playback failure or not", async (_what, error, failures) => {
    stubVideo({ frameCallbacks: true });
    playResult = Promise.reject(error);
    const failed = vi.fn();
    render(<VideoView stream={stream} label="Preview" onPlaybackFailed={failed} />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(failed).toHaveBeenCalledTimes(failures);
  });

  it("stops playing and drawing when removed", async () => {
    stubVideo({ frameCallbacks: true });
    const { unmount, container } = render(<VideoView stream={stream} label="Preview" onPlaybackFailed={vi.fn()} />);
    const video = container.querySelector("video")!;
    unmount();
    expect(video.srcObject).toBeNull();
    expect(frameCallbacks.size).toBe(0);
    present(2);
    await later();
    expect(draws).toEqual([]);
  });
});
