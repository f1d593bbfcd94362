import { QueryClient } from "@tanstack/react-query";

/** The n-th retry waits min(1000 * 2^(n-1), 30000) ms; `failureCount` is n - 1. */
export const retryDelay = (failureCount: number) => Math.min(1000 * 2 ** failureCount, 30000);

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        refetchOnWindowFocus: false,
        retry: 1,
        retryDelay,
        staleTime: 300000,
        gcTime: 600000,
      },
      mutations: {
        retry: 1,
        retryDelay,
      },
    },
  });
}

export const queryClient = createQueryClient();
