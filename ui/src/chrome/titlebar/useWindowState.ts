import { useCallback, useEffect, useState } from "react";
import { logger } from "../../studio/runtime/logger";
import { appWindow } from "../shell/shell";

type WindowFlag = "maximized" | "fullscreen";

const queries: Record<WindowFlag, () => Promise<boolean>> = {
  maximized: appWindow.isMaximized,
  fullscreen: appWindow.isFullscreen,
};

/** Asks once at start; every resize notification carries the flag, so it is read from there. */
function useWindowFlag(flag: WindowFlag): [boolean, () => void] {
  const [value, setValue] = useState(false);
  const refresh = useCallback(() => {
    queries[flag]()
      .then(setValue)
      .catch((error: unknown) => logger.debug("Could not read the window state", { error }));
  }, [flag]);
  useEffect(() => {
    let active = true;
    let unsubscribe: (() => void) | undefined;
    refresh();
    appWindow
      .onResized((event) => {
        if (active) setValue(event[flag]);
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
  }, [flag, refresh]);
  return [value, refresh];
}

export const useWindowMaximized = () => useWindowFlag("maximized");
export const useWindowFullscreen = () => useWindowFlag("fullscreen");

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
