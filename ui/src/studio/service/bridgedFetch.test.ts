import { afterEach, describe, expect, it, vi } from "vitest";
import {
  bridgedFetch,
  encodeFormData,
  isStreamingUnsupported,
  resetBridgeForTests,
  type BridgeRequest,
} from "./bridgedFetch";
import { installFakeService } from "./testing/fakeService";

const URL_BASE = "http://127.0.0.1:8787";

afterEach(() => resetBridgeForTests());

function onlyRequest(requests: BridgeRequest[]): BridgeRequest {
  expect(requests).toHaveLength(1);
  return requests[0];
}

describe("bridgedFetch request", () => {
  it("numbers requests page-wide and wraps after 4294967295 to 1", async () => {
    resetBridgeForTests(4294967294);
    const service = installFakeService({ routes: { "GET /api/credits": () => ({ json: {} }) } });
    await bridgedFetch(`${URL_BASE}/api/credits`);
    await bridgedFetch(`${URL_BASE}/api/credits`);
    await bridgedFetch(`${URL_BASE}/api/credits`);
    expect(service.requests.map((request) => request.id)).toEqual([4294967295, 1, 2]);
  });

  const invalidUtf8 = new Uint8Array([0x7b, 0xff, 0xfe, 0x7d]);
  it.each([
    ["JSON", "application/json", JSON.stringify({ a: "é" }), "text", JSON.stringify({ a: "é" })],
    ["text/plain", "text/plain;charset=utf-8", "hello", "text", "hello"],
    ["XML", "application/xml", "<a/>", "text", "<a/>"],
    ["a form", "application/x-www-form-urlencoded", "a=1&b=2", "text", "a=1&b=2"],
    ["JSON that is not UTF-8", "application/json", invalidUtf8, "base64", btoa("\x7b\xff\xfe\x7d")],
    ["bytes", "application/octet-stream", new Uint8Array([0, 1, 2, 255]), "base64", btoa("\x00\x01\x02\xff")],
  ])("sends a %s body as %s", async (_what, type, body, encoding, data) => {
    const service = installFakeService({ routes: { "POST /api/realtime/x": () => ({ json: {} }) } });
    await bridgedFetch(`${URL_BASE}/api/realtime/x`, { method: "POST", headers: { "Content-Type": type }, body });
    expect(onlyRequest(service.requests).body).toEqual({ encoding, data });
  });

  it("sends a multipart upload as Base64 and a large body in one piece", async () => {
    const service = installFakeService({ routes: { "POST /api/storage/upload-image": () => ({ json: {} }) } });
    const picture = new Uint8Array(40000).map((_value, index) => (index * 7) % 256);
    const form = new FormData();
    form.append("files", new File([picture], "reference", { type: "image/png" }));
    await bridgedFetch(`${URL_BASE}/api/storage/upload-image`, { method: "POST", body: form });
    const request = onlyRequest(service.requests);
    expect(request.body?.encoding).toBe("base64");
    const sent = Uint8Array.from(atob(request.body!.data), (char) => char.charCodeAt(0));
    const text = new TextDecoder("latin1").decode(sent);
    expect(text).toContain('name="files"; filename="reference"');
    expect(text).toContain("Content-Type: image/png");
    const start = text.indexOf("\r\n\r\n") + 4;
    expect(sent.subarray(start, start + picture.length)).toEqual(picture);
    // The header the service reads names the boundary the body uses.
    const type = request.headers.find(([name]) => name.toLowerCase() === "content-type")?.[1] ?? "";
    const boundary = /^multipart\/form-data; boundary=(\S+)$/.exec(type)?.[1];
    expect(text.startsWith(`--${boundary}\r\n`)).toBe(true);
    expect(text.endsWith(`\r\n--${boundary}--\r\n`)).toBe(true);
  });

  it("encodes a form's files and fields itself, with names escaped", async () => {
    const form = new FormData();
    form.append('a"b\nc', "line one\nline two");
    form.append("files", new File([new Uint8Array([0, 255, 13, 10])], "x\r.png", { type: "image/png" }));
    form.append("raw", new Blob([new Uint8Array([1])]));
    const { contentType, bytes } = await encodeFormData(form);
    const boundary = contentType.split("boundary=")[1];
    const text = new TextDecoder("latin1").decode(bytes);
    expect(text).toBe(
      [
        `--${boundary}`,
        'Content-Disposition: form-data; name="a%22b%0Ac"',
        "",
        "line one",
        "line two",
        `--${boundary}`,
        'Content-Disposition: form-data; name="files"; filename="x%0D.png"',
        "Content-Type: image/png",
        "",
        "\x00\xff\r\n",
        `--${boundary}`,
        'Content-Disposition: form-data; name="raw"; filename="blob"',
        "Content-Type: application/octet-stream",
        "",
        "\x01",
        `--${boundary}--`,
        "",
      ].join("\r\n"),
    );
    // Each form gets its own boundary.
    expect((await encodeFormData(form)).contentType).not.toBe(contentType);
  });

  it.each([
    ["GET", undefined],
    ["POST", ""],
  ])("sends no body for a %s without one", async (method, body) => {
    const service = installFakeService({ routes: { [`${method} /api/credits`]: () => ({ json: {} }) } });
    await bridgedFetch(`${URL_BASE}/api/credits`, { method, body });
    expect(onlyRequest(service.requests).body).toBeNull();
  });

  it("passes the method, the URL and the headers as pairs", async () => {
    const service = installFakeService({ routes: { "PUT /api/realtime/y": () => ({ json: {} }) } });
    await bridgedFetch(new Request(`${URL_BASE}/api/realtime/y?q=1`, { method: "PUT", headers: { "X-One": "1" } }));
    const request = onlyRequest(service.requests);
    expect(request.method).toBe("PUT");
    expect(request.url).toBe(`${URL_BASE}/api/realtime/y?q=1`);
    expect(request.headers.map(([name, value]) => [name.toLowerCase(), value])).toContainEqual(["x-one", "1"]);
  });
});

describe("bridgedFetch response", () => {
  it.each(["stream", "refuse"] as const)("answers status, headers and the body (%s)", async (streaming) => {
    installFakeService({
      streaming,
      routes: {
        "GET /api/credits": () => ({
          status: 201,
          statusText: "Created",
          headers: [["x-two", "2"]],
          json: { code: 0, data: { balance: 5, note: "a longer body in several pieces" } },
        }),
      },
    });
    const response = await bridgedFetch(`${URL_BASE}/api/credits`);
    expect(response.status).toBe(201);
    expect(response.statusText).toBe("Created");
    expect(response.headers.get("x-two")).toBe("2");
    expect(await response.json()).toEqual({ code: 0, data: { balance: 5, note: "a longer body in several pieces" } });
  });

  it("decodes a Base64 reply body to its bytes", async () => {
    installFakeService({
      streaming: "refuse",
      routes: { "GET /api/realtime/b": () => ({ body: { encoding: "base64", data: btoa("\x00\xff\x10") } }) },
    });
    const response = await bridgedFetch(`${URL_BASE}/api/realtime/b`);
    expect(new Uint8Array(await response.arrayBuffer())).toEqual(new Uint8Array([0, 255, 16]));
  });

  it.each(["stream", "refuse"] as const)(
    "gives a 204 an empty body even when the host sent one (%s)",
    async (streaming) => {
      installFakeService({
        streaming,
        routes: { "POST /api/realtime/z": () => ({ status: 204, body: { encoding: "text", data: "leftover" } }) },
      });
      const response = await bridgedFetch(`${URL_BASE}/api/realtime/z`, { method: "POST" });
      expect(response.status).toBe(204);
      expect(response.body).toBeNull();
      expect(await response.text()).toBe("");
    },
  );

  it("acknowledges each streamed piece the reader takes", async () => {
    const service = installFakeService({ routes: { "GET /api/credits": () => ({ json: { n: 12345678901 } }) } });
    const response = await bridgedFetch(`${URL_BASE}/api/credits`);
    const text = await response.text();
    await Promise.resolve();
    const acked = service.host
      .callsOf("auth:fetch_stream_ack")
      .reduce((sum, call) => sum + (call.args.bytes as number), 0);
    expect(acked).toBe(new TextEncoder().encode(text).length);
    // The channel is released with the body.
    expect(
      service.host.listenerCount(`auth://stream/${String(service.host.callsOf("auth:fetch_stream")[0].args.channel)}`),
    ).toBe(0);
  });

  it("releases the channel after its last message even when nobody reads the body", async () => {
    const service = installFakeService({ routes: { "GET /api/credits": () => ({ json: { unread: true } }) } });
    await bridgedFetch(`${URL_BASE}/api/credits`);
    const channel = String(service.host.callsOf("auth:fetch_stream")[0].args.channel);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(service.host.listenerCount(`auth://stream/${channel}`)).toBe(0);
  });

  it("fails the body on a stream error message", async () => {
    const service = installFakeService({ routes: { "GET /api/credits": () => ({ json: {} }) } });
    service.host.options.failures = {};
    const bridge = window.__MIRELVANTA_HOST__!;
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (command, args = {}) => {
      if (command !== "auth:fetch_stream") return invoke(command, args);
      setTimeout(() => {
        service.host.emit(`auth://stream/${String(args.channel)}`, { bytes: btoa("{") });
        service.host.emit(`auth://stream/${String(args.channel)}`, {
          event: "error",
          code: "NETWORK",
          message: "the auth server went silent",
        });
      }, 0);
      return { status: 200, statusText: "OK", headers: [], streamed: true };
    };
    const response = await bridgedFetch(`${URL_BASE}/api/credits`);
    await expect(response.text()).rejects.toThrow("Failed to fetch: the auth server went silent");
  });
});

describe("bridgedFetch streaming support", () => {
  it("stops asking a host that refused streaming once, for the rest of the page", async () => {
    const service = installFakeService({ streaming: "refuse", routes: { "GET /api/credits": () => ({ json: {} }) } });
    await bridgedFetch(`${URL_BASE}/api/credits`);
    expect(isStreamingUnsupported()).toBe(true);
    await bridgedFetch(`${URL_BASE}/api/credits`);
    expect(
      service.host.calls.filter((call) => call.command.startsWith("auth:fetch")).map((call) => call.command),
    ).toEqual(["auth:fetch_stream", "auth:fetch", "auth:fetch"]);
  });

  it("does not stream when the caller asks for a whole body", async () => {
    const service = installFakeService({ routes: { "GET /api/credits": () => ({ json: {} }) } });
    await bridgedFetch(`${URL_BASE}/api/credits`, { stream: false });
    expect(service.host.callsOf("auth:fetch")).toHaveLength(1);
    expect(service.host.callsOf("auth:fetch_stream")).toHaveLength(0);
  });

  it("takes any other streaming failure as the request's failure, without the mark", async () => {
    const service = installFakeService();
    service.host.fail("auth:fetch_stream", {
      code: "FORBIDDEN_URL",
      message: "Requests to this URL are not allowed: x",
    });
    const failure = await bridgedFetch(`${URL_BASE}/elsewhere`).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as TypeError).message).toBe("Failed to fetch: Requests to this URL are not allowed: x");
    expect((failure as TypeError).cause).toEqual({
      code: "FORBIDDEN_URL",
      message: "Requests to this URL are not allowed: x",
    });
    expect(isStreamingUnsupported()).toBe(false);
    expect(service.host.callsOf("auth:fetch")).toHaveLength(0);
  });
});

describe("bridgedFetch failures and abort", () => {
  it.each([
    [
      "a coded error",
      { code: "NETWORK", message: "could not connect to the auth server" },
      "could not connect to the auth server",
    ],
    [
      "a text error",
      "invalid args `request` for command `auth:fetch`",
      "invalid args `request` for command `auth:fetch`",
    ],
  ])("turns %s into Failed to fetch", async (_what, error, message) => {
    const service = installFakeService({ streaming: "refuse" });
    await bridgedFetch(`${URL_BASE}/api/credits`).catch(() => undefined);
    service.host.fail("auth:fetch", error);
    await expect(bridgedFetch(`${URL_BASE}/api/credits`)).rejects.toThrow(new TypeError(`Failed to fetch: ${message}`));
  });

  it("fails at once with the reason of a signal aborted before, without asking the host", async () => {
    const service = installFakeService();
    const controller = new AbortController();
    const reason = new Error("gone");
    controller.abort(reason);
    await expect(bridgedFetch(`${URL_BASE}/api/credits`, { signal: controller.signal })).rejects.toBe(reason);
    expect(service.requests).toHaveLength(0);
  });

  it("cancels on the host and fails with the abort reason when aborted while waiting", async () => {
    let release: () => void = () => undefined;
    const service = installFakeService({
      routes: { "GET /api/credits": () => new Promise((resolve) => (release = () => resolve({ json: {} }))) },
    });
    const controller = new AbortController();
    const pending = bridgedFetch(`${URL_BASE}/api/credits`, { signal: controller.signal });
    await new Promise((resolve) => setTimeout(resolve, 0));
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    expect(service.host.callsOf("auth:fetch_cancel")).toEqual([{ command: "auth:fetch_cancel", args: { id: 1 } }]);
    release();
  });

  it("releases the stream channel's listener exactly once when aborted while it is being subscribed", async () => {
    const service = installFakeService({ routes: { "GET /api/credits": () => ({ json: {} }) } });
    const bridge = window.__MIRELVANTA_HOST__!;
    const listen = bridge.listen.bind(bridge);
    const unlisten = bridge.unlisten.bind(bridge);
    let grant: () => void = () => undefined;
    const channels: string[] = [];
    bridge.listen = (event, handler) => {
      channels.push(event);
      return new Promise((resolve) => (grant = () => resolve(listen(event, handler))));
    };
    const released: string[] = [];
    bridge.unlisten = (event, id) => {
      released.push(event);
      return unlisten(event, id);
    };
    const controller = new AbortController();
    const reason = new Error("user left");
    const pending = bridgedFetch(`${URL_BASE}/api/credits`, { signal: controller.signal });
    await vi.waitFor(() => expect(channels).toHaveLength(1));
    controller.abort(reason);
    await expect(pending).rejects.toBe(reason);
    // The host registers the listener only now, after the request has failed.
    grant();
    await vi.waitFor(() => expect(released).toEqual(channels));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(released).toEqual(channels);
    expect(service.host.listenerCount(channels[0])).toBe(0);
    expect(service.host.callsOf("auth:fetch_stream")).toHaveLength(0);
    expect(service.host.callsOf("auth:fetch_cancel")).toHaveLength(1);
  });

  it("fails with an abort error when the host reports ABORTED", async () => {
    const service = installFakeService({ streaming: "refuse" });
    service.host.fail("auth:fetch_stream", "auth:fetch_stream not allowed");
    service.host.fail("auth:fetch", { code: "ABORTED", message: "request cancelled" });
    await expect(bridgedFetch(`${URL_BASE}/api/credits`)).rejects.toMatchObject({
      name: "AbortError",
      message: "The operation was aborted.",
    });
  });

  it("fails a streamed body that is being read with the abort reason", async () => {
    const service = installFakeService();
    const bridge = window.__MIRELVANTA_HOST__!;
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = async (command, args = {}) => {
      if (command !== "auth:fetch_stream") return invoke(command, args);
      return { status: 200, statusText: "OK", headers: [], streamed: true };
    };
    const controller = new AbortController();
    const response = await bridgedFetch(`${URL_BASE}/api/credits`, { signal: controller.signal });
    const reading = response.body!.getReader().read();
    const reason = new Error("user left");
    controller.abort(reason);
    await expect(reading).rejects.toBe(reason);
    expect(service.host.callsOf("auth:fetch_cancel")).toHaveLength(1);
  });
});
