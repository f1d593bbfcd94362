/// <reference types="vite/client" />

// The program version from the top-level CMakeLists.txt (vite.config.ts).
declare const __APP_VERSION__: string;
