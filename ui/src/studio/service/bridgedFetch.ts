// The page never talks to the service itself: every request goes to the host's sign-in client,
// which adds the session's token and admits only the service's own paths (docs/sign-in.md).
import { invokeCommand } from "../runtime/commands";
import { subscribeEvent, type Unsubscribe } from "../runtime/events";

export interface BridgeBody {
  encoding: "text" | "base64";
  data: string;
}

export interface BridgeRequest {
  id: number;
  url: string;
  method: string;
  headers: Array<[string, string]>;
  body: BridgeBody | null;
}

export interface BridgeResponse {
  status: number;
  statusText: string;
  headers: Array<[string, string]>;
  streamed: boolean;
  body?: BridgeBody | null;
}

export interface BridgedFetchInit extends RequestInit {
  /** Allow the body to arrive over a stream channel (default true). */
  stream?: boolean;
}

const MAX_REQUEST_ID = 4294967295;
let lastRequestId = 0;
let lastChannel = 0;
let streamingUnsupported = false;

/** The page-wide request number: 1 after 4294967295. Taken synchronously. */
export function nextRequestId(): number {
  lastRequestId = lastRequestId >= MAX_REQUEST_ID ? 1 : lastRequestId + 1;
  return lastRequestId;
}

function nextChannel(): number {
  lastChannel = lastChannel >= MAX_REQUEST_ID ? 1 : lastChannel + 1;
  return lastChannel;
}

export function isStreamingUnsupported(): boolean {
  return streamingUnsupported;
}

/** Test support: the request number and the streaming mark start over. */
export function resetBridgeForTests(lastId = 0): void {
  lastRequestId = lastId;
  streamingUnsupported = false;
}

const TEXTUAL_MARKERS = ["json", "xml", "javascript", "x-www-form-urlencoded"];
const NULL_BODY_STATUSES = new Set([101, 204, 205, 304]);
const BASE64_SLICE = 32768;

function isTextual(contentType: string | null): boolean {
  if (!contentType) return false;
  const type = contentType.toLowerCase();
  return type.startsWith("text/") || TEXTUAL_MARKERS.some((marker) => type.includes(marker));
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let offset = 0; offset < bytes.length; offset += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + BASE64_SLICE));
  }
  return btoa(binary);
}

export function base64ToBytes(data: string): Uint8Array<ArrayBuffer> {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

// Field and file names in a part header, escaped as browsers do.
function partName(name: string): string {
  return name.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");
}

/**
 * multipart/form-data bytes of a form. WebKitGTK cannot read back a request whose FormData holds a
 * file ("Unable to read form data blob"), so such a body is encoded here before it becomes a Request.
 */
export async function encodeFormData(form: FormData): Promise<{ contentType: string; bytes: Uint8Array<ArrayBuffer> }> {
  const random = new Uint8Array(12);
  crypto.getRandomValues(random);
  const boundary = `----MirelvantaFormBoundary${Array.from(random, (byte) => byte.toString(16).padStart(2, "0")).join("")}`;
  const encoder = new TextEncoder();
  const pieces: Uint8Array[] = [];
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${partName(name)}"`;
    if (typeof value === "string") {
      pieces.push(encoder.encode(`${head}\r\n\r\n`), encoder.encode(value.replace(/\r?\n|\r/g, "\r\n")));
    } else {
      head += `; filename="${partName(value.name)}"\r\nContent-Type: ${value.type || "application/octet-stream"}`;
      pieces.push(encoder.encode(`${head}\r\n\r\n`), new Uint8Array(await value.arrayBuffer()));
    }
    pieces.push(encoder.encode("\r\n"));
  }
  pieces.push(encoder.encode(`--${boundary}--\r\n`));
  const bytes = new Uint8Array(pieces.reduce((total, piece) => total + piece.length, 0));
  let offset = 0;
  for (const piece of pieces) {
    bytes.set(piece, offset);
    offset += piece.length;
  }
  return { contentType: `multipart/form-data; boundary=${boundary}`, bytes };
}

async function encodeBody(request: Request): Promise<BridgeBody | null> {
  if (request.method === "GET" || request.method === "HEAD") return null;
  const bytes = new Uint8Array(await request.arrayBuffer());
  if (bytes.length === 0) return null;
  if (isTextual(request.headers.get("content-type"))) {
    try {
      return { encoding: "text", data: new TextDecoder("utf-8", { fatal: true }).decode(bytes) };
    } catch {
      // Claims to be text but is not valid UTF-8: the bytes go as they are.
    }
  }
  return { encoding: "base64", data: bytesToBase64(bytes) };
}

function abortReason(signal: AbortSignal | undefined): unknown {
  return signal?.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

function hostMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

function hostCode(error: unknown): unknown {
  return error && typeof error === "object" && "code" in error ? error.code : undefined;
}

function refusesStreaming(error: unknown): boolean {
  const text = hostMessage(error);
  return /fetch[_-]stream not allowed/.test(text);
}

function fetchFailure(message: string, cause?: unknown): TypeError {
  return new TypeError(`Failed to fetch: ${message}`, cause === undefined ? undefined : { cause });
}

function decodeBody(status: number, body: BridgeBody | null | undefined): BodyInit | null {
  if (NULL_BODY_STATUSES.has(status) || !body) return null;
  if (body.encoding === "base64") return base64ToBytes(body.data);
  return body.data;
}

function makeResponse(reply: BridgeResponse, body: BodyInit | ReadableStream<Uint8Array> | null): Response {
  try {
    return new Response(body, { status: reply.status, statusText: reply.statusText, headers: reply.headers });
  } catch (error) {
    throw fetchFailure(`unusable reply (status ${reply.status})`, error);
  }
}

/** One message of a streamed body: bytes (Base64 from the host, or raw), or an end or error event. */
function chunkOf(message: unknown): Uint8Array | null {
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  if (Array.isArray(message) && message.every((value) => typeof value === "number")) return Uint8Array.from(message);
  if (message && typeof message === "object" && "bytes" in message && typeof message.bytes === "string") {
    return base64ToBytes(message.bytes);
  }
  return null;
}

interface StreamedBody {
  readable: ReadableStream<Uint8Array>;
  deliver(message: unknown): void;
  fail(reason: unknown): void;
}

// The host sends at most a window of bytes the page has not taken; each chunk handed to the reader
// is acknowledged, so a reader that stops reading holds the transfer, not the page's memory.
function streamedBody(
  id: number,
  onSettled: () => void,
  onCancel: () => void,
  onChannelDone: () => void,
): StreamedBody {
  const queue: Uint8Array[] = [];
  let ended = false;
  let failure: { reason: unknown } | null = null;
  let settled = false;
  let wake: (() => void) | null = null;
  const settle = () => {
    if (settled) return;
    settled = true;
    onSettled();
  };
  const poke = () => {
    const waiting = wake;
    wake = null;
    waiting?.();
  };
  const readable = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        while (queue.length === 0 && !ended && !failure) await new Promise<void>((resolve) => (wake = resolve));
        const chunk = queue.shift();
        if (chunk) {
          controller.enqueue(chunk);
          invokeCommand("auth:fetch_stream_ack", { id, bytes: chunk.length }).catch(() => undefined);
          return;
        }
        if (failure) {
          controller.error(failure.reason);
          settle();
          return;
        }
        controller.close();
        settle();
      },
      cancel() {
        if (!settled) {
          ended = true;
          settle();
          onCancel();
        }
      },
    },
    { highWaterMark: 0 },
  );
  return {
    readable,
    deliver(message) {
      if (ended || failure) return;
      const chunk = chunkOf(message);
      if (chunk) queue.push(chunk);
      else if (message && typeof message === "object" && "event" in message && message.event === "end") ended = true;
      else failure = { reason: fetchFailure(hostMessage(message), message) };
      // The channel is done with its last message, whether or not anyone reads what it brought.
      if (ended || failure) onChannelDone();
      poke();
    },
    fail(reason) {
      if (ended || failure) return;
      failure = { reason };
      poke();
    },
  };
}

/**
 * Works like `fetch` (same inputs, a standard `Response`, honours an abort signal), sent through the
 * host's sign-in client. `stream` (default true) lets the body arrive over a channel.
 */
export async function bridgedFetch(input: RequestInfo | URL, init: BridgedFetchInit = {}): Promise<Response> {
  const { stream = true, ...given } = init;
  let requestInit: RequestInit = given;
  if (requestInit.body instanceof FormData) {
    const { contentType, bytes } = await encodeFormData(requestInit.body);
    const headers = new Headers(requestInit.headers);
    headers.set("Content-Type", contentType);
    requestInit = { ...requestInit, headers, body: bytes };
  }
  const request = new Request(input, requestInit);
  const signal = requestInit.signal ?? (input instanceof Request ? input.signal : undefined) ?? undefined;
  if (signal?.aborted) throw abortReason(signal);

  const id = nextRequestId();
  const headers: Array<[string, string]> = [];
  request.headers.forEach((value, name) => headers.push([name, value]));
  const bridgeRequest: BridgeRequest = {
    id,
    url: request.url,
    method: request.method,
    headers,
    body: await encodeBody(request),
  };
  if (signal?.aborted) throw abortReason(signal);

  let body: StreamedBody | null = null;
  let unsubscribe: Unsubscribe | null = null;
  let abortListening = false;
  let rejectPending: ((reason: unknown) => void) | null = null;
  const cancelOnHost = () => {
    invokeCommand("auth:fetch_cancel", { id }).catch(() => undefined);
  };
  const onAbort = () => {
    cancelOnHost();
    const reason = abortReason(signal);
    body?.fail(reason);
    rejectPending?.(reason);
  };
  const finishChannel = () => {
    unsubscribe?.();
    unsubscribe = null;
  };
  // Removed exactly once, when the body ends, fails or is cancelled.
  const finish = () => {
    if (abortListening) {
      abortListening = false;
      signal?.removeEventListener("abort", onAbort);
    }
    finishChannel();
  };
  if (signal) {
    signal.addEventListener("abort", onAbort, { once: true });
    abortListening = true;
  }
  const aborted = new Promise<never>((_resolve, reject) => (rejectPending = reject));
  aborted.catch(() => undefined);

  const translate = (error: unknown): unknown => {
    if (signal?.aborted || hostCode(error) === "ABORTED") return abortReason(signal);
    return fetchFailure(hostMessage(error), error);
  };

  try {
    if (stream && !streamingUnsupported) {
      const channel = nextChannel();
      const streamed = streamedBody(id, finish, cancelOnHost, finishChannel);
      const early: unknown[] = [];
      let ready = false;
      const subscribing = subscribeEvent(`auth://stream/${channel}`, ({ payload }) => {
        if (ready) streamed.deliver(payload);
        else early.push(payload);
      });
      try {
        unsubscribe = await Promise.race([subscribing, aborted]);
      } catch (error) {
        // Aborted before the host had the listener: release it as soon as it exists.
        void subscribing.then(
          (late) => late(),
          () => undefined,
        );
        throw error;
      }
      try {
        const reply = await Promise.race([
          invokeCommand<BridgeResponse>("auth:fetch_stream", { request: bridgeRequest, channel }),
          aborted,
        ]);
        if (!reply.streamed) {
          finishChannel();
          const response = makeResponse(reply, decodeBody(reply.status, reply.body));
          finish();
          return response;
        }
        body = streamed;
        ready = true;
        for (const message of early) streamed.deliver(message);
        const response = makeResponse(reply, NULL_BODY_STATUSES.has(reply.status) ? null : streamed.readable);
        // No body for these statuses, whatever the host sent.
        if (NULL_BODY_STATUSES.has(reply.status)) finish();
        return response;
      } catch (error) {
        if (signal?.aborted || !refusesStreaming(error)) throw error;
        // This host does not stream: never ask it again on this page.
        streamingUnsupported = true;
        finishChannel();
      }
    }
    const reply = await Promise.race([
      invokeCommand<BridgeResponse>("auth:fetch", { request: bridgeRequest }),
      aborted,
    ]);
    const response = makeResponse(reply, decodeBody(reply.status, reply.body));
    finish();
    return response;
  } catch (error) {
    finish();
    if (error instanceof TypeError && error.message.startsWith("Failed to fetch: ")) throw error;
    throw translate(error);
  }
}
