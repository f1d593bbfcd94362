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

/**
 * What a failed operation says about itself: an error's message, or the text that the host rejects
 * with (its shell operations fail with plain text); "Unknown error" when there is nothing to show.
 */
export function errorMessageOrUnknown(error: unknown): string {
  let message: unknown = error;
  if (error instanceof Error || (typeof error === "object" && error !== null && "message" in error)) {
    message = error.message;
  }
  return typeof message === "string" && message.trim() !== "" ? message : "Unknown error";
}
