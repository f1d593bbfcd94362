// Prints the gzipped size of all JavaScript in ui/dist and fails above the budget.
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const BUDGET_KB = 250;
const assets = new URL("../dist/assets/", import.meta.url).pathname;

let total = 0;
for (const name of await readdir(assets)) {
  if (!name.endsWith(".js")) continue;
  total += gzipSync(await readFile(join(assets, name)), { level: 9 }).length;
}
const kb = total / 1000;
console.log(`UI JavaScript: ${kb.toFixed(1)} kB gzipped (budget ${BUDGET_KB} kB)`);
if (kb > BUDGET_KB) {
  console.error(`The UI's JavaScript is over its budget of ${BUDGET_KB} kB gzipped`);
  process.exit(1);
}
