import { describe, expect, it, vi } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import { useUiStore } from "../../studio/runtime/uiStore";
import { setLanguage } from "../i18n/i18n";
import { appMenuItems, buildAppMenu, handleMenuItem, rebuildMenuOnLanguageChange } from "./appMenu";

describe("application menu", () => {
  it("has the application submenu and the View submenu with their accelerators", () => {
    expect(appMenuItems()).toEqual([
      {
        id: "app",
        label: "Mirelvanta",
        items: [
          { id: "about", label: "About Mirelvanta" },
          { separator: true },
          { id: "check-updates", label: "Check for Updates..." },
          { separator: true },
          { id: "preferences", label: "Preferences...", accelerator: "CmdOrCtrl+," },
          { separator: true },
          { id: "hide", label: "Hide Mirelvanta", role: "hide" },
          { id: "hide-others", label: "Hide Others", role: "hideOthers" },
          { id: "show-all", label: "Show All", role: "showAll" },
          { separator: true },
          { id: "quit", label: "Quit Mirelvanta", role: "quit" },
        ],
      },
      {
        id: "view",
        label: "View",
        items: [{ id: "toggle-left-sidebar", label: "Toggle Left Sidebar", accelerator: "CmdOrCtrl+1" }],
      },
    ]);
  });

  it("sets the menu through the shell and logs it", async () => {
    const host = installFakeHost();
    const logs = captureLogs();
    await buildAppMenu();
    expect(host.menus).toEqual([appMenuItems()]);
    expect(logs.has("info", "Application menu built successfully")).toBe(true);
  });

  it("logs and rethrows a failure", async () => {
    const host = installFakeHost();
    host.fail("shell:set_menu", "menus are not supported");
    const logs = captureLogs();
    await expect(buildAppMenu()).rejects.toBe("menus are not supported");
    expect(logs.find("Failed to build application menu")).toMatchObject({
      level: "error",
      context: { error: "menus are not supported" },
    });
  });

  it("is rebuilt in French after the language changes", async () => {
    const host = installFakeHost();
    const logs = captureLogs();
    const stop = rebuildMenuOnLanguageChange();
    await setLanguage("fr");
    stop();
    const [app, view] = host.menus.at(-1) as Array<{ label: string; items: Array<{ label?: string }> }>;
    expect(app.label).toBe("Mirelvanta");
    expect(app.items.map((item) => item.label).filter(Boolean)).toEqual([
      "À propos de Mirelvanta",
      "Vérifier les mises à jour...",
      "Préférences...",
      "Masquer Mirelvanta",
      "Masquer les autres",
      "Tout afficher",
      "Quitter Mirelvanta",
    ]);
    expect(view.label).toBe("Affichage");
    expect(logs.has("info", "Language changed, rebuilding menu")).toBe(true);
  });

  it("logs a failed rebuild without breaking the language switch", async () => {
    const host = installFakeHost();
    host.fail("shell:set_menu", "gone");
    const logs = captureLogs();
    const stop = rebuildMenuOnLanguageChange();
    await setLanguage("ar");
    stop();
    expect(document.documentElement.dir).toBe("rtl");
    expect(logs.has("error", "Failed to rebuild menu on language change")).toBe(true);
  });
});

describe("menu item actions", () => {
  it("About shows the name, the version and the credits in a native box", async () => {
    const host = installFakeHost();
    const logs = captureLogs();
    handleMenuItem("about");
    await vi.waitFor(() => expect(host.messages).toHaveLength(1));
    expect(host.messages[0]).toMatchObject({ kind: "alert", title: "Mirelvanta" });
    // The build's version, as the top-level CMakeLists.txt declares it.
    expect(__APP_VERSION__).toMatch(/^\d+\.\d+\.\d+$/);
    expect(host.messages[0].message).toMatch(/^Mirelvanta\n\nVersion: [^\n]+\n\n\S.+$/);
    expect(host.messages[0].message).toContain(`\n\nVersion: ${__APP_VERSION__}\n\n`);
    expect(logs.has("info", "About menu item clicked")).toBe(true);
  });

  it("Preferences opens the dialog and Toggle Left Sidebar toggles it, each logged", () => {
    installFakeHost();
    const logs = captureLogs();
    handleMenuItem("preferences");
    handleMenuItem("preferences");
    expect(useUiStore.getState().preferencesOpen).toBe(true);
    handleMenuItem("toggle-left-sidebar");
    expect(useUiStore.getState().leftSidebarVisible).toBe(false);
    expect(logs.messages()).toEqual([
      "Preferences menu item clicked",
      "Preferences menu item clicked",
      "Toggle Left Sidebar menu item clicked",
    ]);
  });

  it("Check for Updates runs the menu check", async () => {
    const host = installFakeHost({ update: null });
    handleMenuItem("check-updates");
    await vi.waitFor(() => expect(host.callsOf("shell:update_check")).toHaveLength(1));
  });
});
