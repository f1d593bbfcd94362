import type { RealtimeLoggerOptions, RealtimeLogLevel } from "./types";

const rank: Record<RealtimeLogLevel, number> = { off: 0, error: 1, warn: 2, info: 3, debug: 4 };

export type SdkLog = (level: Exclude<RealtimeLogLevel, "off">, message: string, detail?: object) => void;

/**
 * The SDK's log: nothing at all unless the options enable it. Callers pass only codes, sizes and
 * counts; the temporary key is never handed to it.
 */
export function createSdkLog(options: RealtimeLoggerOptions): SdkLog {
  const threshold = options.enabled ? rank[options.level ?? "info"] : 0;
  return (level, message, detail) => {
    if (rank[level] > threshold) return;
    const line = `[xmax-realtime] ${message}`;
    const write = level === "error" ? console.error : level === "warn" ? console.warn : console.info;
    if (detail === undefined) write(line);
    else write(line, detail);
  };
}
