// The update check's scenario: the page shows it still works by a round trip to the host four
// times a second, for two minutes at most, whatever the updater does beside it.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  window.E2E_SCENARIOS = Object.assign(window.E2E_SCENARIOS || {}, {
    async alive() {
      for (let n = 1; n <= 480; ++n) {
        report('alive', { n, dir: await H.invoke('get_exe_dir') });
        await window.E2E_SLEEP(250);
      }
    },
  });
})();
