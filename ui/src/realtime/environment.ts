import { RealtimeError } from "./errors";
import type { RealtimeEnvironment } from "./types";

/** The development value: the local service's realtime endpoint (docs/local-service.md). */
export const DEVELOPMENT_REALTIME_ORIGIN = "wss://127.0.0.1:8788";

const LOOPBACK_HOST = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/;

/**
 * Checks a realtime origin: `wss://host[:port]`, or plain `ws://` only for a loopback host so that
 * no key travels in the clear over a network; no path, query or credentials.
 */
export function parseRealtimeOrigin(text: string): string {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new RealtimeError("invalid_config", `The realtime origin is not a URL: ${text}`);
  }
  const secure = url.protocol === "wss:";
  if (!secure && !(url.protocol === "ws:" && LOOPBACK_HOST.test(url.hostname))) {
    throw new RealtimeError("invalid_config", "The realtime origin must be wss:// (ws:// only on loopback)");
  }
  if ((url.pathname !== "/" && url.pathname !== "") || url.search || url.hash || url.username || url.password) {
    throw new RealtimeError("invalid_config", "The realtime origin must be a scheme, a host and a port only");
  }
  return url.origin === "null" ? `${url.protocol}//${url.host}` : url.origin;
}

/** The endpoint of an environment, from the build's setting `VITE_MIRELVANTA_REALTIME_ORIGIN`. */
export function resolveEnvironment(environment: RealtimeEnvironment, configured?: string): string {
  if (environment !== "global")
    throw new RealtimeError("invalid_config", `Unknown environment: ${String(environment)}`);
  const value = configured ?? import.meta.env.VITE_MIRELVANTA_REALTIME_ORIGIN;
  return parseRealtimeOrigin(value === undefined || value.trim() === "" ? DEVELOPMENT_REALTIME_ORIGIN : value);
}
