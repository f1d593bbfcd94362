import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SampledVideoView } from "./VideoView";

/** The detached element the view plays its stream in. */
class FakeVideo {
  muted = false;
  playsInline = false;
  srcObject: MediaStream | null = null;
  readyState = 0;
  videoWidth = 0;
  videoHeight = 0;
  currentTime = 0;
  paused = true;
  onerror: (() => void) | null = null;
  playResult: Promise<void> = Promise.resolve();
  play() {
    this.paused = false;
    return this.playResult;
  }
  pause() {
    this.paused = true;
  }
  frame(time: number, width = 1280, height = 720) {
    this.readyState = 2;
    this.videoWidth = width;
    this.videoHeight = height;
    this.currentTime = time;
  }
}

let video: FakeVideo;
let draws: number[][];
const createElement = document.createElement.bind(document);

beforeEach(() => {
  vi.useFakeTimers();
  video = new FakeVideo();
  draws = [];
  vi.spyOn(document, "createElement").mockImplementation((tag: string, options?: ElementCreationOptions) =>
    tag === "video" ? (video as unknown as HTMLElement) : createElement(tag, options),
  );
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
    () =>
      ({
        clearRect: () => undefined,
        drawImage: (_source: unknown, ...box: number[]) => draws.push(box),
      }) as unknown as RenderingContext,
  );
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(320);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(180);
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(private readonly callback: () => void) {}
      observe() {
        this.callback();
      }
      disconnect() {}
    },
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const stream = {} as MediaStream;
const wait = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe("SampledVideoView", () => {
  it("plays the stream detached and draws each new frame at most fps times a second", async () => {
    const { getByRole } = render(
      <SampledVideoView stream={stream} label="Preview" fps={10} onPlaybackFailed={vi.fn()} />,
    );
    expect(getByRole("img", { name: "Preview" }).tagName).toBe("CANVAS");
    expect(video.srcObject).toBe(stream);
    expect(video.muted && !video.paused).toBe(true);

    // No picture yet: nothing drawn.
    await wait(300);
    expect(draws).toEqual([]);

    video.frame(1);
    await wait(100);
    // The same frame is not drawn again.
    await wait(300);
    expect(draws).toEqual([[0, 0, 320, 180]]);
    const canvas = getByRole("img") as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([320, 180]);

    // Frames arriving faster than the rate: only the latest one per period is drawn.
    video.frame(1.03);
    video.frame(1.06);
    await wait(100);
    expect(draws).toHaveLength(2);
  });

  it.each([
    ["a wider picture fills the width", 1920, 800, [0, 23.33, 320, 133.33]],
    ["a 4:3 picture is centred", 640, 480, [40, 0, 240, 180]],
  ])("fits the picture whole: %s", async (_what, width, height, box) => {
    render(<SampledVideoView stream={stream} label="Preview" fps={10} onPlaybackFailed={vi.fn()} />);
    video.frame(1, width, height);
    await wait(100);
    expect(draws).toHaveLength(1);
    draws[0].forEach((value, index) => expect(value).toBeCloseTo(box[index], 1));
  });

  it.each([
    ["a refused play", new DOMException("no", "NotAllowedError"), 1],
    ["a play interrupted by the next stream", new DOMException("stop", "AbortError"), 0],
  ])("reports %s as a playback failure or not", async (_what, error, failures) => {
    video.playResult = Promise.reject(error);
    const failed = vi.fn();
    render(<SampledVideoView stream={stream} label="Preview" fps={10} onPlaybackFailed={failed} />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(failed).toHaveBeenCalledTimes(failures);
  });

  it("stops playing and drawing when removed", async () => {
    const failed = vi.fn();
    const { unmount } = render(<SampledVideoView stream={stream} label="Preview" fps={10} onPlaybackFailed={failed} />);
    video.onerror?.();
    expect(failed).toHaveBeenCalledTimes(1);
    unmount();
    expect(video.srcObject).toBeNull();
    expect(video.paused).toBe(true);
    expect(video.onerror).toBeNull();
    video.frame(2);
    await wait(500);
    expect(draws).toEqual([]);
  });
});
