// The realtime manager: one WebSocket connection to the endpoint (docs/realtime-protocol.md) for
// one session. The camera and the processed track are reached through a MediaBackend, so that
// the protocol side runs the same against the browser's media (media.ts) and in unit tests.

import { RealtimeError } from "./errors";
import type { SdkLog } from "./log";
import { type EndpointLimits, SUBPROTOCOL, failureOfClose, parseServerMessage } from "./protocol";
import type {
  ExternalVideoStream,
  ExternalVideoStreamOptions,
  GenerationContext,
  RealtimeManager,
  RealtimeState,
  RealtimeStateListener,
  RealtimeStateReason,
  RealtimeStats,
  RealtimeStatus,
  RemoteMediaTracksListener,
  StartGenerationOptions,
} from "./types";

/** What the manager needs of a WebSocket (the browser's, or a fake in tests). */
export interface SocketLike {
  binaryType: BinaryType;
  readonly protocol: string;
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  send(data: string | Blob): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string, protocol: string) => SocketLike;

/** Reads the camera: `onFrame` once per new camera frame; `capture` encodes the frame last seen. */
export interface FrameSource {
  readonly width: number;
  readonly height: number;
  start(onFrame: () => void): void;
  capture(): Promise<Blob>;
  stop(): void;
}

/** Draws processed JPEGs into the remote track. */
export interface FrameSink {
  /** Decodes and draws one frame; resolves with the remote track once it exists, or null when the
   * frame was skipped (a newer one was drawn first). */
  draw(jpeg: Blob): Promise<MediaStreamTrack | null>;
  stop(): void;
}

export interface MediaBackend {
  createSource(stream: ExternalVideoStream, max: { width: number; height: number }): FrameSource;
  createSink(fps: number): FrameSink;
}

/** The largest frame the SDK sends: measured in the web view (docs/realtime-protocol.md). */
export const TRANSPORT_MAX = { width: 640, height: 360 };

const OPEN = 1;
const CLOSE_TIMEOUT_MS = 3000;
// An endpoint that accepts the socket and then stays silent must not hold the session (nor the
// stop that waits for it). The local service answers within a second or two; these leave a slow
// machine ample room. The endpoint itself allows 10 s for the key after the socket opens.
export const CONNECT_TIMEOUT_MS = 20000;
export const START_TIMEOUT_MS = 20000;

interface PendingStart {
  context: GenerationContext;
  resolve: () => void;
  reject: (error: RealtimeError) => void;
}

interface ManagerDeps {
  url: string;
  apiKey: string;
  model: string;
  createSocket: SocketFactory;
  media: MediaBackend;
  log: SdkLog;
  now?: () => number;
}

export class WebSocketRealtimeManager implements RealtimeManager {
  private state: RealtimeState = { status: "idle", sessionID: null, reason: { kind: "created" } };
  private stateListener: RealtimeStateListener | null = null;
  private tracksListener: RemoteMediaTracksListener | null = null;
  private socket: SocketLike | null = null;
  private opened = false;
  private limits: EndpointLimits | null = null;
  private serverFailure: { code: string; message: string } | null = null;
  private closing = false;
  private closedWaiters: (() => void)[] = [];
  private finished = false;

  private connectWaiter: { resolve: () => void; reject: (error: RealtimeError) => void } | null = null;
  private answerTimer: ReturnType<typeof setTimeout> | null = null;
  private startChain: Promise<void> = Promise.resolve();
  private pendingStart: PendingStart | null = null;
  private generating = false;

  private localStream: ExternalVideoStream | null = null;
  private source: FrameSource | null = null;
  private sink: FrameSink | null = null;
  private remoteTrack: MediaStreamTrack | null = null;
  // Camera times of the frames in flight, oldest first.
  private inFlight: number[] = [];
  private stats = { sent: 0, received: 0, dropped: 0, delaySum: 0, lastDelay: null as number | null };
  private readonly now: () => number;

  constructor(private readonly deps: ManagerDeps) {
    this.now = deps.now ?? (() => performance.now());
  }

  get currentState(): RealtimeState {
    return this.state;
  }

  setStateListener(listener: RealtimeStateListener): Promise<void> {
    this.stateListener = listener;
    return Promise.resolve();
  }

  setRemoteMediaTracksListener(listener: RemoteMediaTracksListener): void {
    this.tracksListener = listener;
    if (this.remoteTrack) this.deliverTrack(this.remoteTrack);
  }

  createExternalVideoStream(options: ExternalVideoStreamOptions): Promise<ExternalVideoStream> {
    const { videoTrack, videoFormat } = options;
    if (videoTrack.kind !== "video" || videoTrack.readyState !== "live") {
      return Promise.reject(new RealtimeError("invalid_stream", "The video track is not a live video track"));
    }
    const valid = (n: number) => Number.isFinite(n) && n > 0;
    if (!valid(videoFormat.width) || !valid(videoFormat.height) || !valid(videoFormat.fps)) {
      return Promise.reject(new RealtimeError("invalid_stream", "The video format needs a positive size and rate"));
    }
    return Promise.resolve(Object.freeze({ videoTrack, videoFormat: { ...videoFormat } }));
  }

  startGeneration(options: StartGenerationOptions): Promise<void> {
    // One start at a time: the endpoint answers each with `generating` or `error`, unlabelled.
    const run = this.startChain.then(() => this.runStart(options));
    this.startChain = run.catch(() => undefined);
    return run;
  }

  getStats(): RealtimeStats {
    const size = this.source ?? { width: 0, height: 0 };
    return {
      framesSent: this.stats.sent,
      framesReceived: this.stats.received,
      framesDropped: this.stats.dropped,
      meanDelayMs: this.stats.received > 0 ? this.stats.delaySum / this.stats.received : null,
      lastDelayMs: this.stats.lastDelay,
      transportWidth: size.width,
      transportHeight: size.height,
    };
  }

  async close(): Promise<void> {
    if (this.closing) {
      if (!this.finished) await new Promise<void>((resolve) => this.closedWaiters.push(resolve));
      return;
    }
    this.closing = true;
    this.clearAnswerTimer();
    this.stopMedia();
    const closed = new RealtimeError("closed", "The realtime session was closed");
    this.connectWaiter?.reject(closed);
    this.connectWaiter = null;
    this.pendingStart?.reject(closed);
    this.pendingStart = null;
    const socket = this.socket;
    if (socket && socket.readyState <= OPEN) {
      // A close handshake the endpoint never answers must not hold the caller.
      const timer = setTimeout(() => this.finishClose(), CLOSE_TIMEOUT_MS);
      const done = new Promise<void>((resolve) => this.closedWaiters.push(resolve));
      socket.close(1000, "closed by the client");
      await done;
      clearTimeout(timer);
    } else {
      this.finishClose();
    }
  }

  private async runStart(options: StartGenerationOptions): Promise<void> {
    if (this.closing) throw new RealtimeError("closed", "The realtime session was closed");
    if (this.state.status === "failed") throw this.failureError();
    const { prompt, referencePath } = options.context;
    if (typeof prompt !== "string" || typeof referencePath !== "string") {
      throw new RealtimeError("invalid_context", "The context needs a prompt and a reference path");
    }
    if (!this.socket) await this.connect();
    if (options.localStream !== this.localStream) this.useLocalStream(options.localStream);
    const context = { prompt, referencePath };
    await new Promise<void>((resolve, reject) => {
      this.pendingStart = { context, resolve, reject };
      this.awaitAnswer(START_TIMEOUT_MS, "start_timeout", "The realtime endpoint did not answer the context in time");
      this.send(JSON.stringify({ type: "start", context }));
      // Frames flow from the first start on; until it takes effect they come back unchanged.
      this.source?.start(() => this.onCameraFrame());
    });
  }

  private connect(): Promise<void> {
    this.setState("connecting", { kind: "connecting" });
    return new Promise<void>((resolve, reject) => {
      this.connectWaiter = { resolve, reject };
      let socket: SocketLike;
      try {
        socket = this.deps.createSocket(`${this.deps.url}/`, SUBPROTOCOL);
      } catch (error) {
        this.connectWaiter = null;
        const failure = { code: "connection_failed", message: String(error) };
        this.fail(failure, null);
        reject(new RealtimeError(failure.code, failure.message));
        return;
      }
      this.socket = socket;
      this.awaitAnswer(CONNECT_TIMEOUT_MS, "connect_timeout", "The realtime endpoint did not answer in time");
      socket.binaryType = "blob";
      socket.onopen = () => this.onOpen(socket);
      socket.onmessage = (event) => this.onMessage(event.data as unknown);
      socket.onclose = (event) => this.onClose(event.code);
      socket.onerror = () => this.deps.log("warn", "connection error");
    });
  }

  private onOpen(socket: SocketLike): void {
    this.opened = true;
    if (socket.protocol !== SUBPROTOCOL) {
      this.serverFailure = { code: "protocol_error", message: "The endpoint does not speak " + SUBPROTOCOL };
      socket.close(1002, "subprotocol");
      return;
    }
    // The key goes only in the first message, never into the URL or a log.
    socket.send(JSON.stringify({ type: "auth", apiKey: this.deps.apiKey }));
  }

  private onMessage(data: unknown): void {
    if (typeof data !== "string") {
      this.onProcessedFrame(data instanceof Blob ? data : new Blob([data as ArrayBuffer], { type: "image/jpeg" }));
      return;
    }
    const message = parseServerMessage(data);
    if (!message) {
      this.deps.log("warn", "unknown message from the endpoint");
      return;
    }
    switch (message.type) {
      case "ready":
        this.limits = message.limits;
        this.deps.log("info", "connected", { model: this.deps.model, effects: message.effects });
        this.state = { ...this.state, sessionID: message.sessionID };
        this.clearAnswerTimer();
        this.setState("connected", { kind: "connected" });
        this.connectWaiter?.resolve();
        this.connectWaiter = null;
        return;
      case "generating": {
        const pending = this.pendingStart;
        this.pendingStart = null;
        if (pending) this.clearAnswerTimer();
        const first = !this.generating;
        this.generating = true;
        this.setState(
          "generating",
          first
            ? { kind: "generationStarted", context: message.context }
            : { kind: "contextChanged", context: message.context },
        );
        pending?.resolve();
        return;
      }
      case "error": {
        this.deps.log("warn", "context refused", { code: message.code });
        const pending = this.pendingStart;
        this.pendingStart = null;
        if (pending) this.clearAnswerTimer();
        pending?.reject(new RealtimeError(message.code, message.message));
        return;
      }
      case "dropped":
        // A frame over the endpoint's rate is answered at once: it is the newest in flight.
        this.inFlight.pop();
        this.stats.dropped += 1;
        return;
      case "failed":
        this.serverFailure = { code: message.code, message: message.message };
        this.deps.log("warn", "session failed", { code: message.code });
        return;
    }
  }

  private onClose(code: number): void {
    this.stopMedia();
    if (this.closing) {
      this.setState("closed", { kind: "closed" });
    } else {
      const failure = this.serverFailure ?? failureOfClose(code, this.opened);
      this.fail(failure, code);
    }
    this.finishClose();
  }

  /** Bounds the wait for the endpoint's next answer: `ready` while connecting, then the answer to
   * each `start`. Answers carry no label, so once one is overdue the connection is given up. */
  private awaitAnswer(ms: number, code: string, message: string): void {
    this.clearAnswerTimer();
    this.answerTimer = setTimeout(() => {
      this.answerTimer = null;
      if (this.closing || this.state.status === "failed") return;
      const socket = this.socket;
      if (socket) {
        socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
        if (socket.readyState <= OPEN) socket.close(1000, "no answer in time");
      }
      this.stopMedia();
      this.fail({ code, message }, null);
    }, ms);
  }

  private clearAnswerTimer(): void {
    if (this.answerTimer !== null) clearTimeout(this.answerTimer);
    this.answerTimer = null;
  }

  private fail(failure: { code: string; message: string }, closeCode: number | null): void {
    this.clearAnswerTimer();
    this.deps.log("warn", "connection ended", { code: failure.code, closeCode });
    this.serverFailure = failure;
    this.setState("failed", { kind: "failure", code: failure.code, message: failure.message, closeCode });
    const error = this.failureError();
    this.connectWaiter?.reject(error);
    this.connectWaiter = null;
    this.pendingStart?.reject(error);
    this.pendingStart = null;
  }

  private failureError(): RealtimeError {
    const failure = this.serverFailure ?? { code: "failure", message: "The realtime session failed" };
    return new RealtimeError(failure.code, failure.message);
  }

  private finishClose(): void {
    if (this.closing) this.finished = true;
    if (this.socket) {
      this.socket.onopen = this.socket.onmessage = this.socket.onclose = this.socket.onerror = null;
    }
    if (this.closing && this.state.status !== "closed") this.setState("closed", { kind: "closed" });
    const waiters = this.closedWaiters;
    this.closedWaiters = [];
    for (const resolve of waiters) resolve();
  }

  private useLocalStream(stream: ExternalVideoStream): void {
    this.source?.stop();
    this.localStream = stream;
    this.source = this.deps.media.createSource(stream, {
      width: Math.min(TRANSPORT_MAX.width, this.limits?.maxFrameWidth ?? TRANSPORT_MAX.width),
      height: Math.min(TRANSPORT_MAX.height, this.limits?.maxFrameHeight ?? TRANSPORT_MAX.height),
    });
    this.sink ??= this.deps.media.createSink(Math.min(stream.videoFormat.fps, this.limits?.maxFps ?? 30));
    this.inFlight = [];
  }

  private onCameraFrame(): void {
    const socket = this.socket;
    const source = this.source;
    if (this.closing || !socket || !source || socket.readyState !== OPEN) return;
    // Latency stays bounded: a camera frame that finds the limit reached is dropped, never queued.
    if (this.inFlight.length >= (this.limits?.maxInFlight ?? 2)) {
      this.stats.dropped += 1;
      return;
    }
    this.inFlight.push(this.now());
    source.capture().then(
      (jpeg) => {
        if (this.closing || this.socket !== socket || socket.readyState !== OPEN) return;
        if (jpeg.size > (this.limits?.maxFrameBytes ?? Infinity)) {
          this.inFlight.pop();
          this.stats.dropped += 1;
          return;
        }
        socket.send(jpeg);
        this.stats.sent += 1;
      },
      () => {
        this.inFlight.pop();
        this.stats.dropped += 1;
      },
    );
  }

  private onProcessedFrame(jpeg: Blob): void {
    const sentAt = this.inFlight.shift();
    const sink = this.sink;
    if (!sink || this.closing) return;
    sink.draw(jpeg).then(
      (track) => {
        if (this.closing || !track) return;
        const delay = sentAt === undefined ? null : this.now() - sentAt;
        this.stats.received += 1;
        if (delay !== null) {
          this.stats.delaySum += delay;
          this.stats.lastDelay = delay;
        }
        if (track !== this.remoteTrack) {
          this.remoteTrack = track;
          this.deliverTrack(track);
        }
      },
      () => this.deps.log("warn", "a processed frame could not be decoded"),
    );
  }

  private deliverTrack(track: MediaStreamTrack): void {
    try {
      this.tracksListener?.({ videoTrack: track });
    } catch (error) {
      this.deps.log("error", "remote tracks listener failed", { error: String(error) });
    }
  }

  private send(text: string): void {
    if (this.socket?.readyState === OPEN) this.socket.send(text);
  }

  private stopMedia(): void {
    this.source?.stop();
    this.sink?.stop();
    this.inFlight = [];
  }

  private setState(status: RealtimeStatus, reason: RealtimeStateReason): void {
    this.state = { status, sessionID: this.state.sessionID, reason };
    try {
      this.stateListener?.(this.state);
    } catch (error) {
      this.deps.log("error", "state listener failed", { error: String(error) });
    }
  }
}
