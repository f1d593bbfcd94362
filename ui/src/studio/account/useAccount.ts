// The account controller: sign-in, cancel, sign-out, the session, plan and credit balance. Every
// user action and event takes a new generation; a late result of an older one changes nothing.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isInsideHost } from "../runtime/hostBridge";
import type { Unsubscribe } from "../runtime/events";
import { dropAccountData, useAccountPlan, useCreditBalance, type AccountPlan } from "../service";
import { hostSignInClient, type AccountSession, type AccountUser, type SignInClient } from "./signInClient";

export const SESSION_QUERY_KEY = ["desktop-auth", "session"] as const;
const SESSION_FRESH_MS = 60000;

/** The UI's own code for failures that carry none. */
export const UNAVAILABLE = "UNAVAILABLE";

interface Flow {
  waiting: boolean;
  browserUrl: string | null;
  error: string | null;
}

export interface AccountState {
  user: AccountUser | null;
  plan: AccountPlan | null;
  credits: number | null;
  offline: boolean;
  loading: boolean;
  /** The page runs outside the desktop host: sign-in cannot be offered. */
  unavailable: boolean;
  waiting: boolean;
  browserUrl: string | null;
  error: string | null;
  start: () => void;
  cancel: () => void;
  logout: () => void;
}

const initialFlow: Flow = { waiting: false, browserUrl: null, error: null };

function codeOf(error: unknown): string {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" && code !== "" ? code : UNAVAILABLE;
}

export function useAccount(
  client: SignInClient = hostSignInClient,
  insideHost: boolean = isInsideHost(),
): AccountState {
  const queryClient = useQueryClient();
  const generation = useRef(0);
  const nextGeneration = () => ++generation.current;
  const [ready, setReady] = useState(false);
  // The flow lives in a ref as well, so that two presses within one render see each other.
  const flowRef = useRef<Flow>(initialFlow);
  const [flow, setFlowState] = useState<Flow>(initialFlow);
  const setFlow = useCallback((update: Partial<Flow>) => {
    flowRef.current = { ...flowRef.current, ...update };
    setFlowState(flowRef.current);
  }, []);

  const clearSession = useCallback(
    (taken: number) => {
      void queryClient.cancelQueries({ queryKey: SESSION_QUERY_KEY }).then(() => {
        if (generation.current !== taken) return;
        queryClient.setQueryData(SESSION_QUERY_KEY, null);
        dropAccountData(queryClient);
      });
    },
    [queryClient],
  );

  useEffect(() => {
    if (!insideHost) return;
    let active = true;
    const subscriptions: Unsubscribe[] = [];
    const handlers: Array<[Parameters<SignInClient["subscribe"]>[0], (payload: unknown) => void]> = [
      [
        "auth://authenticated",
        () => {
          const taken = nextGeneration();
          setFlow({ waiting: false, browserUrl: null, error: null });
          void queryClient.cancelQueries({ queryKey: SESSION_QUERY_KEY }).then(() => {
            if (generation.current === taken) void queryClient.refetchQueries({ queryKey: SESSION_QUERY_KEY });
          });
        },
      ],
      [
        "auth://signed-out",
        () => {
          const taken = nextGeneration();
          setFlow({ waiting: false, browserUrl: null });
          clearSession(taken);
        },
      ],
      [
        "auth://error",
        (payload) => {
          const code = codeOf(payload);
          if (code === "SUPERSEDED") return;
          nextGeneration();
          // Cancelling in the browser is the user's choice, not a failure.
          setFlow(
            code === "ACCESS_DENIED"
              ? { waiting: false, browserUrl: null }
              : { waiting: false, browserUrl: null, error: code },
          );
        },
      ],
    ];
    void (async () => {
      try {
        for (const [event, handler] of handlers) {
          const unsubscribe = await client.subscribe(event, handler);
          if (!active) {
            unsubscribe();
            return;
          }
          subscriptions.push(unsubscribe);
        }
        setReady(true);
      } catch {
        for (const unsubscribe of subscriptions.splice(0)) unsubscribe();
        if (active) setFlow({ error: UNAVAILABLE });
      }
    })();
    return () => {
      active = false;
      nextGeneration();
      for (const unsubscribe of subscriptions.splice(0)) unsubscribe();
      setReady(false);
    };
  }, [client, insideHost, queryClient, setFlow, clearSession]);

  const session = useQuery<AccountSession | null>({
    queryKey: SESSION_QUERY_KEY,
    queryFn: () => client.getSession(false),
    enabled: insideHost && ready,
    staleTime: SESSION_FRESH_MS,
    retry: false,
  });
  const user = session.data?.user ?? null;
  const offline = session.data?.offline ?? false;
  const plan = useAccountPlan(user?.id, offline);
  const credits = useCreditBalance(user?.id, offline);

  const start = useCallback(() => {
    if (!insideHost || !ready || flowRef.current.waiting) return;
    const taken = nextGeneration();
    setFlow({ waiting: true, browserUrl: null, error: null });
    client.requestAuth().then(
      (result) => {
        if (generation.current === taken && !result.opened) setFlow({ browserUrl: result.url });
      },
      (error: unknown) => {
        if (generation.current === taken) setFlow({ waiting: false, error: codeOf(error) });
      },
    );
  }, [client, insideHost, ready, setFlow]);

  const cancel = useCallback(() => {
    const taken = nextGeneration();
    setFlow({ waiting: false, browserUrl: null, error: null });
    client.cancelAuth().catch(() => {
      if (generation.current === taken) setFlow({ error: UNAVAILABLE });
    });
  }, [client, setFlow]);

  const logout = useCallback(() => {
    const taken = nextGeneration();
    client.signOut().then(
      async () => {
        if (generation.current !== taken) return;
        await queryClient.cancelQueries({ queryKey: SESSION_QUERY_KEY });
        if (generation.current !== taken) return;
        queryClient.setQueryData(SESSION_QUERY_KEY, null);
        dropAccountData(queryClient);
        setFlow({ error: null });
      },
      () => {
        if (generation.current === taken) setFlow({ error: UNAVAILABLE });
      },
    );
  }, [client, queryClient, setFlow]);

  const error = flow.error ?? (session.isError ? UNAVAILABLE : null);
  const loading = insideHost && error === null && (!ready || session.isPending);

  return useMemo(
    () => ({
      user,
      plan: plan.data ?? null,
      credits: credits.data ?? null,
      offline,
      loading,
      unavailable: !insideHost,
      waiting: flow.waiting,
      browserUrl: flow.browserUrl,
      error,
      start,
      cancel,
      logout,
    }),
    [user, plan.data, credits.data, offline, loading, insideHost, flow, error, start, cancel, logout],
  );
}
