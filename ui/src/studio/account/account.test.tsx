import { QueryClientProvider } from "@tanstack/react-query";
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { i18n } from "../../chrome/i18n/i18n";
import { createQueryClient } from "../runtime/queryClient";
import { AccountPanel } from "./AccountPanel";
import { accountName } from "./accountView";
import { SignInDialog } from "./SignInDialog";
import type { AccountSession, SignInClient, SignInEvent, SignInRequestResult } from "./signInClient";
import { SESSION_QUERY_KEY, useAccount, type AccountState } from "./useAccount";

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const ada: AccountSession = {
  user: { id: "user-ada", name: "Ada Lovelace", email: "ada@example.org" },
  session: {},
  offline: true,
};

// The host's sign-in client with its answers under the test's control.
function fakeClient(session: AccountSession | null = null) {
  const handlers = new Map<SignInEvent, (payload: unknown) => void>();
  const calls: string[] = [];
  let auth: Deferred<SignInRequestResult> | null = null;
  let signOut: Deferred<void> | null = null;
  let current = session;
  const client: SignInClient = {
    requestAuth: () => {
      calls.push("request_auth");
      auth = deferred();
      return auth.promise;
    },
    cancelAuth: () => {
      calls.push("cancel_auth");
      return Promise.resolve();
    },
    getSession: () => {
      calls.push("get_session");
      return Promise.resolve(current);
    },
    signOut: () => {
      calls.push("sign_out");
      signOut = deferred();
      return signOut.promise;
    },
    subscribe: (event, handler) => {
      handlers.set(event, handler);
      return Promise.resolve(() => handlers.delete(event));
    },
  };
  return {
    client,
    calls,
    emit: (event: SignInEvent, payload: unknown) => act(() => handlers.get(event)?.(payload)),
    answerAuth: (result: SignInRequestResult) => act(async () => auth?.resolve(result)),
    finishSignOut: () => act(async () => signOut?.resolve()),
    setSession: (next: AccountSession | null) => (current = next),
    subscribed: () => handlers.size,
  };
}

function setup(session: AccountSession | null = null) {
  const fake = fakeClient(session);
  const queryClient = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
  );
  const hook = renderHook(() => useAccount(fake.client, true), { wrapper });
  return { ...fake, queryClient, hook, state: () => hook.result.current };
}

async function signInStarted(session: AccountSession | null = null) {
  const s = setup(session);
  await waitFor(() => expect(s.state().loading).toBe(false));
  act(() => s.state().start());
  expect(s.state().waiting).toBe(true);
  return s;
}

describe("account controller", () => {
  it("ACCESS_DENIED closes the dialog without an error", async () => {
    const s = await signInStarted();
    s.emit("auth://error", { code: "ACCESS_DENIED", message: "The sign-in was cancelled in the browser." });
    expect(s.state()).toMatchObject({ waiting: false, error: null });
  });

  it("SUPERSEDED is ignored; any other code is the error", async () => {
    const s = await signInStarted();
    s.emit("auth://error", { code: "SUPERSEDED", message: "x" });
    expect(s.state().waiting).toBe(true);
    s.emit("auth://error", { code: "FLOW_EXPIRED", message: "x" });
    expect(s.state()).toMatchObject({ waiting: false, error: "FLOW_EXPIRED" });
  });

  it("a second sign-in while one waits does nothing", async () => {
    const s = await signInStarted();
    act(() => s.state().start());
    expect(s.calls.filter((call) => call === "request_auth")).toHaveLength(1);
  });

  it("shows the address when the browser did not open, but a late answer after cancel does not reopen it", async () => {
    const s = await signInStarted();
    act(() => s.state().cancel());
    await s.answerAuth({ url: "https://127.0.0.1:8787/desktop?x", opened: false, transport: "loopback" });
    expect(s.state()).toMatchObject({ waiting: false, browserUrl: null, error: null });

    act(() => s.state().start());
    await s.answerAuth({ url: "https://127.0.0.1:8787/desktop?y", opened: false, transport: "loopback" });
    expect(s.state()).toMatchObject({ waiting: true, browserUrl: "https://127.0.0.1:8787/desktop?y" });
  });

  it("authenticated fetches the session; signed-out clears it", async () => {
    const s = await signInStarted();
    s.setSession(ada);
    s.emit("auth://authenticated", { user: ada.user });
    await waitFor(() => expect(s.state().user?.id).toBe("user-ada"));
    expect(s.state().waiting).toBe(false);
    s.emit("auth://signed-out", { reason: "revoked" });
    await waitFor(() => expect(s.state().user).toBeNull());
  });

  it("an offline session keeps the user and reads neither plan nor credits", async () => {
    const s = setup(ada);
    await waitFor(() => expect(s.state().user?.id).toBe("user-ada"));
    expect(s.state()).toMatchObject({ offline: true, plan: null, credits: null });
    const accountQueries = s.queryClient.getQueryCache().findAll({ queryKey: ["desktop-auth", "account"] });
    // Disabled queries sit in the cache but are never run.
    expect(
      accountQueries.every((query) => query.state.fetchStatus === "idle" && query.state.errorUpdatedAt === 0),
    ).toBe(true);
  });

  it("a late sign-out completion after a new sign-in does not clear the new session", async () => {
    const s = setup(ada);
    await waitFor(() => expect(s.state().user).not.toBeNull());
    act(() => s.state().logout());
    s.emit("auth://authenticated", { user: ada.user });
    await s.finishSignOut();
    await waitFor(() => expect(s.queryClient.getQueryData(SESSION_QUERY_KEY)).not.toBeNull());
    expect(s.state().user?.id).toBe("user-ada");
  });

  it("unmounting undoes every subscription", async () => {
    const s = setup();
    await waitFor(() => expect(s.subscribed()).toBe(3));
    s.hook.unmount();
    expect(s.subscribed()).toBe(0);
  });
});

const baseState: AccountState = {
  user: null,
  plan: null,
  credits: null,
  offline: false,
  loading: false,
  unavailable: false,
  waiting: false,
  browserUrl: null,
  error: null,
  start: () => {},
  cancel: () => {},
  logout: () => {},
};

describe("account panel and sign-in dialog", () => {
  it.each([
    ["en", "12.3 credits"],
    ["fr", "12,3 crédits"],
    ["ar", `${new Intl.NumberFormat("ar", { maximumFractionDigits: 1 }).format(12.3)} رصيد`],
  ])("a balance of 12.345 in %s reads %j", async (language, text) => {
    await i18n.changeLanguage(language);
    render(<AccountPanel account={{ ...baseState, user: ada.user, credits: 12.345, plan: "trial" }} signOutAllowed />);
    expect(screen.getByText(text)).toHaveAttribute("title", text);
  });

  it("an offline session shows plan and credits unavailable", () => {
    render(<AccountPanel account={{ ...baseState, user: ada.user, offline: true }} signOutAllowed />);
    expect(screen.getByText("Plan unavailable")).toBeInTheDocument();
    expect(screen.getByText("Credits unavailable")).toBeInTheDocument();
  });

  it.each([
    [{ id: "1", name: "  Grace  ", email: "g@x" }, "Grace"],
    [{ id: "1", name: " ", email: "g@x" }, "g@x"],
    [{ id: "1", name: null, email: null }, "?"],
  ])("user %j is shown as %j", (user, name) => {
    expect(accountName(user)).toBe(name);
  });

  it("offers sign-out only when allowed; otherwise a labelled group", () => {
    const { rerender } = render(<AccountPanel account={{ ...baseState, user: ada.user }} signOutAllowed />);
    expect(screen.getByRole("button", { name: "Open account for Ada Lovelace" })).toBeInTheDocument();
    rerender(<AccountPanel account={{ ...baseState, user: ada.user }} signOutAllowed={false} />);
    expect(screen.queryByRole("button", { name: /Open account/ })).toBeNull();
    expect(screen.getByRole("group", { name: "Account: Ada Lovelace" })).toBeInTheDocument();
  });

  it("the account error is not shown under the button while a sign-in waits", () => {
    const { rerender } = render(<AccountPanel account={{ ...baseState, error: "NETWORK" }} signOutAllowed />);
    expect(screen.getByRole("alert")).toHaveTextContent("Account action failed. Please try again.");
    rerender(<AccountPanel account={{ ...baseState, error: "NETWORK", waiting: true }} signOutAllowed />);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the dialog shows the address when the browser did not open, and Cancel cancels", () => {
    let cancelled = 0;
    render(
      <SignInDialog
        account={{
          ...baseState,
          waiting: true,
          browserUrl: "https://127.0.0.1:8787/desktop?s",
          cancel: () => (cancelled += 1),
        }}
      />,
    );
    expect(screen.getByRole("dialog", { name: "Sign in to Mirelvanta" })).toBeInTheDocument();
    expect(screen.getByText("https://127.0.0.1:8787/desktop?s")).toBeInTheDocument();
    act(() => screen.getByRole("button", { name: "Cancel" }).click());
    expect(cancelled).toBe(1);
  });
});
