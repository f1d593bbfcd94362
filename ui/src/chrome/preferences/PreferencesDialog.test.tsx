import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHostOptions } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import { mockColorScheme } from "../../testing/matchMedia";
import { renderRoot } from "../../testing/render";
import { fixedEnglish } from "../i18n/fixedEnglish";
import { useUiStore } from "../../studio/runtime/uiStore";

async function openPreferences(options: FakeHostOptions = {}) {
  mockColorScheme(false);
  const host = installFakeHost({ platform: "linux", ...options });
  const { queryClient } = renderRoot();
  await waitFor(() => expect(host.callsOf("shell:set_menu").length).toBeGreaterThan(0));
  act(() => useUiStore.getState().setPreferencesOpen(true));
  const dialog = await screen.findByRole("dialog");
  return { host, queryClient, dialog, user: userEvent.setup() };
}

async function choose(user: ReturnType<typeof userEvent.setup>, combobox: HTMLElement, option: string) {
  await user.click(combobox);
  await user.click(await screen.findByRole("option", { name: option }));
}

describe("preferences dialog", () => {
  it("shows the title, the description and both fields with their current values", async () => {
    const { dialog } = await openPreferences({ preferences: { theme: "dark", language: null } });
    expect(within(dialog).getByText("Choose your language and appearance.")).toBeInTheDocument();
    expect(within(dialog).getByRole("combobox", { name: "Language" })).toHaveTextContent("System Default");
    expect(within(dialog).getByRole("combobox", { name: "Color Theme" })).toHaveTextContent("Dark");
    expect(within(dialog).getByText("Choose your preferred display language")).toBeInTheDocument();
    expect(within(dialog).getByText("Choose your preferred color theme")).toBeInTheDocument();
  });

  it("lists System Default then the languages in table order with their own names", async () => {
    const { dialog, user } = await openPreferences();
    await user.click(within(dialog).getByRole("combobox", { name: "Language" }));
    const options = await screen.findAllByRole("option");
    expect(options.map((option) => option.textContent)).toEqual(["System Default", "English", "العربية", "Français"]);
  });

  it("choosing a theme applies it at once and saves the record with the theme replaced", async () => {
    const { host, dialog, user, queryClient } = await openPreferences({
      preferences: { theme: "light", language: "fr" },
    });
    const logs = captureLogs();
    await choose(user, within(dialog).getByRole("combobox", { name: "Thème de couleur" }), "Sombre");
    expect(document.documentElement).toHaveClass("dark");
    expect(window.localStorage.getItem("ui-theme")).toBe("dark");
    await screen.findByText(fixedEnglish("Preferences saved"));
    expect(host.state.preferences).toEqual({ theme: "dark", language: "fr" });
    expect(queryClient.getQueryData(["preferences"])).toEqual({ theme: "dark", language: "fr" });
    expect(logs.messages()).toEqual(
      expect.arrayContaining([
        "Saving preferences to backend",
        "Preferences saved successfully",
        "Preferences cache updated",
      ]),
    );
  });

  it("disables both drop-downs while a save is pending", async () => {
    const { host, dialog, user } = await openPreferences();
    host.pause("save_preferences");
    await choose(user, within(dialog).getByRole("combobox", { name: "Color Theme" }), "Dark");
    await waitFor(() => expect(within(dialog).getByRole("combobox", { name: "Color Theme" })).toBeDisabled());
    expect(within(dialog).getByRole("combobox", { name: "Language" })).toBeDisabled();
    host.resume("save_preferences");
    await waitFor(() => expect(within(dialog).getByRole("combobox", { name: "Language" })).toBeEnabled());
  });

  it("choosing Arabic switches the page to right-to-left and stores the code", async () => {
    const { host, dialog, user } = await openPreferences();
    await choose(user, within(dialog).getByRole("combobox", { name: "Language" }), "العربية");
    expect(document.documentElement.dir).toBe("rtl");
    expect(document.documentElement.lang).toBe("ar");
    expect(await screen.findByRole("dialog", { name: "التفضيلات" })).toBeInTheDocument();
    await waitFor(() => expect(host.state.preferences).toEqual({ theme: "system", language: "ar" }));
  });

  it.each([
    ["fr-BE", "fr"],
    ["de-DE", "en"],
    [null, "en"],
  ])("System Default stores null and shows the OS language %s as %s", async (locale, shown) => {
    const { host, dialog, user } = await openPreferences({
      osLocale: locale,
      preferences: { theme: "system", language: "ar" },
    });
    await choose(user, within(dialog).getByRole("combobox", { name: "اللغة" }), "افتراضي النظام");
    await waitFor(() => expect(host.state.preferences).toEqual({ theme: "system", language: null }));
    expect(document.documentElement.lang).toBe(shown);
  });

  it("a language switch that fails shows the generic error and saves nothing", async () => {
    const { host, dialog, user } = await openPreferences({ preferences: { theme: "system", language: "fr" } });
    host.fail("shell:os_locale", "locale service gone");
    const logs = captureLogs();
    await choose(user, within(dialog).getByRole("combobox", { name: "Langue" }), "Système");
    expect(await screen.findByText("Une erreur s’est produite")).toBeInTheDocument();
    expect(logs.has("error", "Failed to change language")).toBe(true);
    expect(host.callsOf("save_preferences")).toEqual([]);
  });

  it("a failed save keeps the choice on screen, keeps the file and explains why", async () => {
    const { host, dialog, user } = await openPreferences({ preferences: { theme: "light", language: null } });
    host.fail("save_preferences", "Failed to write preferences file: disk full");
    const logs = captureLogs();
    await choose(user, within(dialog).getByRole("combobox", { name: "Color Theme" }), "Dark");
    expect(await screen.findByText(fixedEnglish("Failed to save preferences"))).toBeInTheDocument();
    expect(screen.getByText(fixedEnglish("Failed to write preferences file: disk full"))).toBeInTheDocument();
    // Written once: the save is not retried behind the user's back.
    expect(host.callsOf("save_preferences")).toHaveLength(1);
    expect(document.documentElement).toHaveClass("dark");
    expect(host.state.preferences).toEqual({ theme: "light", language: null });
    expect(logs.find("Failed to save preferences")).toMatchObject({
      level: "error",
      context: { error: "Failed to write preferences file: disk full", preferences: { theme: "dark", language: null } },
    });
  });

  it("a theme picked while a language switch is running is kept by the language's save", async () => {
    const { host, dialog, user } = await openPreferences({ preferences: { theme: "light", language: null } });
    // The switch completes only when the menu has been rebuilt in the new language.
    host.pause("shell:set_menu");
    await choose(user, within(dialog).getByRole("combobox", { name: "Language" }), "Français");
    const theme = await within(dialog).findByRole("combobox", { name: "Thème de couleur" });
    // The theme's save is still on its way when the language's save reads the stored record.
    host.pause("save_preferences");
    await choose(user, theme, "Sombre");
    host.resume("shell:set_menu");
    await waitFor(() => expect(host.callsOf("save_preferences")).toHaveLength(2));
    host.resume("save_preferences");
    await waitFor(() => expect(within(dialog).getByRole("combobox", { name: "Langue" })).toBeEnabled());
    expect(host.callsOf("save_preferences").map((call) => call.args.preferences)).toEqual([
      { theme: "dark", language: null },
      { theme: "dark", language: "fr" },
    ]);
    expect(host.state.preferences).toEqual({ theme: "dark", language: "fr" });
    expect(document.documentElement).toHaveClass("dark");
  });

  it("the language drop-down is controlled before and after the preferences arrive", async () => {
    const warnings = vi.spyOn(console, "warn");
    const errors = vi.spyOn(console, "error");
    mockColorScheme(false);
    const host = installFakeHost({ platform: "linux", preferences: { theme: "system", language: "fr" } });
    host.pause("load_preferences");
    renderRoot();
    act(() => useUiStore.getState().setPreferencesOpen(true));
    const dialog = await screen.findByRole("dialog");
    host.resume("load_preferences");
    expect(await within(dialog).findByRole("combobox", { name: "Langue" })).toHaveTextContent("Français");
    const switched = (spy: typeof warnings) =>
      spy.mock.calls.filter((call) => String(call[0]).includes("uncontrolled"));
    expect(switched(warnings)).toEqual([]);
    expect(switched(errors)).toEqual([]);
  });

  it.each([
    ["en", "Close"],
    ["fr", "Fermer"],
    ["ar", "إغلاق"],
  ])("the close button is named in the page's language (%s: %s)", async (language, name) => {
    const { user } = await openPreferences({ preferences: { theme: "system", language } });
    await user.click(await screen.findByRole("button", { name }));
    expect(useUiStore.getState().preferencesOpen).toBe(false);
  });

  it("closing the dialog clears the store flag", async () => {
    const { user } = await openPreferences();
    await user.keyboard("{Escape}");
    expect(useUiStore.getState().preferencesOpen).toBe(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
