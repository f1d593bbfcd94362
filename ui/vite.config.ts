import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

// The program's version lives once, in the top-level CMakeLists.txt; the About box shows the same.
const cmakeLists = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const appVersion = /project\(mirelvanta VERSION (\d+\.\d+\.\d+)/.exec(cmakeLists)?.[1];
if (!appVersion) throw new Error("ui/vite.config.ts: no project version in ../CMakeLists.txt");

export default defineConfig({
  // Relative asset paths: the host serves the files from its own scheme.
  base: "./",
  plugins: [react(), tailwindcss()],
  define: { __APP_VERSION__: JSON.stringify(appVersion) },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", chunkSizeWarningLimit: 800 },
  test: {
    environment: "happy-dom",
    setupFiles: ["./src/testing/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The suite shares a 2-core machine with native builds.
    testTimeout: 20000,
  },
});
