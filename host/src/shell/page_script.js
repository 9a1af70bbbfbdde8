// Runs at document start in the top frame of pages of the local origin, before the page's own
// scripts. Everything the page may touch hangs off window.HostScriptInterface; the per-run secret
// and the message port stay inside this closure. The host fills in the @NAME@ markers: the secret
// and the handler as bare text, the application's texts as whole string literals.
(() => {
  'use strict';
  if (window.HostScriptInterface) return;
  const secret = '@SECRET@';
  const port = window.webkit.messageHandlers['@HANDLER@'];
  const postMessage = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const warn = console.warn.bind(console);

  // Ids differ from one page load to the next, so an answer meant for the page before a reload
  // finds nothing to settle here.
  const prefix = Array.from(crypto.getRandomValues(new Uint32Array(2))).join('-') + ':';
  let nextCall = 0;
  const pending = new Map();

  function send(kind, cmd, args) {
    return new Promise((resolve, reject) => {
      const id = prefix + nextCall++;
      pending.set(id, { resolve, reject });
      let text;
      try {
        text = stringify({ secret, id, kind, cmd, args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
        return;
      }
      postMessage(text);
    });
  }

  // Listeners by id; a newer listener has a larger id and is called first.
  let nextListener = 1;
  const listeners = new Map();

  function targetLabel(options) {
    if (options == null || options.target == null) return null;
    const t = options.target;
    return typeof t === 'string' ? t : String(t.label);
  }

  function unlisten(id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return send('shell', 'event.unlisten', { id });
  }

  function listen(event, handler, options) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const id = nextListener++;
    const target = targetLabel(options);
    listeners.set(id, { event: String(event), target, handler });
    return send('shell', 'event.listen', { id, event: String(event), target }).then(
      () => () => unlisten(id),
      (e) => {
        listeners.delete(id);
        throw e;
      });
  }

  function dispatch(event, windowLabel, payload) {
    const ids = [];
    for (const [id, l] of listeners) {
      if (l.event === event && (l.target === null || l.target === windowLabel)) ids.push(id);
    }
    for (let i = ids.length - 1; i >= 0; --i) {
      const l = listeners.get(ids[i]);
      if (!l) continue;
      try {
        l.handler({ event, windowLabel, payload, id: ids[i] });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const host = Object.freeze({
    // An answer: ok, then the value or the rejection text.
    r(id, ok, value) {
      const p = pending.get(id);
      if (!p) {
        warn('[talvora] no pending call ' + id + ' for this answer; was the page reloaded?');
        return;
      }
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    // Events: [name, label, payload] with the payload as JSON text.
    e(event, windowLabel, text) {
      dispatch(event, windowLabel, parse(text));
    },
    // A payload that is mostly bytes: its JSON text is head, the array of the bytes, tail.
    b(event, windowLabel, head, base64, tail) {
      const text = atob(base64);
      const bytes = new Array(text.length);
      for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
      dispatch(event, windowLabel, parse(head + '"\\u0000"' + tail, (key, value) => (value === '\u0000' ? bytes : value)));
    },
    // The same with the payload as a value.
    l(event, windowLabel, payload) {
      dispatch(event, windowLabel, payload);
    },
    // A message the host could not take.
    bad(text) {
      console.error('[talvora] ' + text);
    },
  });
  Object.defineProperty(window, '__TALVORA_HOST__', { value: host });

  const api = {
    invoke(cmd, args = {}) {
      return send('invoke', cmd, args);
    },
    event: {
      listen,
      once(event, handler, options) {
        let unlistenFn = null;
        let fired = false;
        return listen(event, (e) => {
          if (fired) return;
          fired = true;
          if (unlistenFn) unlistenFn();
          else queueMicrotask(() => unlistenFn && unlistenFn());
          handler(e);
        }, options).then((fn) => {
          unlistenFn = fn;
          if (fired) fn();
          return fn;
        });
      },
      emit(event, payload) {
        return send('shell', 'event.emit', { event: String(event), payload: payload === undefined ? null : payload });
      },
    },
    app: {
      getName: () => Promise.resolve(@APP_NAME@),
      getVersion: () => Promise.resolve(@APP_VERSION@),
      getShellVersion: () => Promise.resolve(@SHELL_VERSION@),
    },
  };
  Object.defineProperty(window, 'HostScriptInterface', { value: Object.freeze(api), enumerable: true });
})();
