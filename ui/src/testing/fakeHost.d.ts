export interface FakeHostOptions {
  /** null: the bridge reports no platform. */
  platform?: string | null;
  osLocale?: string | null;
  authOrigin?: string;
  /** How many crash files older than 7 days the first clean-up removes. */
  oldRecoveryFiles?: number;
  /** Keep the host's state in local storage so that it survives a page reload. */
  persist?: boolean;
  preferences?: { theme: string; language: string | null } | null;
  /** Answers of successive confirm boxes; true when the list is used up. */
  confirmAnswers?: boolean[];
  update?: { version: string; notes?: string | null; date?: string | null } | null;
  updateProgress?: Array<{ downloaded: number; total: number | null }>;
  /** What shell:update_install answers; by default a per-user install of `update`. */
  updateInstall?: unknown;
  /** Commands that reject with the given error value. */
  failures?: Record<string, unknown>;
}

export interface FakeHostState {
  preferences: { theme: string; language: string | null } | null;
  recovery: Record<string, unknown>;
  maximized: boolean;
  fullscreen: boolean;
  minimized: boolean;
  closed: boolean;
  restarts: number;
}

export interface FakeHost {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  menus: unknown[][];
  messages: Array<{ kind: string; title: string; message: string }>;
  notifications: Array<{ title: string; body: string | null }>;
  state: FakeHostState;
  options: Required<FakeHostOptions>;
  emit(event: string, payload: unknown): void;
  callsOf(command: string): Array<{ command: string; args: Record<string, unknown> }>;
  listenerCount(event: string): number;
  fail(command: string, error: unknown): void;
  succeed(command: string): void;
  pause(command: string): void;
  resume(command: string): void;
  uninstall(): void;
}

export function installFakeHost(options?: FakeHostOptions): FakeHost;
