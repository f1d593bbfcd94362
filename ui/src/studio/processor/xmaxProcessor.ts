// The realtime processor of provider "xmax", mode "client-token": the service creates the session and
// hands out a temporary key, the SDK streams the camera, the service binds the SDK's session to its
// own. Closing also reaches the service whenever it may hold a session that the page does not know.
import { loadRealtimeSdk } from "../../realtime/load";
import type { ExternalVideoStream, RealtimeManager, RealtimeSdk } from "../../realtime/types";
import { logger } from "../runtime/logger";
import {
  ServiceApiError,
  bindRealtimeSession,
  createRealtimeSession,
  stopRealtimeSession,
  type CreateSessionRequest,
  type CreatedSession,
} from "../service/serviceApi";
import type {
  Effect,
  ProcessingCallbacks,
  ProcessingConnection,
  ProcessingContext,
  ProcessingErrorKind,
  RealtimeProcessor,
  ReferenceChoice,
  StartRequest,
} from "../session/types";

export const XMAX_PROVIDER = "xmax";
export const XMAX_MODE = "client-token";

/** Sent exactly as written, as the prompt of the session and of every context. */
export const effectPrompts: Record<Effect, string> = {
  faceSwap: "视频中角色替换成参考图中角色",
  restyle: "视频风格变为参考图指定的风格",
  tryOn: "视频中人物衣服替换成参考图中衣服",
};

/** Used when the camera track does not report its format. */
export const DEFAULT_VIDEO_FORMAT = { width: 640, height: 480, fps: 30 } as const;

export interface XmaxConnection {
  type: "xmax-temporary-key";
  apiKey: string;
  model: string;
  bindToken: string;
}

export interface XmaxServiceCalls {
  createRealtimeSession(request: CreateSessionRequest, idempotencyKey: string): Promise<CreatedSession>;
  bindRealtimeSession(sessionId: string, bind: { sessionUid: string; bindToken: string }): Promise<void>;
  stopRealtimeSession(sessionId: string): Promise<void>;
}

export interface XmaxProcessorOptions {
  /** Uploads the user's own image (a local copy) and resolves with its public https URL. */
  uploadReference(src: string, signal: AbortSignal): Promise<string>;
  loadSdk?: () => Promise<RealtimeSdk>;
  service?: XmaxServiceCalls;
  newIdempotencyKey?: () => string;
}

type Stage = "reference" | "create" | "sdk" | "bind";

const KIND_BY_REASON: Record<string, ProcessingErrorKind> = {
  insufficient_credits: "insufficientCredits",
  unauthorized: "unauthorized",
  active_session_exists: "activeSessionExists",
  model_unavailable: "modelUnavailable",
  billing_unavailable: "modelUnavailable",
};

function isNonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

export function parseXmaxConnection(value: unknown): XmaxConnection {
  if (typeof value === "object" && value !== null) {
    const { type, apiKey, model, bindToken } = value as Record<string, unknown>;
    if (type === "xmax-temporary-key" && isNonEmptyText(apiKey) && isNonEmptyText(model) && isNonEmptyText(bindToken)) {
      return { type, apiKey, model, bindToken };
    }
  }
  throw new Error("Invalid XMAX connection");
}

/** Ends the connect task quietly once the session was abandoned. */
class Abandoned extends Error {}

const defaultService: XmaxServiceCalls = { createRealtimeSession, bindRealtimeSession, stopRealtimeSession };

export function createXmaxProcessor(options: XmaxProcessorOptions): RealtimeProcessor {
  const loadSdk = options.loadSdk ?? loadRealtimeSdk;
  const service = options.service ?? defaultService;
  const newKey = options.newIdempotencyKey ?? (() => crypto.randomUUID());

  return {
    connect(camera: MediaStream, request: StartRequest, signal: AbortSignal, callbacks: ProcessingCallbacks) {
      if (signal.aborted) throw signal.reason;
      const idempotencyKey = newKey();
      let serviceSessionId: string | null = null;
      let creationUncertain = false;
      let serviceStopped = false;
      let managerClosed = false;
      let closing = false;
      let stage: Stage = "reference";
      let createRequest: CreateSessionRequest | null = null;
      let manager: RealtimeManager | null = null;
      let managerClosing: Promise<void> | null = null;
      let localStream: ExternalVideoStream | null = null;
      let bound = false;
      let held: MediaStream | null = null;
      let contextEnabled = false;
      let currentEffect: Effect = request.effect;
      let currentReference: string | null = null;
      let updateChain: Promise<void> = Promise.resolve();

      const checkAbort = () => {
        if (signal.aborted) throw new Abandoned();
      };

      // One close of the manager at a time; a failed one may be repeated by a later close.
      const closeManager = (): Promise<void> => {
        if (!manager || managerClosed) return Promise.resolve();
        managerClosing ??= manager.close().then(
          () => {
            managerClosed = true;
            managerClosing = null;
          },
          (error: unknown) => {
            managerClosing = null;
            throw error;
          },
        );
        return managerClosing;
      };

      // A stop must not wait out an SDK step in flight (a connect or a context update that the
      // endpoint has not answered): closing the manager ends that step now, as "closed".
      signal.addEventListener(
        "abort",
        () => {
          void closeManager().catch(() => undefined);
        },
        { once: true },
      );

      const resolveReference = async (reference: ReferenceChoice) =>
        reference.uploaded ? options.uploadReference(reference.src, signal) : reference.src;

      const create = async (): Promise<CreatedSession> => {
        if (!createRequest) throw new Error("Missing request");
        try {
          const created = await service.createRealtimeSession(createRequest, idempotencyKey);
          serviceSessionId = created.sessionId;
          creationUncertain = false;
          return created;
        } catch (error) {
          // Only a refusal under 500 proves that the service made nothing.
          creationUncertain = !(error instanceof ServiceApiError && error.status < 500);
          throw error;
        }
      };

      const run = async () => {
        stage = "reference";
        const referenceUrl = await resolveReference(request.reference);
        checkAbort();
        createRequest = { model: request.modelId, prompt: effectPrompts[request.effect], refImageUrl: referenceUrl };
        stage = "create";
        const created = await create();
        const connection = parseXmaxConnection(created.connection);
        checkAbort();

        stage = "sdk";
        const sdk = await loadSdk();
        checkAbort();
        const track = camera.getVideoTracks().find((candidate) => candidate.readyState === "live");
        if (!track) throw new Error("Camera track unavailable");
        const settings = track.getSettings();
        const client = sdk.createClient({
          apiKey: connection.apiKey,
          environment: "global",
          loggerOptions: { enabled: false },
        });
        manager = client.createRealtimeManager({ model: connection.model });
        const activeManager = manager;
        await activeManager.setStateListener((state) => {
          if (!closing && !signal.aborted && state.reason.kind === "failure") callbacks.onError();
        });
        checkAbort();
        activeManager.setRemoteMediaTracksListener((tracks) => {
          if (closing || signal.aborted || !tracks.videoTrack) return;
          const output = new MediaStream([tracks.videoTrack]);
          // The output counts only once the service has the session bound (billing runs).
          if (bound) callbacks.onStream(output);
          else held = output;
        });
        localStream = await activeManager.createExternalVideoStream({
          videoTrack: track,
          videoFormat: {
            width: settings.width ?? DEFAULT_VIDEO_FORMAT.width,
            height: settings.height ?? DEFAULT_VIDEO_FORMAT.height,
            fps: settings.frameRate ?? DEFAULT_VIDEO_FORMAT.fps,
          },
        });
        checkAbort();
        await activeManager.startGeneration({
          localStream,
          context: { prompt: effectPrompts[request.effect], referencePath: referenceUrl },
        });
        checkAbort();
        const sessionUid = activeManager.currentState.sessionID;
        if (!sessionUid) throw new Error("Missing XMAX session ID");

        stage = "bind";
        await service.bindRealtimeSession(created.sessionId, { sessionUid, bindToken: connection.bindToken });
        checkAbort();
        currentReference = referenceUrl;
        currentEffect = request.effect;
        contextEnabled = true;
        bound = true;
        const pending = held;
        held = null;
        if (pending && !closing) callbacks.onStream(pending);
      };

      const connectTask = run().catch((error: unknown) => {
        if (closing || signal.aborted || error instanceof Abandoned) return;
        const reason = error instanceof ServiceApiError ? error.reason : undefined;
        logger.warn("XMAX connection failed", { stage, reason });
        callbacks.onError(reason === undefined ? undefined : KIND_BY_REASON[reason]);
      });

      const update = async (context: ProcessingContext) => {
        await connectTask;
        if (signal.aborted || closing || !contextEnabled || !manager || !localStream) {
          throw new Error("XMAX session unavailable");
        }
        const reference = context.reference ? await resolveReference(context.reference) : currentReference;
        const effect = context.effect ?? currentEffect;
        if (!reference) throw new Error("XMAX reference unavailable");
        if (signal.aborted || closing) throw new Error("XMAX session closing");
        await manager.startGeneration({
          localStream,
          context: { prompt: effectPrompts[effect], referencePath: reference },
        });
        currentEffect = effect;
        currentReference = reference;
      };

      const connection: ProcessingConnection = {
        setContext(context) {
          const result = updateChain.then(() => update(context));
          // The chain goes on after a failure; the caller gets the failure through `result`.
          updateChain = result.catch(() => undefined);
          return result;
        },
        async close() {
          closing = true;
          await connectTask;
          await updateChain;
          let failed = false;
          if (manager && !managerClosed) {
            try {
              await closeManager();
            } catch (error) {
              failed = true;
              logger.debug("Closing the XMAX session failed", { error });
            }
          }
          // The service may have made a session whose id never reached the page: asking again
          // with the same key makes it report that session, so it can be stopped.
          if (creationUncertain && serviceSessionId === null) {
            try {
              await create();
            } catch (error) {
              failed = true;
              logger.debug("Finding the realtime session again failed", { error });
            }
          }
          if (serviceSessionId !== null && !serviceStopped) {
            try {
              await service.stopRealtimeSession(serviceSessionId);
              serviceStopped = true;
            } catch (error) {
              failed = true;
              logger.debug("Stopping the realtime session failed", { error });
            }
          }
          if (failed) throw new Error("Unable to close realtime session");
        },
      };
      return connection;
    },
  };
}
