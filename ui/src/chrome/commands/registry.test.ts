import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { useUiStore } from "../../studio/runtime/uiStore";
import { translate, setLanguage } from "../i18n/i18n";
import { navigationCommands, windowCommands } from "./appCommands";
import { clearCommandsForTests, executeCommand, listCommands, registerCommands, type CommandContext } from "./registry";

const context = (): CommandContext => ({ openPreferences: vi.fn(), showToast: vi.fn() });
const ids = (commands: { id: string }[]) => commands.map((command) => command.id);

beforeEach(() => {
  clearCommandsForTests();
  registerCommands([...navigationCommands, ...windowCommands]);
});

describe("listCommands", () => {
  it("lists in registration order, offering only the sidebar command that applies", () => {
    expect(ids(listCommands(context(), "", translate))).toEqual([
      "hide-left-sidebar",
      "open-preferences",
      "window-close",
      "window-minimize",
      "window-toggle-maximize",
      "window-fullscreen",
      "window-exit-fullscreen",
    ]);
    useUiStore.getState().setLeftSidebarVisible(false);
    const listed = ids(listCommands(context(), "sidebar", translate));
    expect(listed).toEqual(["show-left-sidebar"]);
  });

  it.each([
    ["pref", ["open-preferences"]],
    ["  PREF  ", ["open-preferences"]],
    ["current window", ["window-close", "window-minimize"]],
    ["fullscreen", ["window-fullscreen", "window-exit-fullscreen"]],
    ["settings", []],
    ["qqq", []],
  ])("query %j matches labels and descriptions: %j", (query, expected) => {
    expect(ids(listCommands(context(), query, translate))).toEqual(expected);
  });

  it("matches the translated texts of the current language", async () => {
    await setLanguage("fr");
    expect(ids(listCommands(context(), "plein écran", translate))).toEqual([
      "window-fullscreen",
      "window-exit-fullscreen",
    ]);
  });

  it("a later command with the same id replaces the earlier", () => {
    registerCommands([{ id: "open-preferences", labelKey: "menu.view", execute: () => {} }]);
    const listed = listCommands(context(), "", translate);
    expect(listed.filter((command) => command.id === "open-preferences")).toEqual([
      expect.objectContaining({ labelKey: "menu.view" }),
    ]);
    expect(ids(listed).indexOf("open-preferences")).toBe(1);
  });
});

describe("executeCommand", () => {
  it("answers an unknown id with not found", async () => {
    expect(await executeCommand("no-such", context())).toEqual({
      success: false,
      error: "Command 'no-such' not found",
    });
  });

  it("refuses a command that is not available", async () => {
    expect(await executeCommand("show-left-sidebar", context())).toEqual({
      success: false,
      error: "Command 'show-left-sidebar' is not available",
    });
  });

  it.each([
    [new Error("broken"), "Failed to execute command 'boom': broken"],
    ["a string", "Failed to execute command 'boom': Unknown error"],
  ])("reports a thrown %j", async (thrown, error) => {
    registerCommands([
      {
        id: "boom",
        labelKey: "menu.view",
        execute: async () => {
          throw thrown;
        },
      },
    ]);
    expect(await executeCommand("boom", context())).toEqual({ success: false, error });
  });

  it("succeeds after execute has finished", async () => {
    const ctx = context();
    expect(await executeCommand("hide-left-sidebar", ctx)).toEqual({ success: true });
    expect(useUiStore.getState().leftSidebarVisible).toBe(false);
    expect(await executeCommand("open-preferences", ctx)).toEqual({ success: true });
    expect(ctx.openPreferences).toHaveBeenCalledTimes(1);
  });
});

describe("window commands", () => {
  it.each([
    ["window-close", "shell:window_close", {}],
    ["window-minimize", "shell:window_minimize", {}],
    ["window-toggle-maximize", "shell:window_toggle_maximize", {}],
    ["window-fullscreen", "shell:window_set_fullscreen", { fullscreen: true }],
    ["window-exit-fullscreen", "shell:window_set_fullscreen", { fullscreen: false }],
  ])("%s calls %s", async (id, operation, args) => {
    const host = installFakeHost();
    expect(await executeCommand(id, context())).toEqual({ success: true });
    expect(host.calls).toEqual([{ command: operation, args }]);
  });

  // The host rejects a shell operation with its text; a script failure is an Error.
  it.each([
    [
      "window-close",
      "shell:window_close",
      "the main window is closed",
      "Failed to close window: the main window is closed",
    ],
    ["window-minimize", "shell:window_minimize", "denied", "Failed to minimize window: denied"],
    ["window-minimize", "shell:window_minimize", new Error("bridge gone"), "Failed to minimize window: bridge gone"],
    [
      "window-toggle-maximize",
      "shell:window_toggle_maximize",
      { kind: "backend" },
      "Failed to toggle maximize: Unknown error",
    ],
    ["window-toggle-maximize", "shell:window_toggle_maximize", "", "Failed to toggle maximize: Unknown error"],
    ["window-fullscreen", "shell:window_set_fullscreen", { message: "no" }, "Failed to enter fullscreen: no"],
    ["window-exit-fullscreen", "shell:window_set_fullscreen", "no", "Failed to exit fullscreen: no"],
  ])("%s shows an error toast when %s throws", async (id, operation, thrown, text) => {
    const host = installFakeHost();
    host.fail(operation, thrown);
    const ctx = context();
    await executeCommand(id, ctx);
    expect(ctx.showToast).toHaveBeenCalledWith(text, "error");
  });
});
