import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createClient } from "../../realtime/index";
import { CONNECT_TIMEOUT_MS, START_TIMEOUT_MS } from "../../realtime/session";
import { FakeSocket, READY, fakeMedia } from "../../realtime/testing/fakeEndpoint";
import type { RealtimeSdk } from "../../realtime/types";
import { captureLogs } from "../../testing/logs";
import { ServiceApiError, type CreateSessionRequest } from "../service/serviceApi";
import { fakeStream, fakeTrack } from "../session/testing/fakeMedia";
import type { ProcessingErrorKind, StartRequest } from "../session/types";
import { FakeManager, FakeSdk, gate, type Gate } from "./testing/fakeSdk";
import { createXmaxProcessor, effectPrompts } from "./xmaxProcessor";

const CONNECTION = { type: "xmax-temporary-key", apiKey: "tmp-key", model: "xmax-model", bindToken: "bind-1" };
const REQUEST: StartRequest = {
  modelId: "m1",
  effect: "faceSwap",
  reference: { src: "https://demo.example/face.jpg", uploaded: false },
};

interface HarnessOptions {
  create?: (request: CreateSessionRequest, key: string) => Promise<{ sessionId: string; connection: unknown }>;
  sdkGate?: Gate;
  bindGate?: Gate;
  stopFailures?: number;
  camera?: MediaStream;
  sdk?: RealtimeSdk;
}

function harness(options: HarnessOptions = {}) {
  const calls: string[] = [];
  const sdk = new FakeSdk();
  let stopFailures = options.stopFailures ?? 0;
  const service = {
    createRealtimeSession: vi.fn((request: CreateSessionRequest, key: string) => {
      calls.push(`create ${key}`);
      return options.create
        ? options.create(request, key)
        : Promise.resolve({ sessionId: "s-1", connection: CONNECTION });
    }),
    bindRealtimeSession: vi.fn(async (id: string, _bind: { sessionUid: string; bindToken: string }) => {
      calls.push(`bind ${id}`);
      if (options.bindGate) await options.bindGate.promise;
    }),
    stopRealtimeSession: vi.fn((id: string) => {
      calls.push(`stop ${id}`);
      if (stopFailures > 0) {
        stopFailures -= 1;
        return Promise.reject(new Error("stop failed"));
      }
      return Promise.resolve();
    }),
  };
  const uploadReference = vi.fn((src: string) => Promise.resolve(`https://uploads.example/${src.slice(-4)}.jpg`));
  const processor = createXmaxProcessor({
    uploadReference,
    loadSdk: async () => {
      calls.push("load sdk");
      if (options.sdkGate) await options.sdkGate.promise;
      return options.sdk ?? sdk;
    },
    service,
    newIdempotencyKey: () => "key-1",
  });
  const callbacks = {
    onStream: vi.fn<(stream: MediaStream) => void>(),
    onDisconnect: vi.fn(),
    onError: vi.fn<(kind?: ProcessingErrorKind) => void>(),
  };
  const controller = new AbortController();
  const camera = options.camera ?? fakeStream();
  const connect = (request: StartRequest = REQUEST) => processor.connect(camera, request, controller.signal, callbacks);
  return { calls, sdk, service, uploadReference, callbacks, controller, camera, connect };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("connect", () => {
  it("creates, connects the SDK, starts generation and binds, with what each step needs", async () => {
    const h = harness();
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    expect(h.service.createRealtimeSession).toHaveBeenCalledWith(
      { model: "m1", prompt: "视频中角色替换成参考图中角色", refImageUrl: "https://demo.example/face.jpg" },
      "key-1",
    );
    expect(h.sdk.clients).toEqual([{ apiKey: "tmp-key", environment: "global", loggerOptions: { enabled: false } }]);
    expect(h.sdk.manager.config).toEqual({ model: "xmax-model" });
    expect(h.sdk.manager.externalStreams[0]).toEqual({
      videoTrack: h.camera.getVideoTracks()[0],
      videoFormat: { width: 1280, height: 720, fps: 30 },
    });
    expect(h.sdk.manager.generations[0].context).toEqual({
      prompt: effectPrompts.faceSwap,
      referencePath: "https://demo.example/face.jpg",
    });
    expect(h.service.bindRealtimeSession).toHaveBeenCalledWith("s-1", {
      sessionUid: "xmax-session-1",
      bindToken: "bind-1",
    });
    expect(h.uploadReference).not.toHaveBeenCalled();
    expect(h.callbacks.onError).not.toHaveBeenCalled();

    await connection.close();
    expect(h.sdk.manager.closeCalls).toBe(1);
    expect(h.calls.slice(-1)).toEqual(["stop s-1"]);
  });

  it("uploads a local reference and creates with its https URL", async () => {
    const h = harness();
    await h.connect({ ...REQUEST, effect: "tryOn", reference: { src: "blob:local/abcd", uploaded: true } });
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    expect(h.uploadReference).toHaveBeenCalledWith("blob:local/abcd", h.controller.signal);
    expect(h.service.createRealtimeSession.mock.calls[0][0]).toEqual({
      model: "m1",
      prompt: effectPrompts.tryOn,
      refImageUrl: "https://uploads.example/abcd.jpg",
    });
  });

  it("refuses an aborted signal at once", () => {
    const h = harness();
    h.controller.abort(new Error("gone"));
    expect(() => h.connect()).toThrow("gone");
    expect(h.calls).toEqual([]);
  });

  it.each([
    [{}, { width: 640, height: 480, fps: 30 }],
    [{ width: 320 }, { width: 320, height: 480, fps: 30 }],
    [
      { width: 1920, height: 1080, frameRate: 24 },
      { width: 1920, height: 1080, fps: 24 },
    ],
  ])("takes the camera format from settings %j as %j", async (settings, format) => {
    const h = harness({ camera: fakeStream(fakeTrack("video", settings)) });
    await h.connect();
    await vi.waitFor(() => expect(h.sdk.managers).toHaveLength(1));
    await vi.waitFor(() => expect(h.sdk.manager.externalStreams).toHaveLength(1));
    expect(h.sdk.manager.externalStreams[0].videoFormat).toEqual(format);
  });

  it("uses the first live video track and fails without one", async () => {
    const ended = fakeTrack();
    ended.stop();
    const live = fakeTrack();
    const h = harness({ camera: fakeStream(fakeTrack("audio"), ended, live) });
    await h.connect();
    await vi.waitFor(() => expect(h.sdk.manager.externalStreams).toHaveLength(1));
    expect(h.sdk.manager.externalStreams[0].videoTrack).toBe(live);

    const logs = captureLogs();
    const none = harness({ camera: fakeStream(ended) });
    await none.connect();
    await vi.waitFor(() => expect(none.callbacks.onError).toHaveBeenCalledWith(undefined));
    expect(logs.find("XMAX connection failed")?.context).toEqual({ stage: "sdk", reason: undefined });
  });

  it("passes the processed track on only after the bind", async () => {
    const bindGate = gate();
    const h = harness({ bindGate });
    await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    const processed = fakeTrack();
    h.sdk.manager.tracksListener?.({ videoTrack: processed });
    await settle();
    expect(h.callbacks.onStream).not.toHaveBeenCalled();
    bindGate.open();
    await vi.waitFor(() => expect(h.callbacks.onStream).toHaveBeenCalledTimes(1));
    expect(h.callbacks.onStream.mock.calls[0][0].getVideoTracks()).toEqual([processed]);
    // A later delivery goes straight through.
    const replacement = fakeTrack();
    h.sdk.manager.tracksListener?.({ videoTrack: replacement });
    expect(h.callbacks.onStream.mock.calls[1][0].getVideoTracks()).toEqual([replacement]);
    h.sdk.manager.tracksListener?.({});
    expect(h.callbacks.onStream).toHaveBeenCalledTimes(2);
  });

  it.each<[string | undefined, number, ProcessingErrorKind | undefined]>([
    ["insufficient_credits", 402, "insufficientCredits"],
    ["unauthorized", 401, "unauthorized"],
    ["active_session_exists", 409, "activeSessionExists"],
    ["model_unavailable", 400, "modelUnavailable"],
    ["billing_unavailable", 400, "modelUnavailable"],
    ["quota_weird", 400, undefined],
    [undefined, 499, undefined],
  ])(
    "reports a create refused with %s (%i) as its kind, and leaves nothing to stop at close",
    async (reason, status, kind) => {
      const logs = captureLogs();
      const h = harness({ create: () => Promise.reject(new ServiceApiError(reason, status)) });
      const connection = await h.connect();
      await vi.waitFor(() => expect(h.callbacks.onError).toHaveBeenCalledTimes(1));
      expect(h.callbacks.onError).toHaveBeenCalledWith(kind);
      expect(logs.find("XMAX connection failed")).toMatchObject({
        level: "warn",
        context: { stage: "create", reason },
      });
      await connection.close();
      expect(h.calls).toEqual(["create key-1"]);
      expect(h.sdk.managers).toHaveLength(0);
    },
  );

  it.each([
    ["no reply", () => new TypeError("Failed to fetch: the auth server did not answer in time")],
    ["a 500", () => new ServiceApiError("internal_error", 500)],
    ["an unreadable reply", () => new Error("Invalid realtime response")],
  ])("repeats a create that got %s at close with the same key and stops that session", async (_what, error) => {
    let attempts = 0;
    const h = harness({
      create: () => {
        attempts += 1;
        return attempts === 1 ? Promise.reject(error()) : Promise.resolve({ sessionId: "s-9", connection: CONNECTION });
      },
    });
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.callbacks.onError).toHaveBeenCalledWith(undefined));
    await connection.close();
    expect(h.calls).toEqual(["create key-1", "create key-1", "stop s-9"]);
    // Done once: a second close asks nothing more.
    await connection.close();
    expect(h.calls).toHaveLength(3);
  });

  it.each([
    { ...CONNECTION, type: "other" },
    { ...CONNECTION, apiKey: "" },
    { ...CONNECTION, bindToken: undefined },
    null,
  ])("refuses the connection %j and still stops the session it created at close", async (connectionValue) => {
    const logs = captureLogs();
    const h = harness({ create: () => Promise.resolve({ sessionId: "s-2", connection: connectionValue }) });
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.callbacks.onError).toHaveBeenCalledWith(undefined));
    expect(logs.find("XMAX connection failed")?.context).toEqual({ stage: "create", reason: undefined });
    await connection.close();
    expect(h.calls).toEqual(["create key-1", "stop s-2"]);
  });

  it("fails without an XMAX session id, in the sdk stage", async () => {
    const logs = captureLogs();
    const h = harness();
    h.sdk.nextManager = new FakeManager({ model: "xmax-model" });
    h.sdk.nextManager.sessionId = null;
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.callbacks.onError).toHaveBeenCalledWith(undefined));
    expect(logs.find("XMAX connection failed")?.context).toEqual({ stage: "sdk", reason: undefined });
    expect(h.service.bindRealtimeSession).not.toHaveBeenCalled();
    await connection.close();
    expect(h.sdk.manager.closeCalls).toBe(1);
    expect(h.calls.at(-1)).toBe("stop s-1");
  });

  it("reports a failure state from the SDK while open, and not once closing", async () => {
    const h = harness();
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    h.sdk.manager.failState();
    expect(h.callbacks.onError).toHaveBeenCalledTimes(1);
    expect(h.callbacks.onError).toHaveBeenCalledWith();
    const closing = connection.close();
    h.sdk.manager.failState();
    await closing;
    expect(h.callbacks.onError).toHaveBeenCalledTimes(1);
  });
});

describe("stop while connecting", () => {
  it("stopped during the SDK stage: no failure reported, no manager made, the service session stopped", async () => {
    const sdkGate = gate();
    const h = harness({ sdkGate });
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("load sdk"));
    h.controller.abort();
    const closing = connection.close();
    sdkGate.open();
    await closing;
    expect(h.callbacks.onError).not.toHaveBeenCalled();
    expect(h.sdk.managers).toHaveLength(0);
    expect(h.calls).toEqual(["create key-1", "load sdk", "stop s-1"]);
  });

  it("stopped while generation starts: the manager is closed and the session stopped, nothing reported", async () => {
    const h = harness();
    const generationGate = gate();
    h.sdk.nextManager = new FakeManager({ model: "xmax-model" });
    h.sdk.nextManager.generationGate = generationGate;
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.sdk.manager.generations).toHaveLength(1));
    h.controller.abort();
    const closing = connection.close();
    generationGate.fail(new Error("connection closed"));
    await closing;
    expect(h.callbacks.onError).not.toHaveBeenCalled();
    expect(h.sdk.manager.closeCalls).toBe(1);
    expect(h.service.bindRealtimeSession).not.toHaveBeenCalled();
    expect(h.calls.at(-1)).toBe("stop s-1");
  });
});

describe("an endpoint that accepts the socket and then stays silent", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const turns = async () => {
    for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
  };

  /** The SDK itself, over a fake endpoint that the test drives. */
  function silentHarness() {
    const sockets: FakeSocket[] = [];
    const sdk: RealtimeSdk = {
      createClient: (config) =>
        createClient(config, {
          origin: "wss://127.0.0.1:9999",
          media: fakeMedia(),
          createSocket: (url, protocol) => {
            sockets.push(new FakeSocket(url, protocol));
            return sockets.at(-1)!;
          },
        }),
    };
    const h = harness({ sdk });
    const socket = () => {
      const last = sockets.at(-1);
      if (!last) throw new Error("no socket made");
      return last;
    };
    return { ...h, socket };
  }

  function watch(promise: Promise<unknown>) {
    const seen = { settled: false, error: undefined as unknown };
    promise.then(
      () => (seen.settled = true),
      (error: unknown) => Object.assign(seen, { settled: true, error }),
    );
    return seen;
  }

  it("a start never answered fails as processingFailed at the SDK's limit, and close then ends", async () => {
    const h = silentHarness();
    const connection = await h.connect();
    await turns();
    h.socket().open();
    await vi.advanceTimersByTimeAsync(CONNECT_TIMEOUT_MS - 1);
    expect(h.callbacks.onError).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.callbacks.onError).toHaveBeenCalled();
    expect(h.callbacks.onError.mock.calls.every((call) => call[0] === undefined)).toBe(true);
    const closed = watch(connection.close());
    await turns();
    expect(closed).toEqual({ settled: true, error: undefined });
    expect(h.calls.at(-1)).toBe("stop s-1");
  });

  it.each([
    { when: "connecting", live: false },
    { when: "a context update waits", live: true },
  ])("stopped while $when: close ends at once, not at the limit", async ({ live }) => {
    const h = silentHarness();
    const connection = await h.connect();
    await turns();
    h.socket().open();
    let update: { settled: boolean; error: unknown } | null = null;
    if (live) {
      h.socket().receive(READY);
      await turns();
      h.socket().receive({
        type: "state",
        state: "generating",
        context: { prompt: effectPrompts.faceSwap, referencePath: REQUEST.reference.src },
      });
      await turns();
      expect(h.calls).toContain("bind s-1");
      update = watch(connection.setContext!({ effect: "restyle" }));
      await turns();
      expect(
        h
          .socket()
          .controls()
          .filter((m) => m.type === "start"),
      ).toHaveLength(2);
    }
    h.controller.abort();
    const closed = watch(connection.close());
    await turns();
    expect(closed).toEqual({ settled: true, error: undefined });
    if (update) expect(update).toMatchObject({ settled: true, error: expect.any(Error) });
    expect(h.socket().closeCalls).toEqual([1000]);
    expect(h.callbacks.onError).not.toHaveBeenCalled();
    expect(h.calls.at(-1)).toBe("stop s-1");
    // Nothing is left to fire later.
    await vi.advanceTimersByTimeAsync(Math.max(CONNECT_TIMEOUT_MS, START_TIMEOUT_MS) * 2);
    expect(h.callbacks.onError).not.toHaveBeenCalled();
  });
});

describe("context updates", () => {
  async function live() {
    const h = harness();
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    await settle();
    return { h, connection, manager: h.sdk.manager };
  }

  it("changing only the effect keeps the current reference, on the same local stream", async () => {
    const { connection, manager } = await live();
    await connection.setContext!({ effect: "restyle" });
    expect(manager.generations).toHaveLength(2);
    expect(manager.generations[1].localStream).toBe(manager.generations[0].localStream);
    expect(manager.generations[1].context).toEqual({
      prompt: effectPrompts.restyle,
      referencePath: "https://demo.example/face.jpg",
    });
  });

  it("changing the reference to an uploaded one sends its https URL and keeps the effect", async () => {
    const { h, connection, manager } = await live();
    await connection.setContext!({ reference: { src: "blob:x/wxyz", uploaded: true } });
    expect(h.uploadReference).toHaveBeenCalledWith("blob:x/wxyz", h.controller.signal);
    expect(manager.generations[1].context).toEqual({
      prompt: effectPrompts.faceSwap,
      referencePath: "https://uploads.example/wxyz.jpg",
    });
    await connection.setContext!({ effect: "tryOn" });
    expect(manager.generations[2].context.referencePath).toBe("https://uploads.example/wxyz.jpg");
  });

  it("a refused update keeps the previous context current, and the chain goes on", async () => {
    const { connection, manager } = await live();
    manager.generationError = new Error("refused");
    await expect(
      connection.setContext!({ effect: "restyle", reference: { src: "https://b", uploaded: false } }),
    ).rejects.toThrow("refused");
    await connection.setContext!({ effect: "tryOn" });
    expect(manager.generations[2].context).toEqual({
      prompt: effectPrompts.tryOn,
      referencePath: "https://demo.example/face.jpg",
    });
  });

  it("runs updates one after another, and close waits for them", async () => {
    const { h, connection, manager } = await live();
    const first = gate();
    manager.generationGate = first;
    const one = connection.setContext!({ effect: "restyle" });
    const two = connection.setContext!({ effect: "tryOn" });
    await settle();
    expect(manager.generations).toHaveLength(2);
    const closing = connection.close();
    await settle();
    expect(manager.closeCalls).toBe(0);
    first.open();
    await one;
    // Closing had begun before its turn came.
    await expect(two).rejects.toThrow("XMAX session unavailable");
    await closing;
    expect(manager.closeCalls).toBe(1);
    expect(h.calls.at(-1)).toBe("stop s-1");
  });

  it("refuses an update after a failed connect", async () => {
    const h = harness({ create: () => Promise.reject(new ServiceApiError("unauthorized", 401)) });
    const connection = await h.connect();
    await expect(connection.setContext!({ effect: "restyle" })).rejects.toThrow("XMAX session unavailable");
  });
});

describe("close", () => {
  it("repeats only the steps that failed", async () => {
    const h = harness({ stopFailures: 1 });
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    h.sdk.manager.closeFailures = 1;
    await expect(connection.close()).rejects.toThrow("Unable to close realtime session");
    expect(h.sdk.manager.closeCalls).toBe(1);
    expect(h.calls.filter((call) => call === "stop s-1")).toHaveLength(1);

    await connection.close();
    expect(h.sdk.manager.closeCalls).toBe(2);
    expect(h.calls.filter((call) => call === "stop s-1")).toHaveLength(2);

    await connection.close();
    expect(h.sdk.manager.closeCalls).toBe(2);
    expect(h.calls.filter((call) => call === "stop s-1")).toHaveLength(2);
  });

  it("does not close a closed manager again when only the stop failed", async () => {
    const h = harness({ stopFailures: 2 });
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.calls).toContain("bind s-1"));
    await expect(connection.close()).rejects.toThrow("Unable to close realtime session");
    await expect(connection.close()).rejects.toThrow("Unable to close realtime session");
    await connection.close();
    expect(h.sdk.manager.closeCalls).toBe(1);
    expect(h.calls.filter((call) => call === "stop s-1")).toHaveLength(3);
  });

  it("fails when the repeated create fails, and tries it again on the next close", async () => {
    let attempts = 0;
    const h = harness({
      create: () => {
        attempts += 1;
        if (attempts <= 2)
          return Promise.reject(new TypeError("Failed to fetch: could not connect to the auth server"));
        return Promise.resolve({ sessionId: "s-3", connection: CONNECTION });
      },
    });
    const connection = await h.connect();
    await vi.waitFor(() => expect(h.callbacks.onError).toHaveBeenCalled());
    await expect(connection.close()).rejects.toThrow("Unable to close realtime session");
    await connection.close();
    expect(h.calls).toEqual(["create key-1", "create key-1", "create key-1", "stop s-3"]);
  });
});
