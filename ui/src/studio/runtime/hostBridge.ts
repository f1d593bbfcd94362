// The host injects `window.__MIRELVANTA_HOST__` before the page runs (docs/host-bridge.md).
// Its presence is how the page knows it runs inside the desktop program.

export interface HostBridge {
  readonly platform?: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  /** May answer a promise; nothing waits for it. */
  unlisten(event: string, id: number): unknown;
  vcamUrl(path: string): string;
}

declare global {
  interface Window {
    __MIRELVANTA_HOST__?: HostBridge;
  }
}

export function getHostBridge(): HostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__MIRELVANTA_HOST__;
}

export function isInsideHost(): boolean {
  return getHostBridge() !== undefined;
}

/** A call that could not be made because the page runs outside the desktop host. */
export class HostUnavailableError extends Error {
  constructor(what: string) {
    super(`The desktop host is not available: ${what}`);
    this.name = "HostUnavailableError";
  }
}

export function requireHostBridge(what: string): HostBridge {
  const bridge = getHostBridge();
  if (!bridge) throw new HostUnavailableError(what);
  return bridge;
}
