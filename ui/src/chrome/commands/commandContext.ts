import { notify } from "../../studio/runtime/notify";
import { useUiStore } from "../../studio/runtime/uiStore";
import type { CommandContext } from "./registry";

export const commandContext: CommandContext = {
  openPreferences: () => useUiStore.getState().togglePreferences(),
  showToast: (message, type = "info") => void notify(message, undefined, { type }),
};
