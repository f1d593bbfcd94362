// Follows the virtual camera's status: host events keep it current; while the user still has to
// approve the camera, the status is also read every 3000 ms, since approval arrives without an event.
import { getVirtualCameraStatus, type VirtualCameraStatus } from "../runtime/commands";
import { subscribeEvent, type Unsubscribe } from "../runtime/events";
import { logger } from "../runtime/logger";

export const STATUS_POLL_MS = 3000;

/** Calls `onStatus` with every newer status; the returned function stops following. */
export function followVirtualCameraStatus(onStatus: (status: VirtualCameraStatus) => void): () => void {
  let active = true;
  let events = 0;
  let latest: VirtualCameraStatus | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let unsubscribe: Unsubscribe | null = null;

  const replan = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (active && latest?.state === "awaitingApproval") timer = setTimeout(() => void poll(), STATUS_POLL_MS);
  };

  const store = (status: VirtualCameraStatus) => {
    latest = status;
    onStatus(status);
    replan();
  };

  const poll = async () => {
    const seen = events;
    try {
      const result = await getVirtualCameraStatus();
      if (!active) return;
      // An event that arrived meanwhile is newer than this read.
      if (events !== seen) return;
      if (result.status === "ok") {
        store(result.data);
        return;
      }
      logger.warn("Unable to read virtual camera status", { error: result.error });
    } catch (error) {
      if (!active) return;
      logger.warn("Unable to read virtual camera status", { error });
    }
    // A failed read while approval is awaited keeps the polling going; it would stall otherwise.
    if (events === seen) replan();
  };

  subscribeEvent<VirtualCameraStatus>("virtual-camera-status", ({ payload }) => {
    if (!active) return;
    events += 1;
    store(payload);
  }).then(
    (release) => {
      if (!active) {
        release();
        return;
      }
      unsubscribe = release;
      void poll();
    },
    (error: unknown) => {
      if (active) logger.warn("Unable to read virtual camera status", { error });
    },
  );

  return () => {
    active = false;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    unsubscribe?.();
    unsubscribe = null;
  };
}
