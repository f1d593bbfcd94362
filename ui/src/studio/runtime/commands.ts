import { requireHostBridge } from "./hostBridge";

export type Theme = "light" | "dark" | "system";

export interface AppPreferences {
  /** Written only as "light", "dark" or "system"; a loaded file is not checked. */
  theme: string;
  language: string | null;
}

export type RecoveryError =
  | { type: "FileNotFound" }
  | { type: "ValidationError"; message: string }
  | { type: "DataTooLarge"; max_bytes: number }
  | { type: "IoError"; message: string }
  | { type: "ParseError"; message: string };

export type VirtualCameraState =
  "unsupported" | "notInstalled" | "awaitingApproval" | "installed" | "streaming" | "error";

export interface VirtualCameraStatus {
  state: VirtualCameraState;
  detail: string | null;
}

export type VirtualCameraError =
  { kind: "unsupported" } | { kind: "invalidState" | "permissionDenied" | "invalidFrame" | "backend"; message: string };

export type CommandResult<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

/** Sends one host command; rejects with the host's error value when the command fails. */
export async function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = requireHostBridge(command);
  return (await bridge.invoke(command, args)) as T;
}

// An error value from the host becomes the failure arm; a script error means the call itself
// broke and is the caller's problem, so it travels on unchanged.
async function call<T, E>(command: string, args?: Record<string, unknown>): Promise<CommandResult<T, E>> {
  try {
    return { status: "ok", data: await invokeCommand<T>(command, args) };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: "error", error: error as E };
  }
}

export function unwrapResult<T, E>(result: CommandResult<T, E>): T {
  if (result.status === "ok") return result.data;
  // The host's error value itself, as the command failed with it (a text or a tagged record).
  // eslint-disable-next-line @typescript-eslint/only-throw-error
  throw result.error;
}

export const loadPreferences = () => call<AppPreferences, string>("load_preferences");

export const savePreferences = (preferences: AppPreferences) => call<null, string>("save_preferences", { preferences });

export const sendNativeNotification = (title: string, body: string | null) =>
  call<null, string>("send_native_notification", { title, body });

export const saveEmergencyData = (filename: string, data: unknown) =>
  call<null, RecoveryError>("save_emergency_data", { filename, data });

export const loadEmergencyData = <T = unknown>(filename: string) =>
  call<T, RecoveryError>("load_emergency_data", { filename });

export const cleanupOldRecoveryFiles = () => call<number, RecoveryError>("cleanup_old_recovery_files");

export const getVirtualCameraStatus = () => call<VirtualCameraStatus, VirtualCameraError>("get_virtual_camera_status");

export const installVirtualCamera = () => call<VirtualCameraStatus, VirtualCameraError>("install_virtual_camera");

export const uninstallVirtualCamera = () => call<VirtualCameraStatus, VirtualCameraError>("uninstall_virtual_camera");

export const startVirtualCameraStream = (width: number, height: number, fps: number) =>
  call<VirtualCameraStatus, VirtualCameraError>("start_virtual_camera_stream", { width, height, fps });

export const stopVirtualCameraStream = () =>
  call<VirtualCameraStatus, VirtualCameraError>("stop_virtual_camera_stream");

/** The service origin, without the envelope: rejects when the command fails. */
export const getAuthOrigin = () => invokeCommand<string>("get_auth_origin");
