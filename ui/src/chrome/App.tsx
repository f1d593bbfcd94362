import { useQueryClient } from "@tanstack/react-query";
import { Direction } from "radix-ui";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { Toaster } from "sonner";
import { SignInDialog } from "../studio/account/SignInDialog";
import { useAccount } from "../studio/account/useAccount";
import { StudioWorkspace } from "../studio/StudioWorkspace";
import { CommandPalette } from "./commands/CommandPalette";
import { useKeyboardShortcuts } from "./commands/useKeyboardShortcuts";
import { isRtlLanguage } from "./i18n/i18n";
import { PreferencesDialog } from "./preferences/PreferencesDialog";
import { startApplication } from "./startup";
import { useTheme } from "./theme/ThemeProvider";
import { TitleBar } from "./titlebar/TitleBar";

function toasterTheme(theme: string): "light" | "dark" | "system" {
  return theme === "dark" || theme === "light" ? theme : "system";
}

/** The application root: title bar, workspace, sign-in dialog, palette, preferences and toasts. */
export function App() {
  const queryClient = useQueryClient();
  const { i18n } = useTranslation();
  const { theme } = useTheme();
  useKeyboardShortcuts();
  // The account lives with the root: the workspace shows it, the sign-in dialog sits above all.
  const account = useAccount();

  useEffect(() => startApplication(queryClient), [queryClient]);

  const dir = isRtlLanguage(i18n.language) ? "rtl" : "ltr";

  return (
    <Direction.Provider dir={dir}>
      <div className="app-root flex h-full w-full flex-col overflow-hidden bg-background text-foreground">
        <TitleBar />
        <StudioWorkspace account={account} />
        <SignInDialog account={account} />
        <CommandPalette />
        <PreferencesDialog />
        <Toaster position="bottom-right" theme={toasterTheme(theme)} dir={dir} richColors closeButton />
      </div>
    </Direction.Provider>
  );
}
