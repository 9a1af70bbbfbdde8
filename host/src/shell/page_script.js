// Runs at document start in the top frame of pages of the local origin, before the page's own
// scripts. Everything the page may touch hangs off window.HostScriptInterface; the per-run secret
// and the message port stay inside this closure. Every message is answered through the web view's
// reply to that very message, so an answer can only ever reach the document that asked. Events
// come the same way: while the page has listeners it keeps one "pull" outstanding, which the host
// answers with a batch of events. The host fills in the @NAME@ markers: the secret and the handler
// as bare text, the application's texts as whole string literals.
(() => {
  'use strict';
  if (window.HostScriptInterface) return;
  const secret = '@SECRET@';
  const port = window.webkit.messageHandlers['@HANDLER@'];
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const decode = atob;
  const U8 = Uint8Array;
  const fromBase64 = typeof U8.fromBase64 === 'function' ? U8.fromBase64 : null;
  const logError = console.error.bind(console);
  const never = () => new Promise(() => {});

  // This document's name for the host, which keeps listeners and events per document.
  const doc = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join('');

  // An answer: "1" and the value as JSON, "0" and the rejection; "!" and a text for the console
  // when the host could not take the message (as for a call that was never made, nothing settles).
  function settle(answer) {
    if (typeof answer !== 'string' || answer.length === 0) return never();
    const mark = answer.charCodeAt(0);
    if (mark === 33) {
      logError('[talvora] ' + answer.slice(1));
      return never();
    }
    const value = parse(answer.slice(1));
    if (mark === 49) return value;
    throw value;
  }

  function send(kind, cmd, args) {
    let text;
    try {
      text = stringify({ secret, doc, kind, cmd, args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(settle);
  }

  // Listeners by id; a newer listener has a larger id and is called first.
  let nextListener = 1;
  const listeners = new Map();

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
        logError(e);
      }
    }
  }

  // The array of the values of the bytes that `base64` encodes; the engine's own decoder, where it
  // has one, is several times faster than going through a binary string.
  function byteValues(base64) {
    if (fromBase64) {
      const view = fromBase64.call(U8, base64);
      const n = view.length;
      const values = new Array(n);
      for (let i = 0; i < n; ++i) values[i] = view[i];
      return values;
    }
    const text = decode(base64);
    const n = text.length;
    const values = new Array(n);
    for (let i = 0; i < n; ++i) values[i] = text.charCodeAt(i);
    return values;
  }

  // [event, label, payload], or [event, label, payload, base64, member] for a payload whose member
  // holds the array of the values of the bytes that the Base64 text encodes.
  function deliver(entry) {
    const payload = entry[2];
    if (entry.length === 5) payload[entry[4]] = byteValues(entry[3]);
    dispatch(entry[0], entry[1], payload);
  }

  const pullText = stringify({ secret, doc, kind: 'pull', cmd: '' });
  let pulling = false;
  function pull() {
    post(pullText).then((batch) => {
      // Anything but a batch means the host let go of this document.
      if (typeof batch !== 'string') {
        pulling = false;
        return;
      }
      for (const entry of parse(batch)) {
        try {
          deliver(entry);
        } catch (e) {
          logError(e);
        }
      }
      pull();
    }, () => {
      pulling = false;
    });
  }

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
      () => {
        if (!pulling) {
          pulling = true;
          pull();
        }
        return () => unlisten(id);
      },
      (e) => {
        listeners.delete(id);
        throw e;
      });
  }

  // A window's methods: the queries and the operations forward to the host with its label, and so
  // do the operations the host refuses, which answer with their refusal.
  const windowQueries = ['title', 'innerSize', 'outerSize', 'innerPosition', 'outerPosition',
    'scaleFactor', 'isMaximized', 'isMinimized', 'isFullscreen', 'isFocused', 'isVisible',
    'isDecorated', 'isResizable', 'theme', 'currentMonitor', 'availableMonitors'];
  const windowOperations = ['center', 'show', 'close', 'setFocus', 'requestUserAttention',
    'setResizable', 'setTitle', 'maximize', 'unmaximize', 'toggleMaximize', 'minimize',
    'unminimize', 'hide', 'setDecorations', 'setAlwaysOnTop', 'setContentProtected', 'setSize',
    'setMinSize', 'setMaxSize', 'setPosition', 'setFullscreen', 'setIcon', 'setSkipTaskbar',
    'setCursorGrab', 'setCursorVisible', 'setCursorIcon', 'setCursorPosition',
    'setIgnoreCursorEvents', 'startDragging'];

  function windowObject(label) {
    const w = { label };
    for (const name of windowQueries) w[name] = () => send('shell', 'window.' + name, { label });
    for (const name of windowOperations) {
      w[name] = (...values) => send('shell', 'window.' + name, { label, values }).then(() => undefined);
    }
    w.listen = (event, handler) => listen(event, handler, { target: label });
    w.once = (event, handler) => once(event, handler, { target: label });
    w.emit = (event, payload) => send('shell', 'event.emit',
      { event: String(event), payload: payload === undefined ? null : payload, target: label });
    return Object.freeze(w);
  }
  const toWindow = (w) => windowObject(w.label);

  function once(event, handler, options) {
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
  }

  // Handlers by name, for a command and its two outputs.
  class Emitter {
    constructor() {
      this.handlers = new Map();
    }
    on(name, handler) {
      if (!this.handlers.has(name)) this.handlers.set(name, []);
      this.handlers.get(name).push(handler);
      return this;
    }
    fire(name, value) {
      for (const h of this.handlers.get(name) || []) {
        try {
          h(value);
        } catch (e) {
          logError(e);
        }
      }
    }
  }

  let nextCommand = 1;
  class Command extends Emitter {
    static create(program, args = [], options = {}) {
      return new Command(program, args, options);
    }
    constructor(program, args = [], options = {}) {
      super();
      this.program = program;
      this.args = typeof args === 'string' ? [args] : args;
      this.options = options || {};
      this.stdout = new Emitter();
      this.stderr = new Emitter();
    }
    // Output comes as events named for this command; the listener is in place before it starts.
    async spawn() {
      const event = 'host-command:' + doc + ':' + nextCommand++;
      const stop = await listen(event, (e) => {
        const { kind, data } = e.payload;
        if (kind === 'stdout') this.stdout.fire('data', data);
        else if (kind === 'stderr') this.stderr.fire('data', data);
        else if (kind === 'close') {
          stop();
          this.fire('close', data);
        } else this.fire('error', data);
      });
      const { cwd, env, encoding } = this.options;
      let started;
      try {
        started = await send('shell', 'shell.spawn', { program: this.program, args: this.args, event, cwd, env, encoding });
      } catch (e) {
        stop();
        throw e;
      }
      const pid = started.pid;
      return Object.freeze({
        pid,
        write: (data) => send('shell', 'shell.write', { pid, data: typeof data === 'string' ? data : Array.from(data) }),
        kill: () => send('shell', 'shell.kill', { pid }),
      });
    }
    execute() {
      const raw = this.options.encoding === 'raw';
      const out = [];
      const err = [];
      return new Promise((resolve, reject) => {
        this.stdout.on('data', (d) => out.push(d));
        this.stderr.on('data', (d) => err.push(d));
        const joined = (parts) => (raw ? [].concat(...parts) : parts.join(''));
        this.on('close', ({ code, signal }) => resolve({ code, signal, stdout: joined(out), stderr: joined(err) }));
        this.on('error', reject);
        this.spawn().catch(reject);
      });
    }
  }

  const openLink = (address) => send('shell', 'shell.open', { path: address });

  // A link meant for a new window goes to the system's handler; the page stays.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a) return;
    const base = document.querySelector('base[target]');
    const target = a.target || (base ? base.target : '');
    if (target !== '_blank' || !/^(https?:\/\/|mailto:|tel:)/.test(a.href)) return;
    e.preventDefault();
    openLink(a.href).catch(logError);
  });

  // The drag region: an element that carries the attribute itself (not one inside it, such as a
  // button). A press there does nothing, since starting a drag is refused; a double click toggles
  // the window between maximized and normal size through the shell's own toggle.
  window.addEventListener('dblclick', (e) => {
    if (e.defaultPrevented || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-host-drag-region')) return;
    send('shell', 'window.internalToggleMaximize', {}).catch(logError);
  });

  const api = {
    invoke(cmd, args = {}) {
      return send('invoke', cmd, args);
    },
    event: {
      listen,
      once,
      emit(event, payload) {
        return send('shell', 'event.emit', { event: String(event), payload: payload === undefined ? null : payload });
      },
    },
    app: {
      getName: () => Promise.resolve(@APP_NAME@),
      getVersion: () => Promise.resolve(@APP_VERSION@),
      getShellVersion: () => Promise.resolve(@SHELL_VERSION@),
      hide: () => send('shell', 'app.hide', {}),
      show: () => send('shell', 'app.show', {}),
    },
    shell: {
      open: (address) => openLink(String(address)),
      Command,
    },
    window: {
      getCurrent: () => send('shell', 'window.getCurrent', {}).then(toWindow),
      getAll: () => send('shell', 'window.getAll', {}).then((list) => list.map(toWindow)),
      create: (label, options) => send('shell', 'window.create', { label, options: options === undefined ? null : options }).then(toWindow),
    },
  };
  // The file system, dialog, HTTP, notification and clipboard groups: each call is forwarded as it
  // is, and the host decides what is allowed. Bytes cross as Base64 in {base64} both ways.
  const toBase64 = typeof U8.prototype.toBase64 === 'function'
    ? (bytes) => bytes.toBase64()
    : (bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
  const bytesFrom = (base64) => (fromBase64 ? fromBase64.call(U8, base64) : U8.from(decode(base64), (c) => c.charCodeAt(0)));
  // Bytes given as a typed array, an ArrayBuffer or an array of numbers; anything else goes to the
  // host as it is, which refuses it.
  function givenBytes(data) {
    if (data instanceof ArrayBuffer) return new U8(data);
    if (ArrayBuffer.isView(data)) return new U8(data.buffer, data.byteOffset, data.byteLength);
    if (Array.isArray(data)) return U8.from(data);
    return null;
  }
  function wireData(data) {
    const bytes = typeof data === 'string' ? null : givenBytes(data);
    return bytes ? { base64: toBase64(bytes) } : data;
  }
  const call = (cmd, args) => send('shell', cmd, args);
  // A file's bytes come as the answer to a fetch of the one-time address that the host gave for
  // it, so that no reply has to carry the whole file.
  const fetchLocal = fetch.bind(window);
  const bodyBytes = Function.prototype.call.bind(Response.prototype.arrayBuffer);
  const bodyText = Function.prototype.call.bind(Response.prototype.text);
  const textDecoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const decodeText = textDecoder.decode.bind(textDecoder);
  async function streamed(answer) {
    let response;
    try {
      response = await fetchLocal(answer.stream, { cache: 'no-store' });
      if (!response.ok) throw await bodyText(response);
      return new U8(await bodyBytes(response));
    } catch (e) {
      throw typeof e === 'string' ? e : String(e);
    }
  }
  // Each read holds an open file in the host until its fetch takes it, so only so many are under
  // way at once and the rest wait their turn here.
  let readsUnderWay = 0;
  const readsWaiting = [];
  function readStreamed(cmd, path, options) {
    return new Promise((resolve, reject) => {
      const start = () => {
        ++readsUnderWay;
        call(cmd, { path, options }).then(streamed).then(resolve, reject).finally(() => {
          --readsUnderWay;
          const next = readsWaiting.shift();
          if (next) next();
        });
      };
      if (readsUnderWay < 32) start();
      else readsWaiting.push(start);
    });
  }
  // Bytes to write go in pieces of a bounded size, each answered before the next leaves, so that
  // the host never holds more than one piece's message; the host gathers them and writes the
  // file once the last has come.
  const writePiece = 1 << 20;
  async function writeFile(path, data, options) {
    const bytes = typeof data === 'string' ? null : givenBytes(data);
    if (bytes === null || bytes.length <= writePiece) return call('fs.writeFile', { path, data: wireData(data), options });
    let session = null;
    for (let at = 0; at < bytes.length; at += writePiece) {
      const piece = { base64: toBase64(bytes.subarray(at, at + writePiece)) };
      const more = at + writePiece < bytes.length;
      const args = session === null ? { path, data: piece, options, more } : { session, data: piece, more };
      const answer = await call('fs.writeFile', args);
      session = more ? answer.session : null;
    }
    return null;
  }
  const fs = {
    readFile: (path, options) => readStreamed('fs.readFile', path, options),
    readTextFile: (path, options) => readStreamed('fs.readTextFile', path, options).then(decodeText),
    writeFile,
    readDir: (path, options) => call('fs.readDir', { path, options }),
    copyFile: (fromPath, toPath, options) => call('fs.copyFile', { fromPath, toPath, options }),
    mkdir: (path, options) => call('fs.mkdir', { path, options }),
    removeDir: (path, options) => call('fs.removeDir', { path, options }),
    removeFile: (path, options) => call('fs.removeFile', { path, options }),
    rename: (oldPath, newPath, options) => call('fs.rename', { oldPath, newPath, options }),
    exists: (path, options) => call('fs.exists', { path, options }),
  };
  function httpClient(rid) {
    return Object.freeze({
      rid,
      request(options) {
        const args = options !== null && typeof options === 'object' ? { ...options } : {};
        if (args.body != null) args.body = wireData(args.body);
        args.rid = rid;
        return call('http.request', args).then((r) => (args.responseType === 'binary' ? { ...r, data: bytesFrom(r.data.base64) } : r));
      },
      drop: () => call('http.drop', { rid }),
    });
  }
  const http = { createClient: () => call('http.createClient', {}).then(httpClient) };
  const dialog = {
    open: (options) => call('dialog.open', options ?? {}),
    save: (options) => call('dialog.save', options ?? {}),
    message: (message, options) => call('dialog.message', { message, options }),
    ask: (message, options) => call('dialog.ask', { message, options }),
    confirm: (message, options) => call('dialog.confirm', { message, options }),
  };
  const clipboard = {
    writeText: (text) => call('clipboard.writeText', { text }),
    readText: () => call('clipboard.readText', {}),
  };
  const notification = {
    isPermissionGranted: () => call('notification.isPermissionGranted', {}),
    requestPermission: () => call('notification.requestPermission', {}),
    sendNotification: (options) => call('notification.sendNotification', typeof options === 'string' ? { title: options } : options ?? {}),
  };
  Object.assign(api, { fs, http, dialog, clipboard, notification });
  Object.defineProperty(window, 'HostScriptInterface', { value: Object.freeze(api), enumerable: true });
})();
