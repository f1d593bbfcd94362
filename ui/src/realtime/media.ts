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
      const context = canvas.getContext("2d", { alpha: false })!;
      this.draw = (v) => context.drawImage(v, 0, 0, size.width, size.height);
      this.encode = () => canvas.convertToBlob({ type: "image/jpeg", quality: options.quality });
    } else {
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext("2d", { alpha: false })!;
      this.draw = (v) => context.drawImage(v, 0, 0, size.width, size.height);
      this.encode = () =>
        new Promise<Blob>((resolve, reject) =>
          canvas.toBlob(
            (blob) => (blob ? resolve(blob) : reject(new Error("JPEG encoding failed"))),
            "image/jpeg",
            options.quality,
          ),
        );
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
