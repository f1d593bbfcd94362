import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { usePreferencesQuery } from "../preferences/preferencesQuery";

export const THEME_STORAGE_KEY = "ui-theme";

export interface ThemeContextValue {
  /** Usually "light", "dark" or "system"; a hand-edited preferences file may carry anything. */
  theme: string;
  setTheme: (theme: string) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

function readStoredTheme(): string {
  try {
    return window.localStorage.getItem(THEME_STORAGE_KEY) ?? "system";
  } catch {
    return "system";
  }
}

/** Puts "light" or "dark" on the root element; for "system" follows the OS scheme until undone. */
export function applyTheme(theme: string): () => void {
  const root = document.documentElement;
  const set = (dark: boolean) => {
    root.classList.remove("light", "dark");
    root.classList.add(dark ? "dark" : "light");
  };
  if (theme !== "system") {
    set(theme === "dark");
    return () => {};
  }
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  set(query.matches);
  const onChange = (event: MediaQueryListEvent) => set(event.matches);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<string>(readStoredTheme);
  const adopted = useRef(false);
  const preferences = usePreferencesQuery();

  // The stored preference wins once per provider lifetime, so a change made in this run stays.
  useEffect(() => {
    const stored = preferences.data?.theme;
    if (adopted.current || !stored) return;
    adopted.current = true;
    setThemeState(stored);
  }, [preferences.data]);

  // Before the browser paints the tree (the page's head script has already set the stored theme).
  useLayoutEffect(() => applyTheme(theme), [theme]);

  const setTheme = (next: string) => {
    adopted.current = true;
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, next);
    } catch {
      // Storage can be unavailable; the theme still applies for this page.
    }
    setThemeState(next);
  };

  return <ThemeContext.Provider value={{ theme, setTheme }}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const context = useContext(ThemeContext);
  if (!context) throw new Error("useTheme must be used inside ThemeProvider");
  return context;
}
