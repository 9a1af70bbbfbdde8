// Benchmark page. It runs the scenario named by the program's folder ("name@arg1@arg2") and
// reports on the console as "BENCH <json>", then "BENCH-DONE". The same page runs in the bare
// web view program, which has no HostScriptInterface: there `invoke` is a plain message to the
// handler "bare", answered by a script that calls window.__bare(id, value).
(() => {
  const report = (step, data) => console.log('BENCH ' + JSON.stringify({ step, ...data }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // The page's clocks count whole milliseconds (and performance.timeOrigin is not the wall
  // clock to the millisecond): the middle of the current millisecond of Date.now() is the best
  // estimate of the wall clock, within half a millisecond.
  const nowUs = () => Date.now() * 1000 + 500;
  const H = window.HostScriptInterface;

  let invoke;
  if (H) {
    invoke = (cmd, args) => H.invoke(cmd, args);
  } else {
    const port = window.webkit.messageHandlers.bare;
    const pending = new Map();
    let next = 0;
    window.__bare = (id, value) => {
      const resolve = pending.get(id);
      pending.delete(id);
      resolve(value);
    };
    invoke = (cmd) => new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      port.postMessage(id + ' ' + cmd);
    });
  }

  // The first call leaves as soon as this script runs, before the document has loaded.
  const firstSent = Date.now();
  const exeDir = invoke('get_exe_dir');

  const median = (xs) => {
    if (xs.length === 0) return null;
    const s = Float64Array.from(xs).sort();
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const quantile = (xs, q) => {
    if (xs.length === 0) return null;
    const s = Float64Array.from(xs).sort();
    return s[Math.min(s.length - 1, Math.floor(q * s.length))];
  };

  // Smallest step of performance.now(), in microseconds.
  function timerStep() {
    let best = Infinity;
    for (let i = 0; i < 20; ++i) {
      const a = performance.now();
      let b = a;
      while (b === a) b = performance.now();
      best = Math.min(best, b - a);
    }
    return best * 1000;
  }

  // All stream events go through one listener; events that arrive before their reply (the
  // reply and the first pieces may share one evaluation) wait for it.
  const streams = new Map();
  const early = new Map();
  let listener = null;
  function deliver(s, p) {
    if ('chunk' in p) s.chunk(p.chunk);
    else if (p.status === 0) s.end();
  }
  function listen() {
    listener = listener || H.event.listen('stream-response', (e) => {
      const p = e.payload;
      const s = streams.get(p.request_id);
      if (s) {
        deliver(s, p);
      } else {
        let held = early.get(p.request_id);
        if (!held) early.set(p.request_id, (held = []));
        held.push(p);
      }
    });
    return listener;
  }
  // Resolves with the reply once `chunk(array)` has been called for every piece and the end
  // event has come, or with ended false after `timeoutMs`.
  async function stream(url, chunk, timeoutMs) {
    await listen();
    let ended = false;
    let finish;
    const done = new Promise((r) => (finish = r));
    const reply = await invoke('stream_fetch', { method: 'GET', url, headers: {}, body: [] });
    const s = { chunk, end: () => { ended = true; finish(); } };
    streams.set(reply.request_id, s);
    (early.get(reply.request_id) || []).forEach((p) => deliver(s, p));
    early.delete(reply.request_id);
    const timer = setTimeout(finish, timeoutMs);
    await done;
    clearTimeout(timer);
    streams.delete(reply.request_id);
    return { reply, ended };
  }

  function concat(parts) {
    const total = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  const scenarios = {
    async idle() {},

    // Sequential round trips of get_exe_dir after a warm-up. The page's clock counts whole
    // milliseconds here, so calls are timed in batches of `batch`, each batch giving one mean.
    async rtt(calls, warm, batch) {
      for (let i = 0; i < Number(warm); ++i) await invoke('get_exe_dir');
      const perCall = [];
      const start = performance.now();
      for (let done = 0; done < Number(calls); done += Number(batch)) {
        const t = performance.now();
        for (let i = 0; i < Number(batch); ++i) await invoke('get_exe_dir');
        perCall.push((performance.now() - t) * 1000 / Number(batch));
      }
      const total = (performance.now() - start) * 1000;
      report('rtt', { calls: Number(calls), batch: Number(batch), medianUs: median(perCall),
                      meanUs: total / Number(calls), timerStepUs: timerStep() });
    },

    // The same round trips, begun after `waitMs`, so that what the host shows by then (the
    // update dialog) is open while they run.
    async rtt_later(calls, warm, batch, waitMs) {
      await new Promise((r) => setTimeout(r, Number(waitMs)));
      report('rtt-begin', { at: Date.now() });
      await scenarios.rtt(calls, warm, batch);
    },

    // The same round trip for one offered window query and one refused window operation, each
    // timed beside get_exe_dir in turns, so that all three see the same conditions.
    async rtt_services(calls, warm, batch) {
      const me = await window.HostScriptInterface.window.getCurrent();
      const kinds = {
        exe: () => invoke('get_exe_dir'),
        query: () => me.innerSize(),
        refused: () => me.setTitle('x').catch(() => {}),
      };
      const perCall = { exe: [], query: [], refused: [] };
      for (const f of Object.values(kinds)) for (let i = 0; i < Number(warm); ++i) await f();
      for (let done = 0; done < Number(calls); done += Number(batch)) {
        for (const [name, f] of Object.entries(kinds)) {
          const t = performance.now();
          for (let i = 0; i < Number(batch); ++i) await f();
          perCall[name].push((performance.now() - t) * 1000 / Number(batch));
        }
      }
      report('rtt_services', { exeUs: median(perCall.exe), queryUs: median(perCall.query),
                               refusedUs: median(perCall.refused) });
    },

    // The 5 MiB script fetched from the page's own origin, read whole, several times.
    async big(reps) {
      const times = [];
      let length = 0;
      for (let i = 0; i < Number(reps); ++i) {
        const t = performance.now();
        const r = await fetch('/big.js?rep=' + i, { cache: 'no-store' });
        length = (await r.arrayBuffer()).byteLength;
        times.push(performance.now() - t);
      }
      report('big', { medianMs: median(times), times, length });
    },

    // One body into one buffer: through stream_fetch and its events, or the page's own fetch().
    async body(port, size, mode) {
      const url = 'http://127.0.0.1:' + port + '/bytes/' + size;
      const t = performance.now();
      let bytes;
      let ended = true;
      let events = 0;
      if (mode === 'fetch') {
        const r = await fetch(url + '?cors=1', { cache: 'no-store' });
        bytes = new Uint8Array(await r.arrayBuffer());
      } else {
        const parts = [];
        const got = await stream(url, (chunk) => {
          ++events;
          parts.push(Uint8Array.from(chunk));
        }, 120000);
        ended = got.ended;
        bytes = concat(parts);
      }
      const ms = performance.now() - t;
      report('body', { mode, length: bytes.length, ended, ms, events,
                       bytesPerSecond: bytes.length / (ms / 1000) });
    },

    // Pieces stamped by the server with their write time; the delay of a piece is taken when
    // its stamp has arrived whole.
    async stamped(port, count, pieces, interval, size) {
      const n = Number(count), pieceSize = Number(size);
      const url = 'http://127.0.0.1:' + port + '/stamped?pieces=' + pieces + '&interval=' +
                  interval + '&size=' + size;
      const delays = [];
      let events = 0, bytes = 0, first = null, last = null;
      const one = () => {
        let pos = 0, digits = '';
        return stream(url, (chunk) => {
          const now = nowUs();
          if (first === null) first = now;
          last = now;
          ++events;
          bytes += chunk.length;
          for (let i = 0; i < chunk.length; ++i) {
            if (pos < 16) digits += String.fromCharCode(chunk[i]);
            if (pos === 15) {
              delays.push(now - Number(digits));
              digits = '';
            }
            pos = (pos + 1) % pieceSize;
          }
        }, 60000);
      };
      const got = await Promise.all(Array.from({ length: n }, one));
      const seconds = (last - first) / 1e6;
      report('stamped', {
        streams: n, ended: got.every((g) => g.ended), pieces: delays.length, events, bytes,
        eventsPerSecond: (events - 1) / seconds, piecesPerSecond: (delays.length - 1) / seconds,
        medianDelayUs: median(delays), p90DelayUs: quantile(delays, 0.9),
        timerStepUs: timerStep(),
      });
    },

    // Many slow streams open at once; reports once every one has its reply and a first piece,
    // then keeps them open until the program is stopped.
    async many(port, count, interval) {
      const n = Number(count);
      const url = 'http://127.0.0.1:' + port + '/slow?pieces=120&size=100&interval=' + interval;
      let events = 0, withPieces = 0;
      const all = Array.from({ length: n }, () => {
        let first = true;
        return stream(url, () => {
          ++events;
          if (first) ++withPieces;
          first = false;
        }, 600000);
      });
      const t = performance.now();
      while (withPieces < n && performance.now() - t < 60000) await sleep(100);
      report('many', { streams: n, withPieces, events, ms: performance.now() - t });
      await sleep(600000);
      await Promise.all(all);
    },

    // A large body read by a listener that spends `busyUs` of busy work on every event.
    // `scheme` "https" reads it from a TLS server instead.
    async slowread(port, size, busyUs, scheme = 'http') {
      const busy = Number(busyUs) / 1000;
      let bytes = 0, events = 0;
      const t = performance.now();
      const got = await stream(scheme + '://127.0.0.1:' + port + '/bytes/' + size, (chunk) => {
        ++events;
        bytes += chunk.length;
        if (busy > 0) {
          const until = performance.now() + busy;
          while (performance.now() < until) {}
        }
      }, Math.max(300000, Number(size) / 1048576 * 1000));  // a second a MiB, five minutes at least
      const ms = performance.now() - t;
      report('slowread', { bytes, events, ended: got.ended, ms, bytesPerSecond: bytes / (ms / 1000) });
    },

    // A file of `size` bytes written and read back through the file-system group, beside the
    // page's own fetch() of an asset of the same size, each `reps` times.
    async fsio(size, reps) {
      const n = Number(size);
      const bytes = new Uint8Array(n);
      for (let i = 0; i < n; ++i) bytes[i] = (i * 2654435761) >>> 24;
      const options = { baseDir: 'appData' };
      const rates = { write: [], read: [], fetch: [] };
      const rate = (t) => n / ((performance.now() - t) / 1000);
      for (let i = 0; i < Number(reps); ++i) {
        let t = performance.now();
        await H.fs.writeFile('bench.bin', bytes, options);
        rates.write.push(rate(t));
        t = performance.now();
        const back = await H.fs.readFile('bench.bin', options);
        rates.read.push(rate(t));
        if (back.length !== n) throw new Error('read ' + back.length + ' bytes');
        t = performance.now();
        const r = await fetch('/big16.bin?rep=' + i, { cache: 'no-store' });
        const got = (await r.arrayBuffer()).byteLength;
        rates.fetch.push(rate(t));
        if (got !== n) throw new Error('fetched ' + got + ' bytes');
      }
      report('fsio', { write: median(rates.write), read: median(rates.read), fetch: median(rates.fetch) });
    },

    // One transfer of `size` bytes, alone in its process so that the host's peak memory is its
    // own: writeFile of bytes made here, readFile of the file that the benchmark left in the
    // application data folder, or the page's own fetch() of the same bytes from a loopback server.
    async fsone(op, size, port) {
      const n = Number(size);
      const options = { baseDir: 'appData' };
      let bytes = null;
      if (op === 'write') {
        bytes = new Uint8Array(n);
        for (let i = 0; i < n; ++i) bytes[i] = (i * 2654435761) >>> 24;
      }
      const t = performance.now();
      let length = n;
      if (op === 'write') {
        await H.fs.writeFile('fsone.bin', bytes, options);
      } else if (op === 'read') {
        length = (await H.fs.readFile('fsone.bin', options)).length;
      } else {
        const r = await fetch('http://127.0.0.1:' + port + '/bytes/' + n + '?cors=1', { cache: 'no-store' });
        length = new Uint8Array(await r.arrayBuffer()).length;
      }
      report('fsone', { op, length, ms: performance.now() - t });
    },
  };

  exeDir.then(async (dir) => {
    report('start', { firstSent, firstAnswer: Date.now(), timeOrigin: performance.timeOrigin });
    const [name, ...args] = dir.split('/').pop().split('@');
    try {
      await (scenarios[name] || scenarios.idle)(...args);
    } catch (e) {
      report('exception', { error: String((e && e.stack) || e) });
    }
    console.log('BENCH-DONE');
  });
})();
