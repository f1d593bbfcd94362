// Shared by every end-to-end page script: runs at the start of the document, after the host bridge.
var e2e = (() => {
  const host = window.__MIRELVANTA_HOST__;
  // One console line per report; the test reads it from the program's output.
  const report = (name, value) =>
    console.log('E2E ' + JSON.stringify({ name, value: value === undefined ? null : value }));
  // A call's outcome as data: {ok: value} or {error: value}; a script error becomes {error: {script: message}}.
  const settle = (promise) =>
    promise.then(
      (value) => ({ ok: value === undefined ? null : value }),
      (error) => ({ error: error instanceof Error ? { script: String(error.message) } : error }),
    );
  const loaded = new Promise((resolve) => window.addEventListener('load', () => resolve(), { once: true }));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  if (!host) report('no-host', true);
  return { host, report, settle, loaded, sleep };
})();
