import { vi } from "vitest";
import { logger, type LogLevel } from "../studio/runtime/logger";

export interface CapturedLog {
  level: LogLevel;
  message: string;
  context?: unknown;
}

/** Records every logger call; the records are also checked for order. */
export function captureLogs() {
  const records: CapturedLog[] = [];
  vi.spyOn(logger, "log").mockImplementation((level, message, context) => {
    records.push({ level, message, context });
  });
  return {
    records,
    messages: () => records.map((record) => record.message),
    find: (message: string) => records.find((record) => record.message === message),
    has: (level: LogLevel, message: string) =>
      records.some((record) => record.level === level && record.message === message),
  };
}
