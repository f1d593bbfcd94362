// The endpoint's side of a realtime connection and the camera and display media, for tests that
// drive the SDK without a network or a web view.
import { vi } from "vitest";
import { SUBPROTOCOL } from "../protocol";
import type { FrameSink, FrameSource, MediaBackend, SocketLike } from "../session";

/** The endpoint's answer to a good key. */
export const READY = {
  type: "ready",
  sessionID: "rt_abc",
  effects: true,
  limits: {
    maxFrameBytes: 2097152,
    maxFrameWidth: 1920,
    maxFrameHeight: 1080,
    maxFps: 30,
    maxControlBytes: 16384,
    maxInFlight: 2,
  },
};

/** The endpoint's side of one connection, driven by the test. */
export class FakeSocket implements SocketLike {
  binaryType: BinaryType = "arraybuffer";
  protocol = "";
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly sent: (string | Blob)[] = [];
  readonly closeCalls: (number | undefined)[] = [];

  constructor(
    readonly url: string,
    readonly requestedProtocol: string,
  ) {}

  send(data: string | Blob): void {
    if (this.readyState !== 1) throw new Error("send on a socket that is not open");
    this.sent.push(data);
  }
  close(code?: number): void {
    this.closeCalls.push(code);
    if (this.readyState > 1) return;
    this.readyState = 2;
    // The endpoint answers the close handshake.
    queueMicrotask(() => this.serverClose(code ?? 1005));
  }
  open(protocol = SUBPROTOCOL): void {
    this.protocol = protocol;
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  receive(message: object): void {
    this.onmessage?.({ data: JSON.stringify(message) } as MessageEvent);
  }
  receiveFrame(): void {
    this.onmessage?.({ data: new Blob([new Uint8Array([0xff, 0xd8, 0xff])]) } as MessageEvent);
  }
  serverClose(code: number): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason: "" } as CloseEvent);
  }
  controls(): Record<string, unknown>[] {
    return this.sent.filter((m) => typeof m === "string").map((m) => JSON.parse(m) as Record<string, unknown>);
  }
  frames(): number {
    return this.sent.filter((m) => typeof m !== "string").length;
  }
}

export class FakeSource implements FrameSource {
  readonly width = 640;
  readonly height = 360;
  onFrame: (() => void) | null = null;
  starts = 0;
  stopped = false;
  start(onFrame: () => void): void {
    this.starts += 1;
    this.onFrame ??= onFrame;
  }
  capture(): Promise<Blob> {
    return Promise.resolve(new Blob([new Uint8Array(1000)], { type: "image/jpeg" }));
  }
  stop(): void {
    this.stopped = true;
  }
  tick(): void {
    this.onFrame?.();
  }
}

export class FakeSink implements FrameSink {
  readonly track = { kind: "video", readyState: "live", stop: vi.fn() } as unknown as MediaStreamTrack;
  drawn = 0;
  stopped = false;
  draw(): Promise<MediaStreamTrack | null> {
    this.drawn += 1;
    return Promise.resolve(this.track);
  }
  stop(): void {
    this.stopped = true;
  }
}

/** A media backend that records the sources and sinks it made. */
export function fakeMedia(): MediaBackend & { sources: FakeSource[]; sinks: FakeSink[] } {
  const sources: FakeSource[] = [];
  const sinks: FakeSink[] = [];
  return {
    sources,
    sinks,
    createSource: () => {
      sources.push(new FakeSource());
      return sources.at(-1)!;
    },
    createSink: () => {
      sinks.push(new FakeSink());
      return sinks.at(-1)!;
    },
  };
}
