// Service data through the shared request cache. No polling: each entry is read when the screen
// needs it and again only when it is needed while stale; failures are shown, not retried.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { fetchAccountPlan, fetchCreditBalance, listRealtimeModels } from "./serviceApi";

export const SERVICE_DATA_FRESH_MS = 60000;

export const serviceQueryKeys = {
  models: () => ["realtime", "models"] as const,
  /** Everything under it is dropped on sign-out. */
  account: () => ["desktop-auth", "account"] as const,
  plan: (userId: string) => ["desktop-auth", "account", userId, "plan"] as const,
  credits: (userId: string) => ["desktop-auth", "account", userId, "credits"] as const,
};

/** The model list, read while a user is signed in. `refetch` is the screen's Retry. */
export function useRealtimeModels(signedIn: boolean) {
  return useQuery({
    queryKey: serviceQueryKeys.models(),
    queryFn: ({ signal }) => listRealtimeModels(signal),
    enabled: signedIn,
    staleTime: SERVICE_DATA_FRESH_MS,
    retry: false,
  });
}

/** The plan of a known user, not read while the session is offline. */
export function useAccountPlan(userId: string | null | undefined, offline: boolean) {
  return useQuery({
    queryKey: serviceQueryKeys.plan(userId ?? ""),
    queryFn: ({ signal }) => fetchAccountPlan(userId ?? "", signal),
    enabled: Boolean(userId) && !offline,
    staleTime: SERVICE_DATA_FRESH_MS,
    retry: false,
  });
}

/** The credit balance, under the same conditions as the plan. */
export function useCreditBalance(userId: string | null | undefined, offline: boolean) {
  return useQuery({
    queryKey: serviceQueryKeys.credits(userId ?? ""),
    queryFn: ({ signal }) => fetchCreditBalance(signal),
    enabled: Boolean(userId) && !offline,
    staleTime: SERVICE_DATA_FRESH_MS,
    retry: false,
  });
}

/** Sign-out: plan and credits of every user go. */
export function dropAccountData(client: QueryClient): void {
  client.removeQueries({ queryKey: serviceQueryKeys.account() });
}
