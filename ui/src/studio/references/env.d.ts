interface ImportMetaEnv {
  /** Where the demo reference images live (docs/ui.md); set when the UI is built. */
  readonly VITE_MIRELVANTA_DEMO_BASE_URL?: string;
}
