import { describe, expect, it, vi } from "vitest";
import { captureLogs } from "../../testing/logs";
import { ProcessingSessionController } from "./processingSession";
import { createProcessorRegistry, firstUsableModel, processorForModel } from "./registry";
import { type FakeTrack, fakeStream, fakeTrack } from "./testing/fakeMedia";
import type {
  ProcessingCallbacks,
  ProcessingConnection,
  ProcessingContext,
  RealtimeProcessor,
  StartRequest,
} from "./types";

const REQUEST: StartRequest = { modelId: "m1", effect: "faceSwap", reference: { src: "https://r", uploaded: false } };

interface Attempt {
  camera: MediaStream;
  signal: AbortSignal;
  callbacks: ProcessingCallbacks;
  resolve(connection: ProcessingConnection): void;
  reject(error: unknown): void;
}

function fakeProcessor() {
  const attempts: Attempt[] = [];
  const processor: RealtimeProcessor = {
    connect: (camera, _request, signal, callbacks) =>
      new Promise<ProcessingConnection>((resolve, reject) =>
        attempts.push({ camera, signal, callbacks, resolve, reject }),
      ),
  };
  return { processor, attempts };
}

function fakeConnection(options: { closeFailures?: number; setContext?: boolean } = {}) {
  let closeFailures = options.closeFailures ?? 0;
  const close = vi.fn(() => {
    if (closeFailures > 0) {
      closeFailures -= 1;
      return Promise.reject(new Error("close failed"));
    }
    return Promise.resolve();
  });
  const setContext = vi.fn((_context: ProcessingContext) => Promise.resolve());
  const connection: ProcessingConnection =
    options.setContext === false ? { close } : { close, setContext: (context) => setContext(context) };
  return { connection, close, setContext };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function liveSession(options: { closeFailures?: number; setContext?: boolean } = {}) {
  const controller = new ProcessingSessionController();
  const camera = fakeStream();
  controller.setCamera(camera);
  const { processor, attempts } = fakeProcessor();
  const started = controller.start(REQUEST, processor);
  const fake = fakeConnection(options);
  const output = fakeStream();
  attempts[0].callbacks.onStream(output);
  attempts[0].resolve(fake.connection);
  await started;
  return { controller, camera, processor, attempts, output, ...fake, state: () => controller.getSnapshot().state };
}

describe("processing session", () => {
  it("goes processing, then live once both the connection and a live output are there, then idle on stop", async () => {
    const controller = new ProcessingSessionController();
    const camera = fakeStream();
    controller.setCamera(camera);
    const { processor, attempts } = fakeProcessor();
    const started = controller.start(REQUEST, processor);
    expect(controller.getSnapshot().state).toMatchObject({ input: camera, status: "processing", outputStream: null });
    expect(attempts[0].camera).toBe(camera);
    const { connection, close } = fakeConnection();
    attempts[0].resolve(connection);
    await started;
    expect(controller.getSnapshot().state.status).toBe("processing");
    const output = fakeStream();
    attempts[0].callbacks.onStream(output);
    expect(controller.getSnapshot().state).toEqual({
      input: camera,
      status: "live",
      outputStream: output,
      canUpdateContext: true,
      error: null,
    });
    const stopping = controller.stop();
    expect(controller.getSnapshot().state.status).toBe("stopping");
    expect(attempts[0].signal.aborted).toBe(true);
    await stopping;
    expect(close).toHaveBeenCalledTimes(1);
    expect(controller.getSnapshot().state).toEqual({
      input: camera,
      status: "idle",
      outputStream: null,
      canUpdateContext: false,
      error: null,
    });
  });

  it("goes live when the output came before the connection, and reports no context updates without setContext", async () => {
    const { state, output } = await liveSession({ setContext: false });
    expect(state()).toMatchObject({ status: "live", outputStream: output, canUpdateContext: false });
  });

  it("does nothing without a camera, or while a session is current", async () => {
    const controller = new ProcessingSessionController();
    const { processor, attempts } = fakeProcessor();
    await controller.start(REQUEST, processor);
    expect(attempts).toHaveLength(0);
    controller.setCamera(fakeStream());
    void controller.start(REQUEST, processor);
    void controller.start(REQUEST, processor);
    expect(attempts).toHaveLength(1);
  });

  it("stop pressed while connecting aborts, closes the connection once it arrives, and ends idle without error", async () => {
    const controller = new ProcessingSessionController();
    controller.setCamera(fakeStream());
    const { processor, attempts } = fakeProcessor();
    const started = controller.start(REQUEST, processor);
    const stopping = controller.stop();
    expect(attempts[0].signal.aborted).toBe(true);
    const { connection, close } = fakeConnection();
    attempts[0].resolve(connection);
    await Promise.all([started, stopping]);
    expect(close).toHaveBeenCalledTimes(1);
    expect(controller.getSnapshot().state).toMatchObject({ status: "idle", error: null });
    // Callbacks of the stopped session change nothing.
    attempts[0].callbacks.onError("unauthorized");
    attempts[0].callbacks.onStream(fakeStream());
    expect(controller.getSnapshot().state).toMatchObject({ status: "idle", error: null });
  });

  it("a connect that fails stops with processingFailed", async () => {
    const controller = new ProcessingSessionController();
    controller.setCamera(fakeStream());
    const { processor, attempts } = fakeProcessor();
    const started = controller.start(REQUEST, processor);
    attempts[0].reject(new Error("no"));
    await started;
    expect(controller.getSnapshot().state).toMatchObject({ status: "idle", error: "processingFailed" });
  });

  it("a processor that throws at once also ends as processingFailed", async () => {
    const controller = new ProcessingSessionController();
    controller.setCamera(fakeStream());
    await controller.start(REQUEST, {
      connect: () => {
        throw new Error("refused");
      },
    });
    expect(controller.getSnapshot().state).toMatchObject({ status: "idle", error: "processingFailed" });
  });

  it("an output stream without a live video track ends the session with processingFailed", async () => {
    const controller = new ProcessingSessionController();
    controller.setCamera(fakeStream());
    const { processor, attempts } = fakeProcessor();
    const started = controller.start(REQUEST, processor);
    const { connection, close } = fakeConnection();
    attempts[0].resolve(connection);
    await started;
    const ended = fakeTrack();
    ended.stop();
    attempts[0].callbacks.onStream(fakeStream(fakeTrack("audio"), ended));
    await vi.waitFor(() => expect(controller.getSnapshot().state.status).toBe("idle"));
    expect(controller.getSnapshot().state.error).toBe("processingFailed");
    expect(close).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["onError with a kind", (a: Attempt) => a.callbacks.onError("insufficientCredits"), "insufficientCredits"],
    ["onError without kind", (a: Attempt) => a.callbacks.onError(), "processingFailed"],
    ["onDisconnect", (a: Attempt) => a.callbacks.onDisconnect(), "disconnected"],
  ] as const)("%s while live stops with %s", async (_what, fire, kind) => {
    const { attempts, state, close } = await liveSession();
    fire(attempts[0]);
    await vi.waitFor(() => expect(state().status).toBe("idle"));
    expect(state().error).toBe(kind);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("an output track that ends stops with disconnected; a replaced stream's tracks no longer count", async () => {
    const { attempts, output, state } = await liveSession();
    const replacement = fakeStream();
    attempts[0].callbacks.onStream(replacement);
    expect(state().outputStream).toBe(replacement);
    (output.getVideoTracks()[0] as unknown as FakeTrack).end();
    await settle();
    expect(state().status).toBe("live");
    (replacement.getVideoTracks()[0] as unknown as FakeTrack).end();
    await vi.waitFor(() => expect(state().status).toBe("idle"));
    expect(state().error).toBe("disconnected");
  });

  it("failPlayback stops with playbackFailed, and two stops join", async () => {
    const { controller, state, close } = await liveSession();
    controller.failPlayback();
    await controller.stop();
    expect(close).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ status: "idle", error: "playbackFailed" });
  });

  it("a failed close leaves stopFailed and refuses a start until a retried stop succeeds", async () => {
    const logs = captureLogs();
    const { controller, camera, state, close, processor, attempts } = await liveSession({ closeFailures: 1 });
    await controller.stop();
    expect(state()).toEqual({
      input: camera,
      status: "stopFailed",
      outputStream: null,
      canUpdateContext: false,
      error: "stopFailed",
    });
    expect(logs.has("warn", "Failed to close realtime processing session")).toBe(true);

    await controller.start(REQUEST, processor);
    expect(attempts).toHaveLength(1);
    expect(state().status).toBe("stopFailed");

    const retry = controller.stop();
    expect(state().status).toBe("stopping");
    await retry;
    expect(close).toHaveBeenCalledTimes(2);
    expect(state()).toMatchObject({ status: "idle", error: null });

    void controller.start(REQUEST, processor);
    expect(attempts).toHaveLength(2);
  });

  it("stop without a session shows idle at once", async () => {
    const controller = new ProcessingSessionController();
    await controller.stop();
    expect(controller.getSnapshot().state.status).toBe("idle");
  });

  it("closing the camera while live stops the session without error; the state reads idle once stopped", async () => {
    const { controller, state, close } = await liveSession();
    controller.setCamera(null);
    expect(state().status).toBe("stopping");
    await vi.waitFor(() => expect(close).toHaveBeenCalledTimes(1));
    await settle();
    expect(state()).toEqual({ input: null, status: "idle", outputStream: null, canUpdateContext: false, error: null });
  });

  it("shows idle for a session's end state once another camera is open", async () => {
    const { controller, attempts, state } = await liveSession();
    attempts[0].callbacks.onError("unauthorized");
    await vi.waitFor(() => expect(state().error).toBe("unauthorized"));
    controller.setCamera(fakeStream());
    expect(state()).toMatchObject({ status: "idle", error: null });
  });

  it("leaving the screen stops the session and applies no more changes", async () => {
    const { controller, close, state } = await liveSession();
    const listener = vi.fn();
    controller.subscribe(listener);
    controller.detach();
    await vi.waitFor(() => expect(close).toHaveBeenCalledTimes(1));
    await settle();
    expect(state().status).toBe("live");
    expect(listener).not.toHaveBeenCalled();
  });
});

describe("context updates", () => {
  it("applies one update at a time; a second one is refused at once", async () => {
    const { controller, setContext } = await liveSession();
    let release: () => void = () => undefined;
    setContext.mockImplementationOnce(() => new Promise<void>((resolve) => (release = resolve)));
    const first = controller.setContext({ effect: "restyle" });
    expect(controller.getSnapshot()).toMatchObject({ contextUpdating: true, contextError: false });
    expect(await controller.setContext({ effect: "tryOn" })).toBe(false);
    expect(setContext).toHaveBeenCalledTimes(1);
    release();
    expect(await first).toBe(true);
    expect(controller.getSnapshot()).toMatchObject({ contextUpdating: false, contextError: false });
  });

  it("a failed update sets contextError, logs, and leaves the session live", async () => {
    const logs = captureLogs();
    const { controller, setContext, state } = await liveSession();
    setContext.mockRejectedValueOnce(new Error("refused"));
    expect(await controller.setContext({ effect: "restyle" })).toBe(false);
    expect(controller.getSnapshot()).toMatchObject({ contextUpdating: false, contextError: true });
    expect(logs.has("warn", "Failed to update realtime context")).toBe(true);
    expect(state().status).toBe("live");
    // The next update clears the mark.
    expect(await controller.setContext({ effect: "tryOn" })).toBe(true);
    expect(controller.getSnapshot().contextError).toBe(false);
  });

  it("an update that ends after a stop reports false", async () => {
    const { controller, setContext } = await liveSession();
    let release: () => void = () => undefined;
    setContext.mockImplementationOnce(() => new Promise<void>((resolve) => (release = resolve)));
    const update = controller.setContext({ effect: "restyle" });
    const stopping = controller.stop();
    expect(controller.getSnapshot().contextUpdating).toBe(false);
    release();
    expect(await update).toBe(false);
    await stopping;
  });

  it.each([
    { close: "succeeds", closeFails: false },
    { close: "fails", closeFails: true },
  ])("an update that fails after Stop was pressed (the close $close) leaves no context error", async (row) => {
    const logs = captureLogs();
    const { controller, camera, setContext, close } = await liveSession();
    let failUpdate: (error: Error) => void = () => undefined;
    setContext.mockImplementationOnce(() => new Promise<void>((_resolve, reject) => (failUpdate = reject)));
    let endClose: () => void = () => undefined;
    close.mockImplementationOnce(
      () =>
        new Promise<void>((resolve, reject) => {
          endClose = row.closeFails ? () => reject(new Error("close failed")) : resolve;
        }),
    );
    const update = controller.setContext({ effect: "restyle" });
    const stopping = controller.stop();
    await settle();
    failUpdate(new Error("the session was closed"));
    expect(await update).toBe(false);
    expect(controller.getSnapshot()).toMatchObject({ contextUpdating: false, contextError: false });
    endClose();
    await stopping;
    expect(controller.getSnapshot()).toMatchObject({
      state: { status: row.closeFails ? "stopFailed" : "idle" },
      contextError: false,
    });
    if (row.closeFails) await controller.stop();
    expect(logs.has("warn", "Failed to update realtime context")).toBe(false);

    // The next session opens without the old session's notice.
    const { processor, attempts } = fakeProcessor();
    const started = controller.start(REQUEST, processor);
    attempts[0].callbacks.onStream(fakeStream());
    attempts[0].resolve(fakeConnection().connection);
    await started;
    expect(controller.getSnapshot()).toMatchObject({
      state: { input: camera, status: "live" },
      contextUpdating: false,
      contextError: false,
    });
  });

  it("refuses without a session or without setContext", async () => {
    expect(await new ProcessingSessionController().setContext({ effect: "restyle" })).toBe(false);
    const { controller } = await liveSession({ setContext: false });
    expect(await controller.setContext({ effect: "restyle" })).toBe(false);
  });
});

describe("processor registry", () => {
  const registry = createProcessorRegistry({ uploadReference: () => Promise.resolve("https://u") });
  const model = (provider: string, mode: string) => ({ id: `${provider}-${mode}`, provider, mode });

  it.each([
    [model("xmax", "client-token"), true],
    [model("xmax", "server-relay"), false],
    [model("other", "client-token"), false],
  ])("serves %j: %s", (entry, served) => {
    expect(processorForModel(entry, registry) !== null).toBe(served);
  });

  it("takes the first usable model of the list", () => {
    const models = [model("other", "client-token"), model("xmax", "client-token"), model("xmax", "client-token")];
    expect(firstUsableModel(models, registry)).toBe(models[1]);
    expect(firstUsableModel([model("other", "x")], registry)).toBeNull();
    expect(firstUsableModel(undefined, registry)).toBeNull();
  });
});
