// The host's sign-in client as the page sees it: four commands and three events under "auth:".
import { invokeCommand } from "../runtime/commands";
import { subscribeEvent, type Unsubscribe } from "../runtime/events";

export interface AccountUser {
  id: string;
  name?: string | null;
  email?: string | null;
  image?: string | null;
}

export interface AccountSession {
  user: AccountUser;
  session: unknown;
  /** The service could not be reached: the stored session is reported unconfirmed. */
  offline: boolean;
}

export interface SignInRequestResult {
  url: string;
  opened: boolean;
  transport: string;
}

export type SignInEvent = "auth://authenticated" | "auth://signed-out" | "auth://error";

/** A failure of the sign-in client: its code and message (the code when it sent none). */
export class SignInError extends Error {
  constructor(
    readonly code: string,
    message?: string,
  ) {
    super(message ?? code);
    this.name = "SignInError";
  }
}

/** The client's {code, message} becomes a SignInError; any other failure passes through unchanged. */
export function toSignInError(error: unknown): unknown {
  if (error instanceof SignInError) return error;
  if (typeof error === "object" && error !== null && typeof (error as { code?: unknown }).code === "string") {
    const { code, message } = error as { code: string; message?: unknown };
    return new SignInError(code, typeof message === "string" && message !== "" ? message : code);
  }
  return error;
}

export interface SignInClient {
  requestAuth(): Promise<SignInRequestResult>;
  cancelAuth(): Promise<void>;
  getSession(cachedOnly: boolean): Promise<AccountSession | null>;
  signOut(): Promise<void>;
  subscribe(event: SignInEvent, handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

async function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invokeCommand<T>(command, args);
  } catch (error) {
    // The client's own error value, turned into an Error the UI can read.
    throw toSignInError(error);
  }
}

export const hostSignInClient: SignInClient = {
  requestAuth: () => call<SignInRequestResult>("auth:request_auth", { options: {} }),
  cancelAuth: async () => {
    await call<null>("auth:cancel_auth");
  },
  getSession: (cachedOnly) => call<AccountSession | null>("auth:get_session", { cachedOnly }),
  signOut: async () => {
    await call<null>("auth:sign_out");
  },
  subscribe: (event, handler) => subscribeEvent(event, (delivery) => handler(delivery.payload)),
};
