import type { QueryClient } from "@tanstack/react-query";
import { logger } from "../studio/runtime/logger";
import { navigationCommands, windowCommands } from "./commands/appCommands";
import { registerCommands } from "./commands/registry";
import { buildAppMenu, handleMenuItem, rebuildMenuOnLanguageChange } from "./menu/appMenu";
import { initializeLanguage } from "./preferences/language";
import { preferencesQueryOptions } from "./preferences/preferencesQuery";
import { cleanupRecoveryFiles } from "./recovery/recovery";
import { onMenuItem } from "./shell/shell";
import { trackWindowCorners } from "./titlebar/windowCorners";
import { AUTOMATIC_UPDATE_CHECK_DELAY_MS, runAutomaticUpdateCheck } from "./updates/updateCheck";

/** The application root's start-up steps, in order; returns what undoes them on unmount. */
export function startApplication(queryClient: QueryClient): () => void {
  const disposers: Array<() => void> = [];
  let unmounted = false;
  const keep = (dispose: () => void) => {
    if (unmounted) dispose();
    else disposers.push(dispose);
  };

  keep(trackWindowCorners());
  logger.info("🚀 Frontend application starting up");

  registerCommands([...navigationCommands, ...windowCommands]);
  logger.debug("Command system initialized");

  void (async () => {
    try {
      // The shared query's loader never fails: a failed load yields language null.
      const preferences = await queryClient.fetchQuery(preferencesQueryOptions);
      await initializeLanguage(preferences.language);
      keep(await onMenuItem(handleMenuItem));
      await buildAppMenu();
      logger.debug("Application menu built");
      keep(rebuildMenuOnLanguageChange());
    } catch (error) {
      logger.warn("Failed to initialize language or menu", { error });
    }
  })();

  cleanupRecoveryFiles().catch((error: unknown) => logger.warn("Failed to cleanup old recovery files", { error }));

  logger.info("App environment", { isDev: import.meta.env.DEV, mode: import.meta.env.MODE });

  const updateTimer = setTimeout(() => void runAutomaticUpdateCheck(), AUTOMATIC_UPDATE_CHECK_DELAY_MS);

  return () => {
    unmounted = true;
    clearTimeout(updateTimer);
    for (const dispose of disposers.splice(0)) dispose();
  };
}
