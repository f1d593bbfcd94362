/** An error as text for log lines and messages: a host text error is its own text. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** The message of a thrown error object, or "Unknown error" for anything else. */
export function errorMessageOrUnknown(error: unknown): string {
  return error instanceof Error ? error.message : "Unknown error";
}
