// The host's page bridge (host/src/shell/bridge/bridge.js) over WebView2's window.chrome.webview,
// played by the test in Chromium: what the page posts is recorded, and the host's answers and events
// arrive as message events whose data is the parsed JSON, as PostWebMessageAsJson delivers them.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { openBrowser } from "./browser.mjs";
import { serveDirectory } from "./staticServer.mjs";

const bridgeFile = fileURLToPath(new URL("../../host/src/shell/bridge/bridge.js", import.meta.url));

let site;
let server;
let browser;
let bridge;

before(async () => {
  bridge = await readFile(bridgeFile, "utf8");
  site = await mkdtemp(join(tmpdir(), "mirelvanta-bridge-"));
  await writeFile(join(site, "index.html"), "<!doctype html><title>one</title><p>one</p>");
  await writeFile(join(site, "two.html"), "<!doctype html><title>two</title><p>two</p>");
  server = await serveDirectory(site);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (site) await rm(site, { recursive: true, force: true });
});

// WebView2's object as the page sees it: postMessage, and message events from the host.
function playWebView2() {
  const handlers = new Set();
  window.__posted = [];
  window.chrome = {
    webview: {
      postMessage(message) {
        window.__posted.push(message);
      },
      addEventListener(type, handler) {
        if (type === "message") handlers.add(handler);
      },
      removeEventListener(type, handler) {
        if (type === "message") handlers.delete(handler);
      },
    },
  };
  window.__fromHost = (data) => {
    for (const handler of handlers) handler({ data, source: window.chrome.webview });
  };
}

async function openPage(path = "index.html") {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.addInitScript(playWebView2);
  await page.addInitScript({ content: bridge });
  await page.goto(server.url + path);
  return { page, errors };
}

// Starts a call in the page and gives back the id and call text the bridge posted.
async function startCall(page, command, args) {
  return page.evaluate(
    ([command, args]) => {
      window.__settled = window.__settled || {};
      const index = window.__posted.length;
      window.__MIRELVANTA_HOST__.invoke(command, args).then(
        (value) => (window.__settled[index] = { value }),
        (error) => (window.__settled[index] = { error }),
      );
      const posted = window.__posted[index];
      const space = posted.indexOf(" ");
      return { index, id: posted.slice(0, space), call: JSON.parse(posted.slice(space + 1)) };
    },
    [command, args],
  );
}

const settled = (page, index) => page.evaluate((index) => window.__settled[index] ?? null, index);
const fromHost = (page, data) => page.evaluate((data) => window.__fromHost(data), data);

describe("the bridge over WebView2's window.chrome.webview", () => {
  test("defines the host object for Windows", async () => {
    const { page, errors } = await openPage();
    const host = await page.evaluate(() => {
      const host = window.__MIRELVANTA_HOST__;
      return { platform: host.platform, frozen: Object.isFrozen(host), vcam: host.vcamUrl("frame") };
    });
    assert.deepEqual(host, { platform: "windows", frozen: true, vcam: "vcam://localhost/frame" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a command is posted with its id and resolves with the host's reply", async () => {
    const { page, errors } = await openPage();
    const first = await startCall(page, "load_preferences");
    const second = await startCall(page, "start_virtual_camera_stream", { width: 1280, height: 720, fps: 30 });
    assert.deepEqual(first.call, { cmd: "load_preferences", args: {} });
    assert.deepEqual(second.call, { cmd: "start_virtual_camera_stream", args: { width: 1280, height: 720, fps: 30 } });
    assert.match(first.id, /^[0-9a-z]+\.1$/);
    assert.notEqual(first.id, second.id);
    // Answers may come in any order; each settles its own call only.
    await fromHost(page, { id: second.id, result: { started: true } });
    assert.deepEqual(await settled(page, second.index), { value: { started: true } });
    assert.equal(await settled(page, first.index), null);
    await fromHost(page, { id: first.id, result: null });
    assert.deepEqual(await settled(page, first.index), { value: null });
    // A second answer to a settled call changes nothing.
    await fromHost(page, { id: first.id, result: "again" });
    assert.deepEqual(await settled(page, first.index), { value: null });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an error reply rejects with the error value, text or object", async () => {
    const { page, errors } = await openPage();
    const text = await startCall(page, "set_theme", { theme: "plaid" });
    const tagged = await startCall(page, "auth:get_session", { cachedOnly: true });
    await fromHost(page, { id: text.id, error: "Invalid theme" });
    await fromHost(page, { id: tagged.id, error: { code: "FORBIDDEN_URL", message: "not allowed" } });
    assert.deepEqual(await settled(page, text.index), { error: "Invalid theme" });
    assert.deepEqual(await settled(page, tagged.index), { error: { code: "FORBIDDEN_URL", message: "not allowed" } });
    // window.confirm is the host's box: a refused call answers false, as on Linux.
    const confirmed = await page.evaluate(() => {
      const answer = window.confirm("Quit?");
      const posted = window.__posted[window.__posted.length - 1];
      window.__fromHost({ id: posted.slice(0, posted.indexOf(" ")), error: "the main window is closed" });
      return answer;
    });
    assert.equal(confirmed, false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an event reaches its listeners and nothing else", async () => {
    const { page, errors } = await openPage();
    await page.evaluate(async () => {
      const host = window.__MIRELVANTA_HOST__;
      window.__events = [];
      await host.listen("shell://window-resized", (payload) => window.__events.push(["a", payload]));
      const b = await host.listen("shell://window-resized", (payload) => window.__events.push(["b", payload]));
      await host.listen("shell://menu", (payload) => window.__events.push(["menu", payload]));
      await host.unlisten("shell://window-resized", b);
    });
    const payload = { width: 1200, height: 800, maximized: false, fullscreen: false };
    await fromHost(page, { event: "shell://window-resized", payload });
    await fromHost(page, { event: "virtual-camera-status", payload: { state: "installed" } });
    // Messages of no known shape are ignored.
    await fromHost(page, "shell://menu");
    await fromHost(page, null);
    assert.deepEqual(await page.evaluate(() => window.__events), [["a", payload]]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a late reply after navigation settles nothing on the new page", async () => {
    const { page, errors } = await openPage();
    const before = await startCall(page, "load_preferences");
    await page.goto(server.url + "two.html");
    assert.equal(await page.title(), "two");
    const afterNavigation = await startCall(page, "load_preferences");
    // Both documents number their calls from 1, yet their ids differ.
    assert.notEqual(afterNavigation.id, before.id);
    await fromHost(page, { id: before.id, result: "for the old page" });
    assert.equal(await settled(page, afterNavigation.index), null);
    await fromHost(page, { id: afterNavigation.id, result: "for this page" });
    assert.deepEqual(await settled(page, afterNavigation.index), { value: "for this page" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a frame inside the page gets no bridge", async () => {
    const { page, errors } = await openPage();
    const inFrame = await page.evaluate(async () => {
      const frame = document.createElement("iframe");
      frame.src = "two.html";
      await new Promise((loaded) => {
        frame.onload = loaded;
        document.body.append(frame);
      });
      return frame.contentWindow.__MIRELVANTA_HOST__ === undefined;
    });
    assert.equal(inFrame, true);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
