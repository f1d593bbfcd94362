import { create } from "zustand";

export interface UiState {
  leftSidebarVisible: boolean;
  commandPaletteOpen: boolean;
  preferencesOpen: boolean;
  toggleLeftSidebar: () => void;
  setLeftSidebarVisible: (visible: boolean) => void;
  toggleCommandPalette: () => void;
  setCommandPaletteOpen: (open: boolean) => void;
  togglePreferences: () => void;
  setPreferencesOpen: (open: boolean) => void;
  setSquareCorners: (square: boolean) => void;
}

export const useUiStore = create<UiState>()((set) => ({
  leftSidebarVisible: true,
  commandPaletteOpen: false,
  preferencesOpen: false,
  toggleLeftSidebar: () => set((state) => ({ leftSidebarVisible: !state.leftSidebarVisible })),
  setLeftSidebarVisible: (visible) => set({ leftSidebarVisible: visible }),
  toggleCommandPalette: () => set((state) => ({ commandPaletteOpen: !state.commandPaletteOpen })),
  setCommandPaletteOpen: (open) => set({ commandPaletteOpen: open }),
  togglePreferences: () => set((state) => ({ preferencesOpen: !state.preferencesOpen })),
  setPreferencesOpen: (open) => set({ preferencesOpen: open }),
  setSquareCorners: (square) => {
    document.documentElement.classList.toggle("square-corners", square);
  },
}));
