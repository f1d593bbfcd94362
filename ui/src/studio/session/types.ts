// What a processing session is made of, independent of the provider that does the processing.

export type Effect = "faceSwap" | "restyle" | "tryOn";

/** Failures of a processing session, shown through "studio.videoError.<kind>". */
export type ProcessingErrorKind =
  | "processingFailed"
  | "disconnected"
  | "playbackFailed"
  | "stopFailed"
  | "insufficientCredits"
  | "unauthorized"
  | "activeSessionExists"
  | "modelUnavailable";

export type ProcessingStatus = "idle" | "processing" | "live" | "stopping" | "stopFailed";

export interface ReferenceChoice {
  /** URL of the image: a public one, or a local copy of the user's file when `uploaded`. */
  src: string;
  uploaded: boolean;
}

export interface StartRequest {
  modelId: string;
  effect: Effect;
  reference: ReferenceChoice;
}

/** A live change: what is absent stays as it is. */
export interface ProcessingContext {
  effect?: Effect;
  reference?: ReferenceChoice;
}

export interface ProcessingCallbacks {
  /** The processed stream; may come before or after `connect` returns, and again to replace it. */
  onStream(stream: MediaStream): void;
  onDisconnect(): void;
  onError(kind?: ProcessingErrorKind): void;
}

export interface ProcessingConnection {
  /** May fail; a failed close can be repeated and does only what is left. */
  close(): Promise<void>;
  setContext?(context: ProcessingContext): Promise<void>;
}

export interface RealtimeProcessor {
  connect(
    camera: MediaStream,
    request: StartRequest,
    signal: AbortSignal,
    callbacks: ProcessingCallbacks,
  ): ProcessingConnection | Promise<ProcessingConnection>;
}

export interface ProcessingState {
  input: MediaStream | null;
  status: ProcessingStatus;
  outputStream: MediaStream | null;
  canUpdateContext: boolean;
  error: ProcessingErrorKind | null;
}

export const IDLE_PROCESSING_STATE: ProcessingState = Object.freeze({
  input: null,
  status: "idle",
  outputStream: null,
  canUpdateContext: false,
  error: null,
});
