// Scenarios of the process around the page: its standard streams and what floods them.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  const settle = (p) => window.E2E_SETTLE(p);

  Object.assign(window.E2E_SCENARIOS, {
    // A frame of another origin posts `count` messages without the secret, then the page calls.
    async flood(count) {
      const posted = new Promise((resolve) => {
        window.addEventListener('message', (e) => e.data === 'flooded' && resolve());
      });
      const frame = document.createElement('iframe');
      frame.src = 'data:text/html,' + encodeURIComponent(
        '<script>const port = window.webkit.messageHandlers.talvora;' +
        `for (let i = 0; i < ${Number(count)}; i++) port.postMessage('{"cmd":"exit_app"}').catch(() => {});` +
        "parent.postMessage('flooded', '*');<\/script>");
      document.body.appendChild(frame);
      await posted;
      const answer = await settle(H.invoke('get_exe_dir'));
      // The web process writes the console to standard error, which may be the full pipe: the
      // answer goes to the user configuration file instead.
      await H.invoke('save_user_config', { serverurl: JSON.stringify(answer) });
    },

    // A stream_fetch that fails writes its diagnostic line; the page then asks for an asset that
    // does not exist, whose line on standard error tells the test that the first was written.
    async 'failing-fetch'(port) {
      const reply = await settle(H.invoke('stream_fetch', {
        method: 'GET', url: `http://127.0.0.1:${port}/`, headers: {}, body: [],
      }));
      await fetch('/after-fetch-' + (reply.ok ? reply.value.status : 'rejected')).catch(() => {});
    },
  });
})();
