import { Dialog } from "radix-ui";
import { X } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import type { AppPreferences } from "../../studio/runtime/commands";
import { logger } from "../../studio/runtime/logger";
import { notify } from "../../studio/runtime/notify";
import { useUiStore } from "../../studio/runtime/uiStore";
import { availableLanguages, languageDisplayName, setLanguage } from "../i18n/i18n";
import { useTheme } from "../theme/ThemeProvider";
import { Select } from "../ui/Select";
import { switchToSystemLanguage } from "./language";
import { PREFERENCES_QUERY_KEY, usePreferencesQuery } from "./preferencesQuery";
import { usePreferencesSave } from "./usePreferencesSave";

const SYSTEM_LANGUAGE = "system";

function Field({
  id,
  label,
  description,
  children,
}: {
  id: string;
  label: string;
  description: string;
  children: React.ReactNode;
}) {
  return (
    <div className="grid gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      {children}
      <p id={`${id}-description`} className="text-xs text-muted-foreground">
        {description}
      </p>
    </div>
  );
}

export function PreferencesDialog() {
  const { t } = useTranslation();
  const open = useUiStore((state) => state.preferencesOpen);
  const setOpen = useUiStore((state) => state.setPreferencesOpen);
  const queryClient = useQueryClient();
  const preferences = usePreferencesQuery();
  const save = usePreferencesSave();
  const { theme, setTheme } = useTheme();

  // The user's choices in this run. Each save carries all of them, so a save that started earlier
  // (a language switch still running when a theme is picked) never writes back an older value.
  const chosen = useRef<Partial<AppPreferences>>({});

  const saveChoice = (choice: Partial<AppPreferences>) => {
    chosen.current = { ...chosen.current, ...choice };
    const record = queryClient.getQueryData<AppPreferences>(PREFERENCES_QUERY_KEY);
    if (record) save.mutate({ ...record, ...chosen.current });
  };

  const chooseTheme = (next: string) => {
    // The page changes at once; the file follows.
    setTheme(next);
    saveChoice({ theme: next });
  };

  const chooseLanguage = async (value: string) => {
    const language = value === SYSTEM_LANGUAGE ? null : value;
    try {
      if (language) await setLanguage(language);
      else await switchToSystemLanguage();
    } catch (error) {
      logger.error("Failed to change language", { error });
      await notify(t("toast.error.generic"), undefined, { type: "error" });
      return;
    }
    saveChoice({ language });
  };

  const saving = save.isPending;
  // Controlled from the first render: empty (no choice shown) until the record arrives.
  const languageValue = preferences.data ? (preferences.data.language ?? SYSTEM_LANGUAGE) : "";

  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 flex max-h-[85vh] w-[min(32rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg border border-border bg-background text-foreground shadow-lg">
          <div className="flex items-start justify-between gap-4 border-b border-border p-5">
            <div className="grid gap-1">
              <Dialog.Title className="text-base font-semibold">{t("preferences.title")}</Dialog.Title>
              <Dialog.Description className="text-sm text-muted-foreground">
                {t("preferences.description")}
              </Dialog.Description>
            </div>
            <Dialog.Close
              aria-label={t("preferences.close")}
              className="rounded-sm p-1 opacity-70 hover:opacity-100 focus-visible:ring-2 focus-visible:ring-ring"
            >
              <X className="size-4" aria-hidden="true" />
            </Dialog.Close>
          </div>
          <div className="grid gap-6 overflow-y-auto p-5">
            <section className="grid gap-3" aria-labelledby="preferences-language-heading">
              <h3 id="preferences-language-heading" className="text-sm font-semibold text-muted-foreground">
                {t("preferences.appearance.language")}
              </h3>
              <Field
                id="preferences-language"
                label={t("preferences.appearance.language")}
                description={t("preferences.appearance.languageDescription")}
              >
                <Select
                  id="preferences-language"
                  aria-describedby="preferences-language-description"
                  value={languageValue}
                  onValueChange={(value) => void chooseLanguage(value)}
                  disabled={saving}
                  options={[
                    { value: SYSTEM_LANGUAGE, label: t("preferences.appearance.language.system") },
                    ...availableLanguages.map((code) => ({ value: code, label: languageDisplayName(code) })),
                  ]}
                />
              </Field>
            </section>
            <section className="grid gap-3" aria-labelledby="preferences-theme-heading">
              <h3 id="preferences-theme-heading" className="text-sm font-semibold text-muted-foreground">
                {t("preferences.appearance.theme")}
              </h3>
              <Field
                id="preferences-theme"
                label={t("preferences.appearance.colorTheme")}
                description={t("preferences.appearance.colorThemeDescription")}
              >
                <Select
                  id="preferences-theme"
                  aria-describedby="preferences-theme-description"
                  value={theme}
                  onValueChange={chooseTheme}
                  disabled={saving}
                  placeholder={t("preferences.appearance.selectTheme")}
                  options={[
                    { value: "light", label: t("preferences.appearance.theme.light") },
                    { value: "dark", label: t("preferences.appearance.theme.dark") },
                    { value: "system", label: t("preferences.appearance.theme.system") },
                  ]}
                />
              </Field>
            </section>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
