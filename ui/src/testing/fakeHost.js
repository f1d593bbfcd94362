// A stand-in for the desktop host's page bridge (docs/host-bridge.md), for unit tests and for the
// browser test, which injects it with `page.addInitScript(installFakeHost, options)`. The function
// must stay self-contained: the browser test ships its source text into the page.

/**
 * @param {import("./fakeHost").FakeHostOptions} [options]
 * @returns {import("./fakeHost").FakeHost}
 */
export function installFakeHost(options = {}) {
  const opts = {
    platform: "linux",
    osLocale: "en-US",
    authOrigin: "http://127.0.0.1:8787",
    oldRecoveryFiles: 0,
    persist: false,
    preferences: null,
    confirmAnswers: [],
    update: null,
    updateProgress: [],
    failures: {},
    ...options,
  };
  const storageKey = "__fakeHostState";
  let restored = null;
  if (opts.persist) {
    try {
      restored = JSON.parse(window.localStorage.getItem(storageKey) || "null");
    } catch {
      restored = null;
    }
  }
  const state = restored || {
    preferences: opts.preferences,
    recovery: {},
    maximized: false,
    fullscreen: false,
    minimized: false,
    closed: false,
    restarts: 0,
  };
  const persist = () => {
    if (opts.persist) window.localStorage.setItem(storageKey, JSON.stringify(state));
  };

  const calls = [];
  const menus = [];
  const messages = [];
  const notifications = [];
  const listeners = new Map();
  const paused = new Map();
  let nextListenerId = 1;

  const emit = (event, payload) => {
    for (const listener of [...listeners.values()]) {
      if (listener.event === event) listener.handler(payload);
    }
  };
  const resized = () =>
    emit("shell://window-resized", {
      width: 1000,
      height: 700,
      maximized: state.maximized,
      fullscreen: state.fullscreen,
    });
  const validName = (name) =>
    typeof name === "string" && name.length > 0 && name.length <= 100 && /^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9]+)?$/.test(name);

  const handlers = {
    load_preferences: () => state.preferences || { theme: "system", language: null },
    save_preferences: (args) => {
      if (!args.preferences || typeof args.preferences.theme !== "string") {
        throw "invalid args `preferences` for command `save_preferences`";
      }
      if (!["light", "dark", "system"].includes(args.preferences.theme)) {
        throw "Invalid theme: must be 'light', 'dark', or 'system'";
      }
      state.preferences = { theme: args.preferences.theme, language: args.preferences.language ?? null };
      persist();
      return null;
    },
    send_native_notification: (args) => {
      notifications.push({ title: args.title, body: args.body });
      return null;
    },
    save_emergency_data: (args) => {
      if (!validName(args.filename)) {
        throw {
          type: "ValidationError",
          message: "Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed",
        };
      }
      state.recovery[args.filename] = args.data;
      persist();
      return null;
    },
    load_emergency_data: (args) => {
      if (!Object.prototype.hasOwnProperty.call(state.recovery, args.filename)) throw { type: "FileNotFound" };
      return state.recovery[args.filename];
    },
    cleanup_old_recovery_files: () => {
      const removed = opts.oldRecoveryFiles;
      opts.oldRecoveryFiles = 0;
      return removed;
    },
    get_auth_origin: () => opts.authOrigin,
    "shell:window_close": () => {
      state.closed = true;
      return null;
    },
    "shell:window_minimize": () => {
      state.minimized = true;
      return null;
    },
    "shell:window_maximize": () => {
      state.maximized = true;
      resized();
      return null;
    },
    "shell:window_unmaximize": () => {
      state.maximized = false;
      resized();
      return null;
    },
    "shell:window_toggle_maximize": () => {
      state.maximized = !state.maximized;
      resized();
      return null;
    },
    "shell:window_set_fullscreen": (args) => {
      state.fullscreen = args.fullscreen === true;
      resized();
      return null;
    },
    "shell:window_start_drag": () => null,
    "shell:window_start_resize": (args) => {
      const edges = ["north", "south", "east", "west", "north-east", "north-west", "south-east", "south-west"];
      if (!edges.includes(args.edge)) throw "invalid args `edge` for command `shell:window_start_resize`";
      return null;
    },
    "shell:window_is_maximized": () => state.maximized,
    "shell:window_is_fullscreen": () => state.fullscreen,
    "shell:set_menu": (args) => {
      menus.push(args.items);
      return null;
    },
    "shell:os_locale": () => opts.osLocale,
    "shell:message": (args) => {
      messages.push(args);
      if (args.kind !== "confirm") return true;
      return opts.confirmAnswers.length > 0 ? opts.confirmAnswers.shift() : true;
    },
    "shell:restart": () => {
      state.restarts += 1;
      persist();
      return null;
    },
    "shell:open_url": () => null,
    "shell:update_check": () => opts.update,
    "shell:update_install": () => {
      for (const progress of opts.updateProgress) emit("shell://update-progress", progress);
      return opts.updateInstall === undefined
        ? { installed: true, version: opts.update?.version ?? "", location: "/home/user/.local/lib/mirelvanta/new" }
        : opts.updateInstall;
    },
  };

  const run = (command, args) => {
    if (Object.prototype.hasOwnProperty.call(opts.failures, command)) throw opts.failures[command];
    const handler = handlers[command];
    if (!handler) throw "unknown command " + command;
    return handler(args);
  };

  const bridge = {
    platform: opts.platform,
    invoke(command, args = {}) {
      calls.push({ command, args });
      return new Promise((resolve, reject) => {
        const settle = () => {
          try {
            resolve(run(command, args));
          } catch (error) {
            reject(error);
          }
        };
        const queue = paused.get(command);
        if (queue) queue.push(settle);
        else queueMicrotask(settle);
      });
    },
    listen(event, handler) {
      const id = nextListenerId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(_event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    vcamUrl(path) {
      return "vcam://localhost" + path;
    },
  };
  if (opts.platform === null) delete bridge.platform;

  const control = {
    calls,
    menus,
    messages,
    notifications,
    state,
    options: opts,
    emit,
    callsOf: (command) => calls.filter((call) => call.command === command),
    listenerCount: (event) => [...listeners.values()].filter((listener) => listener.event === event).length,
    fail(command, error) {
      opts.failures[command] = error;
    },
    succeed(command) {
      delete opts.failures[command];
    },
    pause(command) {
      if (!paused.has(command)) paused.set(command, []);
    },
    resume(command) {
      const queue = paused.get(command) || [];
      paused.delete(command);
      for (const settle of queue) settle();
    },
    uninstall() {
      delete window.__MIRELVANTA_HOST__;
      delete window.__fakeHost;
    },
  };
  window.__MIRELVANTA_HOST__ = bridge;
  window.__fakeHost = control;
  return control;
}
