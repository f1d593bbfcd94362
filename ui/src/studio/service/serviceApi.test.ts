import { afterEach, describe, expect, it, vi } from "vitest";
import { resetBridgeForTests } from "./bridgedFetch";
import {
  ServiceApiError,
  accountRequest,
  bindRealtimeSession,
  createRealtimeSession,
  fetchAccountPlan,
  fetchCreditBalance,
  listRealtimeModels,
  serviceRequest,
  stopRealtimeSession,
  uploadImage,
} from "./serviceApi";
import { installFakeService, type FakeReply } from "./testing/fakeService";

afterEach(() => resetBridgeForTests());

function serviceAnswering(key: string, reply: FakeReply) {
  return installFakeService({ routes: { [key]: () => reply } });
}

describe("serviceRequest", () => {
  it("sends origin plus path, asking the host for the origin on every call, and returns data", async () => {
    const service = serviceAnswering("GET /api/realtime/models", { json: { code: 0, data: { models: [] } } });
    service.host.options.authOrigin = "https://svc.example";
    expect(await serviceRequest("/api/realtime/models")).toEqual({ models: [] });
    expect(await serviceRequest("/api/realtime/models")).toEqual({ models: [] });
    expect(service.requests.map((request) => request.url)).toEqual([
      "https://svc.example/api/realtime/models",
      "https://svc.example/api/realtime/models",
    ]);
    expect(service.host.callsOf("get_auth_origin")).toHaveLength(2);
  });

  it.each([
    ["code 0 without data", 200, { code: 0 }, new Error("Invalid realtime response")],
    ["no code", 200, { data: 1 }, new Error("Invalid realtime response")],
    ["an array", 200, [0], new Error("Invalid realtime response")],
    ["null", 200, null, new Error("Invalid realtime response")],
  ])("fails on %s", async (_what, status, json, error) => {
    serviceAnswering("GET /api/realtime/x", { status, json });
    await expect(serviceRequest("/api/realtime/x")).rejects.toThrow(error);
  });

  it.each([
    ["code 0 with data but HTTP 500", 500, { code: 0, data: {} }, undefined, "request_failed"],
    [
      "a refusal with a reason",
      402,
      { code: 40, reason: "insufficient_credits" },
      "insufficient_credits",
      "insufficient_credits",
    ],
    [
      "a refusal under HTTP 200",
      200,
      { code: 3, reason: "model_unavailable" },
      "model_unavailable",
      "model_unavailable",
    ],
    ["a reason that is not text", 409, { code: 7, reason: 12 }, undefined, "request_failed"],
  ])("throws ServiceApiError for %s", async (_what, status, json, reason, message) => {
    serviceAnswering("GET /api/realtime/x", { status, json });
    const failure = await serviceRequest("/api/realtime/x").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ServiceApiError);
    expect(failure).toMatchObject({ reason, status, message });
  });

  it("fails on a body that is not JSON", async () => {
    serviceAnswering("GET /api/realtime/x", { body: { encoding: "text", data: "<html>" } });
    await expect(serviceRequest("/api/realtime/x")).rejects.toThrow();
  });

  it("fails when the host cannot give the origin", async () => {
    const service = installFakeService();
    service.host.fail("get_auth_origin", "not permitted");
    await expect(serviceRequest("/api/realtime/models")).rejects.toBe("not permitted");
    expect(service.requests).toHaveLength(0);
  });
});

describe("accountRequest", () => {
  it.each([
    ["HTTP 401", 401, { code: 0, data: {} }, "Account request failed"],
    ["code as text", 200, { code: "0", data: {} }, "Invalid account response"],
    ["no data", 200, { code: 0 }, "Invalid account response"],
    ["a failure code", 200, { code: 1, data: {} }, "Invalid account response"],
  ])("fails on %s", async (_what, status, json, message) => {
    serviceAnswering("GET /api/credits", { status, json });
    await expect(accountRequest("/api/credits")).rejects.toThrow(new Error(message));
  });

  it("cancels the unread body of a refused account request", async () => {
    const service = serviceAnswering("GET /api/credits", { status: 401, json: { code: 401 } });
    await expect(accountRequest("/api/credits")).rejects.toThrow("Account request failed");
    await vi.waitFor(() => expect(service.host.callsOf("auth:fetch_cancel")).toHaveLength(1));
  });

  it("fails on a body that is not JSON", async () => {
    serviceAnswering("GET /api/credits", { body: { encoding: "text", data: "nope" } });
    await expect(accountRequest("/api/credits")).rejects.toThrow(new Error("Invalid account response"));
  });
});

describe("list models", () => {
  const good = {
    id: "m1",
    name: "Swap",
    provider: "xmax",
    mode: "client-token",
    creditsPerSecond: 0.5,
    available: true,
    billingEnabled: true,
  };

  it("lists only usable entries", async () => {
    serviceAnswering("GET /api/realtime/models", {
      json: {
        code: 0,
        data: {
          models: [
            good,
            { ...good, id: "absent-available", available: undefined },
            { ...good, id: "truthy-available", available: 1 },
            { ...good, id: "no-rate", creditsPerSecond: undefined },
            { ...good, id: "text-rate", creditsPerSecond: "0.5" },
            { ...good, id: "no-provider", provider: null },
            { ...good, id: 7 },
            { ...good, id: "free", creditsPerSecond: 0, billingEnabled: "yes" },
            "not an object",
          ],
        },
      },
    });
    expect(await listRealtimeModels()).toEqual([
      good,
      { ...good, id: "free", creditsPerSecond: 0, billingEnabled: false },
    ]);
  });

  it.each([{ models: "m1" }, {}, null])("fails Invalid model list for %j", async (data) => {
    serviceAnswering("GET /api/realtime/models", { json: { code: 0, data } });
    await expect(listRealtimeModels()).rejects.toThrow(new Error("Invalid model list"));
  });
});

describe("upload image", () => {
  it.each([
    [["https://cdn.example/r.png", "https://other"], "https://cdn.example/r.png"],
    [["http://cdn.example/r.png"], new Error("Reference upload unavailable")],
    [[], new Error("Reference upload unavailable")],
    ["https://cdn.example/r.png", new Error("Reference upload unavailable")],
  ])("with urls %j gives %s", async (urls, expected) => {
    const service = serviceAnswering("POST /api/storage/upload-image", { json: { code: 0, data: { urls } } });
    const call = uploadImage(new Blob([new Uint8Array([1, 2, 3])], { type: "image/jpeg" }));
    if (expected instanceof Error) await expect(call).rejects.toThrow(expected);
    else expect(await call).toBe(expected);
    const text = service.bodyText(service.requests[0]);
    expect(text).toContain('name="files"; filename="reference"');
    expect(text).toContain("Content-Type: image/jpeg");
  });
});

describe("realtime sessions", () => {
  it("creates with the idempotency key and a JSON body", async () => {
    const service = serviceAnswering("POST /api/realtime/sessions", {
      json: { code: 0, data: { sessionId: "s-1", connection: { type: "xmax-temporary-key" } } },
    });
    const created = await createRealtimeSession({ model: "m1", prompt: "p", refImageUrl: "https://r" }, "key-1");
    expect(created).toEqual({ sessionId: "s-1", connection: { type: "xmax-temporary-key" } });
    const request = service.requests[0];
    const headers = Object.fromEntries(request.headers.map(([name, value]) => [name.toLowerCase(), value]));
    expect(headers["idempotency-key"]).toBe("key-1");
    expect(headers["content-type"]).toBe("application/json");
    expect(request.body?.encoding).toBe("text");
    expect(JSON.parse(service.bodyText(request))).toEqual({ model: "m1", prompt: "p", refImageUrl: "https://r" });
  });

  it.each([{ sessionId: "" }, { sessionId: 5 }, {}])("fails Invalid session ID for %j", async (data) => {
    serviceAnswering("POST /api/realtime/sessions", { json: { code: 0, data } });
    await expect(createRealtimeSession({ model: "m", prompt: "p", refImageUrl: "https://r" }, "k")).rejects.toThrow(
      new Error("Invalid session ID"),
    );
  });

  it("binds and stops with the id URL-encoded", async () => {
    const service = installFakeService({
      routes: {
        "POST /api/realtime/sessions/a%2Fb%20c/bind": () => ({ json: { code: 0, data: null } }),
        "POST /api/realtime/sessions/a%2Fb%20c/stop": () => ({ json: { code: 0, data: {} } }),
      },
    });
    await bindRealtimeSession("a/b c", { sessionUid: "x-9", bindToken: "t" });
    await stopRealtimeSession("a/b c");
    expect(JSON.parse(service.bodyText(service.requests[0]))).toEqual({ sessionUid: "x-9", bindToken: "t" });
    expect(service.requests[1].body).toBeNull();
    expect(service.requests[1].headers.map(([name]) => name.toLowerCase())).not.toContain("content-type");
  });
});

describe("account endpoints", () => {
  it.each([
    [{ id: "user-ada", plan: "member" }, "member"],
    [{ id: "user-ada", plan: "none" }, "none"],
    [{ id: "user-grace", plan: "member" }, new Error("Invalid account information")],
    [{ id: "user-ada", plan: "gold" }, new Error("Invalid account information")],
    [{ plan: "trial" }, new Error("Invalid account information")],
  ])("user info %j gives %s", async (data, expected) => {
    serviceAnswering("GET /api/user/info", { json: { code: 0, data } });
    const call = fetchAccountPlan("user-ada");
    if (expected instanceof Error) await expect(call).rejects.toThrow(expected);
    else expect(await call).toBe(expected);
  });

  it.each([
    [{ balance: 12.5 }, 12.5],
    [{ balance: 0 }, 0],
    [{ balance: "12" }, new Error("Invalid credit balance")],
    [{ balance: null }, new Error("Invalid credit balance")],
    [[], new Error("Invalid credit balance")],
  ])("credits %j gives %s", async (data, expected) => {
    serviceAnswering("GET /api/credits", { json: { code: 0, data } });
    const call = fetchCreditBalance();
    if (expected instanceof Error) await expect(call).rejects.toThrow(expected);
    else expect(await call).toBe(expected);
  });
});
