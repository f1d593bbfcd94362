import { Maximize, Minimize, Minus, PanelLeftClose, PanelLeftOpen, Settings, Square, X } from "lucide-react";
import { useUiStore } from "../../studio/runtime/uiStore";
import { translate } from "../i18n/i18n";
import { errorMessageOrUnknown } from "../errorText";
import { appWindow } from "../shell/shell";
import type { CommandContext, UiCommand } from "./registry";

const sidebarVisible = () => useUiStore.getState().leftSidebarVisible;

export const navigationCommands: UiCommand[] = [
  {
    id: "show-left-sidebar",
    labelKey: "commands.showLeftSidebar.label",
    descriptionKey: "commands.showLeftSidebar.description",
    icon: PanelLeftOpen,
    group: "navigation",
    shortcut: "⌘+1",
    keywords: ["sidebar", "left", "panel", "show"],
    execute: () => useUiStore.getState().setLeftSidebarVisible(true),
    isAvailable: () => !sidebarVisible(),
  },
  {
    id: "hide-left-sidebar",
    labelKey: "commands.hideLeftSidebar.label",
    descriptionKey: "commands.hideLeftSidebar.description",
    icon: PanelLeftClose,
    group: "navigation",
    shortcut: "⌘+1",
    keywords: ["sidebar", "left", "panel", "hide"],
    execute: () => useUiStore.getState().setLeftSidebarVisible(false),
    isAvailable: () => sidebarVisible(),
  },
  {
    id: "open-preferences",
    labelKey: "commands.openPreferences.label",
    descriptionKey: "commands.openPreferences.description",
    icon: Settings,
    group: "settings",
    shortcut: "⌘+,",
    keywords: ["preferences", "settings", "config", "options"],
    execute: (context) => context.openPreferences(),
  },
];

// A failing window operation tells the user and leaves the window as it was.
function windowAction(failureKey: string, operation: () => Promise<unknown>) {
  return async (context: CommandContext) => {
    try {
      await operation();
    } catch (error) {
      context.showToast(translate(failureKey, { message: errorMessageOrUnknown(error) }), "error");
    }
  };
}

export const windowCommands: UiCommand[] = [
  {
    id: "window-close",
    labelKey: "commands.windowClose.label",
    descriptionKey: "commands.windowClose.description",
    icon: X,
    shortcut: "⌘+W",
    execute: windowAction("toast.error.windowCloseFailed", appWindow.close),
  },
  {
    id: "window-minimize",
    labelKey: "commands.windowMinimize.label",
    descriptionKey: "commands.windowMinimize.description",
    icon: Minus,
    shortcut: "⌘+M",
    execute: windowAction("toast.error.windowMinimizeFailed", appWindow.minimize),
  },
  {
    id: "window-toggle-maximize",
    labelKey: "commands.windowToggleMaximize.label",
    descriptionKey: "commands.windowToggleMaximize.description",
    icon: Square,
    execute: windowAction("toast.error.windowMaximizeFailed", appWindow.toggleMaximize),
  },
  {
    id: "window-fullscreen",
    labelKey: "commands.windowFullscreen.label",
    descriptionKey: "commands.windowFullscreen.description",
    icon: Maximize,
    shortcut: "F11",
    execute: windowAction("toast.error.fullscreenEnterFailed", () => appWindow.setFullscreen(true)),
  },
  {
    id: "window-exit-fullscreen",
    labelKey: "commands.windowExitFullscreen.label",
    descriptionKey: "commands.windowExitFullscreen.description",
    icon: Minimize,
    shortcut: "Escape",
    execute: windowAction("toast.error.fullscreenExitFailed", () => appWindow.setFullscreen(false)),
  },
];
