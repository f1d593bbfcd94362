import { logger } from "../../studio/runtime/logger";
import { useUiStore } from "../../studio/runtime/uiStore";
import { onLanguageChanged, translate } from "../i18n/i18n";
import { messageAlert, setAppMenu, type MenuItem } from "../shell/shell";
import { runMenuUpdateCheck } from "../updates/updateCheck";

export const APP_VERSION = __APP_VERSION__;
const CREDITS = "Built with React, TypeScript and Vite.";

// Taken once when the page loads.
const appName = translate("app.name");

export function appMenuItems(): MenuItem[] {
  return [
    {
      id: "app",
      label: translate("app.name"),
      items: [
        { id: "about", label: translate("menu.about", { appName }) },
        { separator: true },
        { id: "check-updates", label: translate("menu.checkForUpdates") },
        { separator: true },
        { id: "preferences", label: translate("menu.preferences"), accelerator: "CmdOrCtrl+," },
        { separator: true },
        { id: "hide", label: translate("menu.hide", { appName }), role: "hide" },
        { id: "hide-others", label: translate("menu.hideOthers"), role: "hideOthers" },
        { id: "show-all", label: translate("menu.showAll"), role: "showAll" },
        { separator: true },
        { id: "quit", label: translate("menu.quit", { appName }), role: "quit" },
      ],
    },
    {
      id: "view",
      label: translate("menu.view"),
      items: [{ id: "toggle-left-sidebar", label: translate("menu.toggleLeftSidebar"), accelerator: "CmdOrCtrl+1" }],
    },
  ];
}

export async function buildAppMenu(): Promise<void> {
  try {
    await setAppMenu(appMenuItems());
    logger.info("Application menu built successfully");
  } catch (error) {
    logger.error("Failed to build application menu", { error });
    throw error;
  }
}

/** Actions of the menu's own items; the standard items are the shell's. */
export function handleMenuItem(id: string): void {
  switch (id) {
    case "about":
      logger.info("About menu item clicked");
      messageAlert(`${translate("app.name")}\n\nVersion: ${APP_VERSION}\n\n${CREDITS}`, translate("app.name")).catch(
        (error: unknown) => logger.error("Failed to show the About message", { error }),
      );
      break;
    case "check-updates":
      void runMenuUpdateCheck();
      break;
    case "preferences":
      logger.info("Preferences menu item clicked");
      useUiStore.getState().setPreferencesOpen(true);
      break;
    case "toggle-left-sidebar":
      logger.info("Toggle Left Sidebar menu item clicked");
      useUiStore.getState().toggleLeftSidebar();
      break;
  }
}

export function rebuildMenuOnLanguageChange(): () => void {
  return onLanguageChanged(async () => {
    logger.info("Language changed, rebuilding menu");
    try {
      await buildAppMenu();
    } catch (error) {
      logger.error("Failed to rebuild menu on language change", { error });
    }
  });
}
