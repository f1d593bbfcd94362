import { useEffect } from "react";
import { useUiStore } from "../../studio/runtime/uiStore";
import { commandContext } from "./commandContext";

// Key first, physical key as the fallback so that the shortcuts work with non-Latin layouts.
const pressed = (event: KeyboardEvent, key: string, code: string) =>
  event.key.toLowerCase() === key || event.code === code;

export function handleShortcut(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey)) return;
  const store = useUiStore.getState();
  if (pressed(event, "k", "KeyK")) {
    event.preventDefault();
    store.toggleCommandPalette();
  } else if (pressed(event, ",", "Comma")) {
    event.preventDefault();
    commandContext.openPreferences();
  } else if (pressed(event, "1", "Digit1")) {
    event.preventDefault();
    store.toggleLeftSidebar();
  }
}

export function useKeyboardShortcuts(): void {
  useEffect(() => {
    document.addEventListener("keydown", handleShortcut);
    return () => document.removeEventListener("keydown", handleShortcut);
  }, []);
}
