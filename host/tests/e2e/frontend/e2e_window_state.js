// Scenarios of the window-state persistence. The test drives the window through the window
// manager; the page notices a resize by polling its own inner size.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  const settle = (p) => window.E2E_SETTLE(p);
  const sleep = (ms) => window.E2E_SLEEP(ms);

  async function waitWidth(width, ms = 15000) {
    return window.E2E_UNTIL(() => window.innerWidth === width, ms);
  }

  const size = () => ({ width: window.innerWidth, height: window.innerHeight });

  // The folder above the program's own is named "port-N" by tests that need a server.
  async function serverPort() {
    const dir = await H.invoke('get_exe_dir');
    const parent = dir.split('/').slice(-2)[0];
    const m = /^port-(\d+)$/.exec(parent);
    return m ? Number(m[1]) : null;
  }

  Object.assign(window.E2E_SCENARIOS, {
    // Ends with exit_app once the test has resized the window to 777 pixels wide.
    async ws_exit_after_resize() {
      report('ws-ready', size());
      report('resized', { ok: await waitWidth(777) });
      H.invoke('exit_app');
      await sleep(5000);
      report('still-running', {});
    },

    // Keeps a body streaming until the window is closed.
    async ws_stream() {
      const port = await serverPort();
      let chunks = 0;
      await H.event.listen('stream-response', (e) => {
        if ('chunk' in e.payload && chunks++ === 0) report('streaming', {});
      });
      const reply = await settle(H.invoke('stream_fetch', {
        method: 'GET',
        url: 'http://127.0.0.1:' + port + '/slow?pieces=600&size=100&interval=100',
        headers: {},
        body: [],
      }));
      report('reply', { ok: reply.ok, status: reply.ok ? reply.value.status : reply.error });
      await sleep(60000);
    },

    // The plugin's own commands: save now, then put the saved size back after a resize.
    async ws_commands() {
      report('ws-ready', size());
      await waitWidth(700);
      report('save', await settle(H.invoke('plugin:window-state|save_window_state', { flags: 63 })));
      await waitWidth(820);
      report('restore', await settle(H.invoke('plugin:window-state|restore_state', { label: 'main', flags: 1 })));
      report('restored', { ok: await waitWidth(700, 5000), ...size() });
      report('errors', {
        unknown: await settle(H.invoke('plugin:window-state|restore_window', { flags: 1 })),
        flags: await settle(H.invoke('plugin:window-state|save_window_state', { flags: 'all' })),
        window: await settle(H.invoke('plugin:window-state|restore_state', { label: 'other', flags: 63 })),
        other: await settle(H.invoke('plugin:window-statex|save_window_state', { flags: 63 })),
      });
    },
  });
})();
