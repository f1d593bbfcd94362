// The shell's updater as the update check sees it: a found release with its download-and-install.
import { invokeCommand } from "../../studio/runtime/commands";
import { subscribeEvent } from "../../studio/runtime/events";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  version: string;
  notes?: string | null;
  date?: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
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

// The shell reports running totals; turn them into the start, chunk and finish steps.
async function downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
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
    await invokeCommand<null>("shell:update_install");
    if (!started) onEvent({ event: "Started", data: {} });
    if (!finished) {
      finished = true;
      onEvent({ event: "Finished" });
    }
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
