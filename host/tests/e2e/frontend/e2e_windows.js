// Scenarios of the windows and application groups. A window the page creates loads this same page,
// so each scenario first asks which window it runs in.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  const settle = (p) => window.E2E_SETTLE(p);
  const sleep = (ms) => window.E2E_SLEEP(ms);

  const queries = ['title', 'innerSize', 'outerSize', 'innerPosition', 'outerPosition',
    'scaleFactor', 'isMaximized', 'isMinimized', 'isFullscreen', 'isFocused', 'isVisible',
    'isDecorated', 'isResizable', 'theme', 'currentMonitor', 'availableMonitors'];
  const refused = ['requestUserAttention', 'setResizable', 'setTitle', 'maximize', 'unmaximize',
    'toggleMaximize', 'minimize', 'unminimize', 'hide', 'setDecorations', 'setAlwaysOnTop',
    'setContentProtected', 'setSize', 'setMinSize', 'setMaxSize', 'setPosition', 'setFullscreen',
    'setIcon', 'setSkipTaskbar', 'setCursorGrab', 'setCursorVisible', 'setCursorIcon',
    'setCursorPosition', 'setIgnoreCursorEvents', 'startDragging'];

  async function queried(w) {
    const out = {};
    for (const q of queries) out[q] = await w[q]();
    return out;
  }

  const until = (check, ms) => window.E2E_UNTIL(check, ms);

  // The second window's part: it listens for events aimed at it, then says it is ready.
  async function secondWindow(me) {
    const heard = [];
    await me.listen('aimed', (e) => {
      heard.push([e.windowLabel, e.payload]);
      H.event.emit('second-got-aimed', null);
    });
    await H.event.listen('done', () => {
      report('second-heard', { heard });
      H.event.emit('second-reported', null);
    });
    await H.event.emit('second-ready', { label: me.label });
  }

  function dragRegion() {
    const region = document.createElement('div');
    region.setAttribute('data-host-drag-region', '');
    region.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;background:#ccd';
    document.body.appendChild(region);
    return region;
  }

  Object.assign(window.E2E_SCENARIOS, {
    async windows() {
      const me = await H.window.getCurrent();
      if (me.label !== 'main') return secondWindow(me);
      await sleep(1000);
      report('keys', { keys: Object.keys(H.window).sort(), hasProcess: 'process' in H });
      report('queries', await queried(me));
      const refusals = {};
      for (const op of refused) refusals[op] = await settle(me[op]());
      refusals['app.hide'] = await settle(H.app.hide());
      refusals['app.show'] = await settle(H.app.show());
      report('refused', refusals);

      let ready = false, gotAimed = false, reported = false;
      await H.event.listen('second-ready', () => (ready = true));
      await H.event.listen('second-got-aimed', () => (gotAimed = true));
      await H.event.listen('second-reported', () => (reported = true));
      const heardHere = [];
      await H.event.listen('aimed', (e) => heardHere.push(e.payload));
      const created = await settle(H.window.create('second', { title: 'Second', width: 420, height: 320, x: 30, y: 40 }));
      report('created', { ok: created.ok, label: created.ok ? created.value.label : created.error });
      report('second-ready', { ready: await until(() => ready, 30000) });
      const again = await settle(H.window.create('second', { title: 'Again' }));
      const foreign = await settle(H.window.create('third', { url: 'https://127.0.0.1/' }));
      const badWidth = await settle(H.window.create('third', { width: 'wide' }));
      const all = (await H.window.getAll()).map((w) => w.label);
      const second = (await H.window.getAll()).find((w) => w.label === 'second');
      // Created where it was asked to be, then centred.
      const placed = await second.outerPosition();
      await second.center();
      // Until the window manager has moved it, and it stays where it went.
      let last = placed;
      for (let n = 0, same = 0; n < 200 && same < 3; ++n) {
        await sleep(50);
        const now = await second.outerPosition();
        const moved = now.x !== placed.x || now.y !== placed.y;
        same = moved && now.x === last.x && now.y === last.y ? same + 1 : 0;
        last = now;
      }
      report('centered', { placed, outerPosition: await second.outerPosition(), outerSize: await second.outerSize() });
      await second.emit('aimed', { n: 1 });
      // By the time the second window has heard it, a wrong delivery here would have come too.
      await until(() => gotAimed);
      await H.event.emit('done', null);
      await until(() => reported);
      report('main-finished', {
        again, foreign, badWidth, all, heardHere,
        secondTitle: await second.title(), secondSize: await second.innerSize(),
        focused: { main: await me.isFocused(), second: await second.isFocused() },
      });
    },

    // A drag region over the whole page: the test presses, moves and double-clicks on it.
    async drag() {
      const region = dragRegion();
      let clicks = 0;
      region.addEventListener('dblclick', () => report('dblclick', { n: ++clicks }));
      report('drag-ready', {});
    },

    // A script that tries to toggle the window as the drag region's double click does: with
    // double clicks of its own ("click"), or by slipping the shell's own toggle among a window's
    // methods through the array iterator ("inject"). Then the region waits for the user's.
    async forged(how) {
      const region = dragRegion();
      if (how === 'click') {
        region.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2 }));
        region.click();
        region.click();
      }
      let me;
      const iterate = Array.prototype[Symbol.iterator];
      if (how === 'inject') {
        Array.prototype[Symbol.iterator] = function () {
          const list = this;
          let i = 0;
          let extra = true;
          return {
            next() {
              if (i < list.length) return { value: list[i++], done: false };
              if (!extra) return { value: undefined, done: true };
              extra = false;
              return { value: 'internalToggleMaximize', done: false };
            },
          };
        };
      }
      try {
        me = await H.window.getCurrent();
      } finally {
        Array.prototype[Symbol.iterator] = iterate;
      }
      const injected = typeof me.internalToggleMaximize;
      if (injected === 'function') await me.internalToggleMaximize().catch(() => {});
      // Answered after anything that the tries above sent.
      report('forged', { injected, maximized: await me.isMaximized() });
    },

    // Files dragged in from another program: every drag event the window's listeners hear, and
    // whether the page itself saw any of it.
    async drop() {
      const heard = [];
      const dom = [];
      for (const type of ['dragenter', 'dragover', 'drop']) {
        window.addEventListener(type, (e) => { if (!dom.includes(type)) dom.push(type); });
      }
      const me = await H.window.getCurrent();
      const tell = () => report('drops', { heard, dom, href: location.href });
      for (const name of ['enter', 'over', 'drop', 'leave']) {
        await me.listen('host://drag-' + name, (e) => {
          const last = heard[heard.length - 1];
          if (name === 'over' && last && last.name === 'over') last.count += 1;
          else heard.push({ name, window: e.windowLabel, payload: e.payload, count: 1 });
          tell();
        });
      }
      report('drop-ready', {});
    },

    // Opens the window "second" and waits: the test moves it, closes both and starts again.
    async second_window() {
      const me = await H.window.getCurrent();
      if (me.label !== 'main') return;
      const created = await settle(H.window.create('second', { title: 'Second', width: 400, height: 300 }));
      report('second-created', created);
    },
  });
})();
