import { useEffect } from "react";
import { useUiStore } from "../../studio/runtime/uiStore";
import { commandContext } from "./commandContext";

interface Shortcut {
  /** The character the key gives on a Latin layout. */
  key: string;
  /** The physical key, for layouts whose keys give other scripts (Cyrillic, Arabic, ...). */
  code: string;
  run: () => void;
}

// The page is the one owner of these keys: the menu shows "Ctrl+," and "Ctrl+1" next to its items
// but the shell does not bind them, so a press never toggles twice.
const shortcuts: Shortcut[] = [
  { key: "k", code: "KeyK", run: () => useUiStore.getState().toggleCommandPalette() },
  { key: ",", code: "Comma", run: () => commandContext.openPreferences() },
  { key: "1", code: "Digit1", run: () => useUiStore.getState().toggleLeftSidebar() },
];

const isAscii = (key: string) => key.length === 1 && key.charCodeAt(0) < 0x80;
const isDigitRow = (code: string) => /^Digit\d$/.test(code);

/**
 * The character decides where the layout gives an ASCII one (Dvorak's "k" is on another key); the
 * physical key decides only where it does not. The digit row is the exception: layouts such as
 * AZERTY give "&" for 1 without Shift, and a digit shortcut means the key of that digit there.
 */
function matches(event: KeyboardEvent, shortcut: Shortcut): boolean {
  const key = event.key.toLowerCase();
  if (isAscii(key)) return key === shortcut.key || (isDigitRow(shortcut.code) && event.code === shortcut.code);
  return event.code === shortcut.code;
}

export function handleShortcut(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey)) return;
  // AltGr arrives as Ctrl+Alt on Windows and some Linux layouts: it types a character, never a shortcut.
  if (event.altKey || event.getModifierState?.("AltGraph")) return;
  // A held key repeats; an input method composing text owns its keys.
  if (event.repeat || event.isComposing || event.keyCode === 229) return;
  const shortcut = shortcuts.find((candidate) => matches(event, candidate));
  if (!shortcut) return;
  event.preventDefault();
  shortcut.run();
}

export function useKeyboardShortcuts(): void {
  useEffect(() => {
    document.addEventListener("keydown", handleShortcut);
    return () => document.removeEventListener("keydown", handleShortcut);
  }, []);
}
