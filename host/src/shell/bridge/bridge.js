// The page's bridge to the desktop host, added to the main window's page before any of its scripts.
// docs/host-bridge.md describes it; window.__MIRELVANTA_HOST__ exists only inside the host.
// One script for both web views: WebKitGTK's script message handler, which answers each message
// itself, and WebView2's window.chrome.webview, whose answers come back as message events carrying
// the call's id. The page above sees the same object either way.
(() => {
  'use strict';
  if (window.__MIRELVANTA_HOST__) return;
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirelvanta;
  // WebView2 offers chrome.webview to every frame; only the top document is the UI.
  const webview = !webkit && window.top === window && window.chrome && window.chrome.webview;
  if (!webkit && !webview) return;

  const ERROR_PREFIX = 'mirelvanta-error:';
  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextListenerId = 1;

  // Called for every event.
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

  // Sends one call's JSON text; resolves with the success value, rejects with the error value.
  let send;
  if (webkit) {
    send = (message) => webkit.postMessage(message).catch((error) => {
      const text = error && typeof error.message === 'string' ? error.message : '';
      if (!text.startsWith(ERROR_PREFIX)) throw error;
      throw JSON.parse(text.slice(ERROR_PREFIX.length));
    });
  } else {
    // Each call goes as "<id> <call JSON>"; the host answers with {id, result} or {id, error} and
    // sends events as {event, payload}. The id starts with a token of this document, so a reply the
    // host sends after the page navigated away never settles a call of the next page.
    const documentToken = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
    const pending = new Map(); // id -> {resolve, reject}
    let nextCallId = 1;
    webview.addEventListener('message', (message) => {
      const data = message.data;
      if (data === null || typeof data !== 'object') return;
      if (typeof data.event === 'string') {
        emit(data.event, data.payload);
        return;
      }
      const call = typeof data.id === 'string' ? pending.get(data.id) : undefined;
      if (!call) return;
      pending.delete(data.id);
      if (Object.prototype.hasOwnProperty.call(data, 'error')) {
        call.reject(data.error);
      } else {
        call.resolve(data.result === undefined ? null : data.result);
      }
    });
    send = (message) => new Promise((resolve, reject) => {
      const id = documentToken + '.' + nextCallId++;
      pending.set(id, { resolve, reject });
      try {
        webview.postMessage(id + ' ' + message);
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  // Resolves with the JSON success value; rejects with the JSON error value, or with the script
  // error itself when the call could not be made at all.
  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return send(message);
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

  function vcamUrl(path) {
    const text = String(path === undefined ? '/' : path);
    return 'vcam://localhost' + (text.startsWith('/') ? text : '/' + text);
  }

  const host = {};
  Object.defineProperties(host, {
    platform: { value: webkit ? 'linux' : 'windows', enumerable: true },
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
