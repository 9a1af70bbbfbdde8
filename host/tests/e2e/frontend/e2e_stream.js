// Scenarios of the streaming fetch bridge, seen from the page.
(() => {
  const H = window.HostScriptInterface;
  const report = (...a) => window.E2E_REPORT(...a);
  const settle = (p) => window.E2E_SETTLE(p);
  const sleep = (ms) => window.E2E_SLEEP(ms);

  // Subscribes first, then invokes, holding events until the reply names the request id, as
  // the front end's fetch does.
  async function fetchBody(url, options = {}) {
    const held = [];
    let id = null;
    const parts = [];
    let ended = false;
    let resolveEnd;
    const endPromise = new Promise((r) => (resolveEnd = r));
    const take = (p) => {
      if (p.request_id !== id) return;
      if ('chunk' in p) parts.push(Uint8Array.from(p.chunk));
      else if (p.status === 0 && !ended) {
        ended = true;
        resolveEnd();
      }
    };
    const unlisten = await H.event.listen('stream-response', (e) => {
      if (id === null) held.push(e.payload);
      else take(e.payload);
    });
    const reply = await H.invoke('stream_fetch', {
      method: options.method || 'GET', url, headers: options.headers || {}, body: options.body || [],
    });
    id = reply.request_id;
    held.splice(0).forEach(take);
    await Promise.race([endPromise, sleep(options.timeout || 30000)]);
    unlisten();
    const total = parts.reduce((n, p) => n + p.length, 0);
    const body = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      body.set(p, at);
      at += p.length;
    }
    return { reply, body, ended, pieces: parts.length };
  }

  async function sha256(bytes) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  Object.assign(window.E2E_SCENARIOS, {
    async stream(port) {
      const base = 'http://127.0.0.1:' + port;
      const big = await fetchBody(base + '/bytes/10485760');
      report('big', {
        status: big.reply.status, statusText: big.reply.status_text, ended: big.ended,
        length: big.body.length, sha256: await sha256(big.body),
        contentLength: big.reply.headers['content-length'],
      });

      const [a, b] = await Promise.all([
        fetchBody(base + '/slow?pieces=20&size=1000&interval=20'),
        fetchBody(base + '/slow?pieces=15&size=700&interval=25'),
      ]);
      report('two', {
        ids: [a.reply.request_id, b.reply.request_id], lengths: [a.body.length, b.body.length],
        ended: [a.ended, b.ended], sha256: [await sha256(a.body), await sha256(b.body)],
      });

      const failed = await fetchBody('mailto:someone@example.com');
      report('mailto', {
        status: failed.reply.status, statusText: failed.reply.status_text,
        headers: failed.reply.headers, body: new TextDecoder().decode(failed.body),
      });

      report('bad-args', await settle(H.invoke('stream_fetch', { method: 'GET', url: base, headers: {} })));

      // Nobody listens while this body streams: its events are dropped, not kept for later.
      const unheard = await H.invoke('stream_fetch', {
        method: 'GET', url: base + '/bytes/100000', headers: {}, body: [],
      });
      await sleep(500);
      const late = [];
      const un = await H.event.listen('stream-response', (e) => {
        if (e.payload.request_id === unheard.request_id) late.push(e.payload);
      });
      await sleep(300);
      un();
      report('unheard', { status: unheard.status, late: late.length });
    },

    // With a request waiting for its head and events of another one flowing, the page leaves for
    // a page of another origin that defines every name the host's protocol ever used.
    async foreign(port, foreignPort) {
      await H.event.listen('stream-response', () => {});
      const base = 'http://127.0.0.1:' + port;
      H.invoke('stream_fetch', {
        method: 'GET', url: base + '/slow?pieces=1&size=10&head_delay=1500', headers: {}, body: [],
      });
      H.invoke('stream_fetch', {
        method: 'GET', url: base + '/slow?pieces=200&size=100&interval=20', headers: {}, body: [],
      });
      await sleep(300);
      report('leaving', {});
      location.href = 'http://127.0.0.1:' + foreignPort + '/foreign.html';
      await sleep(10000);
    },

    // A chat request as the front end makes it: POST with a JSON body, an event stream back.
    async https(port) {
      const got = await fetchBody('https://127.0.0.1:' + port + '/sse?events=30&interval=20', {
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'text/event-stream' },
        body: Array.from(new TextEncoder().encode('{"model":"m","stream":true}')),
      });
      report('https', {
        status: got.reply.status, protocol: got.reply.headers['x-protocol'],
        contentType: got.reply.headers['content-type'], ended: got.ended, pieces: got.pieces,
        text: new TextDecoder().decode(got.body),
      });
    },

    // Listens, leaves for another local page that comes straight back, and fetches once back: a
    // page that the view shows again hears its events, whether it was restored or loaded afresh.
    async back(port) {
      const url = 'http://127.0.0.1:' + port + '/slow?pieces=3&size=10&interval=0';
      const check = async (restored) => {
        const got = await fetchBody(url, { timeout: 5000 });
        report('after-back', { restored, status: got.reply.status, ended: got.ended, length: got.body.length });
      };
      if (sessionStorage.getItem('left')) return check(false);
      sessionStorage.setItem('left', '1');
      await H.event.listen('stream-response', () => {});
      window.addEventListener('pageshow', (e) => {
        if (e.persisted) check(true);
      });
      location.href = '/back.html';
      await sleep(15000);
    },

    async reload(port) {
      if (sessionStorage.getItem('reloaded')) {
        await sleep(2500);
        report('after-reload', {});
        return;
      }
      sessionStorage.setItem('reloaded', '1');
      H.invoke('stream_fetch', {
        method: 'GET', url: 'http://127.0.0.1:' + port + '/slow?pieces=1&size=10&head_delay=1000',
        headers: {}, body: [],
      });
      await sleep(100);
      location.reload();
      await sleep(10000);
    },
  });
})();

// The desktop sign-in's use of the configuration commands.
Object.assign(window.E2E_SCENARIOS, {
  async signin() {
    const H = window.HostScriptInterface;
    const settle = (p) => window.E2E_SETTLE(p);
    window.E2E_REPORT('first', await settle(H.invoke('get_user_config')));
    window.E2E_REPORT('save', await settle(H.invoke('save_user_config', { serverurl: null, loginToken: 'tok-e2e-5b1f' })));
    window.E2E_REPORT('again', await settle(H.invoke('get_user_config')));
  },
});
