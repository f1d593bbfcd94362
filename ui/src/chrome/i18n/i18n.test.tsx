import { render, screen } from "@testing-library/react";
import { useTranslation } from "react-i18next";
import { describe, expect, it, vi } from "vitest";
import { currentLanguage, i18n, onLanguageChanged, setLanguage, translate } from "./i18n";
import { ar } from "./locales/ar";
import { en } from "./locales/en";
import { fr } from "./locales/fr";

const tables = { en, ar, fr } as Record<string, Record<string, string>>;
const placeholders = (text: string) => (text.match(/\{\{\w+\}\}/g) ?? []).sort();

describe("translation tables", () => {
  it("have the 149 keys in their namespaces", () => {
    const namespaces: Record<string, number> = {};
    for (const key of Object.keys(en)) namespaces[key.split(".")[0]] = (namespaces[key.split(".")[0]] ?? 0) + 1;
    expect(Object.keys(en)).toHaveLength(149);
    expect(namespaces).toEqual({
      app: 1,
      workspace: 1,
      menu: 9,
      preferences: 13,
      commands: 21,
      commandPalette: 3,
      titlebar: 4,
      toast: 6,
      studio: 90,
      updates: 1,
    });
  });

  it.each(["ar", "fr"])("%s has exactly the English keys, each with the same placeholders", (language) => {
    const table = tables[language];
    expect(Object.keys(table).sort()).toEqual(Object.keys(en).sort());
    for (const [key, english] of Object.entries(en)) {
      expect({ key, placeholders: placeholders(table[key]) }).toEqual({ key, placeholders: placeholders(english) });
      expect(table[key].trim(), key).not.toBe("");
    }
  });

  it("uses only the known placeholder names", () => {
    const used = new Set(Object.values(en).flatMap(placeholders));
    expect([...used].sort()).toEqual([
      "{{appName}}",
      "{{credits}}",
      "{{message}}",
      "{{name}}",
      "{{number}}",
      "{{path}}",
      "{{rate}}",
      "{{version}}",
    ]);
  });

  it.each(["en", "ar", "fr"])("%s keeps the product name untranslated", (language) => {
    const table = tables[language];
    expect(table["app.name"]).toBe("Mirelvanta");
    expect(table["titlebar.default"]).toBe("Mirelvanta");
    expect(table["studio.account.dialogTitle"]).toContain("Mirelvanta");
  });

  it("French puts a blank before every colon", () => {
    for (const [key, text] of Object.entries(fr)) {
      for (const match of text.matchAll(/:/g)) expect(text[match.index - 1], key).toBe(" ");
    }
  });

  it("Arabic keeps the Latin format names and is otherwise Arabic text", () => {
    for (const key of ["studio.referenceHint", "studio.uploadFormats", "studio.uploadError.invalidFile"]) {
      for (const format of ["JPG", "PNG", "WebP"]) expect(ar[key as keyof typeof ar], key).toContain(format);
    }
    const arabicLetters = /[\u0600-\u06FF]/;
    for (const [key, text] of Object.entries(ar)) {
      if (key === "app.name" || key === "titlebar.default") continue;
      expect(arabicLetters.test(text), key).toBe(true);
    }
  });

  it.each([
    ["ar", "menu.about", "حول {{appName}}"],
    ["fr", "menu.about", "À propos de {{appName}}"],
    ["ar", "menu.quit", "إنهاء {{appName}}"],
    ["fr", "menu.quit", "Quitter {{appName}}"],
    ["ar", "commandPalette.placeholder", "اكتب أمراً أو ابحث..."],
    ["fr", "toast.error.windowCloseFailed", "Échec de la fermeture de la fenêtre : {{message}}"],
    ["ar", "studio.uploadFormats", "JPG أو PNG أو WebP · حتى 10 ميغابايت"],
    ["fr", "studio.virtualCamera.startupError", "Impossible de démarrer la caméra virtuelle :"],
    ["fr", "preferences.appearance.language.system", "Système"],
    ["ar", "studio.creditRate", "{{rate}} رصيد/ث"],
  ])("%s %s reads %s", (language, key, text) => {
    expect(tables[language][key]).toBe(text);
  });
});

describe("translate", () => {
  it("inserts the product name into menu.about", () => {
    expect(translate("menu.about", { appName: "Mirelvanta" })).toBe("About Mirelvanta");
  });

  it("returns the key itself when no table has it", () => {
    expect(translate("commands.group.nonexistent")).toBe("commands.group.nonexistent");
  });

  it("falls back to English for a key missing from the current language", async () => {
    i18n.addResource("en", "translation", "test.englishOnly", "English only");
    await setLanguage("fr");
    expect(translate("test.englishOnly")).toBe("English only");
    expect(translate("menu.view")).toBe("Affichage");
  });

  it("inserts values unchanged: no escaping and no further interpolation", () => {
    const value = `<b>x</b> & "q" {{appName}} $t(app.name)`;
    expect(translate("toast.error.windowCloseFailed", { message: value })).toBe(`Failed to close window: ${value}`);
  });

  it("leaves markup in a value as plain text when rendered", () => {
    function Sample() {
      const { t } = useTranslation();
      return <p data-testid="out">{t("studio.useReference", { name: "<img src=x onerror=alert(1)>" })}</p>;
    }
    render(<Sample />);
    expect(screen.getByTestId("out").textContent).toBe("Use <img src=x onerror=alert(1)>");
    expect(screen.getByTestId("out").querySelector("img")).toBeNull();
  });
});

describe("setLanguage", () => {
  it.each([
    ["ar", "rtl"],
    ["fr", "ltr"],
    ["en", "ltr"],
    ["he", "rtl"],
    ["fa", "rtl"],
    ["ur", "rtl"],
  ])("%s sets dir %s and lang on the root element", async (code, dir) => {
    await setLanguage(code);
    expect(document.documentElement.dir).toBe(dir);
    expect(document.documentElement.lang).toBe(code);
  });

  it("switching to Arabic and back to French flips the direction and texts", async () => {
    await setLanguage("ar");
    expect(translate("preferences.title")).toBe("التفضيلات");
    expect(translate("app.name")).toBe("Mirelvanta");
    await setLanguage("fr");
    expect(document.documentElement.dir).toBe("ltr");
    expect(translate("preferences.title")).toBe("Préférences");
  });

  it("notifies listeners after the language is active, even when one of them fails", async () => {
    const seen: string[] = [];
    const failing = onLanguageChanged(() => {
      throw new Error("listener broke");
    });
    const stop = onLanguageChanged((code) => {
      seen.push(`${code}:${currentLanguage()}`);
    });
    await setLanguage("fr");
    stop();
    failing();
    await setLanguage("en");
    expect(seen).toEqual(["fr:fr"]);
  });

  it("starts in English", () => {
    expect(currentLanguage()).toBe("en");
    expect(vi.isMockFunction(translate)).toBe(false);
  });
});
