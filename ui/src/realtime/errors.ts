import type { RealtimeErrorShape } from "./types";

export class RealtimeError extends Error implements RealtimeErrorShape {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "RealtimeError";
  }
}
