// Reads the picture of a playing video as 1280 x 720 RGBA bytes, mirrored when asked.
//
// In this web view, drawing video into a 2D canvas and reading it back costs about 65 ms a frame;
// `VideoFrame.copyTo` gives the same bytes in about 19 ms, and a fresh 3.6 MB buffer costs 16 to
// 19 ms in page faults. So a picture of at most 1280 x 720 (the processed stream comes smaller) is
// copied into a reused buffer and stretched from there in place of the canvas, each output pixel
// taking the nearest source pixel; mirroring only swaps the column map, so it costs nothing extra.
// Larger pictures, and web views that cannot copy frames, go through the canvas. The SDK's own
// decoded pictures are already RGBA bytes in memory: they are stretched the same way.
//
// The copy is taken in the frame's own pixel format: WebKitGTK hands out BGRA frames and ignores a
// request for RGBA, so red and blue would arrive swapped. BGRA/BGRX pictures are swapped back while
// they are stretched or mirrored; other formats (planar YUV) go through the canvas.
import { logger } from "../runtime/logger";

export const FRAME_WIDTH = 1280;
export const FRAME_HEIGHT = 720;
export const FRAME_RATE = 30;
export const FRAME_BYTES = FRAME_WIDTH * FRAME_HEIGHT * 4;

export type Surface2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

/** The part of the web platform's VideoFrame that the reader uses. */
export interface VideoFrameLike {
  readonly format: string | null;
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
  // The engine's own reverse of each row is several times faster than a loop of swaps here.
  for (let row = 0; row < height; row += 1) pixels.subarray(row * width, row * width + width).reverse();
}

/** Byte orders the copy path takes: as they are, or with red and blue exchanged. */
const COPY_ORDERS: Record<string, "rgba" | "bgra"> = { RGBA: "rgba", RGBX: "rgba", BGRA: "bgra", BGRX: "bgra" };

/** Exchanges red and blue of every 32-bit pixel in place (BGRA to RGBA). */
export function swapRedBlue(pixels: Uint32Array): void {
  for (let index = 0; index < pixels.length; index += 1) {
    const pixel = pixels[index];
    pixels[index] = (pixel & 0xff00ff00) | ((pixel & 0xff) << 16) | ((pixel >>> 16) & 0xff);
  }
}

/** For each output column (or row), the source column (or row) it is taken from. */
function nearestMap(outputSize: number, sourceSize: number): Int32Array {
  const map = new Int32Array(outputSize);
  for (let index = 0; index < outputSize; index += 1) {
    map[index] = Math.min(sourceSize - 1, Math.floor(((index + 0.5) * sourceSize) / outputSize));
  }
  return map;
}

interface SourcePicture {
  width: number;
  height: number;
  buffer: ArrayBuffer;
  pixels: Uint32Array;
  columns: Int32Array;
  mirroredColumns: Int32Array;
  rows: Int32Array;
}

function sourcePicture(width: number, height: number): SourcePicture {
  const buffer = new ArrayBuffer(width * height * 4);
  const columns = nearestMap(FRAME_WIDTH, width);
  const mirroredColumns = columns.slice().reverse();
  return {
    width,
    height,
    buffer,
    pixels: new Uint32Array(buffer),
    columns,
    mirroredColumns,
    rows: nearestMap(FRAME_HEIGHT, height),
  };
}

/** Stretches `source` (or `pixels` of its size) onto the 1280 x 720 `output`, flipped left to right when mirrored. */
function stretch(source: SourcePicture, output: Uint32Array, mirrored: boolean, pixels = source.pixels): void {
  const columns = mirrored ? source.mirroredColumns : source.columns;
  const { rows, width } = source;
  for (let row = 0; row < FRAME_HEIGHT; row += 1) {
    const target = row * FRAME_WIDTH;
    // A row taken from the same source row as the one above is a plain copy of it.
    if (row > 0 && rows[row] === rows[row - 1]) {
      output.copyWithin(target, target - FRAME_WIDTH, target);
      continue;
    }
    const from = rows[row] * width;
    for (let column = 0; column < FRAME_WIDTH; column += 1) output[target + column] = pixels[from + columns[column]];
  }
}

export class FrameReader {
  private readonly buffer = new ArrayBuffer(FRAME_BYTES);
  private readonly pixels = new Uint32Array(this.buffer);
  private source: SourcePicture | null = null;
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
    const fits =
      video.videoWidth > 0 &&
      video.videoHeight > 0 &&
      video.videoWidth <= FRAME_WIDTH &&
      video.videoHeight <= FRAME_HEIGHT;
    if (this.frameFactory && fits) {
      const copied = await this.copyFrame(video, this.frameFactory, mirrored);
      if (copied) return copied;
    }
    return this.drawFrame(video, mirrored);
  }

  /**
   * The bytes of a decoded RGBA picture (the SDK's own, ./realtime/decodedFrames), stretched and
   * mirrored as a video's frame is. A picture larger than 1280 x 720 is drawn through the canvas.
   */
  readPicture(picture: { readPixels(): ImageData | null; image: CanvasImageSource | null }, mirrored: boolean) {
    const started = performance.now();
    const image = picture.readPixels();
    if (!image || image.width <= 0 || image.height <= 0) return null;
    if (image.width > FRAME_WIDTH || image.height > FRAME_HEIGHT) {
      return picture.image ? this.drawFrame(picture.image, mirrored) : null;
    }
    const readAt = performance.now();
    const pixels = new Uint32Array(image.data.buffer, image.data.byteOffset, image.width * image.height);
    if (image.width === FRAME_WIDTH && image.height === FRAME_HEIGHT) {
      this.pixels.set(pixels);
      if (mirrored) mirrorRows(this.pixels);
    } else {
      if (this.source?.width !== image.width || this.source.height !== image.height) {
        this.source = sourcePicture(image.width, image.height);
      }
      stretch(this.source, this.pixels, mirrored, pixels);
    }
    this.timings.drawMs = readAt - started;
    this.timings.readMs = performance.now() - readAt;
    return this.buffer;
  }

  private async copyFrame(
    video: HTMLVideoElement,
    factory: VideoFrameFactory,
    mirrored: boolean,
  ): Promise<ArrayBuffer | null> {
    const started = performance.now();
    let frame: VideoFrameLike;
    let stretchFrom: SourcePicture | null = null;
    let order: "rgba" | "bgra" | undefined;
    try {
      frame = factory(video);
    } catch (error) {
      // No picture to take yet (the video has no current frame): this one frame is drawn instead.
      logger.debug("Video frame unavailable", { error });
      return null;
    }
    try {
      const width = frame.displayWidth;
      const height = frame.displayHeight;
      if (width <= 0 || height <= 0 || width > FRAME_WIDTH || height > FRAME_HEIGHT) return null;
      order = frame.format === null ? undefined : COPY_ORDERS[frame.format];
      if (!order) throw new Error(`frames in ${String(frame.format)} are not copied`);
      const exact = width === FRAME_WIDTH && height === FRAME_HEIGHT;
      if (!exact) {
        if (this.source?.width !== width || this.source.height !== height) this.source = sourcePicture(width, height);
        stretchFrom = this.source;
      }
      const layout = await frame.copyTo(stretchFrom ? stretchFrom.buffer : this.buffer);
      if (layout.length !== 1 || layout[0].offset !== 0 || layout[0].stride !== width * 4) {
        throw new Error(`unexpected frame layout ${JSON.stringify(layout)}`);
      }
    } catch (error) {
      // This web view cannot copy such frames: the canvas does it from now on.
      logger.debug("Video frame copy unavailable, drawing frames instead", { error });
      this.frameFactory = null;
      return null;
    } finally {
      frame.close();
    }
    const copiedAt = performance.now();
    if (stretchFrom) {
      // The smaller source is swapped: fewer pixels than the stretched output.
      if (order === "bgra") swapRedBlue(stretchFrom.pixels);
      stretch(stretchFrom, this.pixels, mirrored);
    } else {
      if (order === "bgra") swapRedBlue(this.pixels);
      if (mirrored) mirrorRows(this.pixels);
    }
    this.timings.drawMs = copiedAt - started;
    this.timings.readMs = performance.now() - copiedAt;
    return this.buffer;
  }

  private drawFrame(video: CanvasImageSource, mirrored: boolean): ArrayBuffer {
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
