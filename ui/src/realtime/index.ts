// The XMAX realtime SDK over the realtime endpoint's WebSocket protocol. Loaded on first use
// through `loadRealtimeSdk()` (./load), which keeps it in a chunk of its own.

import { resolveEnvironment } from "./environment";
import { RealtimeError } from "./errors";
import { createSdkLog } from "./log";
import { browserMedia } from "./media";
import { type MediaBackend, type SocketFactory, WebSocketRealtimeManager } from "./session";
import type { RealtimeClient, RealtimeClientConfig, RealtimeManager, RealtimeManagerConfig } from "./types";

export { RealtimeError } from "./errors";
export type * from "./types";

/** Seams for tests and benchmarks; the processor passes only the configuration. */
export interface ClientOverrides {
  createSocket?: SocketFactory;
  media?: MediaBackend;
  /** The origin for "global" instead of the build's setting. */
  origin?: string;
}

const browserSocket: SocketFactory = (url, protocol) => new WebSocket(url, protocol);

export function createClient(config: RealtimeClientConfig, overrides: ClientOverrides = {}): RealtimeClient {
  if (typeof config.apiKey !== "string" || config.apiKey === "") {
    throw new RealtimeError("invalid_config", "The client needs an API key");
  }
  const url = resolveEnvironment(config.environment, overrides.origin);
  const log = createSdkLog(config.loggerOptions);
  const apiKey = config.apiKey;
  return {
    createRealtimeManager(managerConfig: RealtimeManagerConfig): RealtimeManager {
      if (typeof managerConfig.model !== "string" || managerConfig.model === "") {
        throw new RealtimeError("invalid_config", "The realtime manager needs a model");
      }
      return new WebSocketRealtimeManager({
        url,
        apiKey,
        model: managerConfig.model,
        createSocket: overrides.createSocket ?? browserSocket,
        media: overrides.media ?? browserMedia(),
        log,
      });
    },
  };
}
