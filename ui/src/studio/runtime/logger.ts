export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";

export interface LogRecord {
  level: LogLevel;
  message: string;
  timestamp: Date;
  context?: unknown;
}

const consoleChannel: Record<LogLevel, (...data: unknown[]) => void> = {
  trace: (...data) => console.debug(...data),
  debug: (...data) => console.debug(...data),
  info: (...data) => console.info(...data),
  warn: (...data) => console.warn(...data),
  error: (...data) => console.error(...data),
};

export class Logger {
  constructor(readonly isDevelopment: boolean) {}

  log(level: LogLevel, message: string, context?: unknown): void {
    const record: LogRecord = { level, message, timestamp: new Date(), context };
    // The shipped build keeps nothing: no console, no host, no file.
    if (this.isDevelopment) this.logToConsole(record);
  }

  logToConsole(record: LogRecord): void {
    const prefix = `[${record.timestamp.toISOString()}] [${record.level.toUpperCase()}]`;
    const write = consoleChannel[record.level];
    if (record.context === undefined) write(prefix, record.message);
    else write(prefix, record.message, record.context);
  }

  trace(message: string, context?: unknown): void {
    this.log("trace", message, context);
  }
  debug(message: string, context?: unknown): void {
    this.log("debug", message, context);
  }
  info(message: string, context?: unknown): void {
    this.log("info", message, context);
  }
  warn(message: string, context?: unknown): void {
    this.log("warn", message, context);
  }
  error(message: string, context?: unknown): void {
    this.log("error", message, context);
  }
}

export const logger = new Logger(import.meta.env.DEV && import.meta.env.MODE !== "test");
