// Runs at document start in the top frame of pages of the local origin, before the page's own
// scripts. Everything the page may touch hangs off window.HostScriptInterface; the per-run secret
// and the message port stay inside this closure. Every message is answered through the web view's
// reply to that very message, so an answer can only ever reach the document that asked. Events
// come the same way: from its start the page keeps one "pull" outstanding, which the host answers
// with a batch of the events its listeners want. The host fills in the @NAME@ markers: the secret
// and the handler as bare text, the message size limit as a number, the application's texts
// as whole string literals.
//
// Once the page's own scripts run they may replace any global or prototype member, and hang
// getters such as `toJSON` on Object.prototype: what this script uses after its start it takes
// here, before them, and calls without looking it up again; a message is text joined around the
// JSON of the arguments alone, so no object of the script's passes through code of the page's.
(() => {
  'use strict';
  if (window.HostScriptInterface) return;
  const uncurryThis = Function.prototype.bind.bind(Function.prototype.call);
  const apply = Reflect.apply;
  const Arr = Array;
  const M = Map;
  const P = Promise;
  const Str = String;
  const then = uncurryThis(P.prototype.then);
  const mapGet = uncurryThis(M.prototype.get);
  const mapSet = uncurryThis(M.prototype.set);
  const mapHas = uncurryThis(M.prototype.has);
  const mapDelete = uncurryThis(M.prototype.delete);
  const mapForEach = uncurryThis(M.prototype.forEach);
  const slice = uncurryThis(Str.prototype.slice);
  const charCodeAt = uncurryThis(Str.prototype.charCodeAt);
  const numberText = uncurryThis(Number.prototype.toString);
  const getter = (proto, name) => {
    const found = Object.getOwnPropertyDescriptor(proto, name);
    return found && found.get ? uncurryThis(found.get) : (object) => object[name];
  };
  const eventTarget = getter(Event.prototype, 'target');
  const defaultPrevented = getter(Event.prototype, 'defaultPrevented');
  const preventDefault = uncurryThis(Event.prototype.preventDefault);
  const mouseButton = getter(MouseEvent.prototype, 'button');
  const hasAttribute = uncurryThis(Element.prototype.hasAttribute);
  const closest = uncurryThis(Element.prototype.closest);
  const querySelector = uncurryThis(Document.prototype.querySelector);
  const linkTarget = getter(HTMLAnchorElement.prototype, 'target');
  const linkAddress = getter(HTMLAnchorElement.prototype, 'href');
  const baseTarget = getter(HTMLBaseElement.prototype, 'target');
  const exec = uncurryThis(RegExp.prototype.exec);
  const freeze = Object.freeze;
  const AB = ArrayBuffer;
  const isView = AB.isView;
  const isArray = Arr.isArray;
  const pageDocument = document;

  const secret = '@SECRET@';
  const port = window.webkit.messageHandlers['@HANDLER@'];
  const maxMessage = @MAX_MESSAGE_BYTES@;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const decode = atob;
  const encode = btoa;
  const U8 = Uint8Array;
  const fromBase64 = typeof U8.fromBase64 === 'function' ? U8.fromBase64 : null;
  const logError = console.error.bind(console);
  const resolved = (value) => new P((resolve) => resolve(value));
  const rejected = (reason) => new P((resolve, reject) => reject(reason));

  const randomName = () => {
    const words = crypto.getRandomValues(new Uint32Array(6));
    let text = '';
    for (let i = 0; i < words.length; ++i) text += numberText(words[i], 36);
    return text;
  };
  // This document's name for the host, which keeps listeners and events per document. No other
  // code learns it: the host takes the first name that speaks after the view committed a document
  // (this script's pull, sent before the page's scripts run) and refuses any other until the next.
  const doc = randomName();
  // Names the events of this document's commands, which every window that listens hears.
  const commandTag = randomName();

  // An answer: "1" and the value as JSON, "0" and the rejection; "!" and a text for the console
  // when the host could not take the message (as for a call that was never made, nothing settles).
  const unsettled = {};
  function settle(answer) {
    if (typeof answer !== 'string' || answer.length === 0) return unsettled;
    const mark = charCodeAt(answer, 0);
    if (mark === 33) {
      logError('[talvora] ' + slice(answer, 1));
      return unsettled;
    }
    const value = parse(slice(answer, 1));
    if (mark === 49) return value;
    throw value;
  }

  const head = '{"secret":' + stringify(secret) + ',"doc":' + stringify(doc) + ',"kind":';
  // Arguments that have no JSON text (undefined, a function) go as none, which the host reads as
  // the empty object.
  function envelope(kind, cmd, args) {
    const cmdText = stringify(cmd);
    const argsText = args === undefined ? undefined : stringify(args);
    return head + stringify(kind) + ',"cmd":' + (cmdText === undefined ? 'null' : cmdText) +
      (argsText === undefined ? '' : ',"args":' + argsText) + '}';
  }

  // The promise settles here, not by returning one promise from another's callback, which would
  // look up `then` on it.
  function send(kind, cmd, args) {
    let text;
    try {
      text = envelope(kind, cmd, args);
    } catch (e) {
      return rejected(Str(e));
    }
    // A text too long for the host may be more than the web view can carry at all: the host is
    // told its length instead, and refuses the call for its size.
    if (text.length > maxMessage) text = envelope('oversized', cmd, { __proto__: null, length: text.length });
    return new P((resolve, reject) => {
      then(post(text), (answer) => {
        let value;
        try {
          value = settle(answer);
        } catch (e) {
          return reject(e);
        }
        if (value !== unsettled) resolve(value);
      }, reject);
    });
  }

  // Listeners by id; a newer listener has a larger id and is called first.
  let nextListener = 1;
  const listeners = new M();

  function dispatch(event, windowLabel, payload) {
    const ids = new M();
    let n = 0;
    mapForEach(listeners, (l, id) => {
      if (l.event === event && (l.target === null || l.target === windowLabel)) mapSet(ids, n++, id);
    });
    while (n > 0) {
      const id = mapGet(ids, --n);
      const l = mapGet(listeners, id);
      if (!l) continue;
      try {
        l.handler({ event, windowLabel, payload, id });
      } catch (e) {
        logError(e);
      }
    }
  }

  // The array of the values of the bytes that `base64` encodes; the engine's own decoder, where it
  // has one, is several times faster than going through a binary string.
  function byteValues(base64) {
    if (fromBase64) {
      const view = apply(fromBase64, U8, [base64]);
      const n = view.length;
      const values = new Arr(n);
      for (let i = 0; i < n; ++i) values[i] = view[i];
      return values;
    }
    const text = decode(base64);
    const n = text.length;
    const values = new Arr(n);
    for (let i = 0; i < n; ++i) values[i] = charCodeAt(text, i);
    return values;
  }

  // [event, label, payload], or [event, label, payload, base64, member] for a payload whose member
  // holds the array of the values of the bytes that the Base64 text encodes.
  function deliver(entry) {
    const payload = entry[2];
    if (entry.length === 5) payload[entry[4]] = byteValues(entry[3]);
    dispatch(entry[0], entry[1], payload);
  }

  const pullText = envelope('pull', '');
  let pulling = false;
  function pull() {
    then(post(pullText), (batch) => {
      // Anything but a batch means the host let go of this document.
      if (typeof batch !== 'string') {
        pulling = false;
        return;
      }
      const entries = parse(batch);
      for (let i = 0; i < entries.length; ++i) {
        try {
          deliver(entries[i]);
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
    return typeof t === 'string' ? t : Str(t.label);
  }

  function unlisten(id) {
    if (!mapDelete(listeners, id)) return resolved(undefined);
    return send('shell', 'event.unlisten', { __proto__: null, id });
  }

  function listen(event, handler, options) {
    if (typeof handler !== 'function') return rejected('handler must be a function');
    const id = nextListener++;
    const target = targetLabel(options);
    const name = Str(event);
    mapSet(listeners, id, { __proto__: null, event: name, target, handler });
    return then(send('shell', 'event.listen', { __proto__: null, id, event: name, target }),
      () => {
        if (!pulling) {
          pulling = true;
          pull();
        }
        return () => unlisten(id);
      },
      (e) => {
        mapDelete(listeners, id);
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
    for (let i = 0; i < windowQueries.length; ++i) {
      const name = windowQueries[i];
      w[name] = () => send('shell', 'window.' + name, { __proto__: null, label });
    }
    for (let i = 0; i < windowOperations.length; ++i) {
      const name = windowOperations[i];
      w[name] = (...values) => then(send('shell', 'window.' + name, { __proto__: null, label, values }), () => undefined);
    }
    w.listen = (event, handler) => listen(event, handler, { target: label });
    w.once = (event, handler) => once(event, handler, { target: label });
    w.emit = (event, payload) => send('shell', 'event.emit',
      { __proto__: null, event: Str(event), payload: payload === undefined ? null : payload, target: label });
    return freeze(w);
  }
  const toWindow = (w) => windowObject(w.label);
  function toWindows(list) {
    const out = new Arr(list.length);
    for (let i = 0; i < list.length; ++i) out[i] = toWindow(list[i]);
    return out;
  }

  function once(event, handler, options) {
    let unlistenFn = null;
    let fired = false;
    return then(listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (unlistenFn) unlistenFn();
      else then(resolved(undefined), () => unlistenFn && unlistenFn());
      handler(e);
    }, options), (fn) => {
      unlistenFn = fn;
      if (fired) fn();
      return fn;
    });
  }

  // Handlers by name, for a command and its two outputs. The script itself fires them through
  // fire() below, never through a method that the page could have replaced.
  function fire(emitter, name, value) {
    const list = mapGet(emitter.handlers, name);
    if (!list) return;
    for (let i = 0; i < list.length; ++i) {
      try {
        list[i](value);
      } catch (e) {
        logError(e);
      }
    }
  }
  class Emitter {
    constructor() {
      this.handlers = new M();
    }
    on(name, handler) {
      if (!mapHas(this.handlers, name)) mapSet(this.handlers, name, []);
      const list = mapGet(this.handlers, name);
      list[list.length] = handler;
      return this;
    }
    fire(name, value) {
      fire(this, name, value);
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
    spawn() {
      const event = 'host-command:' + commandTag + ':' + nextCommand++;
      const { stdout, stderr, program, args, options } = this;
      let stop = null;
      return new P((resolve, reject) => {
        then(listen(event, (e) => {
          const kind = e.payload.kind;
          const data = e.payload.data;
          if (kind === 'stdout') fire(stdout, 'data', data);
          else if (kind === 'stderr') fire(stderr, 'data', data);
          else if (kind === 'close') {
            stop();
            fire(this, 'close', data);
          } else fire(this, 'error', data);
        }), (unlistenFn) => {
          stop = unlistenFn;
          const spawnArgs = { __proto__: null, program, args, event, cwd: options.cwd, env: options.env, encoding: options.encoding };
          then(send('shell', 'shell.spawn', spawnArgs), (started) => {
            const pid = started.pid;
            resolve(freeze({
              pid,
              write: (data) => send('shell', 'shell.write', { __proto__: null, pid, data: typeof data === 'string' ? data : byteArray(data) }),
              kill: () => send('shell', 'shell.kill', { __proto__: null, pid }),
            }));
          }, (e) => {
            stop();
            reject(e);
          });
        }, reject);
      });
    }
    execute() {
      const raw = this.options.encoding === 'raw';
      const out = [];
      const err = [];
      const joined = (parts) => {
        if (!raw) {
          let text = '';
          for (let i = 0; i < parts.length; ++i) text += parts[i];
          return text;
        }
        const all = [];
        for (let i = 0; i < parts.length; ++i)
          for (let j = 0; j < parts[i].length; ++j) all[all.length] = parts[i][j];
        return all;
      };
      return new P((resolve, reject) => {
        this.on('close', (data) => resolve({ code: data.code, signal: data.signal, stdout: joined(out), stderr: joined(err) }));
        this.on('error', reject);
        this.stdout.on('data', (d) => (out[out.length] = d));
        this.stderr.on('data', (d) => (err[err.length] = d));
        then(this.spawn(), undefined, reject);
      });
    }
  }

  const openLink = (address) => send('shell', 'shell.open', { __proto__: null, path: address });
  const external = /^(https?:\/\/|mailto:|tel:)/;

  // A link meant for a new window goes to the system's handler; the page stays.
  window.addEventListener('click', (e) => {
    if (defaultPrevented(e) || mouseButton(e) !== 0) return;
    let address;
    try {
      // Anything but an element, or a link that is not an HTML one, throws here.
      const a = closest(eventTarget(e), 'a[href]');
      if (!a) return;
      const base = querySelector(pageDocument, 'base[target]');
      const target = linkTarget(a) || (base ? baseTarget(base) : '');
      address = linkAddress(a);
      if (target !== '_blank' || exec(external, address) === null) return;
    } catch {
      return;
    }
    preventDefault(e);
    then(openLink(address), undefined, logError);
  });

  // The drag region: an element that carries the attribute itself (not one inside it, such as a
  // button). A press there does nothing, since starting a drag is refused; the user's own double
  // click (never one that a script dispatched) toggles the window between maximized and normal
  // size through the shell's own toggle, which no call of the page's reaches.
  window.addEventListener('dblclick', (e) => {
    if (!e.isTrusted || defaultPrevented(e)) return;
    try {
      if (!hasAttribute(eventTarget(e), 'data-host-drag-region')) return;
    } catch {
      return;
    }
    then(send('shell', 'window.internalToggleMaximize', { __proto__: null }), undefined, logError);
  });

  const api = {
    invoke(cmd, args) {
      return send('invoke', cmd, args);
    },
    event: {
      listen,
      once,
      emit(event, payload) {
        return send('shell', 'event.emit', { __proto__: null, event: Str(event), payload: payload === undefined ? null : payload });
      },
    },
    app: {
      getName: () => resolved(@APP_NAME@),
      getVersion: () => resolved(@APP_VERSION@),
      getShellVersion: () => resolved(@SHELL_VERSION@),
      hide: () => send('shell', 'app.hide', { __proto__: null }),
      show: () => send('shell', 'app.show', { __proto__: null }),
    },
    shell: {
      open: (address) => openLink(Str(address)),
      Command,
    },
    window: {
      getCurrent: () => then(send('shell', 'window.getCurrent', { __proto__: null }), toWindow),
      getAll: () => then(send('shell', 'window.getAll', { __proto__: null }), toWindows),
      create: (label, options) => then(send('shell', 'window.create', { __proto__: null, label, options: options === undefined ? null : options }), toWindow),
    },
  };
  // The file system, dialog, HTTP, notification and clipboard groups: each call is forwarded as it
  // is, and the host decides what is allowed. Bytes cross as Base64 in {base64} both ways.
  const u8ToBase64 = typeof U8.prototype.toBase64 === 'function' ? uncurryThis(U8.prototype.toBase64) : null;
  const fromCharCode = Str.fromCharCode;
  const subarray = uncurryThis(U8.prototype.subarray);
  const toBase64 = u8ToBase64 || ((bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += apply(fromCharCode, null, subarray(bytes, i, i + 0x8000));
    return encode(text);
  });
  const bytesFrom = (base64) => {
    if (fromBase64) return apply(fromBase64, U8, [base64]);
    const text = decode(base64);
    const bytes = new U8(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = charCodeAt(text, i);
    return bytes;
  };
  // The values of an array of numbers, or of anything else with a length and indices, taken by
  // index: building from an iterable would call the page's iterator.
  function byteArray(data) {
    const n = data.length >>> 0;
    const values = new Arr(n);
    for (let i = 0; i < n; ++i) values[i] = data[i];
    return values;
  }
  function bytesOf(data) {
    const n = data.length >>> 0;
    const bytes = new U8(n);
    for (let i = 0; i < n; ++i) bytes[i] = data[i];
    return bytes;
  }
  // Bytes given as a typed array, an ArrayBuffer or an array of numbers, or null.
  function givenBytes(data) {
    if (data instanceof AB) return new U8(data);
    if (isView(data)) return new U8(data.buffer, data.byteOffset, data.byteLength);
    if (isArray(data)) return bytesOf(data);
    return null;
  }
  function wireData(data) {
    const bytes = typeof data === 'string' ? null : givenBytes(data);
    return bytes ? { __proto__: null, base64: toBase64(bytes) } : data;
  }
  const call = (cmd, args) => send('shell', cmd, args);
  // A file's bytes come as the answer to a fetch of the one-time address that the host gave for
  // it, so that no reply has to carry the whole file. The address is no secret: the host serves it
  // once, to the asking document.
  const fetchLocal = fetch.bind(window);
  const bodyBytes = uncurryThis(Response.prototype.arrayBuffer);
  const bodyText = uncurryThis(Response.prototype.text);
  const textDecoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const decodeText = uncurryThis(TextDecoder.prototype.decode);
  function streamed(answer, resolve, reject) {
    const fail = (e) => reject(typeof e === 'string' ? e : Str(e));
    then(fetchLocal(answer.stream, { __proto__: null, cache: 'no-store' }), (response) => {
      const ok = response.ok;
      then(ok ? bodyBytes(response) : bodyText(response), (body) => (ok ? resolve(new U8(body)) : fail(body)), fail);
    }, fail);
  }
  // Each read holds an open file in the host until its fetch takes it, so only so many are under
  // way at once and the rest wait their turn here, first come first served.
  let readsUnderWay = 0;
  let firstWaiting = 0;
  let nextWaiting = 0;
  const readsWaiting = new M();
  function readStreamed(cmd, path, options, decode) {
    return new P((resolve, reject) => {
      const start = () => {
        ++readsUnderWay;
        const done = () => {
          --readsUnderWay;
          if (firstWaiting === nextWaiting) return;
          const next = mapGet(readsWaiting, firstWaiting);
          mapDelete(readsWaiting, firstWaiting++);
          next();
        };
        const failed = (e) => {
          done();
          reject(e);
        };
        then(call(cmd, { __proto__: null, path, options }), (answer) => streamed(answer, (bytes) => {
          done();
          resolve(decode ? decode(bytes) : bytes);
        }, failed), failed);
      };
      if (readsUnderWay < 32) start();
      else mapSet(readsWaiting, nextWaiting++, start);
    });
  }
  // Bytes to write go in pieces of a bounded size, each answered before the next leaves, so that
  // the host never holds more than one piece's message; the host gathers them and writes the
  // file once the last has come.
  const writePiece = 1 << 20;
  function writeFile(path, data, options) {
    const bytes = typeof data === 'string' ? null : givenBytes(data);
    if (bytes === null || bytes.length <= writePiece)
      return call('fs.writeFile', { __proto__: null, path, data: wireData(data), options });
    return new P((resolve, reject) => {
      const next = (at, session) => {
        const more = at + writePiece < bytes.length;
        const piece = { __proto__: null, base64: toBase64(subarray(bytes, at, at + writePiece)) };
        const args = session === null ? { __proto__: null, path, data: piece, options, more }
          : { __proto__: null, session, data: piece, more };
        then(call('fs.writeFile', args), (answer) => (more ? next(at + writePiece, answer.session) : resolve(null)), reject);
      };
      next(0, null);
    });
  }
  const fs = {
    readFile: (path, options) => readStreamed('fs.readFile', path, options, null),
    readTextFile: (path, options) => readStreamed('fs.readTextFile', path, options, (bytes) => decodeText(textDecoder, bytes)),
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
    return freeze({
      rid,
      request(options) {
        const args = options !== null && typeof options === 'object' ? { __proto__: null, ...options } : { __proto__: null };
        if (args.body != null) args.body = wireData(args.body);
        args.rid = rid;
        return then(call('http.request', args), (r) => (args.responseType === 'binary' ? { ...r, data: bytesFrom(r.data.base64) } : r));
      },
      drop: () => call('http.drop', { __proto__: null, rid }),
    });
  }
  const http = {
    createClient: (options) => then(call('http.createClient', { __proto__: null, options: options ?? null }), httpClient),
  };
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
  Object.defineProperty(window, 'HostScriptInterface', { value: freeze(api), enumerable: true });

  // The document's first message, before the page's own scripts run, makes its name the one that
  // the host answers; the pull then waits for the events of the listeners to come.
  pulling = true;
  pull();
})();
