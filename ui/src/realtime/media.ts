// The browser's side of the realtime path: camera frames read per video frame from a hidden video
// element, scaled to the transport size and JPEG-encoded through a canvas; processed JPEGs decoded
// with createImageBitmap and drawn into a canvas whose captured track is the remote video track, and
// whose pictures the studio also takes directly (./decodedFrames).

import { type DecodedFrames, registerDecodedFrames } from "./decodedFrames";
import { transportSize } from "./protocol";
import type { FrameSink, FrameSource, MediaBackend } from "./session";
import type { ExternalVideoStream } from "./types";

/** How JPEGs are made: `canvas.toBlob`, or `OffscreenCanvas.convertToBlob` (docs/realtime-protocol.md
 * has the figures from the web view). */
export type JpegEncoder = "toBlob" | "offscreen";

export interface BrowserMediaOptions {
  encoder: JpegEncoder;
  /** JPEG quality, 0 to 1. */
  quality: number;
}

export const DEFAULT_MEDIA_OPTIONS: BrowserMediaOptions = { encoder: "offscreen", quality: 0.8 };

const ICC_TAG = [0x49, 0x43, 0x43, 0x5f, 0x50, 0x52, 0x4f, 0x46, 0x49, 0x4c, 0x45, 0x00]; // "ICC_PROFILE\0"

/**
 * The JPEG without its ICC colour profile (APP2 "ICC_PROFILE" segments). The camera's pictures are
 * drawn into an sRGB canvas, which untagged JPEGs mean anyway, and a profile made the web view build
 * a colour transform for every processed frame it decoded. Anything that does not parse as the
 * markers before the first scan is returned unchanged.
 */
export function withoutColourProfile(jpeg: Uint8Array<ArrayBuffer>): Uint8Array<ArrayBuffer> {
  if (jpeg.length < 4 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8) return jpeg;
  const kept: Uint8Array<ArrayBuffer>[] = [];
  let runStart = 0;
  let at = 2;
  for (;;) {
    if (at + 4 > jpeg.length || jpeg[at] !== 0xff) return jpeg;
    const marker = jpeg[at + 1];
    if (marker === 0xda) break;
    const length = (jpeg[at + 2] << 8) | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.length) return jpeg;
    const icc =
      marker === 0xe2 && length >= 2 + ICC_TAG.length && ICC_TAG.every((byte, i) => jpeg[at + 4 + i] === byte);
    if (icc) {
      kept.push(jpeg.subarray(runStart, at));
      runStart = at + 2 + length;
    }
    at += 2 + length;
  }
  if (kept.length === 0) return jpeg;
  kept.push(jpeg.subarray(runStart));
  const out = new Uint8Array(kept.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of kept) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

async function jpegWithoutColourProfile(blob: Blob): Promise<Blob> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const stripped = withoutColourProfile(bytes);
  return stripped === bytes ? blob : new Blob([stripped], { type: "image/jpeg" });
}

class VideoFrameSource implements FrameSource {
  readonly width: number;
  readonly height: number;
  private readonly video: HTMLVideoElement;
  private readonly draw: (video: HTMLVideoElement) => void;
  private readonly encode: () => Promise<Blob>;
  private started = false;
  private stopped = false;
  private callback = 0;
  private watchdog: ReturnType<typeof setInterval> | undefined;
  private lastCallback = 0;
  private lastTime = -1;
  private readonly period: number;

  constructor(stream: ExternalVideoStream, max: { width: number; height: number }, options: BrowserMediaOptions) {
    const size = transportSize(stream.videoFormat.width, stream.videoFormat.height, max);
    this.width = size.width;
    this.height = size.height;
    this.period = Math.max(10, 1000 / stream.videoFormat.fps);
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.autoplay = true;
    // Never in the document: WebKit does not present frames of an element it need not paint
    // (opacity 0), while a detached playing element gets its frame callbacks.
    video.srcObject = new MediaStream([stream.videoTrack]);
    this.video = video;

    if (options.encoder === "offscreen" && typeof OffscreenCanvas !== "undefined") {
      const canvas = new OffscreenCanvas(size.width, size.height);
      const context = canvas.getContext("2d", { alpha: false, colorSpace: "srgb" })!;
      this.draw = (v) => context.drawImage(v, 0, 0, size.width, size.height);
      this.encode = () =>
        canvas.convertToBlob({ type: "image/jpeg", quality: options.quality }).then(jpegWithoutColourProfile);
    } else {
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext("2d", { alpha: false, colorSpace: "srgb" })!;
      this.draw = (v) => context.drawImage(v, 0, 0, size.width, size.height);
      this.encode = () =>
        new Promise<Blob>((resolve, reject) =>
          canvas.toBlob(
            (blob) => (blob ? resolve(blob) : reject(new Error("JPEG encoding failed"))),
            "image/jpeg",
            options.quality,
          ),
        ).then(jpegWithoutColourProfile);
    }
  }

  start(onFrame: () => void): void {
    if (this.started || this.stopped) return;
    this.started = true;
    const tick = () => {
      if (this.stopped) return;
      this.lastCallback = performance.now();
      this.lastTime = this.video.currentTime;
      onFrame();
      this.callback = this.video.requestVideoFrameCallback(tick);
    };
    // Seen in WebKitGTK on a loaded machine: a playing element whose frame callbacks never come.
    // Then each new frame (the playback time moved) is read at the camera's rate instead.
    this.watchdog = setInterval(() => {
      if (this.stopped || performance.now() - this.lastCallback < 4 * this.period) return;
      const time = this.video.currentTime;
      if (this.video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || time === this.lastTime) return;
      this.lastTime = time;
      onFrame();
    }, this.period);
    // Frame callbacks come once the element plays.
    this.video.play().then(
      () => {
        if (!this.stopped) this.callback = this.video.requestVideoFrameCallback(tick);
      },
      () => undefined,
    );
  }

  capture(): Promise<Blob> {
    if (this.stopped) return Promise.reject(new Error("The frame source is stopped"));
    // Both encoders copy the canvas when called, so the next frame may be drawn at once.
    this.draw(this.video);
    return this.encode();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.callback) this.video.cancelVideoFrameCallback(this.callback);
    clearInterval(this.watchdog);
    this.video.pause();
    this.video.srcObject = null;
  }
}

class CanvasFrameSink implements FrameSink, DecodedFrames {
  private readonly canvas = document.createElement("canvas");
  // Read back for the virtual camera feed: kept in memory.
  private readonly context = this.canvas.getContext("2d", { alpha: false, willReadFrequently: true })!;
  private track: MediaStreamTrack | null = null;
  private issued = 0;
  private drawn = 0;
  private stopped = false;
  private readonly listeners = new Set<() => void>();
  count = 0;

  constructor(private readonly fps: number) {}

  get image(): CanvasImageSource | null {
    return this.count > 0 ? this.canvas : null;
  }

  get width(): number {
    return this.canvas.width;
  }

  get height(): number {
    return this.canvas.height;
  }

  readPixels(): ImageData | null {
    return this.count > 0 ? this.context.getImageData(0, 0, this.canvas.width, this.canvas.height) : null;
  }

  subscribe(listener: () => void): () => void {
    const own = () => listener();
    this.listeners.add(own);
    return () => this.listeners.delete(own);
  }

  async draw(jpeg: Blob): Promise<MediaStreamTrack | null> {
    const mine = ++this.issued;
    const bitmap = await createImageBitmap(jpeg);
    try {
      // Decodes may finish out of order: never draw an older frame over a newer one.
      if (this.stopped || mine < this.drawn) return null;
      this.drawn = mine;
      if (this.canvas.width !== bitmap.width || this.canvas.height !== bitmap.height) {
        this.canvas.width = bitmap.width;
        this.canvas.height = bitmap.height;
      }
      this.context.drawImage(bitmap, 0, 0);
      this.count += 1;
      if (!this.track) {
        this.track = this.canvas.captureStream(this.fps).getVideoTracks()[0] ?? null;
        if (this.track) registerDecodedFrames(this.track, this);
      }
    } finally {
      bitmap.close();
    }
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // One reader's fault is not the SDK's: the others still get the picture.
      }
    }
    return this.track;
  }

  stop(): void {
    this.stopped = true;
    this.listeners.clear();
    this.track?.stop();
  }
}

export function browserMedia(options: BrowserMediaOptions = DEFAULT_MEDIA_OPTIONS): MediaBackend {
  return {
    createSource: (stream, max) => new VideoFrameSource(stream, max, options),
    createSink: (fps) => new CanvasFrameSink(fps),
  };
}
