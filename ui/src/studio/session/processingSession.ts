// One processing session at a time: start it on the open camera, follow its output stream, change
// its context while live, and stop it in order. A stop that failed keeps the session current, so
// nothing new starts until a retried stop has really ended it on the service.
import { logger } from "../runtime/logger";
import {
  IDLE_PROCESSING_STATE,
  type ProcessingConnection,
  type ProcessingContext,
  type ProcessingErrorKind,
  type ProcessingState,
  type RealtimeProcessor,
  type StartRequest,
} from "./types";

interface SessionRecord {
  input: MediaStream;
  controller: AbortController;
  pending: Promise<ProcessingConnection> | null;
  connection: ProcessingConnection | null;
  stream: MediaStream | null;
  onEnded: (() => void) | null;
  cancelled: boolean;
  stopping: Promise<void> | null;
  updatingContext: boolean;
}

export interface ProcessingSnapshot {
  /** What the screen shows: the session's state for the present camera, else idle. */
  state: ProcessingState;
  contextUpdating: boolean;
  contextError: boolean;
}

function hasLiveVideo(stream: MediaStream): boolean {
  return stream.getVideoTracks().some((track) => track.readyState === "live");
}

export class ProcessingSessionController {
  private stored: ProcessingState = IDLE_PROCESSING_STATE;
  private contextUpdating = false;
  private contextError = false;
  private current: SessionRecord | null = null;
  private camera: MediaStream | null = null;
  private attached = true;
  private snapshot: ProcessingSnapshot = { state: IDLE_PROCESSING_STATE, contextUpdating: false, contextError: false };
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ProcessingSnapshot => this.snapshot;

  /** The camera stream that sessions start on; a change stops a session of the old one. */
  setCamera(camera: MediaStream | null): void {
    if (camera === this.camera) return;
    const previous = this.camera;
    this.camera = camera;
    const record = this.current;
    if (record && !record.cancelled && record.input === previous) void this.stopSession(record);
    this.publish();
  }

  /** The screen is (again) showing this controller; undone by `detach`. */
  attach(): void {
    this.attached = true;
    this.publish();
  }

  /** The screen goes away: the current session is stopped and later changes are not applied. */
  detach(): void {
    this.attached = false;
    const record = this.current;
    if (record) void this.stopSession(record);
  }

  async start(request: StartRequest, processor: RealtimeProcessor): Promise<void> {
    const input = this.camera;
    // A session whose stop failed is still current: nothing starts until it is stopped.
    if (!input || this.current) return;
    const record: SessionRecord = {
      input,
      controller: new AbortController(),
      pending: null,
      connection: null,
      stream: null,
      onEnded: null,
      cancelled: false,
      stopping: null,
      updatingContext: false,
    };
    this.current = record;
    this.setStored({ ...IDLE_PROCESSING_STATE, input, status: "processing" });

    const signal = record.controller.signal;
    const isCurrent = () => this.current === record && !record.cancelled;
    const callbacks = {
      onStream: (stream: MediaStream) => {
        if (isCurrent()) this.acceptStream(record, stream);
      },
      onDisconnect: () => {
        if (isCurrent()) void this.stopSession(record, "disconnected");
      },
      onError: (kind?: ProcessingErrorKind) => {
        if (isCurrent()) void this.stopSession(record, kind ?? "processingFailed");
      },
    };
    record.pending = (async () => {
      if (signal.aborted) throw signal.reason;
      return processor.connect(input, request, signal, callbacks);
    })();
    try {
      const connection = await record.pending;
      record.connection = connection;
      if (!isCurrent()) return;
      if (record.stream) this.setLive(record);
    } catch (error) {
      if (!isCurrent()) return;
      logger.debug("Realtime processing could not connect", { error });
      await this.stopSession(record, "processingFailed");
    }
  }

  /** Stops the current session, or shows idle when there is none. */
  stop(): Promise<void> {
    const record = this.current;
    if (!record) {
      this.setStored(IDLE_PROCESSING_STATE);
      return Promise.resolve();
    }
    return this.stopSession(record);
  }

  /** True when the change reached a session that is still current; one change at a time. */
  async setContext(context: ProcessingContext): Promise<boolean> {
    const record = this.current;
    const connection = record?.connection;
    if (!record || record.cancelled || record.updatingContext || !connection?.setContext) return false;
    record.updatingContext = true;
    this.contextUpdating = true;
    this.contextError = false;
    this.publish();
    try {
      await connection.setContext(context);
      return this.current === record && !record.cancelled;
    } catch (error) {
      // A failure after Stop belongs to a cancelled session (the close often causes it): it must
      // not show as a notice, then or on the next session.
      if (this.current === record && !record.cancelled) {
        logger.warn("Failed to update realtime context", { error });
        this.contextError = true;
      }
      return false;
    } finally {
      record.updatingContext = false;
      if (this.current === record) this.contextUpdating = false;
      this.publish();
    }
  }

  /** The output view could not play the stream. */
  failPlayback(): void {
    const record = this.current;
    if (record && !record.cancelled) void this.stopSession(record, "playbackFailed");
  }

  private acceptStream(record: SessionRecord, stream: MediaStream): void {
    this.detachEndHandler(record);
    record.stream = stream;
    if (!hasLiveVideo(stream)) {
      void this.stopSession(record, "processingFailed");
      return;
    }
    const onEnded = () => {
      if (this.current === record && !record.cancelled) void this.stopSession(record, "disconnected");
    };
    record.onEnded = onEnded;
    for (const track of stream.getTracks()) track.addEventListener("ended", onEnded);
    if (record.connection) this.setLive(record);
  }

  private detachEndHandler(record: SessionRecord): void {
    const onEnded = record.onEnded;
    if (record.stream && onEnded) {
      for (const track of record.stream.getTracks()) track.removeEventListener("ended", onEnded);
    }
    record.onEnded = null;
  }

  private setLive(record: SessionRecord): void {
    this.setStored({
      input: record.input,
      status: "live",
      outputStream: record.stream,
      canUpdateContext: typeof record.connection?.setContext === "function",
      error: null,
    });
  }

  private stopSession(record: SessionRecord, kind?: ProcessingErrorKind): Promise<void> {
    if (record.stopping) return record.stopping;
    record.cancelled = true;
    this.contextUpdating = false;
    this.contextError = false;
    record.controller.abort();
    this.detachEndHandler(record);
    this.setStored({ ...IDLE_PROCESSING_STATE, input: record.input, status: "stopping" });
    // The rest runs after this turn, so a stop asked for from inside `connect` still finds the
    // pending connection and closes it.
    const stopping = Promise.resolve().then(async () => {
      let connection = record.connection;
      if (!connection && record.pending) connection = await record.pending.catch(() => null);
      try {
        if (connection) {
          record.connection = connection;
          await connection.close();
        }
        if (this.current === record) this.current = null;
        this.setStored({ ...IDLE_PROCESSING_STATE, input: record.input, error: kind ?? null });
      } catch (error) {
        logger.warn("Failed to close realtime processing session", { error });
        this.setStored({ ...IDLE_PROCESSING_STATE, input: record.input, status: "stopFailed", error: "stopFailed" });
      } finally {
        record.stopping = null;
      }
    });
    record.stopping = stopping;
    return stopping;
  }

  private setStored(state: ProcessingState): void {
    if (!this.attached) return;
    this.stored = state;
    this.publish();
  }

  private publish(): void {
    if (!this.attached) return;
    const stored = this.stored;
    const shown =
      stored.input === this.camera || stored.status === "stopping" || stored.status === "stopFailed"
        ? stored
        : IDLE_PROCESSING_STATE;
    const previous = this.snapshot;
    if (
      previous.state === shown &&
      previous.contextUpdating === this.contextUpdating &&
      previous.contextError === this.contextError
    ) {
      return;
    }
    this.snapshot = { state: shown, contextUpdating: this.contextUpdating, contextError: this.contextError };
    for (const listener of [...this.listeners]) listener();
  }
}
