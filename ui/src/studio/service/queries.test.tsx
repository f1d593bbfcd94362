import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../runtime/queryClient";
import { resetBridgeForTests } from "./bridgedFetch";
import { dropAccountData, serviceQueryKeys, useAccountPlan, useCreditBalance, useRealtimeModels } from "./queries";
import { installFakeService } from "./testing/fakeService";

afterEach(() => resetBridgeForTests());

function wrapperFor(client: QueryClient) {
  return ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
}

const model = {
  id: "m1",
  name: "Swap",
  provider: "xmax",
  mode: "client-token",
  creditsPerSecond: 1,
  available: true,
  billingEnabled: false,
};

describe("service queries", () => {
  it("reads the models only while signed in, under their key, fresh for a minute", async () => {
    const service = installFakeService({
      routes: { "GET /api/realtime/models": () => service.ok({ models: [model] }) },
    });
    const client = createQueryClient();
    const { result, rerender } = renderHook(({ signedIn }) => useRealtimeModels(signedIn), {
      wrapper: wrapperFor(client),
      initialProps: { signedIn: false },
    });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(service.requests).toHaveLength(0);
    rerender({ signedIn: true });
    await waitFor(() => expect(result.current.data).toEqual([model]));
    expect(client.getQueryData(serviceQueryKeys.models())).toEqual([model]);
    const query = client.getQueryCache().find({ queryKey: serviceQueryKeys.models() })!;
    expect(query.observers[0].options.staleTime).toBe(60000);
    expect(query.isStaleByTime(60000)).toBe(false);
  });

  it.each<[string, () => { isError: boolean }, string]>([
    ["models", () => useRealtimeModels(true), "GET /api/realtime/models"],
    ["plan", () => useAccountPlan("user-ada", false), "GET /api/user/info"],
    ["credits", () => useCreditBalance("user-ada", false), "GET /api/credits"],
  ])("does not retry a failed %s read, whatever the cache's default", async (_what, hook, key) => {
    const service = installFakeService({ routes: { [key]: () => service.refuse("internal_error", 500) } });
    const { result } = renderHook(hook, { wrapper: wrapperFor(createQueryClient()) });
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(service.requests).toHaveLength(1);
  });

  it("reads plan and credits per user, not while offline, and drops them all on sign-out", async () => {
    const service = installFakeService({
      routes: {
        "GET /api/user/info": () => service.ok({ id: "user-ada", plan: "trial" }),
        "GET /api/credits": () => service.ok({ balance: 10 }),
      },
    });
    const client = createQueryClient();
    const signedOutProps: { userId: string | null; offline: boolean } = { userId: "user-ada", offline: true };
    const { result, rerender } = renderHook(
      ({ userId, offline }) => ({ plan: useAccountPlan(userId, offline), credits: useCreditBalance(userId, offline) }),
      { wrapper: wrapperFor(client), initialProps: signedOutProps },
    );
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(service.requests).toHaveLength(0);
    rerender({ userId: "user-ada", offline: false });
    await waitFor(() => expect(result.current.plan.data).toBe("trial"));
    await waitFor(() => expect(result.current.credits.data).toBe(10));
    expect(client.getQueryData(["desktop-auth", "account", "user-ada", "plan"])).toBe("trial");
    expect(client.getQueryData(["desktop-auth", "account", "user-ada", "credits"])).toBe(10);
    client.setQueryData(["realtime", "models"], [model]);
    rerender({ userId: null, offline: false });
    dropAccountData(client);
    expect(client.getQueryData(serviceQueryKeys.plan("user-ada"))).toBeUndefined();
    expect(client.getQueryData(serviceQueryKeys.credits("user-ada"))).toBeUndefined();
    expect(client.getQueryData(serviceQueryKeys.models())).toEqual([model]);
  });
});
