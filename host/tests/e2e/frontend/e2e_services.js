// Scenarios of the file system, dialog, HTTP, notification and clipboard groups, seen from the page.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  const settle = (p) => window.E2E_SETTLE(p);
  const A = { baseDir: 'appData' };
  const sleep = (ms) => window.E2E_SLEEP(ms);

  Object.assign(window.E2E_SCENARIOS = window.E2E_SCENARIOS || {}, {
    // Every operation inside the scope, then refused ones that the test checks left the disk alone.
    async fs() {
      const dir = await H.invoke('get_exe_dir');
      const root = dir.slice(0, dir.lastIndexOf('/'));
      const appData = root + '/home/.config/com.brasko.talvora';
      const fs = H.fs;
      const steps = {};
      const step = async (name, p) => (steps[name] = await settle(p));

      await step('mkdir', fs.mkdir('notes/deep', { ...A, recursive: true }));
      await step('mkdir-exists', fs.mkdir('notes', A));
      await step('write-text', fs.writeFile('notes/a.txt', 'hello', A));
      await step('append', fs.writeFile('notes/a.txt', ' world', { ...A, append: true }));
      await step('read-text', fs.readTextFile('notes/a.txt', A));
      const all = Uint8Array.from({ length: 256 }, (_, i) => i);
      await step('write-bytes', fs.writeFile(appData + '/notes/b.bin', all));
      const back = await settle(fs.readFile('notes/b.bin', A));
      steps['read-bytes'] = back.ok
        ? { ok: true, type: back.value.constructor.name, values: Array.from(back.value) }
        : back;
      await step('read-not-text', fs.readTextFile('notes/b.bin', A));
      await step('copy', fs.copyFile('notes/a.txt', 'notes/c.txt', A));
      await step('rename', fs.rename('notes/c.txt', 'notes/deep/d.txt', A));
      await step('read-dir', fs.readDir('notes', A));
      await step('exists-moved', fs.exists('notes/c.txt', A));
      await step('exists-target', fs.exists(appData + '/notes/deep/d.txt'));
      await step('remove-file', fs.removeFile('notes/b.bin', A));
      await step('remove-dir-full', fs.removeDir('notes/deep', A));
      await step('mkdir-gone', fs.mkdir('gone/inner', { ...A, recursive: true }));
      await step('remove-dir-recursive', fs.removeDir('gone', { ...A, recursive: true }));
      await step('exists-gone', fs.exists('gone', A));

      // Refused: each names its path, and the test finds the disk as it was.
      const outside = root + '/outside.txt';
      await step('refused-write', fs.writeFile(outside, 'changed'));
      await step('refused-remove', fs.removeFile(outside));
      await step('refused-rename', fs.rename('notes/a.txt', outside, A));
      await step('refused-dotdot', fs.writeFile('../Pelmora/user-config.json', '{}', A));
      await step('refused-link', fs.writeFile('link/planted.txt', 'x', A));
      await step('refused-relative', fs.readTextFile('notes/a.txt'));
      await step('refused-base', fs.readTextFile('notes/a.txt', { baseDir: 'home' }));
      await step('refused-data', fs.writeFile('notes/e.txt', { n: 1 }, A));
      report('fs', steps);
    },

    // A file of a few MiB read through its one-time address and written back in pieces, a text
    // file read the same way; then the first address fetched again.
    async fsstream() {
      const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
        (b) => b.toString(16).padStart(2, '0')).join('');
      // The address is the document's own to see: here it is taken as the page script checks
      // the answer's status.
      const used = [];
      const ok = Object.getOwnPropertyDescriptor(Response.prototype, 'ok');
      Object.defineProperty(Response.prototype, 'ok', { ...ok, get() { used.push(this.url); return ok.get.call(this); } });
      const read = await settle(H.fs.readFile('big.bin', A));
      Object.defineProperty(Response.prototype, 'ok', ok);
      if (!read.ok) return report('read', read);
      const bytes = read.value;
      report('read', { ok: true, type: bytes.constructor.name, length: bytes.length, sha256: await hex(bytes) });
      report('write', await settle(H.fs.writeFile('copy.bin', bytes, A)));
      const text = await settle(H.fs.readTextFile('text.txt', A));
      report('text', text.ok ? { ok: true, sha256: await hex(new TextEncoder().encode(text.value)) } : text);
      if (used.length !== 1 || !used[0].startsWith('talvora://localhost/')) return report('again', { ok: false, error: 'addresses used: ' + used.length });
      const again = await settle(fetch(used[0]).then(async (r) => ({ status: r.status, text: await r.text() })));
      report('again', again);
      report('missing', await settle(H.fs.readFile('none.bin', A)));
      const many = await settle(Promise.all(Array.from({ length: 300 }, () => H.fs.readTextFile('small.txt', A))));
      report('many', many.ok ? { ok: true, values: Array.from(new Set(many.value)), count: many.value.length } : many);
    },

    // Calls on a named pipe, more of them than the host has workers, all at once; then calls on a
    // file, which must still answer.
    async fspipe() {
      const fs = H.fs;
      const pipe = Array.from({ length: 20 }, (_, i) =>
        settle(i % 4 === 0 ? fs.copyFile('pipe', 'copied-' + i, A)
          : i % 4 === 1 ? fs.writeFile('pipe', 'x', { ...A, append: true })
            : i % 4 === 2 ? fs.readTextFile('pipe', A) : fs.readFile('pipe', A)));
      const after = await Promise.all([
        settle(fs.readTextFile('file.txt', A)),
        settle(fs.writeFile('written.txt', 'w', A)),
        settle(fs.exists('pipe', A)),
      ]);
      report('fs-after', { results: after });
      report('fs-pipe', { results: await Promise.all(pipe) });
    },

    // Requests to the test's two loopback servers: `a` answers, `b` is another origin.
    async http(a, b) {
      const A = 'http://127.0.0.1:' + a;
      const B = 'http://127.0.0.1:' + b;
      const steps = {};
      const step = async (name, p) => (steps[name] = await settle(p));
      const client = await H.http.createClient();
      await step('json', client.request({ url: A + '/json/', headers: { 'x-test': 'yes' } }));
      await step('text', client.request({ url: A + '/echo/', method: 'POST', body: 'ping', responseType: 'text' }));
      const bin = await settle(client.request({ url: A + '/bytes/', responseType: 'binary' }));
      steps.binary = bin.ok ? { ok: true, type: bin.value.data.constructor.name, values: Array.from(bin.value.data) } : bin;
      await step('redirect', client.request({
        url: A + '/redirect/?to=' + B + '/echo/', headers: { authorization: 'Bearer secret', 'x-kept': '1' }, responseType: 'text',
      }));
      await step('too-many', client.request({ url: A + '/redirect/?to=' + A + '/json/', maxRedirections: 0 }));
      await step('not-json', client.request({ url: A + '/echo/' }));
      await step('too-big', client.request({ url: A + '/big/', responseType: 'binary' }));
      // Refused before any connection: the test finds that `b` saw none of these.
      await step('refused-scheme', client.request({ url: 'ftp://127.0.0.1:' + b + '/' }));
      await step('refused-path', client.request({ url: B + '/v1' }));
      await step('refused-parse', client.request({ url: 'http://127.0.0.1:' + b + 'x/' }));
      await step('refused-redirect', client.request({ url: A + '/redirect/?to=ftp://127.0.0.1:' + b + '/' }));
      await step('bad-type', client.request({ url: A + '/json/', responseType: 'blob' }));
      await client.drop();
      await step('dropped', client.request({ url: A + '/json/' }));

      // A server that stops answering: the time without progress is the request's, else its
      // client's.
      const plain = await H.http.createClient();
      const quick = await H.http.createClient({ timeout: 300 });
      await step('stalled', plain.request({ url: A + '/stall/', timeout: 300, responseType: 'text' }));
      await step('stalled-client', quick.request({ url: A + '/stall/quiet/' }));
      await step('stalled-override', quick.request({ url: A + '/stall/', timeout: 600 }));
      await step('bad-timeout', quick.request({ url: A + '/json/', timeout: -1 }));
      // A drop ends what is in flight, with or without a head.
      const doomed = await H.http.createClient();
      const inFlight = [doomed.request({ url: A + '/stall/' }), doomed.request({ url: A + '/stall/quiet/' })]
        .map(settle);
      await sleep(500);
      await doomed.drop();
      const [body, head] = await Promise.race([Promise.all(inFlight), sleep(10000).then(() => [null, null])]);
      steps['dropped-in-flight'] = { body, head };
      report('http', steps);
    },

    // JSON nested far deeper than the host reads, from a loopback server and from the page.
    async deep(a) {
      const client = await H.http.createClient();
      report('answer', await settle(client.request({ url: 'http://127.0.0.1:' + a + '/deep/' })));
      // The engine's JSON.stringify may give up on 50,000 levels before the host sees them: the
      // interface then gets the deepest payload that the engine can still write.
      const nested = (n) => {
        let v = [];
        for (let i = 1; i < n; ++i) v = [v];
        return v;
      };
      let depth = 50000;
      for (; depth > 200; depth >>= 1) {
        try {
          JSON.stringify(nested(depth));
          break;
        } catch (e) {}
      }
      report('emit', { depth, ...(await settle(H.event.emit('deep', nested(depth)))) });
      const text = '['.repeat(50000) + ']'.repeat(50000);
      report('raw', { answer: await window.webkit.messageHandlers.talvora.postMessage(text) });
      report('after', await settle(H.invoke('get_exe_dir')));
    },

    // Notifications to whatever service the test's private session bus has.
    async notify() {
      report('granted', await settle(H.notification.isPermissionGranted()));
      report('request', await settle(H.notification.requestPermission()));
      report('send-title', await settle(H.notification.sendNotification('Only a title')));
      report('send-full', await settle(H.notification.sendNotification({ title: 'Done', body: 'Export written', icon: 'document-save' })));
      report('send-markup', await settle(H.notification.sendNotification({ title: '<i>Tom</i> & Jerry', body: '<b>Bold</b> & <a href="x">a link</a>, 1 < 2 > 0' })));
      report('send-bad', await settle(H.notification.sendNotification({ body: 'no title' })));
    },

    // Text to and from the clipboard, which the test reads and sets with xclip.
    async clipboard() {
      report('empty', await settle(H.clipboard.readText()));
      const mine = 'Talvora clipboard \u2713 1';
      report('written', await settle(H.clipboard.writeText(mine)));
      let seen = mine;
      for (let i = 0; i < 200 && seen === mine; ++i) {
        await sleep(100);
        seen = await H.clipboard.readText();
      }
      report('read', { value: seen });
    },

    // Dialogs that the test answers with xdotool, each reported open before it is answered.
    async dialogs() {
      const dir = await H.invoke('get_exe_dir');
      const root = dir.slice(0, dir.lastIndexOf('/'));
      const heard = [];
      await H.event.listen('tick', (e) => heard.push(e.payload));

      report('save-open', {});
      const saved = await settle(H.dialog.save({ title: 'E2E save', defaultPath: root + '/exports' }));
      report('save', saved);
      const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 7) & 255);
      report('save-write', await settle(H.fs.writeFile(saved.value, bytes)));
      report('save-sibling', await settle(H.fs.writeFile(root + '/exports/other.bin', 'x')));

      report('cancel-open', {});
      report('cancel', await settle(H.dialog.open({ title: 'E2E cancel', defaultPath: root })));

      const cases = [['ask-yes', H.dialog.ask], ['ask-no', H.dialog.ask],
                     ['confirm-ok', H.dialog.confirm], ['confirm-cancel', H.dialog.confirm],
                     ['message', H.dialog.message]];
      for (const [name, open] of cases) {
        const answer = settle(open('Go on?', { title: 'E2E ' + name }));
        // Events keep arriving while the dialog is open.
        await H.event.emit('tick', name);
        await window.E2E_UNTIL(() => heard.includes(name));
        report(name + '-open', { heard: heard.slice() });
        report(name, await answer);
      }
      report('bad-message', await settle(H.dialog.ask(5)));
    },
  });
})();
