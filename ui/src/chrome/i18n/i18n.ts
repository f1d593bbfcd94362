import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { logger } from "../../studio/runtime/logger";
import { ar } from "./locales/ar";
import { en } from "./locales/en";
import { fr } from "./locales/fr";

/** Table order: the order in which languages are offered anywhere in the UI. */
export const availableLanguages = ["en", "ar", "fr"] as const;
export type LanguageCode = (typeof availableLanguages)[number];

export const languageDisplayNames: Record<string, string> = {
  en: "English",
  fr: "Français",
  ar: "العربية",
};

export const rtlLanguages = ["ar", "he", "fa", "ur"];

export const isAvailableLanguage = (code: string): code is LanguageCode =>
  (availableLanguages as readonly string[]).includes(code);

export const isRtlLanguage = (code: string) => rtlLanguages.includes(code);

export const languageDisplayName = (code: string) => languageDisplayNames[code] ?? code;

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  // Copies: the store must never write into the tables themselves.
  resources: {
    en: { translation: { ...en } },
    ar: { translation: { ...ar } },
    fr: { translation: { ...fr } },
  },
  // The page starts in English; the stored preference switches it once it is known.
  lng: "en",
  fallbackLng: "en",
  // Keys are flat dotted names ("preferences.appearance.theme" and "...theme.light" both exist).
  keySeparator: false,
  nsSeparator: false,
  // Values go in unchanged; the renderer is what keeps markup inert.
  interpolation: { escapeValue: false, skipOnVariables: true },
  returnNull: false,
  returnEmptyString: false,
  initAsync: false,
  react: { useSuspense: false },
});

export function translate(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {});
}

/** Whether a key has a text in the current language or in English. */
export function hasTranslation(key: string): boolean {
  return i18n.exists(key);
}

type LanguageListener = (code: string) => void | Promise<void>;
const listeners = new Set<LanguageListener>();

export function onLanguageChanged(listener: LanguageListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function currentLanguage(): string {
  return i18n.language;
}

/** Completes when the language is active, then tells every listener. */
export async function setLanguage(code: string): Promise<void> {
  await i18n.changeLanguage(code);
  for (const listener of [...listeners]) {
    try {
      await listener(code);
    } catch (error) {
      logger.error("Language change listener failed", { code, error });
    }
  }
}

function applyLanguageToRoot(code: string): void {
  const root = document.documentElement;
  root.dir = isRtlLanguage(code) ? "rtl" : "ltr";
  root.lang = code;
}

onLanguageChanged(applyLanguageToRoot);
