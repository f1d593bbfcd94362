import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEVELOPMENT_REALTIME_ORIGIN, parseRealtimeOrigin, resolveEnvironment } from "./environment";
import { createClient } from "./index";
import { SUBPROTOCOL, transportSize } from "./protocol";
import type { FrameSink, FrameSource, MediaBackend, SocketLike } from "./session";
import type { RealtimeManager, RealtimeState, RealtimeStats } from "./types";

const KEY = "xmax_tmp_4f1c9d2e-secret";
const ORIGIN = "wss://127.0.0.1:9999";
const FACE_SWAP = { prompt: "视频中角色替换成参考图中角色", referencePath: "https://127.0.0.1:8787/demos/a.webp" };
const RESTYLE = { prompt: "视频风格变为参考图指定的风格", referencePath: "https://127.0.0.1:8787/demos/b.webp" };
const READY = {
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
class FakeSocket implements SocketLike {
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

class FakeSource implements FrameSource {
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

class FakeSink implements FrameSink {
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

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const liveTrack = () => ({ kind: "video", readyState: "live" }) as MediaStreamTrack;

interface Harness {
  manager: RealtimeManager;
  sockets: FakeSocket[];
  socket: () => FakeSocket;
  source: () => FakeSource;
  sink: () => FakeSink;
  states: RealtimeState[];
  tracks: MediaStreamTrack[];
}

async function harness(logging = false): Promise<Harness> {
  const sockets: FakeSocket[] = [];
  const sources: FakeSource[] = [];
  const sinks: FakeSink[] = [];
  const media: MediaBackend = {
    createSource: () => {
      sources.push(new FakeSource());
      return sources.at(-1)!;
    },
    createSink: () => {
      sinks.push(new FakeSink());
      return sinks.at(-1)!;
    },
  };
  const client = createClient(
    { apiKey: KEY, environment: "global", loggerOptions: { enabled: logging, level: "debug" } },
    {
      origin: ORIGIN,
      media,
      createSocket: (url, protocol) => {
        sockets.push(new FakeSocket(url, protocol));
        return sockets.at(-1)!;
      },
    },
  );
  const manager = client.createRealtimeManager({ model: "xmax-live" });
  const states: RealtimeState[] = [];
  const tracks: MediaStreamTrack[] = [];
  await manager.setStateListener((state) => states.push(state));
  manager.setRemoteMediaTracksListener(({ videoTrack }) => {
    if (videoTrack) tracks.push(videoTrack);
  });
  return {
    manager,
    sockets,
    socket: () => sockets.at(-1)!,
    source: () => sources.at(-1)!,
    sink: () => sinks.at(-1)!,
    states,
    tracks,
  };
}

/** Connects and starts generation with faceSwap; the endpoint accepts everything. */
async function live(h: Harness): Promise<void> {
  const localStream = await h.manager.createExternalVideoStream({
    videoTrack: liveTrack(),
    videoFormat: { width: 1280, height: 720, fps: 30 },
  });
  const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
  await flush();
  h.socket().open();
  h.socket().receive(READY);
  await flush();
  h.socket().receive({ type: "state", state: "generating", context: FACE_SWAP });
  await started;
}

const stats = (m: RealtimeManager): RealtimeStats => m.getStats!();

describe("realtime SDK over the endpoint's protocol", () => {
  it("a good session: the key only in the first message, states, session id, frames and the remote track", async () => {
    const h = await harness();
    await live(h);
    const socket = h.socket();
    expect(socket.url).toBe(`${ORIGIN}/`);
    expect(socket.url).not.toContain(KEY);
    expect(socket.requestedProtocol).toBe(SUBPROTOCOL);
    expect(socket.binaryType).toBe("blob");
    expect(socket.controls()).toEqual([
      { type: "auth", apiKey: KEY },
      { type: "start", context: FACE_SWAP },
    ]);
    expect(h.states.map((s) => [s.status, s.reason.kind])).toEqual([
      ["connecting", "connecting"],
      ["connected", "connected"],
      ["generating", "generationStarted"],
    ]);
    expect(h.manager.currentState.sessionID).toBe("rt_abc");

    h.source().tick();
    await flush();
    expect(socket.frames()).toBe(1);
    expect(h.tracks).toHaveLength(0);
    socket.receiveFrame();
    await flush();
    expect(h.tracks).toEqual([h.sink().track]);
    socket.receiveFrame();
    await flush();
    // One delivery for the one track, however many frames it shows.
    expect(h.tracks).toHaveLength(1);
    expect(stats(h.manager)).toMatchObject({ framesSent: 1, framesReceived: 2, transportWidth: 640 });
  });

  it.each([
    { name: "unknown key", code: "invalid_key", close: 4001 },
    { name: "reused key", code: "key_used", close: 4002 },
    { name: "expired key", code: "key_expired", close: 4002 },
    { name: "too many connections", code: "too_many_connections", close: 1013 },
  ])("a refusal ($name) fails the start with the endpoint's code and a failure state", async ({ code, close }) => {
    const h = await harness();
    const localStream = await h.manager.createExternalVideoStream({
      videoTrack: liveTrack(),
      videoFormat: { width: 640, height: 480, fps: 30 },
    });
    const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
    await flush();
    h.socket().open();
    h.socket().receive({ type: "state", state: "failed", reason: { kind: "failure", code, message: "refused" } });
    h.socket().serverClose(close);
    await expect(started).rejects.toMatchObject({ code });
    expect(h.manager.currentState).toMatchObject({
      status: "failed",
      sessionID: null,
      reason: { kind: "failure", code, message: "refused", closeCode: close },
    });
    // The manager does not reconnect by itself.
    await expect(h.manager.startGeneration({ localStream, context: FACE_SWAP })).rejects.toMatchObject({ code });
    expect(h.sockets).toHaveLength(1);
  });

  it.each([
    { close: 4003, opened: true, code: "insufficient_credits" },
    { close: 4004, opened: true, code: "session_ended" },
    { close: 1011, opened: true, code: "internal_error" },
    { close: 1009, opened: true, code: "message_too_big" },
    { close: 1006, opened: true, code: "connection_lost" },
    { close: 1006, opened: false, code: "connection_failed" },
  ])("a close $close without a failure state (opened: $opened) becomes failure $code", async (row) => {
    const h = await harness();
    if (row.opened) {
      await live(h);
    } else {
      const localStream = await h.manager.createExternalVideoStream({
        videoTrack: liveTrack(),
        videoFormat: { width: 640, height: 480, fps: 30 },
      });
      const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
      await flush();
      h.socket().serverClose(row.close);
      await expect(started).rejects.toMatchObject({ code: row.code });
    }
    if (row.opened) h.socket().serverClose(row.close);
    expect(h.states.at(-1)).toMatchObject({
      status: "failed",
      reason: { kind: "failure", code: row.code, closeCode: row.close },
    });
  });

  it("a failure while live reaches the state listener with the endpoint's reason, and stops the media", async () => {
    const h = await harness();
    await live(h);
    h.socket().receive({
      type: "state",
      state: "failed",
      reason: { kind: "failure", code: "insufficient_credits", message: "the credit balance ran out" },
    });
    h.socket().serverClose(4003);
    expect(h.states.filter((s) => s.reason.kind === "failure")).toHaveLength(1);
    expect(h.states.at(-1)).toMatchObject({
      status: "failed",
      sessionID: "rt_abc",
      reason: { kind: "failure", code: "insufficient_credits", closeCode: 4003 },
    });
    expect(h.source().stopped).toBe(true);
    expect(h.sink().stopped).toBe(true);
  });

  it("a context change goes over the same connection; a refused one keeps the previous context", async () => {
    const h = await harness();
    await live(h);
    const localStream = await h.manager.createExternalVideoStream({
      videoTrack: liveTrack(),
      videoFormat: { width: 1280, height: 720, fps: 30 },
    });
    const source = h.source();
    // The same local stream object as before keeps the camera reader.
    const second = h.manager.startGeneration({ localStream, context: RESTYLE });
    await flush();
    h.socket().receive({ type: "state", state: "generating", context: RESTYLE });
    await second;
    expect(h.sockets).toHaveLength(1);
    expect(h.states.at(-1)).toMatchObject({
      status: "generating",
      reason: { kind: "contextChanged", context: RESTYLE },
    });
    expect(source.stopped).toBe(true); // a new local stream replaced it
    const current = h.source();

    const refused = h.manager.startGeneration({
      localStream,
      context: { ...RESTYLE, referencePath: "https://elsewhere.example/x.png" },
    });
    await flush();
    h.socket().receive({ type: "error", code: "invalid_reference", message: "not the service's own URL" });
    await expect(refused).rejects.toMatchObject({ code: "invalid_reference" });
    expect(h.manager.currentState.status).toBe("generating");
    expect(current.stopped).toBe(false);
    expect(
      h
        .socket()
        .controls()
        .filter((m) => m.type === "start"),
    ).toHaveLength(3);
    expect(
      h
        .socket()
        .controls()
        .filter((m) => m.type === "auth"),
    ).toHaveLength(1);
  });

  it("context changes run one after another: the second start is sent once the first is answered", async () => {
    const h = await harness();
    await live(h);
    const localStream = await h.manager.createExternalVideoStream({
      videoTrack: liveTrack(),
      videoFormat: { width: 1280, height: 720, fps: 30 },
    });
    const a = h.manager.startGeneration({ localStream, context: RESTYLE });
    const b = h.manager.startGeneration({ localStream, context: FACE_SWAP });
    await flush();
    expect(
      h
        .socket()
        .controls()
        .filter((m) => m.type === "start"),
    ).toHaveLength(2);
    h.socket().receive({ type: "state", state: "generating", context: RESTYLE });
    await a;
    await flush();
    expect(
      h
        .socket()
        .controls()
        .filter((m) => m.type === "start"),
    ).toHaveLength(3);
    h.socket().receive({ type: "state", state: "generating", context: FACE_SWAP });
    await b;
  });

  it("at most the endpoint's in-flight number of frames: camera frames over it are dropped, not queued", async () => {
    const h = await harness();
    await live(h);
    const socket = h.socket();
    for (let i = 0; i < 5; i++) h.source().tick();
    await flush();
    expect(socket.frames()).toBe(2);
    expect(stats(h.manager).framesDropped).toBe(3);
    // An answer frees one place; a `dropped` answer does too.
    socket.receiveFrame();
    await flush();
    h.source().tick();
    h.source().tick();
    await flush();
    expect(socket.frames()).toBe(3);
    socket.receive({ type: "dropped" });
    h.source().tick();
    await flush();
    expect(socket.frames()).toBe(4);
    expect(stats(h.manager)).toMatchObject({ framesSent: 4, framesReceived: 1, framesDropped: 5 });
  });

  it("a smaller in-flight number from the endpoint is kept", async () => {
    const h = await harness();
    const localStream = await h.manager.createExternalVideoStream({
      videoTrack: liveTrack(),
      videoFormat: { width: 1280, height: 720, fps: 30 },
    });
    const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
    await flush();
    h.socket().open();
    h.socket().receive({ ...READY, limits: { ...READY.limits, maxInFlight: 1 } });
    await flush();
    h.socket().receive({ type: "state", state: "generating", context: FACE_SWAP });
    await started;
    h.source().tick();
    h.source().tick();
    await flush();
    expect(h.socket().frames()).toBe(1);
  });

  it("close ends the connection in order, stops the media, and reports no failure; twice is harmless", async () => {
    const h = await harness();
    await live(h);
    h.source().tick();
    h.socket().receiveFrame();
    await flush();
    await h.manager.close();
    expect(h.socket().closeCalls).toEqual([1000]);
    expect(h.source().stopped).toBe(true);
    expect(h.sink().stopped).toBe(true);
    expect(h.manager.currentState).toMatchObject({ status: "closed", reason: { kind: "closed" } });
    expect(h.states.some((s) => s.reason.kind === "failure")).toBe(false);
    await h.manager.close();
    expect(h.socket().closeCalls).toEqual([1000]);
    await expect(h.manager.startGeneration({} as never)).rejects.toMatchObject({ code: "closed" });
  });

  it("close while connecting rejects the start with `closed`, not a failure", async () => {
    const h = await harness();
    const localStream = await h.manager.createExternalVideoStream({
      videoTrack: liveTrack(),
      videoFormat: { width: 1280, height: 720, fps: 30 },
    });
    const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
    await flush();
    h.socket().open();
    await h.manager.close();
    await expect(started).rejects.toMatchObject({ code: "closed" });
    expect(h.manager.currentState.status).toBe("closed");
    expect(h.states.some((s) => s.reason.kind === "failure")).toBe(false);
  });

  it("an endpoint without the subprotocol is refused by the SDK before the key is sent", async () => {
    const h = await harness();
    const localStream = await h.manager.createExternalVideoStream({
      videoTrack: liveTrack(),
      videoFormat: { width: 1280, height: 720, fps: 30 },
    });
    const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
    await flush();
    h.socket().open("");
    await expect(started).rejects.toMatchObject({ code: "protocol_error" });
    expect(h.socket().sent).toEqual([]);
  });

  it.each([
    { name: "an ended track", track: { kind: "video", readyState: "ended" }, format: { width: 1, height: 1, fps: 1 } },
    { name: "an audio track", track: { kind: "audio", readyState: "live" }, format: { width: 1, height: 1, fps: 1 } },
    { name: "a zero size", track: { kind: "video", readyState: "live" }, format: { width: 0, height: 1, fps: 30 } },
    { name: "no rate", track: { kind: "video", readyState: "live" }, format: { width: 1, height: 1, fps: Number.NaN } },
  ])("createExternalVideoStream refuses $name", async ({ track, format }) => {
    const h = await harness();
    await expect(
      h.manager.createExternalVideoStream({ videoTrack: track as MediaStreamTrack, videoFormat: format }),
    ).rejects.toMatchObject({ code: "invalid_stream" });
  });

  describe("logging", () => {
    beforeEach(() => {
      for (const level of ["log", "info", "warn", "error", "debug"] as const) vi.spyOn(console, level);
    });
    afterEach(() => vi.restoreAllMocks());

    const everything = () =>
      (["log", "info", "warn", "error", "debug"] as const).flatMap((level) =>
        vi.mocked(console[level]).mock.calls.map((call) => JSON.stringify(call)),
      );

    it.each([
      { enabled: false, writes: false },
      { enabled: true, writes: true },
    ])("logger enabled: $enabled; the key never appears", async ({ enabled, writes }) => {
      const h = await harness(enabled);
      await live(h);
      h.socket().receive({ type: "error", code: "invalid_reference", message: "x" });
      h.socket().receive({ type: "state", state: "failed", reason: { kind: "failure", code: "session_ended" } });
      h.socket().serverClose(4004);
      const lines = everything();
      expect(lines.length > 0).toBe(writes);
      expect(lines.join("\n")).not.toContain(KEY);
    });
  });

  it("the client refuses an empty key or model", () => {
    expect(() => createClient({ apiKey: "", environment: "global", loggerOptions: { enabled: false } })).toThrow(
      /API key/,
    );
    const client = createClient({ apiKey: KEY, environment: "global", loggerOptions: { enabled: false } });
    expect(() => client.createRealtimeManager({ model: "" })).toThrow(/model/);
  });
});

describe("the global environment", () => {
  it.each([
    ["wss://127.0.0.1:8788", "wss://127.0.0.1:8788"],
    ["wss://rt.example.org/", "wss://rt.example.org"],
    ["ws://127.0.0.1:9000", "ws://127.0.0.1:9000"],
    ["ws://localhost:9000", "ws://localhost:9000"],
  ])("%s is accepted as %s", (text, origin) => {
    expect(parseRealtimeOrigin(text)).toBe(origin);
  });

  it.each(["ws://rt.example.org", "https://127.0.0.1:8788", "wss://127.0.0.1:8788/path", "wss://u:p@h.org", "nope"])(
    "%s is refused",
    (text) => {
      expect(() => parseRealtimeOrigin(text)).toThrow();
    },
  );

  it("resolves to the build's setting, and to the local service's endpoint when it is unset", () => {
    expect(resolveEnvironment("global", "wss://rt.example.org")).toBe("wss://rt.example.org");
    expect(resolveEnvironment("global", "")).toBe(DEVELOPMENT_REALTIME_ORIGIN);
    expect(() => resolveEnvironment("local" as "global", undefined)).toThrow(/Unknown environment/);
  });
});

describe("transport size", () => {
  it.each([
    [1280, 720, 640, 360],
    [640, 480, 480, 360],
    [320, 240, 320, 240],
    [1920, 1080, 640, 360],
    [720, 1280, 202, 360],
  ])("%ix%i is sent as %ix%i", (w, h, tw, th) => {
    expect(transportSize(w, h, { width: 640, height: 360 })).toEqual({ width: tw, height: th });
  });
});
