// Reads the picture of a playing video as 1280 x 720 RGBA bytes, mirrored when asked.
//
// In this web view, drawing video into a 2D canvas and reading it back costs about 65 ms a frame;
// `VideoFrame.copyTo` gives the same bytes in about 19 ms, and a fresh 3.6 MB buffer costs 16 to
// 19 ms in page faults. So a picture that is already 1280 x 720 is copied straight into one reused
// buffer and mirrored there; the canvas is the path for every other size (it stretches).
import { logger } from "../runtime/logger";

export const FRAME_WIDTH = 1280;
export const FRAME_HEIGHT = 720;
export const FRAME_RATE = 30;
export const FRAME_BYTES = FRAME_WIDTH * FRAME_HEIGHT * 4;

export type Surface2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

/** The part of the web platform's VideoFrame that the reader uses. */
export interface VideoFrameLike {
  readonly displayWidth: number;
  readonly displayHeight: number;
  copyTo(destination: AllowSharedBufferSource, options?: VideoFrameCopyToOptions): Promise<PlaneLayout[]>;
  close(): void;
}

export type VideoFrameFactory = (video: HTMLVideoElement) => VideoFrameLike;

export interface FrameReadTimings {
  /** Drawing or copying the picture into the buffer. */
  drawMs: number;
  /** Reading back (the canvas path) or flipping the rows (the copy path). */
  readMs: number;
}

function defaultFrameFactory(): VideoFrameFactory | null {
  if (typeof VideoFrame === "undefined") return null;
  return (video) => new VideoFrame(video);
}

/** Reverses every row of a 1280-wide RGBA picture in place: column x goes to 1279 - x. */
export function mirrorRows(pixels: Uint32Array, width = FRAME_WIDTH, height = FRAME_HEIGHT): void {
  for (let row = 0; row < height; row += 1) {
    let left = row * width;
    let right = left + width - 1;
    while (left < right) {
      const swap = pixels[left];
      pixels[left] = pixels[right];
      pixels[right] = swap;
      left += 1;
      right -= 1;
    }
  }
}

export class FrameReader {
  private readonly buffer = new ArrayBuffer(FRAME_BYTES);
  private readonly pixels = new Uint32Array(this.buffer);
  private frameFactory: VideoFrameFactory | null;
  readonly timings: FrameReadTimings = { drawMs: 0, readMs: 0 };

  constructor(
    private readonly surface: Surface2D,
    frameFactory: VideoFrameFactory | null = defaultFrameFactory(),
  ) {
    this.frameFactory = frameFactory;
  }

  /** Whether the next picture of the right size is copied directly (false after a copy failed). */
  get copiesFrames(): boolean {
    return this.frameFactory !== null;
  }

  /** The picture's bytes; the copy path hands back the same buffer every time. */
  async read(video: HTMLVideoElement, mirrored: boolean): Promise<ArrayBuffer> {
    if (this.frameFactory && video.videoWidth === FRAME_WIDTH && video.videoHeight === FRAME_HEIGHT) {
      const copied = await this.copyFrame(video, this.frameFactory, mirrored);
      if (copied) return copied;
    }
    return this.drawFrame(video, mirrored);
  }

  private async copyFrame(
    video: HTMLVideoElement,
    factory: VideoFrameFactory,
    mirrored: boolean,
  ): Promise<ArrayBuffer | null> {
    const started = performance.now();
    let frame: VideoFrameLike | null = null;
    try {
      frame = factory(video);
      if (frame.displayWidth !== FRAME_WIDTH || frame.displayHeight !== FRAME_HEIGHT) return null;
      const layout = await frame.copyTo(this.buffer, { format: "RGBA" });
      if (layout.length !== 1 || layout[0].offset !== 0 || layout[0].stride !== FRAME_WIDTH * 4) {
        throw new Error(`unexpected frame layout ${JSON.stringify(layout)}`);
      }
    } catch (error) {
      // This web view cannot copy such frames: the canvas does it from now on.
      logger.debug("Video frame copy unavailable, drawing frames instead", { error });
      this.frameFactory = null;
      return null;
    } finally {
      frame?.close();
    }
    const copiedAt = performance.now();
    if (mirrored) mirrorRows(this.pixels);
    this.timings.drawMs = copiedAt - started;
    this.timings.readMs = performance.now() - copiedAt;
    return this.buffer;
  }

  private drawFrame(video: HTMLVideoElement, mirrored: boolean): ArrayBuffer {
    const started = performance.now();
    const surface = this.surface;
    // Stretched to exactly 1280 x 720; mirrored means flipped left to right.
    surface.setTransform(mirrored ? -1 : 1, 0, 0, 1, mirrored ? FRAME_WIDTH : 0, 0);
    surface.drawImage(video, 0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    surface.setTransform(1, 0, 0, 1, 0, 0);
    const drawnAt = performance.now();
    const image = surface.getImageData(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    this.timings.drawMs = drawnAt - started;
    this.timings.readMs = performance.now() - drawnAt;
    return image.data.buffer;
  }
}
