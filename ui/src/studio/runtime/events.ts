import { logger } from "./logger";
import { requireHostBridge } from "./hostBridge";

export interface HostEvent<T> {
  payload: T;
}

export type Unsubscribe = () => void;

/** Resolves once the host has registered the listener; the returned function ends it. */
export async function subscribeEvent<T = unknown>(
  event: string,
  handler: (delivery: HostEvent<T>) => void,
): Promise<Unsubscribe> {
  const bridge = requireHostBridge(event);
  const id = await bridge.listen(event, (payload) => handler({ payload: payload as T }));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    // Nothing waits for the host to drop the listener.
    Promise.resolve()
      .then(() => bridge.unlisten(event, id))
      .catch((error: unknown) => logger.debug("Failed to unsubscribe from host event", { event, error }));
  };
}
