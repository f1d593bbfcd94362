import { describe, expect, it } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import { currentLanguage } from "../i18n/i18n";
import { initializeLanguage } from "./language";
import { fetchPreferences } from "./preferencesQuery";

describe("initializeLanguage", () => {
  it.each([
    { saved: "fr", locale: "ar-EG", language: "fr", log: ["info", "Language set from user preference"] },
    { saved: "ar", locale: null, language: "ar", log: ["info", "Language set from user preference"] },
    { saved: "xx", locale: "fr-FR", language: "en", log: ["warn", "Saved language not available, using English"] },
    { saved: null, locale: "fr-CA", language: "fr", log: ["info", "Language set from system locale"] },
    { saved: null, locale: "AR", language: "ar", log: ["info", "Language set from system locale"] },
    { saved: null, locale: "de-DE", language: "en", log: ["debug", "System locale not available in translations"] },
    { saved: null, locale: null, language: "en", log: ["info", "Language set to English (fallback)"] },
  ])("saved $saved with OS locale $locale gives $language", async ({ saved, locale, language, log }) => {
    installFakeHost({ osLocale: locale });
    const logs = captureLogs();
    await initializeLanguage(saved);
    expect(currentLanguage()).toBe(language);
    expect(logs.has(log[0] as "info", log[1])).toBe(true);
  });

  it("warns with the saved and the available languages and leaves the stored value alone", async () => {
    const host = installFakeHost({ preferences: { theme: "system", language: "xx" } });
    const logs = captureLogs();
    await initializeLanguage("xx");
    expect(logs.find("Saved language not available, using English")?.context).toEqual({
      saved: "xx",
      available: ["en", "ar", "fr"],
    });
    expect(host.callsOf("save_preferences")).toEqual([]);
  });

  it("logs the detected locale and falls back to English when asking the OS fails", async () => {
    const host = installFakeHost();
    host.fail("shell:os_locale", "locale service gone");
    const logs = captureLogs();
    await initializeLanguage(null);
    expect(currentLanguage()).toBe("en");
    expect(logs.has("error", "Failed to initialize language")).toBe(true);
    expect(document.documentElement.lang).toBe("en");
  });
});

describe("fetchPreferences", () => {
  it("logs and returns the stored record", async () => {
    installFakeHost({ preferences: { theme: "dark", language: "fr" } });
    const logs = captureLogs();
    expect(await fetchPreferences()).toEqual({ theme: "dark", language: "fr" });
    expect(logs.records.map((record) => [record.level, record.message])).toEqual([
      ["debug", "Loading preferences from backend"],
      ["info", "Preferences loaded successfully"],
    ]);
  });

  it.each([
    ["an error value", "Failed to parse preferences: expected value at line 1 column 1"],
    ["a script error", new Error("bridge gone")],
  ])("never fails: %s yields the defaults with a warning", async (_what, failure) => {
    const host = installFakeHost();
    host.fail("load_preferences", failure);
    const logs = captureLogs();
    expect(await fetchPreferences()).toEqual({ theme: "system", language: null });
    expect(logs.find("Failed to load preferences, using defaults")).toMatchObject({
      level: "warn",
      context: { error: failure },
    });
  });
});
