// Scenarios of the shell group: running "cmd" and opening addresses.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  const settle = (p) => window.E2E_SETTLE(p);
  const sleep = (ms) => window.E2E_SLEEP(ms);

  // Runs a command to its end, keeping every event in the order it came; a close that does not
  // come within 20 s is reported as missing.
  function run(args, options, feed) {
    const cmd = H.shell.Command.create('cmd', args, options);
    const seen = [];
    cmd.stdout.on('data', (d) => seen.push(['out', d]));
    cmd.stderr.on('data', (d) => seen.push(['err', d]));
    return new Promise((resolve, reject) => {
      const missing = setTimeout(() => resolve([...seen, ['no close']]), 20000);
      cmd.on('close', (c) => {
        clearTimeout(missing);
        seen.push(['close', c]);
        // Anything after the close would show up here.
        sleep(300).then(() => resolve(seen));
      });
      cmd.spawn().then((child) => feed && feed(child, seen), reject);
    });
  }
  // Kills a command once it has written something, then again after its close until the host
  // has let go of it.
  async function killedOnceStarted(args) {
    let child = null;
    const seen = await run(args, {}, async (c, sofar) => {
      child = c;
      for (let i = 0; i < 200 && sofar.length === 0; ++i) await sleep(50);
      await c.kill();
    });
    let again = await settle(child.kill());
    for (let i = 0; i < 100 && again.ok; ++i) {
      await sleep(200);
      again = await settle(child.kill());
    }
    return { seen, again };
  }
  const text = (seen, kind) => seen.filter((e) => e[0] === kind).map((e) => e[1]).join('');
  const closes = (seen) => seen.filter((e) => e[0] === 'close');

  Object.assign(window.E2E_SCENARIOS, {
    async command(folder) {
      if (sessionStorage.getItem('reloaded')) return report('reloaded', {});
      const dir = await H.invoke('get_exe_dir');
      report('execute', await settle(H.shell.Command.create('cmd', ['-c', 'printf a; printf b >&2; printf "c $0 $1"; exit 3', 'x y', '--z']).execute()));

      const lines = Array.from({ length: 3000 }, (_, i) => String(i)).join('\n') + '\n';
      const ordered = await run(['-c', 'i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done']);
      report('ordered', { same: text(ordered, 'out') === lines, closes: closes(ordered) });

      // Each line waits until the page has heard the one before.
      const interleaved = await run(['-c', 'echo one; read a; echo two >&2; read b; echo three'], {},
        async (child, seen) => {
          for (const heard of [1, 2]) {
            await window.E2E_UNTIL(() => seen.length >= heard);
            await child.write('\n');
          }
        });
      report('interleaved', { seen: interleaved });

      const echoed = await run(['-c', 'read line; echo "got:$line"'], {}, (child) => child.write('hello there\n'));
      report('stdin', { out: text(echoed, 'out'), closes: closes(echoed) });

      const killed = await run(['-c', 'echo started; exec sleep 30'], {}, async (child, seen) => {
        await window.E2E_UNTIL(() => seen.length > 0);
        await child.kill();
      });
      report('kill', { seen: killed });
      // Children of the shell hold its output open; ignoring SIGTERM only buys them the grace.
      report('kill-group', {
        background: await killedOnceStarted(['-c', 'sleep 300 & echo started; wait']),
        reading: await killedOnceStarted(['-c', 'echo started; cat; echo after']),
        stubborn: await killedOnceStarted(['-c', 'trap "" TERM; sleep 300 & echo started; wait']),
      });

      report('raw', await settle(H.shell.Command.create('cmd', ['-c', "printf '\\377A'"], { encoding: 'raw' }).execute()));
      const split = await run(['-c', "printf '\\342'; sleep 0.2; printf '\\202\\254!'"]);
      report('utf8-split', { out: text(split, 'out') });
      report('env-cwd', await settle(H.shell.Command.create('cmd', ['-c', 'printf "%s|%s" "$GREETING" "$(pwd)"'], { env: { GREETING: 'hi' }, cwd: '/tmp' }).execute()));

      const marker = dir + '/../started-';
      const refused = {};
      for (const name of ['CMD', '/bin/sh', 'cmd ', '', 'sh', 'cmd.exe']) {
        refused[name] = await settle(H.shell.Command.create(name, ['-c', 'touch "$0"', marker + 'refused']).execute());
      }
      report('refused', refused);
      report('control', await settle(H.shell.Command.create('cmd', ['-c', 'touch "$0"', marker + 'control']).execute()));

      // A child, and a child of its own, left running when the page goes away.
      const orphan = H.shell.Command.create('cmd', ['-c', 'trap "" TERM; sleep 300 & echo $!; wait']);
      const background = new Promise((resolve) => orphan.stdout.on('data', (d) => resolve(Number(d))));
      const child = await orphan.spawn();
      report('orphan', { pid: child.pid, background: await background });
      sessionStorage.setItem('reloaded', '1');
      location.reload();
      await sleep(10000);
    },

    async links() {
      const opened = {};
      for (const a of ['file:///etc/passwd', 'https://1', 'HTTPS://127.0.0.1/', 'javascript:alert(1)']) {
        opened[a] = await settle(H.shell.open(a));
      }
      report('open-refused', opened);
      const link = document.createElement('a');
      link.href = 'https://127.0.0.1/clicked?q=1';
      link.target = '_blank';
      link.textContent = 'out';
      document.body.appendChild(link);
      const before = location.href;
      link.click();
      await sleep(1500);
      // A new window asked for any other way gets none.
      const popup = window.open('/', '_blank');
      const ftp = document.createElement('a');
      ftp.href = 'ftp://127.0.0.1/x';
      ftp.target = '_blank';
      document.body.appendChild(ftp);
      ftp.click();
      await sleep(1000);
      const windows = (await H.window.getAll()).map((w) => w.label);
      report('link', { before, after: location.href, host: typeof window.HostScriptInterface,
        popup: popup === null, windows });
    },
  });
})();
