/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The realtime endpoint of the "global" environment (docs/ui.md); set when the UI is built. */
  readonly VITE_MIRELVANTA_REALTIME_ORIGIN?: string;
}
