import { useCallback, useEffect, useState } from "react";
import { logger } from "../../studio/runtime/logger";
import { appWindow } from "../shell/shell";

/** Asks once and again after every resize notification; `query` must be a stable function. */
function useWindowFlag(query: () => Promise<boolean>): [boolean, () => void] {
  const [value, setValue] = useState(false);
  const refresh = useCallback(() => {
    query()
      .then(setValue)
      .catch((error: unknown) => logger.debug("Could not read the window state", { error }));
  }, [query]);
  useEffect(() => {
    let active = true;
    let unsubscribe: (() => void) | undefined;
    refresh();
    appWindow
      .onResized(() => {
        if (active) refresh();
      })
      .then((stop) => {
        if (active) unsubscribe = stop;
        else stop();
      })
      .catch((error: unknown) => logger.debug("Could not follow window resizes", { error }));
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [refresh]);
  return [value, refresh];
}

export const useWindowMaximized = () => useWindowFlag(appWindow.isMaximized);
export const useWindowFullscreen = () => useWindowFlag(appWindow.isFullscreen);

export function useWindowFocused(): boolean {
  const [focused, setFocused] = useState(() => document.hasFocus());
  useEffect(() => {
    let active = true;
    let unsubscribe: (() => void) | undefined;
    appWindow
      .onFocusChanged((value) => {
        if (active) setFocused(value);
      })
      .then((stop) => {
        if (active) unsubscribe = stop;
        else stop();
      })
      .catch((error: unknown) => logger.debug("Could not follow window focus", { error }));
    // The page's own focus events cover a plain browser.
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      active = false;
      unsubscribe?.();
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  }, []);
  return focused;
}
