// The shell's updater as the update check sees it: a found release with its download-and-install.
import { invokeCommand } from "../../studio/runtime/commands";
import { subscribeEvent } from "../../studio/runtime/events";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/**
 * What an install did. A per-user install switched to the new version (`installed`); a system
 * package was only verified and handed to the system's installer, which finishes the job.
 */
export interface InstallOutcome {
  installed: boolean;
  version: string;
  /** The new version's folder, or the downloaded package. */
  location: string;
}

export interface Update {
  version: string;
  notes?: string | null;
  date?: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<InstallOutcome>;
}

interface UpdateManifest {
  version: string;
  notes?: string | null;
  date?: string | null;
}

interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

function isInstallOutcome(value: unknown): value is InstallOutcome {
  if (typeof value !== "object" || value === null) return false;
  const outcome = value as Record<string, unknown>;
  return (
    typeof outcome.installed === "boolean" &&
    typeof outcome.version === "string" &&
    typeof outcome.location === "string"
  );
}

// The shell reports running totals; turn them into the start, chunk and finish steps.
async function downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<InstallOutcome> {
  let started = false;
  let finished = false;
  let received = 0;
  const unsubscribe = await subscribeEvent<UpdateProgress>("shell://update-progress", ({ payload }) => {
    if (finished) return;
    if (!started) {
      started = true;
      onEvent({ event: "Started", data: { contentLength: payload.total ?? undefined } });
    }
    const chunkLength = payload.downloaded - received;
    received = payload.downloaded;
    if (chunkLength > 0) onEvent({ event: "Progress", data: { chunkLength } });
    if (payload.total !== null && payload.downloaded >= payload.total) {
      finished = true;
      onEvent({ event: "Finished" });
    }
  });
  try {
    const outcome = await invokeCommand<unknown>("shell:update_install");
    if (!started) onEvent({ event: "Started", data: {} });
    if (!finished) {
      finished = true;
      onEvent({ event: "Finished" });
    }
    // Without a readable outcome nothing says the update took effect.
    if (!isInstallOutcome(outcome)) throw new Error("the host did not say what the install did");
    return outcome;
  } finally {
    unsubscribe();
  }
}

/** Asks the updater for a newer release; null when there is none. Throws when the check fails. */
export async function checkForUpdate(): Promise<Update | null> {
  const manifest = await invokeCommand<UpdateManifest | null>("shell:update_check");
  if (manifest === null || manifest === undefined) return null;
  return { ...manifest, downloadAndInstall };
}
