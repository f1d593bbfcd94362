// A stand-in for the realtime SDK that records every operation and lets a test hold or fail each.
import type {
  ExternalVideoStream,
  ExternalVideoStreamOptions,
  RealtimeClientConfig,
  RealtimeManager,
  RealtimeManagerConfig,
  RealtimeSdk,
  RealtimeState,
  RealtimeStateListener,
  RemoteMediaTracksListener,
  StartGenerationOptions,
} from "../../../realtime/types";

export interface Gate {
  promise: Promise<void>;
  open(): void;
  fail(error: unknown): void;
}

export function gate(): Gate {
  let open: () => void = () => undefined;
  let fail: (error: unknown) => void = () => undefined;
  const promise = new Promise<void>((resolve, reject) => {
    open = resolve;
    fail = reject;
  });
  return { promise, open, fail };
}

export class FakeManager implements RealtimeManager {
  stateListener: RealtimeStateListener | null = null;
  tracksListener: RemoteMediaTracksListener | null = null;
  externalStreams: ExternalVideoStreamOptions[] = [];
  generations: StartGenerationOptions[] = [];
  closeCalls = 0;
  /** Each close fails while this is above zero, counting down. */
  closeFailures = 0;
  /** When set, the next startGeneration waits for it. */
  generationGate: Gate | null = null;
  generationError: unknown = null;
  sessionId: string | null = "xmax-session-1";

  constructor(readonly config: RealtimeManagerConfig) {}

  setStateListener(listener: RealtimeStateListener): Promise<void> {
    this.stateListener = listener;
    return Promise.resolve();
  }

  setRemoteMediaTracksListener(listener: RemoteMediaTracksListener): void {
    this.tracksListener = listener;
  }

  createExternalVideoStream(options: ExternalVideoStreamOptions): Promise<ExternalVideoStream> {
    this.externalStreams.push(options);
    return Promise.resolve({ videoTrack: options.videoTrack, videoFormat: options.videoFormat });
  }

  async startGeneration(options: StartGenerationOptions): Promise<void> {
    this.generations.push(options);
    const waiting = this.generationGate;
    this.generationGate = null;
    if (waiting) await waiting.promise;
    if (this.generationError) {
      const error = this.generationError;
      this.generationError = null;
      // The SDK rejects with whatever the test hands it.
      // eslint-disable-next-line @typescript-eslint/only-throw-error
      throw error;
    }
  }

  get currentState(): RealtimeState {
    return { status: "generating", sessionID: this.sessionId, reason: { kind: "connected" } };
  }

  close(): Promise<void> {
    this.closeCalls += 1;
    if (this.closeFailures > 0) {
      this.closeFailures -= 1;
      return Promise.reject(new Error("close failed"));
    }
    return Promise.resolve();
  }

  failState(code = "connection_lost"): void {
    this.stateListener?.({
      status: "failed",
      sessionID: this.sessionId,
      reason: { kind: "failure", code, message: code, closeCode: null },
    });
  }
}

export class FakeSdk implements RealtimeSdk {
  clients: RealtimeClientConfig[] = [];
  managers: FakeManager[] = [];
  /** Prepares the next manager, so a test can set it up before it is made. */
  nextManager: FakeManager | null = null;

  createClient(config: RealtimeClientConfig) {
    this.clients.push(config);
    return {
      createRealtimeManager: (managerConfig: RealtimeManagerConfig) => {
        const manager = this.nextManager ?? new FakeManager(managerConfig);
        this.nextManager = null;
        this.managers.push(manager);
        return manager;
      },
    };
  }

  get manager(): FakeManager {
    const last = this.managers.at(-1);
    if (!last) throw new Error("no manager made");
    return last;
  }
}
