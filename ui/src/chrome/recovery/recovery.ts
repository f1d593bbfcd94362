import { cleanupOldRecoveryFiles, saveEmergencyData, type RecoveryError } from "../../studio/runtime/commands";
import { logger } from "../../studio/runtime/logger";

export function recoveryErrorText(error: RecoveryError): string {
  switch (error.type) {
    case "FileNotFound":
      return "File not found";
    case "ValidationError":
      return `Validation error: ${error.message}`;
    case "DataTooLarge":
      return `Data too large (max ${error.max_bytes} bytes)`;
    case "IoError":
      return `IO error: ${error.message}`;
    case "ParseError":
      return `Parse error: ${error.message}`;
    default:
      // A host that speaks a newer contract still yields readable text.
      return `Recovery error: ${JSON.stringify(error)}`;
  }
}

export async function saveRecoveryData(
  filename: string,
  data: unknown,
  options: { silent?: boolean } = {},
): Promise<void> {
  logger.debug("Saving emergency data", { filename, dataType: typeof data });
  const result = await saveEmergencyData(filename, data);
  if (result.status === "error") {
    logger.error("Failed to save emergency data", { filename, error: result.error });
    throw new Error(recoveryErrorText(result.error));
  }
  if (!options.silent) logger.info("Emergency data saved successfully", { filename });
}

export async function cleanupRecoveryFiles(): Promise<number> {
  logger.debug("Starting recovery file cleanup");
  const result = await cleanupOldRecoveryFiles();
  if (result.status === "error") {
    logger.error("Failed to cleanup old recovery files", { error: result.error });
    throw new Error(recoveryErrorText(result.error));
  }
  const removedCount = result.data;
  if (removedCount > 0) logger.info("Cleaned up old recovery files", { removedCount });
  else logger.debug("No old recovery files to clean up");
  return removedCount;
}

export interface CrashState {
  url: string;
  userAgent: string;
  timestamp: string;
}

export interface CrashInfo {
  error: string;
  stack: string;
  componentStack?: string;
}

/** Stores "crash-<ms>" (the host adds ".json"); never throws, a failure is only logged. */
export async function saveCrashState(state: CrashState, crashInfo: CrashInfo): Promise<void> {
  try {
    const timestamp = Date.now();
    const filename = `crash-${timestamp}`;
    await saveRecoveryData(
      filename,
      {
        timestamp,
        state,
        crashInfo,
        userAgent: navigator.userAgent,
        url: window.location.href,
      },
      { silent: true },
    );
    logger.info("Crash state saved", { filename, timestamp });
  } catch (error) {
    logger.error("Failed to save crash state", { error });
  }
}
