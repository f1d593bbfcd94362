import { osLocale } from "../shell/shell";
import { availableLanguages, isAvailableLanguage, setLanguage } from "../i18n/i18n";
import { isInsideHost } from "../../studio/runtime/hostBridge";
import { logger } from "../../studio/runtime/logger";

/** The operating system's locale; a plain browser (development) answers with its own. */
export async function systemLocale(): Promise<string | null> {
  if (isInsideHost()) return osLocale();
  return typeof navigator !== "undefined" && navigator.language ? navigator.language : null;
}

/** "fr-FR" → "fr". */
export const localeLanguage = (locale: string) => locale.split("-")[0].toLowerCase();

/** Applies the saved language at start-up; null means the load failed or the user chose the system's. */
export async function initializeLanguage(language: string | null): Promise<void> {
  try {
    if (language) {
      if (isAvailableLanguage(language)) {
        await setLanguage(language);
        logger.info("Language set from user preference", { language });
      } else {
        logger.warn("Saved language not available, using English", {
          saved: language,
          available: availableLanguages,
        });
        await setLanguage("en");
      }
      return;
    }
    const locale = await systemLocale();
    logger.debug("Detected system locale", { locale });
    if (locale) {
      const code = localeLanguage(locale);
      if (isAvailableLanguage(code)) {
        await setLanguage(code);
        logger.info("Language set from system locale", { locale, language: code });
        return;
      }
      logger.debug("System locale not available in translations", { locale });
    }
    await setLanguage("en");
    logger.info("Language set to English (fallback)");
  } catch (error) {
    logger.error("Failed to initialize language", { error });
    await setLanguage("en");
  }
}

/** The dialog's "System Default": the OS language when there is a table for it, else English. */
export async function switchToSystemLanguage(): Promise<void> {
  const locale = await systemLocale();
  const code = locale ? localeLanguage(locale) : "en";
  await setLanguage(isAvailableLanguage(code) ? code : "en");
}
