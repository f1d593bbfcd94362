import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { renderRoot } from "../../testing/render";
import { useUiStore } from "../../studio/runtime/uiStore";
import { setLanguage } from "../i18n/i18n";
import { registerCommands } from "./registry";
import { handleShortcut } from "./useKeyboardShortcuts";

async function renderApp() {
  const host = installFakeHost({ platform: "linux" });
  renderRoot();
  await waitFor(() => expect(host.callsOf("shell:set_menu").length).toBeGreaterThan(0));
  return { host, user: userEvent.setup() };
}

const palette = () => screen.queryByRole("dialog");
const search = () => screen.getByPlaceholderText("Type a command or search...");
const press = (key: string, init: KeyboardEventInit = { ctrlKey: true }) =>
  act(() => {
    fireEvent.keyDown(document, { key, ...init });
  });

describe("keyboard shortcuts", () => {
  it("Mod+K pressed twice opens and closes the palette; reopening shows an empty query", async () => {
    const { user } = await renderApp();
    press("k");
    expect(palette()).toBeInTheDocument();
    await user.type(search(), "pref");
    press("k", { metaKey: true });
    expect(palette()).toBeNull();
    press("k");
    expect(search()).toHaveValue("");
  });

  it.each([
    ["k", "KeyK"],
    ["л", "KeyK"],
  ])("the palette key works as %s (physical %s)", async (key, code) => {
    await renderApp();
    press(key, { ctrlKey: true, code });
    expect(palette()).toBeInTheDocument();
  });

  it("Mod+comma toggles the preferences dialog and Mod+1 the sidebar, preventing the default", async () => {
    await renderApp();
    const event = new KeyboardEvent("keydown", { key: ",", ctrlKey: true, cancelable: true });
    act(() => {
      document.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(useUiStore.getState().preferencesOpen).toBe(true);
    press(",", { metaKey: true });
    expect(useUiStore.getState().preferencesOpen).toBe(false);
    press("1");
    expect(useUiStore.getState().leftSidebarVisible).toBe(false);
    expect(screen.queryByTestId("controls-panel")).toBeNull();
    press("1");
    expect(screen.getByTestId("controls-panel")).toBeInTheDocument();
  });

  it("ignores the keys without Ctrl or Cmd", async () => {
    await renderApp();
    press("k", {});
    press("1", { altKey: true });
    expect(palette()).toBeNull();
    expect(useUiStore.getState().leftSidebarVisible).toBe(true);
  });
});

describe("which presses are shortcuts", () => {
  type Outcome = "palette" | "preferences" | "sidebar" | "nothing";
  const outcome = (): Outcome => {
    const state = useUiStore.getState();
    if (state.commandPaletteOpen) return "palette";
    if (state.preferencesOpen) return "preferences";
    if (!state.leftSidebarVisible) return "sidebar";
    return "nothing";
  };

  it.each<[string, KeyboardEventInit, Outcome]>([
    ["Ctrl+K", { key: "k", code: "KeyK", ctrlKey: true }, "palette"],
    ["Cmd+K", { key: "k", code: "KeyK", metaKey: true }, "palette"],
    ["Ctrl+K on a Russian layout", { key: "л", code: "KeyK", ctrlKey: true }, "palette"],
    ["Ctrl+K on Dvorak (another physical key)", { key: "k", code: "KeyV", ctrlKey: true }, "palette"],
    ["Ctrl+T on Dvorak (the physical K key)", { key: "t", code: "KeyK", ctrlKey: true }, "nothing"],
    ["Ctrl+Shift+K", { key: "K", code: "KeyK", ctrlKey: true, shiftKey: true }, "palette"],
    ["AltGr as Ctrl+Alt typing k", { key: "k", code: "KeyK", ctrlKey: true, altKey: true }, "nothing"],
    ["AltGr as Ctrl+Alt typing a comma", { key: ",", code: "Comma", ctrlKey: true, altKey: true }, "nothing"],
    ["Ctrl+K held down (a repeat)", { key: "k", code: "KeyK", ctrlKey: true, repeat: true }, "nothing"],
    ["Ctrl+K while composing", { key: "k", code: "KeyK", ctrlKey: true, isComposing: true }, "nothing"],
    ["Ctrl+comma", { key: ",", code: "Comma", ctrlKey: true }, "preferences"],
    ["Ctrl+comma on an Arabic layout", { key: "و", code: "Comma", ctrlKey: true }, "preferences"],
    ["Ctrl+W on Dvorak (the physical comma key)", { key: "w", code: "Comma", ctrlKey: true }, "nothing"],
    ["Ctrl+1", { key: "1", code: "Digit1", ctrlKey: true }, "sidebar"],
    ["Ctrl+1 on AZERTY (the key gives &)", { key: "&", code: "Digit1", ctrlKey: true }, "sidebar"],
    ["Ctrl+& elsewhere than the 1 key", { key: "&", code: "Digit7", ctrlKey: true }, "nothing"],
    ["1 without Ctrl", { key: "1", code: "Digit1" }, "nothing"],
  ])("%s: %s", (_name, init, expected) => {
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
    handleShortcut(event);
    expect(outcome()).toBe(expected);
    expect(event.defaultPrevented).toBe(expected !== "nothing");
  });

  it("ignores a press with AltGr held", () => {
    const event = new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, cancelable: true });
    Object.defineProperty(event, "getModifierState", { value: (modifier: string) => modifier === "AltGraph" });
    handleShortcut(event);
    expect(outcome()).toBe("nothing");
  });
});

describe("command palette", () => {
  it("groups commands by first appearance with translated headings and the rest under Other", async () => {
    await renderApp();
    press("k");
    const groups = within(palette()!).getAllByRole("group");
    const heading = (group: HTMLElement) =>
      document.getElementById(group.getAttribute("aria-labelledby")!)?.textContent;
    expect(groups.map(heading)).toEqual(["Navigation", "Settings", "Other"]);
    const hide = within(groups[0]).getByRole("option");
    expect(hide).toHaveTextContent("Hide Left Sidebar");
    expect(hide).toHaveTextContent("Hide the left sidebar");
    expect(hide).toHaveTextContent("⌘+1");
    expect(within(groups[2]).getAllByRole("option")).toHaveLength(5);
  });

  it("names an untranslated group by its name with a capital first letter", async () => {
    await renderApp();
    registerCommands([{ id: "zz-debug", labelKey: "menu.view", group: "diagnostics", execute: () => {} }]);
    press("k");
    expect(within(palette()!).getByText("Diagnostics")).toBeInTheDocument();
  });

  it("typing pref leaves only Open Preferences; text in no label shows No results found.", async () => {
    const { user } = await renderApp();
    press("k");
    await user.type(search(), "pref");
    expect(
      within(palette()!)
        .getAllByRole("option")
        .map((option) => option.textContent),
    ).toEqual(["Open PreferencesOpen the application preferences⌘+,"]);
    await user.clear(search());
    await user.type(search(), "nothing like this");
    expect(within(palette()!).queryAllByRole("option")).toEqual([]);
    expect(within(palette()!).getByText("No results found.")).toBeInTheDocument();
  });

  it.each([
    ["en", "close window", ["Close Window"]],
    ["en", "current window", ["Close Window", "Minimize Window"]],
    ["fr", "préf", ["Ouvrir les préférences"]],
    ["fr", "plein écran", ["Passer en plein écran", "Quitter le plein écran"]],
    ["ar", "إغلاق", ["إغلاق النافذة"]],
    ["ar", "ملء الشاشة", ["الدخول إلى ملء الشاشة", "الخروج من ملء الشاشة"]],
  ])("in %s the query %j finds %j by the translated texts", async (language, query, labels) => {
    const { user } = await renderApp();
    await act(() => setLanguage(language));
    press("k");
    await user.type(within(palette()!).getByRole("combobox"), query);
    expect(
      within(palette()!)
        .getAllByRole("option")
        .map((option) => option.getAttribute("aria-label")),
    ).toEqual(labels);
  });

  it("keeps a command whose id has nothing in common with the query", async () => {
    const { user } = await renderApp();
    registerCommands([{ id: "zz-panel", labelKey: "commands.windowClose.label", execute: () => {} }]);
    press("k");
    await user.type(search(), "close window");
    const listed = within(palette()!)
      .getAllByRole("option")
      .map((option) => option.getAttribute("data-value"));
    expect(listed).toEqual(["window-close", "zz-panel"]);
  });

  it("names an item by its label and describes it by its description and shortcut", async () => {
    await renderApp();
    press("k");
    const hide = within(palette()!).getByRole("option", { name: "Hide Left Sidebar" });
    expect(hide).toHaveAccessibleDescription("Hide the left sidebar ⌘+1");
    expect(within(palette()!).getByRole("option", { name: "Toggle Maximize" })).toHaveAccessibleDescription(
      "Toggle window maximize state",
    );
  });

  it("choosing an item closes the palette, clears the query and runs the command", async () => {
    const { user } = await renderApp();
    press("k");
    await user.type(search(), "hide");
    await user.click(within(palette()!).getByRole("option", { name: /Hide Left Sidebar/ }));
    expect(palette()).toBeNull();
    await waitFor(() => expect(useUiStore.getState().leftSidebarVisible).toBe(false));
    press("k");
    expect(search()).toHaveValue("");
    expect(within(palette()!).getByRole("option", { name: /Show Left Sidebar/ })).toBeInTheDocument();
    expect(within(palette()!).queryByRole("option", { name: /Hide Left Sidebar/ })).toBeNull();
  });

  it("shows an error toast with the failure text when a command fails", async () => {
    const { user } = await renderApp();
    registerCommands([
      {
        id: "broken-command",
        labelKey: "menu.view",
        execute: () => {
          throw new Error("it broke");
        },
      },
    ]);
    press("k");
    await user.click(within(palette()!).getByRole("option", { name: /View/ }));
    expect(await screen.findByText("Failed to execute command 'broken-command': it broke")).toBeInTheDocument();
  });

  it("shows the window command's own toast when the shell refuses", async () => {
    const { host, user } = await renderApp();
    host.fail("shell:window_minimize", "not allowed");
    press("k");
    await user.click(within(palette()!).getByRole("option", { name: /Minimize Window/ }));
    expect(await screen.findByText("Failed to minimize window: not allowed")).toBeInTheDocument();
  });

  it("Escape closes the palette and clears the query", async () => {
    const { user } = await renderApp();
    press("k");
    await user.type(search(), "xyz");
    await user.keyboard("{Escape}");
    expect(palette()).toBeNull();
    expect(useUiStore.getState().commandPaletteOpen).toBe(false);
    press("k");
    expect(search()).toHaveValue("");
  });
});
