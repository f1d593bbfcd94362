import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { ProcessingSessionController } from "./processingSession";
import type { ProcessingContext, ProcessingState, RealtimeProcessor, StartRequest } from "./types";

export interface ProcessingSession extends ProcessingState {
  contextUpdating: boolean;
  contextError: boolean;
  start(request: StartRequest, processor: RealtimeProcessor): Promise<void>;
  stop(): Promise<void>;
  setContext(context: ProcessingContext): Promise<boolean>;
  failPlayback(): void;
}

/** The processing session of the screen, on the given camera stream (null while none is open). */
export function useProcessingSession(camera: MediaStream | null): ProcessingSession {
  const [controller] = useState(() => new ProcessingSessionController());
  useEffect(() => {
    controller.attach();
    return () => controller.detach();
  }, [controller]);
  useEffect(() => controller.setCamera(camera), [controller, camera]);
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  return useMemo(
    () => ({
      ...snapshot.state,
      contextUpdating: snapshot.contextUpdating,
      contextError: snapshot.contextError,
      start: (request: StartRequest, processor: RealtimeProcessor) => controller.start(request, processor),
      stop: () => controller.stop(),
      setContext: (context: ProcessingContext) => controller.setContext(context),
      failPlayback: () => controller.failPlayback(),
    }),
    [controller, snapshot],
  );
}
