// Thin layer over the shell operations of the host bridge (docs/host-bridge.md, `shell:*`).
import { invokeCommand } from "../../studio/runtime/commands";
import { subscribeEvent, type Unsubscribe } from "../../studio/runtime/events";
import { getHostBridge } from "../../studio/runtime/hostBridge";
import { logger } from "../../studio/runtime/logger";

export interface WindowResized {
  width: number;
  height: number;
  maximized: boolean;
  fullscreen: boolean;
}

export type WindowEdge =
  "north" | "south" | "east" | "west" | "north-east" | "north-west" | "south-east" | "south-west";

export const appWindow = {
  close: () => invokeCommand<null>("shell:window_close"),
  minimize: () => invokeCommand<null>("shell:window_minimize"),
  maximize: () => invokeCommand<null>("shell:window_maximize"),
  unmaximize: () => invokeCommand<null>("shell:window_unmaximize"),
  toggleMaximize: () => invokeCommand<null>("shell:window_toggle_maximize"),
  setFullscreen: (fullscreen: boolean) => invokeCommand<null>("shell:window_set_fullscreen", { fullscreen }),
  isMaximized: () => invokeCommand<boolean>("shell:window_is_maximized"),
  isFullscreen: () => invokeCommand<boolean>("shell:window_is_fullscreen"),
  /** Moves the window with the pointer; call while the primary button that pressed is still down. */
  startDrag: () => invokeCommand<null>("shell:window_start_drag"),
  /** Resizes the window from `edge` with the pointer, like `startDrag`. */
  startResize: (edge: WindowEdge) => invokeCommand<null>("shell:window_start_resize", { edge }),
  onResized: (handler: (event: WindowResized) => void): Promise<Unsubscribe> =>
    subscribeEvent<WindowResized>("shell://window-resized", (delivery) => handler(delivery.payload)),
  onFocusChanged: (handler: (focused: boolean) => void): Promise<Unsubscribe> =>
    subscribeEvent<{ focused: boolean }>("shell://window-focus", (delivery) => handler(delivery.payload.focused)),
};

export type MenuItem =
  | { separator: true }
  | {
      id: string;
      label: string;
      accelerator?: string;
      enabled?: boolean;
      /** A standard item that the shell carries out itself. */
      role?: "hide" | "hideOthers" | "showAll" | "quit";
      items?: MenuItem[];
    };

export const setAppMenu = (items: MenuItem[]) => invokeCommand<null>("shell:set_menu", { items });

export const onMenuItem = (handler: (id: string) => void): Promise<Unsubscribe> =>
  subscribeEvent<{ id: string }>("shell://menu", (delivery) => handler(delivery.payload.id));

export const osLocale = () => invokeCommand<string | null>("shell:os_locale");

const productName = "Mirelvanta";

/** The shell's OK box, standing in for the page's alert. */
export async function messageAlert(message: string, title = productName): Promise<void> {
  await invokeCommand<boolean>("shell:message", { kind: "alert", title, message });
}

/** The shell's OK/Cancel box, standing in for the page's confirm: true when OK was chosen. */
export async function messageConfirm(message: string, title = productName): Promise<boolean> {
  return (await invokeCommand<boolean>("shell:message", { kind: "confirm", title, message })) === true;
}

export const restartApp = () => invokeCommand<never>("shell:restart");

export type Platform = "macos" | "windows" | "linux";

let platform: Platform | undefined;

/** The platform name reported by the shell, read once for the page's lifetime. */
export function platformName(): Platform {
  if (platform) return platform;
  try {
    const reported = getHostBridge()?.platform;
    if (typeof reported !== "string") throw new Error("the host reports no platform name");
    platform = reported === "macos" || reported === "windows" ? reported : "linux";
  } catch (error) {
    logger.warn("Platform detection failed, defaulting to macOS", { error });
    platform = "macos";
  }
  return platform;
}

/** For tests: read the platform name again on next use. */
export function resetPlatformForTests(): void {
  platform = undefined;
}
