// `npm run test:e2e`: the browser test against the built UI.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";

const ui = fileURLToPath(new URL("..", import.meta.url));
if (!existsSync(new URL("../dist/index.html", import.meta.url))) {
  console.error("ui/dist is missing: run `npm run build` first");
  process.exit(1);
}
const result = spawnSync(
  process.execPath,
  ["--test", "--test-concurrency=1", "e2e/app.e2e.test.mjs", "e2e/bridge.e2e.test.mjs"],
  {
    cwd: ui,
    stdio: "inherit",
  },
);
process.exit(result.status ?? 1);
