// The XMAX realtime SDK's public interface: what the realtime processor may use. The module itself
// (`./index`) is loaded on first use through `loadRealtimeSdk()` in `./load`, so it stays out of the
// first start's chunk; import only types from here.

/** Where the SDK connects. "global" is the realtime endpoint named by the build (docs/ui.md). */
export type RealtimeEnvironment = "global";

/** Levels the SDK logs at; "off" logs nothing at all. The key never appears in a log. */
export type RealtimeLogLevel = "off" | "error" | "warn" | "info" | "debug";

export interface RealtimeLoggerOptions {
  /** false: nothing is logged, whatever the level. */
  enabled: boolean;
  /** The lowest level written when enabled; "info" when absent. */
  level?: RealtimeLogLevel;
}

/** Operation 1: a client from the temporary key of one service session. */
export interface RealtimeClientConfig {
  apiKey: string;
  environment: RealtimeEnvironment;
  loggerOptions: RealtimeLoggerOptions;
}

/** Operation 2: a realtime manager for one model (the connection's `model`). */
export interface RealtimeManagerConfig {
  model: string;
}

export interface RealtimeVideoFormat {
  width: number;
  height: number;
  fps: number;
}

/** Operation 5's argument: the camera's live video track and the format it delivers. */
export interface ExternalVideoStreamOptions {
  videoTrack: MediaStreamTrack;
  videoFormat: RealtimeVideoFormat;
}

/** The local stream that `startGeneration` sends; made by `createExternalVideoStream` only. */
export interface ExternalVideoStream {
  readonly videoTrack: MediaStreamTrack;
  readonly videoFormat: RealtimeVideoFormat;
}

export interface GenerationContext {
  /** The effect's prompt text, sent exactly as given. */
  prompt: string;
  /** The reference picture's https URL. */
  referencePath: string;
}

/** Operation 6's argument. */
export interface StartGenerationOptions {
  localStream: ExternalVideoStream;
  context: GenerationContext;
}

export type RealtimeStatus = "idle" | "connecting" | "connected" | "generating" | "failed" | "closed";

/** Why the state changed. Only kind "failure" means that the session failed. */
export type RealtimeStateReason =
  | { kind: "created" }
  | { kind: "connecting" }
  | { kind: "connected" }
  | { kind: "generationStarted"; context: GenerationContext }
  | { kind: "contextChanged"; context: GenerationContext }
  | { kind: "closed" }
  | {
      kind: "failure";
      /** The endpoint's failure code ("insufficient_credits", "session_ended", …) or the SDK's own
       * ("connection_lost", "connection_failed", "protocol_error"). */
      code: string;
      message: string;
      /** The WebSocket close code, when the connection closed. */
      closeCode: number | null;
    };

export interface RealtimeState {
  readonly status: RealtimeStatus;
  /** The XMAX session id, known once connected (and so after `startGeneration` resolved). */
  readonly sessionID: string | null;
  readonly reason: RealtimeStateReason;
}

export type RealtimeStateListener = (state: RealtimeState) => void;

/** Operation 4's delivery: `videoTrack` is the processed video when present. */
export interface RemoteMediaTracks {
  videoTrack?: MediaStreamTrack;
}

export type RemoteMediaTracksListener = (tracks: RemoteMediaTracks) => void;

export interface RealtimeManager {
  /** Operation 3. Resolves once the listener is in place; it hears every later state change. */
  setStateListener(listener: RealtimeStateListener): Promise<void>;
  /** Operation 4. Called with the processed track once the first processed frame arrives. */
  setRemoteMediaTracksListener(listener: RemoteMediaTracksListener): void;
  /** Operation 5. Rejects when the track is not a live video track or the format is not positive. */
  createExternalVideoStream(options: ExternalVideoStreamOptions): Promise<ExternalVideoStream>;
  /**
   * Operation 6. The first call connects and starts sending the local stream; later calls change
   * the context live on the same connection. Resolves when the endpoint has taken the context;
   * rejects with a `RealtimeError` when it was refused (the previous context then stays) or the
   * connection failed.
   */
  startGeneration(options: StartGenerationOptions): Promise<void>;
  /** Operation 7. */
  readonly currentState: RealtimeState;
  /** Operation 8. Stops sending, ends the remote track and closes the connection (ends billing).
   * Safe to call more than once. */
  close(): Promise<void>;
  /** Diagnostics: what the connection has sent, received and dropped so far. */
  getStats?(): RealtimeStats;
}

export interface RealtimeStats {
  /** Camera frames sent to the endpoint. */
  framesSent: number;
  /** Processed frames drawn into the remote track. */
  framesReceived: number;
  /** Camera frames not sent because the in-flight limit was reached, or answered with `dropped`. */
  framesDropped: number;
  /** Milliseconds from a camera frame to its processed frame in the remote track: mean and the
   * most recent, over the frames received (null before the first). */
  meanDelayMs: number | null;
  lastDelayMs: number | null;
  /** The transport size of the frames sent. */
  transportWidth: number;
  transportHeight: number;
}

export interface RealtimeClient {
  createRealtimeManager(config: RealtimeManagerConfig): RealtimeManager;
}

/** What `loadRealtimeSdk()` resolves to. */
export interface RealtimeSdk {
  /** Throws `RealtimeError` ("invalid_config") for an empty key or an unknown environment. */
  createClient(config: RealtimeClientConfig): RealtimeClient;
}

/** Errors thrown or rejected by the SDK carry the endpoint's or the SDK's code. */
export interface RealtimeErrorShape extends Error {
  readonly code: string;
}
