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

// What the page has already done. The root mounts again after the crash screen's "Try Again",
// and the start-up steps must not run twice: a second update check could ask a user who said
// Cancel, a second language step could undo a choice made in this run.
interface PageStart {
  /** Settles when the language and the menu are set; true when the menu was built. */
  menu: Promise<boolean>;
  updateCheckStarted: boolean;
}

let page: PageStart | undefined;

async function applyLanguageAndBuildMenu(queryClient: QueryClient): Promise<boolean> {
  try {
    // The shared query's loader never fails: a failed load yields language null.
    const preferences = await queryClient.fetchQuery(preferencesQueryOptions);
    await initializeLanguage(preferences.language);
    await buildAppMenu();
    logger.debug("Application menu built");
    return true;
  } catch (error) {
    logger.warn("Failed to initialize language or menu", { error });
    return false;
  }
}

function startPage(queryClient: QueryClient): PageStart {
  logger.info("🚀 Frontend application starting up");

  registerCommands([...navigationCommands, ...windowCommands]);
  logger.debug("Command system initialized");

  const menu = applyLanguageAndBuildMenu(queryClient);

  cleanupRecoveryFiles().catch((error: unknown) => logger.warn("Failed to cleanup old recovery files", { error }));

  logger.info("App environment", { isDev: import.meta.env.DEV, mode: import.meta.env.MODE });
  return { menu, updateCheckStarted: false };
}

/**
 * The application root's start-up steps, in order, once per page; each mount attaches the
 * listeners that live with the root and returns what detaches them.
 */
export function startApplication(queryClient: QueryClient): () => void {
  const disposers: Array<() => void> = [];
  let unmounted = false;
  const keep = (dispose: () => void) => {
    if (unmounted) dispose();
    else disposers.push(dispose);
  };

  keep(trackWindowCorners());
  const started = page ?? (page = startPage(queryClient));

  void started.menu.then(async (built) => {
    if (unmounted) return;
    try {
      keep(await onMenuItem(handleMenuItem));
      if (built) keep(rebuildMenuOnLanguageChange());
    } catch (error) {
      logger.debug("Could not follow the menu", { error });
    }
  });

  // Armed again by a later mount only while the check has not started.
  if (!started.updateCheckStarted) {
    const updateTimer = setTimeout(() => {
      started.updateCheckStarted = true;
      void runAutomaticUpdateCheck();
    }, AUTOMATIC_UPDATE_CHECK_DELAY_MS);
    disposers.push(() => clearTimeout(updateTimer));
  }

  return () => {
    unmounted = true;
    for (const dispose of disposers.splice(0)) dispose();
  };
}

/** For tests: the next mount starts the page afresh. */
export function resetStartupForTests(): void {
  page = undefined;
}
