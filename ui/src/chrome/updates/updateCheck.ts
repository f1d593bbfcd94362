// The update prompts and toasts are fixed English texts, not localised; only the note that a
// system package still has to be installed by the system's installer is translated.
import { logger } from "../../studio/runtime/logger";
import { notify } from "../../studio/runtime/notify";
import { errorText } from "../errorText";
import { fixedEnglish } from "../i18n/fixedEnglish";
import { translate } from "../i18n/i18n";
import { messageAlert, messageConfirm, restartApp } from "../shell/shell";
import { checkForUpdate, type DownloadEvent } from "./updater";

export const AUTOMATIC_UPDATE_CHECK_DELAY_MS = 5000;

function logDownloadEvent(event: DownloadEvent): void {
  switch (event.event) {
    case "Started":
      logger.info(
        event.data.contentLength === undefined
          ? "Downloading update (size unknown)"
          : `Downloading ${event.data.contentLength} bytes`,
      );
      break;
    case "Progress":
      logger.info(`Downloaded: ${event.data.chunkLength} bytes`);
      break;
    case "Finished":
      logger.info("Download complete, installing...");
      break;
  }
}

/** The check armed after start-up: may download, install and restart after asking the user. */
export async function runAutomaticUpdateCheck(): Promise<void> {
  let update;
  try {
    update = await checkForUpdate();
  } catch (error) {
    logger.error(`Update check failed: ${errorText(error)}`);
    return;
  }
  if (!update) return;

  logger.info(`Update available: ${update.version}`);
  let install: boolean;
  try {
    install = await messageConfirm(
      `Update available: ${update.version}\n\nWould you like to install this update now?`,
      "Update Available",
    );
  } catch (error) {
    logger.error(`Update check failed: ${errorText(error)}`);
    return;
  }
  if (!install) return;

  try {
    const outcome = await update.downloadAndInstall(logDownloadEvent);
    if (!outcome.installed) {
      // A system package was verified and opened in the system's installer: nothing is installed
      // yet, so this is no success and a restart would start the old version.
      logger.info(`Update ${outcome.version} handed to the system installer: ${outcome.location}`);
      await messageAlert(
        translate("updates.packageHandedToInstaller", { version: outcome.version, path: outcome.location }),
        "Update Downloaded",
      );
      return;
    }
    const restart = await messageConfirm(
      "Update completed successfully!\n\nWould you like to restart the app now to use the new version?",
      "Update Installed",
    );
    if (restart) await restartApp();
  } catch (error) {
    logger.error(`Update installation failed: ${errorText(error)}`);
    try {
      await messageAlert(
        `Update failed: There was a problem with the automatic download.\n\n${errorText(error)}`,
        "Update Failed",
      );
    } catch (alertError) {
      logger.error("Failed to show the update failure message", { error: alertError });
    }
  }
}

/** "Check for Updates...": reports only, never installs. */
export async function runMenuUpdateCheck(): Promise<void> {
  logger.info("Check for Updates menu item clicked");
  try {
    const update = await checkForUpdate();
    if (update) {
      await notify(fixedEnglish(`Update Available: Version ${update.version} is available`), undefined, {
        type: "info",
      });
    } else {
      await notify(fixedEnglish("Up to Date: You are running the latest version"), undefined, { type: "success" });
    }
  } catch (error) {
    logger.error("Update check failed", { error });
    await notify(fixedEnglish("Update Check Failed: Could not check for updates"), undefined, { type: "error" });
  }
}
