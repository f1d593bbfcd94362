import { logger } from "../../studio/runtime/logger";
import { useUiStore } from "../../studio/runtime/uiStore";
import { appWindow, platformName } from "../shell/shell";

/** Square corners exactly while the window is fullscreen; macOS keeps them round. Returns the stop. */
export function trackWindowCorners(): () => void {
  if (platformName() === "macos") return () => {};
  let stopped = false;
  let unsubscribe: (() => void) | undefined;
  const update = () => {
    appWindow
      .isFullscreen()
      .then((fullscreen) => {
        if (!stopped) useUiStore.getState().setSquareCorners(fullscreen);
      })
      .catch((error: unknown) => logger.debug("Could not read the fullscreen state", { error }));
  };
  update();
  appWindow
    .onResized(update)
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
