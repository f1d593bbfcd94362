import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEVELOPMENT_REALTIME_ORIGIN, parseRealtimeOrigin, resolveEnvironment } from "./environment";
import { createClient } from "./index";
import { SUBPROTOCOL, transportSize } from "./protocol";
import { CONNECT_TIMEOUT_MS, START_TIMEOUT_MS } from "./session";
import { FakeSocket, READY, fakeMedia, type FakeSink, type FakeSource } from "./testing/fakeEndpoint";
import type { RealtimeManager, RealtimeState, RealtimeStats } from "./types";

const KEY = "xmax_tmp_4f1c9d2e-secret";
const ORIGIN = "wss://127.0.0.1:9999";
const FACE_SWAP = { prompt: "视频中角色替换成参考图中角色", referencePath: "https://127.0.0.1:8787/demos/a.webp" };
const RESTYLE = { prompt: "视频风格变为参考图指定的风格", referencePath: "https://127.0.0.1:8787/demos/b.webp" };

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
  const media = fakeMedia();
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
    source: () => media.sources.at(-1)!,
    sink: () => media.sinks.at(-1)!,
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

  describe("an endpoint that stays silent", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    const turn = () => vi.advanceTimersByTimeAsync(0);

    it.each([
      { silent: "the socket never opens", limit: CONNECT_TIMEOUT_MS, code: "connect_timeout", reach: 0 },
      { silent: "no ready after the key", limit: CONNECT_TIMEOUT_MS, code: "connect_timeout", reach: 1 },
      { silent: "the first start is never answered", limit: START_TIMEOUT_MS, code: "start_timeout", reach: 2 },
      { silent: "a context change is never answered", limit: START_TIMEOUT_MS, code: "start_timeout", reach: 3 },
    ])("$silent: the start fails with $code at the limit, and close ends at once", async ({ limit, code, reach }) => {
      const h = await harness();
      const localStream = await h.manager.createExternalVideoStream({
        videoTrack: liveTrack(),
        videoFormat: { width: 1280, height: 720, fps: 30 },
      });
      let started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
      await turn();
      if (reach >= 1) h.socket().open();
      if (reach >= 2) h.socket().receive(READY);
      await turn();
      if (reach >= 3) {
        h.socket().receive({ type: "state", state: "generating", context: FACE_SWAP });
        await started;
        // The answered start left no limit running.
        await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS * 2);
        expect(h.manager.currentState.status).toBe("generating");
        started = h.manager.startGeneration({ localStream, context: RESTYLE });
        await turn();
      }
      let outcome: unknown = "pending";
      started.catch((error: unknown) => (outcome = error));
      await vi.advanceTimersByTimeAsync(limit - 1);
      expect(outcome).toBe("pending");
      await vi.advanceTimersByTimeAsync(1);
      expect(outcome).toMatchObject({ code });
      expect(h.states.filter((s) => s.reason.kind === "failure")).toEqual([
        expect.objectContaining({ status: "failed", reason: expect.objectContaining({ kind: "failure", code }) }),
      ]);
      expect(h.socket().closeCalls).toEqual([1000]);
      // The endpoint's late close is not a second failure, and a later start fails at once.
      await turn();
      expect(h.states.filter((s) => s.reason.kind === "failure")).toHaveLength(1);
      await expect(h.manager.startGeneration({ localStream, context: FACE_SWAP })).rejects.toMatchObject({ code });
      await h.manager.close();
      expect(h.manager.currentState.status).toBe("closed");
      expect(h.sockets).toHaveLength(1);
    });

    it("a closed manager's limit never fires", async () => {
      const h = await harness();
      const localStream = await h.manager.createExternalVideoStream({
        videoTrack: liveTrack(),
        videoFormat: { width: 1280, height: 720, fps: 30 },
      });
      const started = h.manager.startGeneration({ localStream, context: FACE_SWAP });
      await turn();
      h.socket().open();
      await h.manager.close();
      await expect(started).rejects.toMatchObject({ code: "closed" });
      await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS * 2);
      expect(h.states.some((s) => s.reason.kind === "failure")).toBe(false);
      expect(h.manager.currentState.status).toBe("closed");
    });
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
