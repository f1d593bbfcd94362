// The service's endpoints as the studio uses them: every call goes through the host's request
// bridge, answers with the envelope {code, data, reason}, and is checked before anyone trusts it.
import { getAuthOrigin } from "../runtime/commands";
import { bridgedFetch, type BridgedFetchInit } from "./bridgedFetch";

/** Reasons the studio tells apart; any other reason is a generic failure. */
export type ServiceReason =
  "insufficient_credits" | "unauthorized" | "active_session_exists" | "model_unavailable" | "billing_unavailable";

/** A service refusal: the envelope's `reason` (when it was text) and the HTTP status. */
export class ServiceApiError extends Error {
  readonly reason: string | undefined;
  readonly status: number;

  constructor(reason: string | undefined, status: number) {
    super(reason ?? "request_failed");
    this.name = "ServiceApiError";
    this.reason = reason;
    this.status = status;
  }
}

export interface RealtimeModel {
  id: string;
  name: string;
  provider: string;
  mode: string;
  creditsPerSecond: number;
  available: boolean;
  billingEnabled: boolean;
}

export type AccountPlan = "none" | "trial" | "member" | "expired";

export interface CreateSessionRequest {
  model: string;
  prompt: string;
  refImageUrl: string;
}

export interface CreatedSession {
  sessionId: string;
  /** Checked by the realtime processor, which knows the provider's connection shape. */
  connection: unknown;
}

export interface BindSessionRequest {
  sessionUid: string;
  bindToken: string;
}

const ACCOUNT_PLANS: readonly string[] = ["none", "trial", "member", "expired"];

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isStatusOk(status: number): boolean {
  return status >= 200 && status <= 299;
}

/** Sends origin plus path through the bridge and returns the envelope's `data`, or throws. */
export async function serviceRequest(path: string, init: BridgedFetchInit = {}): Promise<unknown> {
  // The origin is asked for on every call: the UI keeps no copy of the host's setting.
  const origin = await getAuthOrigin();
  const response = await bridgedFetch(`${origin}${path}`, init);
  const envelope: unknown = await response.json();
  if (!isRecord(envelope) || !("code" in envelope)) throw new Error("Invalid realtime response");
  if (envelope.code !== 0 || !isStatusOk(response.status)) {
    throw new ServiceApiError(typeof envelope.reason === "string" ? envelope.reason : undefined, response.status);
  }
  if (!("data" in envelope)) throw new Error("Invalid realtime response");
  return envelope.data;
}

/** GET for the account endpoints, with stricter checks: a 2xx status and `code` exactly 0. */
export async function accountRequest(path: string, signal?: AbortSignal): Promise<unknown> {
  const origin = await getAuthOrigin();
  const response = await bridgedFetch(`${origin}${path}`, { method: "GET", signal });
  if (!isStatusOk(response.status)) {
    // Nobody reads this body: let the host drop the transfer.
    response.body?.cancel().catch(() => undefined);
    throw new Error("Account request failed");
  }
  let envelope: unknown;
  try {
    envelope = await response.json();
  } catch {
    throw new Error("Invalid account response");
  }
  if (!isRecord(envelope) || envelope.code !== 0 || !("data" in envelope)) throw new Error("Invalid account response");
  return envelope.data;
}

function isUsableModel(entry: unknown): entry is RealtimeModel {
  return (
    isRecord(entry) &&
    entry.available === true &&
    typeof entry.provider === "string" &&
    typeof entry.mode === "string" &&
    typeof entry.id === "string" &&
    typeof entry.name === "string" &&
    typeof entry.creditsPerSecond === "number" &&
    Number.isFinite(entry.creditsPerSecond)
  );
}

/** Only the entries that can be offered: available, with their texts and a finite rate. */
export async function listRealtimeModels(signal?: AbortSignal): Promise<RealtimeModel[]> {
  const data = await serviceRequest("/api/realtime/models", { method: "GET", signal });
  const models = isRecord(data) ? data.models : undefined;
  if (!Array.isArray(models)) throw new Error("Invalid model list");
  return models.filter(isUsableModel).map((entry) => ({
    id: entry.id,
    name: entry.name,
    provider: entry.provider,
    mode: entry.mode,
    creditsPerSecond: entry.creditsPerSecond,
    available: true,
    billingEnabled: entry.billingEnabled === true,
  }));
}

/** Uploads a reference picture; resolves with its public https URL. */
export async function uploadImage(image: Blob, signal?: AbortSignal): Promise<string> {
  const form = new FormData();
  form.append("files", new File([image], "reference", { type: image.type }));
  const data = await serviceRequest("/api/storage/upload-image", { method: "POST", body: form, signal });
  const urls = isRecord(data) ? data.urls : undefined;
  const first: unknown = Array.isArray(urls) ? urls[0] : undefined;
  // The provider fetches the picture itself, and the page may only hand out https URLs.
  if (typeof first !== "string" || !first.startsWith("https://")) throw new Error("Reference upload unavailable");
  return first;
}

export async function createRealtimeSession(
  request: CreateSessionRequest,
  idempotencyKey: string,
): Promise<CreatedSession> {
  const data = await serviceRequest("/api/realtime/sessions", {
    method: "POST",
    headers: { "Content-Type": "application/json", "Idempotency-Key": idempotencyKey },
    body: JSON.stringify({ model: request.model, prompt: request.prompt, refImageUrl: request.refImageUrl }),
  });
  const sessionId = isRecord(data) ? data.sessionId : undefined;
  if (typeof sessionId !== "string" || sessionId.length === 0) throw new Error("Invalid session ID");
  return { sessionId, connection: isRecord(data) ? data.connection : undefined };
}

export async function bindRealtimeSession(sessionId: string, bind: BindSessionRequest): Promise<void> {
  await serviceRequest(`/api/realtime/sessions/${encodeURIComponent(sessionId)}/bind`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ sessionUid: bind.sessionUid, bindToken: bind.bindToken }),
  });
}

export async function stopRealtimeSession(sessionId: string): Promise<void> {
  await serviceRequest(`/api/realtime/sessions/${encodeURIComponent(sessionId)}/stop`, { method: "POST" });
}

/** The signed-in user's plan; a reply about any other user is refused. */
export async function fetchAccountPlan(userId: string, signal?: AbortSignal): Promise<AccountPlan> {
  const data = await accountRequest("/api/user/info", signal);
  if (!isRecord(data) || data.id !== userId || typeof data.plan !== "string" || !ACCOUNT_PLANS.includes(data.plan)) {
    throw new Error("Invalid account information");
  }
  return data.plan as AccountPlan;
}

export async function fetchCreditBalance(signal?: AbortSignal): Promise<number> {
  const data = await accountRequest("/api/credits", signal);
  if (!isRecord(data) || typeof data.balance !== "number" || !Number.isFinite(data.balance)) {
    throw new Error("Invalid credit balance");
  }
  return data.balance;
}
