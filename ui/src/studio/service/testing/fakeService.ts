// The service behind the fake host's request bridge, for unit tests: the `auth:fetch*` commands
// answer from routes keyed "METHOD /path", plain or streamed as the real sign-in client would.
import { installFakeHost, type FakeHost, type FakeHostOptions } from "../../../testing/fakeHost.js";
import { bytesToBase64, type BridgeBody, type BridgeRequest, type BridgeResponse } from "../bridgedFetch";

export interface FakeReply {
  status?: number;
  statusText?: string;
  headers?: Array<[string, string]>;
  /** Sent as JSON text (content type application/json). */
  json?: unknown;
  /** Sent as it is, instead of `json`. */
  body?: BridgeBody | null;
}

/** Answers a request, or throws a host error value such as {code, message}. */
export type FakeRoute = (request: BridgeRequest) => FakeReply | Promise<FakeReply>;

export interface FakeServiceOptions extends FakeHostOptions {
  /** "stream": answer `auth:fetch_stream` (default); "refuse": reject it as a host that does not allow it. */
  streaming?: "stream" | "refuse";
  routes?: Record<string, FakeRoute>;
}

export interface FakeService {
  host: FakeHost;
  /** Every request the bridge received, in order. */
  requests: BridgeRequest[];
  route(key: string, handler: FakeRoute): void;
  /** Envelope helper: {code: 0, data}. */
  ok(data: unknown, status?: number): FakeReply;
  /** Envelope helper: {code, reason}. */
  refuse(reason: string | undefined, status: number, code?: number): FakeReply;
  /** Decodes a request's body as text (Base64 bodies included). */
  bodyText(request: BridgeRequest): string;
}

const CHUNK = 7;

export function installFakeService(options: FakeServiceOptions = {}): FakeService {
  const { streaming = "stream", routes = {}, ...hostOptions } = options;
  const host = installFakeHost(hostOptions);
  const bridge = window.__MIRELVANTA_HOST__!;
  const original = bridge.invoke.bind(bridge);
  const table = new Map(Object.entries(routes));
  const requests: BridgeRequest[] = [];

  const answer = async (request: BridgeRequest): Promise<{ reply: BridgeResponse; bytes: Uint8Array | null }> => {
    requests.push(request);
    const path = new URL(request.url).pathname;
    const handler = table.get(`${request.method} ${path}`);
    if (!handler) {
      return {
        reply: { status: 404, statusText: "Not Found", headers: [], streamed: false, body: null },
        bytes: null,
      };
    }
    const result = await handler(request);
    const headers = result.headers ?? [];
    let body: BridgeBody | null = result.body ?? null;
    if (result.json !== undefined) {
      body = { encoding: "text", data: JSON.stringify(result.json) };
      headers.push(["content-type", "application/json"]);
    }
    const bytes =
      body === null
        ? null
        : body.encoding === "text"
          ? new TextEncoder().encode(body.data)
          : Uint8Array.from(atob(body.data), (char) => char.charCodeAt(0));
    return {
      reply: { status: result.status ?? 200, statusText: result.statusText ?? "OK", headers, streamed: false, body },
      bytes,
    };
  };

  bridge.invoke = async (command: string, args: Record<string, unknown> = {}) => {
    if (!command.startsWith("auth:fetch")) return original(command, args);
    host.calls.push({ command, args });
    await Promise.resolve();
    // The host rejects with its own error values (texts and {code, message} records).
    if (Object.prototype.hasOwnProperty.call(host.options.failures, command)) throw host.options.failures[command];
    switch (command) {
      case "auth:fetch":
        return (await answer(args.request as BridgeRequest)).reply;
      case "auth:fetch_stream": {
        // eslint-disable-next-line @typescript-eslint/only-throw-error
        if (streaming === "refuse") throw "command auth:fetch_stream not allowed";
        const { reply, bytes } = await answer(args.request as BridgeRequest);
        const event = `auth://stream/${String(args.channel)}`;
        // The body follows the headers, in small pieces, after the reply.
        setTimeout(() => {
          if (bytes) {
            for (let offset = 0; offset < bytes.length; offset += CHUNK) {
              host.emit(event, { bytes: bytesToBase64(bytes.subarray(offset, offset + CHUNK)) });
            }
          }
          host.emit(event, { event: "end" });
        }, 0);
        return { ...reply, streamed: true, body: undefined };
      }
      case "auth:fetch_cancel":
      case "auth:fetch_stream_ack":
        return null;
      default:
        // eslint-disable-next-line @typescript-eslint/only-throw-error
        throw `unknown command ${command}`;
    }
  };

  return {
    host,
    requests,
    route: (key, handler) => table.set(key, handler),
    ok: (data, status = 200) => ({ status, json: { code: 0, data } }),
    refuse: (reason, status, code = 1) => ({ status, json: reason === undefined ? { code } : { code, reason } }),
    bodyText: (request) => {
      if (!request.body) return "";
      if (request.body.encoding === "text") return request.body.data;
      return new TextDecoder().decode(Uint8Array.from(atob(request.body.data), (char) => char.charCodeAt(0)));
    },
  };
}
