import { logger } from "../../studio/runtime/logger";
import { useUiStore } from "../../studio/runtime/uiStore";
import { appWindow, platformName } from "../shell/shell";

/** Square corners exactly while the window is fullscreen; macOS keeps them round. Returns the stop. */
export function trackWindowCorners(): () => void {
  if (platformName() === "macos") return () => {};
  let stopped = false;
  let unsubscribe: (() => void) | undefined;
  let notified = false;
  const apply = (fullscreen: boolean) => {
    if (!stopped) useUiStore.getState().setSquareCorners(fullscreen);
  };
  // Asked once at start; every resize notification carries the flag itself and is newer.
  appWindow
    .isFullscreen()
    .then((fullscreen) => {
      if (!notified) apply(fullscreen);
    })
    .catch((error: unknown) => logger.debug("Could not read the fullscreen state", { error }));
  appWindow
    .onResized((event) => {
      notified = true;
      apply(event.fullscreen);
    })
    .then((stop) => {
      if (stopped) stop();
      else unsubscribe = stop;
    })
    .catch((error: unknown) => logger.debug("Could not follow window resizes", { error }));
  return () => {
    stopped = true;
    unsubscribe?.();
  };
}
