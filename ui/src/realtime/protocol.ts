// The client side of docs/realtime-protocol.md: the subprotocol, the server's control messages and
// what a close code means when no failure state came before it.

import type { GenerationContext } from "./types";

export const SUBPROTOCOL = "mirelvanta-realtime.v1";

export interface EndpointLimits {
  maxFrameBytes: number;
  maxFrameWidth: number;
  maxFrameHeight: number;
  maxFps: number;
  maxInFlight: number;
}

export type ServerMessage =
  | { type: "ready"; sessionID: string; effects: boolean; limits: EndpointLimits }
  | { type: "generating"; context: GenerationContext }
  | { type: "failed"; code: string; message: string }
  | { type: "error"; code: string; message: string }
  | { type: "dropped" };

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

const positive = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value > 0 ? value : null;

function parseLimits(value: unknown): EndpointLimits | null {
  if (!isRecord(value)) return null;
  const limits = {
    maxFrameBytes: positive(value.maxFrameBytes),
    maxFrameWidth: positive(value.maxFrameWidth),
    maxFrameHeight: positive(value.maxFrameHeight),
    maxFps: positive(value.maxFps),
    maxInFlight: positive(value.maxInFlight),
  };
  for (const v of Object.values(limits)) if (v === null) return null;
  return limits as EndpointLimits;
}

/** A server text message, or null when it is not one of the protocol's messages. */
export function parseServerMessage(data: string): ServerMessage | null {
  let message: unknown;
  try {
    message = JSON.parse(data);
  } catch {
    return null;
  }
  if (!isRecord(message)) return null;
  switch (message.type) {
    case "ready": {
      const sessionID = text(message.sessionID);
      const limits = parseLimits(message.limits);
      if (!sessionID || !limits || typeof message.effects !== "boolean") return null;
      return { type: "ready", sessionID, effects: message.effects, limits };
    }
    case "dropped":
      return { type: "dropped" };
    case "error": {
      const code = text(message.code);
      if (!code) return null;
      return { type: "error", code, message: text(message.message) ?? code };
    }
    case "state": {
      if (message.state === "generating" && isRecord(message.context)) {
        const prompt = text(message.context.prompt);
        const referencePath = text(message.context.referencePath);
        if (prompt === null || referencePath === null) return null;
        return { type: "generating", context: { prompt, referencePath } };
      }
      if (message.state === "failed" && isRecord(message.reason) && message.reason.kind === "failure") {
        const code = text(message.reason.code) ?? "failure";
        return { type: "failed", code, message: text(message.reason.message) ?? code };
      }
      return null;
    }
    default:
      return null;
  }
}

/** The failure a close means when the endpoint sent no failure state first. */
export function failureOfClose(code: number, everOpened: boolean): { code: string; message: string } {
  if (!everOpened) return { code: "connection_failed", message: "The realtime endpoint could not be reached" };
  switch (code) {
    case 1009:
      return { code: "message_too_big", message: "A message was larger than the endpoint allows" };
    case 1011:
      return { code: "internal_error", message: "The realtime endpoint failed" };
    case 1013:
      return { code: "too_many_connections", message: "The realtime endpoint is busy; try again later" };
    case 4001:
      return { code: "invalid_key", message: "The temporary key was refused" };
    case 4002:
      return { code: "key_expired", message: "The temporary key was used or its session is over" };
    case 4003:
      return { code: "insufficient_credits", message: "The credit balance ran out" };
    case 4004:
      return { code: "session_ended", message: "The session ended" };
    case 4400:
      return { code: "protocol_error", message: "The endpoint refused a message" };
    case 4408:
      return { code: "auth_timeout", message: "The temporary key did not reach the endpoint in time" };
    default:
      return { code: "connection_lost", message: `The realtime connection closed (${code})` };
  }
}

/** The transport size: the frame scaled down (never up) to fit within `max`, even sides. */
export function transportSize(
  width: number,
  height: number,
  max: { width: number; height: number },
): { width: number; height: number } {
  const scale = Math.min(1, max.width / width, max.height / height);
  const even = (n: number) => Math.max(16, Math.round((n * scale) / 2) * 2);
  return { width: even(width), height: even(height) };
}
