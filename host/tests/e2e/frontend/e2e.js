// Runs the scenario named by the program's folder and reports each step on the console as
// "E2E <json>", then "E2E-DONE".
(() => {
  const hostAtStart = typeof window.HostScriptInterface;
  const report = window.E2E_REPORT = (step, data) => console.log('E2E ' + JSON.stringify({ step, ...data }));
  const settle = window.E2E_SETTLE = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const H = window.HostScriptInterface;
  // Every wait of a page stretches by the build's time scale (a sanitizer build runs several times
  // slower), which the test gives after a "~" at the end of the program's folder name.
  window.E2E_SCALE = 1;
  const sleep = window.E2E_SLEEP = (ms) => new Promise((r) => setTimeout(r, ms * window.E2E_SCALE));
  // Until `check()` holds, or `ms` (scaled) have passed; whether it holds.
  window.E2E_UNTIL = async (check, ms = 10000) => {
    const end = Date.now() + ms * window.E2E_SCALE;
    while (!check() && Date.now() < end) await sleep(50);
    return check();
  };

  // Other test files add scenarios of their own to window.E2E_SCENARIOS before the page loads.
  const scenarios = window.E2E_SCENARIOS = Object.assign(window.E2E_SCENARIOS || {}, {
    async basic() {
      report('host-at-start', { type: hostAtStart });
      report('exe-dir', await settle(H.invoke('get_exe_dir')));
      report('exe-dir-args', await settle(H.invoke('get_exe_dir', { x: 1 })));
      // Arguments are one object: anything else reaches no command.
      report('exe-dir-array', await settle(H.invoke('get_exe_dir', [1])));
      report('fetch-array', await settle(H.invoke('stream_fetch', [1])));
      report('save-array', await settle(H.invoke('save_user_config', [1])));
      report('save-number', await settle(H.invoke('save_user_config', 5)));
      report('save-null', await settle(H.invoke('save_user_config', null)));
      for (const name of ['Get_exe_dir', 'get_exe_dir ', 'get_exe_dirx', '', 'nope']) {
        report('unknown:' + name, await settle(H.invoke(name)));
      }
      report('plugin', await settle(H.invoke('plugin:shell|execute', {})));
      report('plugin-window-state', await settle(H.invoke('plugin:window-state|save_window_state', { flags: 63 })));
      report('save-int', await settle(H.invoke('save_user_config', { serverurl: 5 })));
      report('save-bool', await settle(H.invoke('save_user_config', { serverurl: 'https://x.test', loginToken: true })));
      report('app', { name: await H.app.getName(), version: await H.app.getVersion() });

      // A lone surrogate makes the call's message text that the host cannot read as JSON: the
      // fault goes to the console and the call never settles.
      let settled = false;
      H.invoke('save_user_config', { loginToken: '\ud800' }).then(() => (settled = true), () => (settled = true));
      await sleep(300);
      report('unreadable', { settled });

      // Listeners: newest first; once fires once; a removed listener hears nothing.
      const heard = [];
      const un1 = await H.event.listen('ping', (e) => heard.push(['first', e.payload, e.windowLabel, e.event]));
      const un2 = await H.event.listen('ping', (e) => heard.push(['second', e.payload]));
      await H.event.once('ping', (e) => heard.push(['once', e.payload]));
      await H.event.listen('ping', (e) => heard.push(['other-window', e.payload]), { target: 'elsewhere' });
      // Each emit's events are delivered together: once its last listener has heard it, so has
      // any other that wrongly would.
      await H.event.emit('ping', { n: 1 });
      await window.E2E_UNTIL(() => heard.length >= 3);
      await un2();
      await H.event.emit('ping', { n: 2 });
      await window.E2E_UNTIL(() => heard.length >= 4);
      un1();
      report('events', { heard });

      // A frame of another origin posting straight to the message handler.
      await new Promise((resolve) => {
        const frame = document.createElement('iframe');
        const forged = JSON.stringify({ secret: 'guess', id: 'x', kind: 'invoke', cmd: 'exit_app', args: {} });
        frame.src = 'data:text/html,' + encodeURIComponent(
          '<script>try{window.webkit.messageHandlers.talvora.postMessage(' + JSON.stringify(forged) +
          ')}catch(e){}<\/script>');
        frame.onload = () => sleep(300).then(resolve);
        document.body.appendChild(frame);
      });
      report('frame', { alive: true });

      // What the host says to a message that it refuses, posted past the page script: the answer
      // that the page script turns into its rejection, never an error object of the web view.
      const post = (m) => window.webkit.messageHandlers.talvora.postMessage(m).then(
        (value) => ({ type: typeof value, value }), (error) => ({ type: typeof error, error: String(error) }));
      report('refused-secret', await post(JSON.stringify({ secret: 'guess', doc: 'd', kind: 'invoke', cmd: 'get_exe_dir' })));
      report('refused-not-text', await post(5));
    },

    // A page that replaces what a script could lean on, once the interface is in place: its
    // calls still work, and none of the replaced code ever sees the host's message or an object
    // but the page's own arguments. Then a frame of another origin tries what leaked, or a guess.
    async hostile() {
      const apply = Reflect.apply;
      const indexOf = String.prototype.indexOf;
      const leaks = [];
      const seen = [];
      const looksLikeMessage = (v) => {
        if (typeof v === 'string') return apply(indexOf, v, ['"secret"']) >= 0 || apply(indexOf, v, ['"doc"']) >= 0;
        if (v === null || (typeof v !== 'object' && typeof v !== 'function')) return false;
        try {
          return 'secret' in v || 'doc' in v;
        } catch {
          return false;
        }
      };
      const restore = [];
      const trap = (owner, name) => {
        const original = owner[name];
        restore.push(() => (owner[name] = original));
        owner[name] = function (...args) {
          if (looksLikeMessage(this) || args.some(looksLikeMessage)) leaks.push(name);
          return new.target ? Reflect.construct(original, args, new.target) : apply(original, this, args);
        };
      };
      const args = { x: 1 };
      const payload = { n: 1 };
      let heard = null;
      let title = null;
      let results;
      Object.defineProperty(Object.prototype, 'toJSON', {
        configurable: true,
        get() {
          seen.push(this);
          return undefined;
        },
      });
      for (const [owner, names] of [
        [JSON, ['stringify', 'parse']],
        [Promise, ['resolve', 'reject']],
        [Promise.prototype, ['then', 'catch']],
        [Function.prototype, ['call', 'apply', 'bind']],
        [Array.prototype, ['push', 'join', 'map', 'concat', Symbol.iterator]],
        [Map.prototype, ['get', 'set', 'has', 'delete', 'forEach', Symbol.iterator]],
        [String.prototype, ['slice', 'charCodeAt', 'toString']],
        [Object, ['freeze', 'assign']],
        [window, ['String', 'queueMicrotask', 'atob', 'btoa']],
      ]) {
        for (const name of names) trap(owner, name);
      }
      try {
        const gotHeard = new Promise((resolve) => {
          H.event.listen('hostile', (e) => resolve(e.payload)).then(() => H.event.emit('hostile', payload));
        });
        results = [await settle(H.invoke('get_exe_dir', args)), await settle(H.invoke('get_exe_dir'))];
        heard = await Promise.race([gotHeard, new Promise((r) => setTimeout(() => r('nothing'), 5000))]);
        title = await (await H.window.getCurrent()).title();
      } finally {
        delete Object.prototype.toJSON;
        for (const undo of restore.reverse()) undo();
      }
      const others = seen.filter((o) => o !== args && o !== payload);
      report('hostile', {
        results, heard, title, leaks, others: others.map((o) => Object.keys(o)),
      });

      const leaked = seen.find((o) => typeof o.secret === 'string') || {};
      const tries = [
        { secret: leaked.secret || 'guess', doc: leaked.doc || 'guess', kind: 'invoke', cmd: 'get_exe_dir' },
        { secret: leaked.secret || 'guess', doc: 'frame', kind: 'pull', cmd: '' },
        { secret: leaked.secret || 'guess', doc: 'frame', kind: 'invoke', cmd: 'get_exe_dir' },
      ].map((m) => JSON.stringify(m));
      const outcome = await new Promise((resolve) => {
        window.addEventListener('message', (e) => resolve(e.data));
        const frame = document.createElement('iframe');
        frame.src = 'data:text/html,' + encodeURIComponent(
          '<script>const port = window.webkit.messageHandlers.talvora;' +
          'Promise.all(' + JSON.stringify(tries) + '.map((t) => port.postMessage(t).then(' +
          '(v) => "answered " + v, (e) => "refused " + e.message)))' +
          '.then((all) => parent.postMessage(all, "*"));<\/script>');
        document.body.appendChild(frame);
        setTimeout(() => resolve('no answer'), 10000);
      });
      report('frame-tries', { leaked: 'secret' in leaked, outcome });
    },

    async exit() {
      report('before-exit', {});
      H.invoke('exit_app').then(() => report('exit-answered', {}), () => report('exit-answered', {}));
      await sleep(3000);
      report('still-running', {});
    },

    // The bare origin and the origin with only a query are answered with the page: each must
    // have the interface before the page's own scripts.
    async origins() {
      const step = sessionStorage.getItem('origins') || 'start';
      const next = { start: ['bare', 'talvora://localhost'], bare: ['query', 'talvora://localhost?x'] };
      if (step !== 'start') report(step, { href: location.href, type: hostAtStart });
      if (!next[step]) return;
      sessionStorage.setItem('origins', next[step][0]);
      location.href = next[step][1];
      await sleep(10000);
    },

    // A call whose argument alone is `length` characters long, and a message of `raw` characters
    // posted past the page script: each refused for its size, unread.
    async oversized(length, raw) {
      report('oversized', await settle(H.invoke('get_exe_dir', { x: 'x'.repeat(Number(length)) })));
      report('raw', { answer: await window.webkit.messageHandlers.talvora.postMessage('x'.repeat(Number(raw))) });
      report('after', await settle(H.invoke('get_exe_dir')));
    },

    async idle() {},
  });

  window.addEventListener('load', async () => {
    const dir = await H.invoke('get_exe_dir');
    // "name@arg1@arg2": a scenario and the arguments the test gives it (a port, say).
    const [scenario, scale] = dir.split('/').pop().split('~');
    window.E2E_SCALE = Number(scale) || 1;
    const [name, ...args] = scenario.split('@');
    const run = scenarios[name] || scenarios.idle;
    try {
      await run(...args);
    } catch (e) {
      report('exception', { error: String(e && e.stack || e) });
    }
    console.log('E2E-DONE');
  });
})();
