import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { installFakeHost } from "../src/testing/fakeHost.js";
import { openBrowser } from "./browser.mjs";
import { serveDirectory } from "./staticServer.mjs";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));
const shots = fileURLToPath(new URL("../test-results/", import.meta.url));

let server;
let browser;

before(async () => {
  await mkdir(shots, { recursive: true });
  server = await serveDirectory(dist);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function newPage(hostOptions) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  if (hostOptions) await page.addInitScript(installFakeHost, hostOptions);
  await page.goto(server.url);
  await page.getByRole("main", { name: "Workspace" }).waitFor();
  return { page, errors };
}

const fakeHost = (page, read) => page.evaluate(read);

describe("in a plain browser, without the host", () => {
  test("the palette finds and runs Open Preferences", async () => {
    const { page, errors } = await newPage();
    await page.keyboard.press("Control+k");
    const search = page.getByPlaceholder("Type a command or search...");
    await search.waitFor();
    await search.fill("pref");
    const options = page.getByRole("option");
    assert.deepEqual(await options.allTextContents(), ["Open PreferencesOpen the application preferences⌘+,"]);
    await search.press("Enter");
    await page.getByRole("dialog", { name: "Preferences" }).waitFor();
    assert.equal(await search.count(), 0);
    await page.screenshot({ path: `${shots}plain-preferences.png` });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("width rules include their boundary", () => {
  test("at 600 px, 601 px, 1050 px and 1051 px: picker columns, start button minimum, workspace spacing", async () => {
    const { page, errors } = await newPage({ platform: "linux" });
    await page.getByRole("button", { name: "More reference images" }).click();
    await page.getByRole("dialog", { name: "Choose a reference" }).waitFor();
    const layoutAt = async (width) => {
      await page.setViewportSize({ width, height: 700 });
      return page.evaluate(() => {
        const style = (element) => getComputedStyle(element);
        const start = [...document.querySelectorAll("button")].find((b) => b.textContent === "Start Face Swap");
        return {
          width: window.innerWidth,
          pickerColumns: style(document.querySelector('[data-testid="picker-grid"]')).gridTemplateColumns.split(" ")
            .length,
          startMinWidth: style(start).minWidth,
          workspacePadding: style(document.querySelector("main")).paddingTop,
        };
      });
    };
    // "at most 600 pixels" (the picker), "37.5 rem or less" (600 px at the browser's 16 px: the
    // start button), "65.625 rem or less" (1050 px: spacing); each includes its boundary.
    const rows = [
      { width: 600, pickerColumns: 3, startMinWidth: "0px", workspacePadding: "8px" },
      { width: 601, pickerColumns: 4, startMinWidth: "192px", workspacePadding: "8px" },
      { width: 1050, pickerColumns: 4, startMinWidth: "192px", workspacePadding: "8px" },
      { width: 1051, pickerColumns: 4, startMinWidth: "192px", workspacePadding: "16px" },
    ];
    const seen = [];
    for (const row of rows) seen.push(await layoutAt(row.width));
    assert.deepEqual(seen, rows);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("with the host bridge", () => {
  test("Ctrl+K opens and closes the palette and reopens with an empty query", async () => {
    const { page } = await newPage({ platform: "linux" });
    const search = page.getByPlaceholder("Type a command or search...");
    await page.keyboard.press("Control+k");
    await search.fill("zzzz");
    await page.getByText("No results found.").waitFor();
    await page.keyboard.press("Control+k");
    await search.waitFor({ state: "detached" });
    await page.keyboard.press("Control+k");
    assert.equal(await search.inputValue(), "");
    await page.screenshot({ path: `${shots}palette.png` });
    await page.keyboard.press("Escape");
    await search.waitFor({ state: "detached" });
    await page.close();
  });

  test("the dark theme survives a restart through the stored preferences", async () => {
    const { page } = await newPage({ platform: "linux", persist: true });
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Preferences" });
    await dialog.waitFor();
    await dialog.getByRole("combobox", { name: "Color Theme" }).click();
    await page.getByRole("option", { name: "Dark" }).click();
    await page.getByText("Preferences saved").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.className), "dark");
    assert.deepEqual(await fakeHost(page, () => window.__fakeHost.state.preferences), {
      theme: "dark",
      language: null,
    });
    await page.screenshot({ path: `${shots}dark-preferences.png` });

    // A restart loses the page's local storage copy; the stored preferences bring the theme back.
    await page.evaluate(() => window.localStorage.removeItem("ui-theme"));
    await page.reload();
    await page.getByRole("main", { name: "Workspace" }).waitFor();
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.evaluate(() => {
      const state = JSON.parse(window.localStorage.getItem("__fakeHostState"));
      state.preferences = null;
      window.localStorage.setItem("__fakeHostState", JSON.stringify(state));
    });
    await page.close();
  });

  test("a stored dark theme is on the page from its first paint, corners and scrollbars included", async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(installFakeHost, { platform: "linux", preferences: { theme: "dark", language: null } });
    await page.addInitScript(() => window.localStorage.setItem("ui-theme", "dark"));
    // Hold the UI's own scripts: what shows meanwhile is what the head gives the first paint.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/assets\/.*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(server.url, { waitUntil: "commit" });
    await page.waitForFunction(() => document.body !== null);
    const early = await page.evaluate(() => ({
      className: document.documentElement.className,
      rooted: document.getElementById("root").childElementCount,
      scheme: getComputedStyle(document.documentElement).colorScheme,
    }));
    assert.deepEqual(early, { className: "dark", rooted: 0, scheme: "dark" });
    release();
    await page.getByRole("main", { name: "Workspace" }).waitFor();
    // Outside the root container's rounded corners the page shows its own dark background.
    const colours = await page.evaluate(() => {
      const background = (element) => getComputedStyle(element).backgroundColor;
      return {
        html: background(document.documentElement),
        body: background(document.body),
        app: background(document.querySelector(".app-root")),
        radius: getComputedStyle(document.querySelector(".app-root")).borderTopLeftRadius,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      };
    });
    assert.equal(colours.radius, "12px");
    assert.equal(colours.html, colours.app);
    assert.equal(colours.body, colours.app);
    assert.equal(colours.scheme, "dark");
    await page.close();
  });

  test("switching to Arabic turns the page right-to-left and rebuilds the menu", async () => {
    const { page } = await newPage({ platform: "linux" });
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Preferences" });
    await dialog.getByRole("combobox", { name: "Language" }).click();
    await page.getByRole("option", { name: "العربية" }).click();
    await page.getByRole("dialog", { name: "التفضيلات" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ar");
    const menus = await fakeHost(page, () => window.__fakeHost.menus);
    assert.equal(menus.at(-1)[0].items[0].label, "حول Mirelvanta");
    assert.deepEqual(await fakeHost(page, () => window.__fakeHost.state.preferences), {
      theme: "system",
      language: "ar",
    });
    await page.screenshot({ path: `${shots}arabic-preferences.png` });
    await page.keyboard.press("Escape");
    await page.getByRole("main", { name: "مساحة العمل" }).waitFor();
    await page.screenshot({ path: `${shots}arabic.png` });
    await page.close();
  });

  test("the Windows title bar maximizes and restores the window", async () => {
    const { page } = await newPage({ platform: "windows" });
    await page.getByRole("button", { name: "Maximize window" }).click();
    await page.getByRole("button", { name: "Restore window" }).waitFor();
    assert.equal(await fakeHost(page, () => window.__fakeHost.state.maximized), true);
    await page.screenshot({ path: `${shots}windows-titlebar.png` });
    await page.getByRole("button", { name: "Restore window" }).click();
    await page.getByRole("button", { name: "Maximize window" }).waitFor();
    await page.close();
  });
});
