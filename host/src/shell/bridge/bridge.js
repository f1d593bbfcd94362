// The page's bridge to the desktop host, added to the main window's page before any of its scripts.
// docs/host-bridge.md describes it; window.__MIRELVANTA_HOST__ exists only inside the host.
(() => {
  'use strict';
  if (window.__MIRELVANTA_HOST__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirelvanta;
  if (!channel) return;

  const ERROR_PREFIX = 'mirelvanta-error:';
  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextListenerId = 1;

  // Resolves with the JSON success value; rejects with the JSON error value, or with the script
  // error itself when the call could not be made at all.
  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return channel.postMessage(message).catch((error) => {
      const text = error && typeof error.message === 'string' ? error.message : '';
      if (!text.startsWith(ERROR_PREFIX)) throw error;
      throw JSON.parse(text.slice(ERROR_PREFIX.length));
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject(new TypeError('listen(event, handler) needs a name and a function'));
    }
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(id);
  }

  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    }
    return Promise.resolve();
  }

  // Called by the host for every event.
  function emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function vcamUrl(path) {
    const text = String(path === undefined ? '/' : path);
    return 'vcam://localhost' + (text.startsWith('/') ? text : '/' + text);
  }

  const host = {};
  Object.defineProperties(host, {
    platform: { value: 'linux', enumerable: true },
    invoke: { value: invoke, enumerable: true },
    listen: { value: listen, enumerable: true },
    unlisten: { value: unlisten, enumerable: true },
    vcamUrl: { value: vcamUrl, enumerable: true },
    __emit: { value: emit },
  });
  Object.freeze(host);
  Object.defineProperty(window, '__MIRELVANTA_HOST__', { value: host, enumerable: false });

  // Native message boxes in place of the page's own. confirm answers a promise of whether OK was chosen.
  const messageTitle = () => document.title || 'Mirelvanta';
  window.alert = (message) => invoke('shell:message', {
    kind: 'alert', title: messageTitle(), message: message === undefined ? '' : String(message),
  }).then(() => undefined, () => undefined);
  window.confirm = (message) => invoke('shell:message', {
    kind: 'confirm', title: messageTitle(), message: message === undefined ? '' : String(message),
  }).then((ok) => ok === true, () => false);
})();
