// Stand-ins for the feed's video element, drawing surface and host camera commands, for unit tests.
import { vi } from "vitest";
import { installFakeHost, type FakeHost } from "../../../testing/fakeHost.js";
import type { VirtualCameraStatus } from "../../runtime/commands";
import { FRAME_BYTES, type Surface2D, type VideoFrameFactory } from "../frameReader";
import type { FeedEnvironment } from "../virtualCameraFeed";

export class FakeVideo {
  muted = false;
  playsInline = false;
  srcObject: MediaStream | null = null;
  videoWidth = 1280;
  videoHeight = 720;
  paused = true;
  playResult: Promise<void> = Promise.resolve();
  private readonly callbacks = new Map<number, VideoFrameRequestCallback>();
  private nextId = 1;

  play(): Promise<void> {
    this.paused = false;
    return this.playResult;
  }

  pause(): void {
    this.paused = true;
  }

  requestVideoFrameCallback(callback: VideoFrameRequestCallback): number {
    const id = this.nextId++;
    this.callbacks.set(id, callback);
    return id;
  }

  cancelVideoFrameCallback(id: number): void {
    this.callbacks.delete(id);
  }

  get pendingFrames(): number {
    return this.callbacks.size;
  }

  /** The next video frame is shown: every waiting callback runs once. */
  present(): void {
    const waiting = [...this.callbacks.values()];
    this.callbacks.clear();
    for (const callback of waiting) callback(performance.now(), {} as VideoFrameCallbackMetadata);
  }
}

export class FakeSurface {
  transforms: number[][] = [];
  draws: unknown[][] = [];
  reads = 0;

  setTransform(...args: number[]): void {
    this.transforms.push(args);
  }

  drawImage(...args: unknown[]): void {
    this.draws.push(args);
  }

  getImageData(): { data: Uint8ClampedArray<ArrayBuffer> } {
    this.reads += 1;
    return { data: new Uint8ClampedArray(FRAME_BYTES) };
  }

  /** The transforms used for drawing (each draw sets one and resets to identity after). */
  drawTransforms(): number[][] {
    return this.transforms.filter((_transform, index) => index % 2 === 0);
  }
}

export interface FakeEnvironment extends FeedEnvironment {
  video: FakeVideo;
  surface: FakeSurface;
  events: string[];
  posts: ArrayBuffer[];
  /** Outcomes of the next posts, in order: an error fails that post. Empty: success. */
  postOutcomes: Array<Error | null>;
}

export function fakeEnvironment(
  options: { surface?: boolean; frameFactory?: VideoFrameFactory | null } = {},
): FakeEnvironment {
  const video = new FakeVideo();
  const surface = new FakeSurface();
  const events: string[] = [];
  const posts: ArrayBuffer[] = [];
  const postOutcomes: Array<Error | null> = [];
  return {
    video,
    surface,
    events,
    posts,
    postOutcomes,
    frameFactory: options.frameFactory ?? null,
    startOutput: vi.fn(() => {
      events.push("start");
      return Promise.resolve();
    }),
    stopOutput: vi.fn(() => {
      events.push("stop");
      return Promise.resolve();
    }),
    postFrame: vi.fn((bytes: ArrayBuffer) => {
      events.push("post");
      posts.push(bytes);
      const outcome = postOutcomes.shift();
      return outcome ? Promise.reject(outcome) : Promise.resolve();
    }),
    createVideo: () => video as unknown as HTMLVideoElement,
    createSurface: () => (options.surface === false ? null : (surface as unknown as Surface2D)),
  };
}

type Reply = { ok: unknown } | { error: unknown };

/** The fake host with the virtual camera commands answered from scripts (default: success). */
export function installCameraHost(): {
  host: FakeHost;
  script(command: string, ...replies: Reply[]): void;
  status: VirtualCameraStatus;
} {
  const host = installFakeHost();
  const bridge = window.__MIRELVANTA_HOST__!;
  const original = bridge.invoke.bind(bridge);
  const scripts = new Map<string, Reply[]>();
  const control = {
    host,
    status: { state: "installed", detail: null } as VirtualCameraStatus,
    script(command: string, ...replies: Reply[]) {
      scripts.set(command, [...(scripts.get(command) ?? []), ...replies]);
    },
  };
  const cameraCommands = ["start_virtual_camera_stream", "stop_virtual_camera_stream", "get_virtual_camera_status"];
  bridge.invoke = async (command: string, args: Record<string, unknown> = {}) => {
    if (!cameraCommands.includes(command) || Object.prototype.hasOwnProperty.call(host.options.failures, command)) {
      return original(command, args);
    }
    host.calls.push({ command, args });
    await Promise.resolve();
    const reply = scripts.get(command)?.shift();
    // The host rejects with its error value.
    if (reply && "error" in reply) throw reply.error;
    return reply ? reply.ok : control.status;
  };
  return control;
}

/** The SDK's decoded pictures as the feed sees them: `show` decodes the next one. */
export class FakeDecodedFrames {
  count = 0;
  width = 0;
  height = 0;
  reads = 0;
  private pixels: Uint32Array | null = null;
  private readonly listeners = new Set<() => void>();
  readonly image = { decoded: true } as unknown as CanvasImageSource;

  /** A new picture of `width` x `height`, every pixel `row * 10000 + column` (or `fill`). */
  show(width = 640, height = 360, fill?: number): void {
    this.width = width;
    this.height = height;
    this.pixels = new Uint32Array(width * height);
    for (let row = 0; row < height; row += 1) {
      for (let column = 0; column < width; column += 1) {
        this.pixels[row * width + column] = fill ?? row * 10000 + column;
      }
    }
    this.count += 1;
    for (const listener of [...this.listeners]) listener();
  }

  readPixels(): ImageData | null {
    if (!this.pixels) return null;
    this.reads += 1;
    const data = new Uint8ClampedArray(this.pixels.slice().buffer);
    return { width: this.width, height: this.height, data, colorSpace: "srgb" };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get subscribers(): number {
    return this.listeners.size;
  }
}
