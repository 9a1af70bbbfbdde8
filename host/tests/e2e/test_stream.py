"""The streaming fetch bridge from a real page: reply, events, several requests at once."""
import hashlib
import http.server
import os
import subprocess
import threading
import time
import unittest
import urllib.request

from harness import Run


class TestServer:
    def __init__(self, *args):
        self.proc = subprocess.Popen([os.environ["TALVORA_TEST_HTTP_SERVER"], *args],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as r:
            return r.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


# A page of another origin that defines every name the host's page protocol has used, and tries
# the message handler itself. It reports what reached it on the console.
FOREIGN_PAGE = b"""<!doctype html><html><body><script>
const got = [];
const trap = (name) => (...args) => {
  got.push(name);
  console.log('FOREIGN-GOT ' + name + ' ' + JSON.stringify(args).slice(0, 300));
};
const names = ['r', 'e', 'b', 'l', 'bad', 'settle', 'deliver', 'dispatch'];
window.__TALVORA_HOST__ = Object.fromEntries(names.map((n) => [n, trap(n)]));
window.__bare = trap('__bare');
const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvora;
const settled = ['pull', 'invoke', 'shell'].map((kind) =>
  // The host answers a refusal as it answers a rejected call: "0" and the text as JSON.
  port.postMessage(JSON.stringify({ secret: 'guess', doc: 'x', kind, cmd: 'get_exe_dir' })).then(
    (v) => {
      if (typeof v === 'string' && v.startsWith('0"not allowed')) {
        console.log('FOREIGN-REFUSED ' + kind + ' ' + JSON.parse(v.slice(1)));
        return;
      }
      got.push(kind);
      console.log('FOREIGN-GOT ' + kind + ' ' + v);
    },
    (e) => console.log('FOREIGN-REFUSED ' + kind + ' ' + e.message)));
// Whatever the host still sends after the navigation has four seconds to show up here.
Promise.all([...settled, new Promise((r) => setTimeout(r, 4000))]).then(
  () => console.log('FOREIGN-DONE ' + got.length));
</script></body></html>"""


class ForeignPages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        # Slow to answer, so that the host's answers and events meet the navigation under way.
        time.sleep(0.5)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
        self.end_headers()
        self.wfile.write(FOREIGN_PAGE)

    def log_message(self, *args):
        pass


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.server = TestServer()
        self.addCleanup(self.server.stop)

    def run_scenario(self, name, *args):
        run = Run("@".join([name, str(self.server.port), *map(str, args)])).start()
        self.addCleanup(run.stop)
        return run

    def test_bodies_reach_the_page_whole_and_in_order(self):
        run = self.run_scenario("stream")
        self.assertTrue(run.wait_done(90), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)

        big = r["big"]
        expected = self.server.get("/bytes/10485760")
        self.assertEqual(big["status"], 200)
        self.assertEqual(big["statusText"], "OK")
        self.assertTrue(big["ended"])
        self.assertEqual(big["length"], len(expected))
        self.assertEqual(big["contentLength"], str(len(expected)))
        self.assertEqual(big["sha256"], hashlib.sha256(expected).hexdigest())

        two = r["two"]
        self.assertEqual(len(set(two["ids"])), 2)
        self.assertEqual(two["lengths"], [20000, 10500])
        self.assertEqual(two["ended"], [True, True])
        self.assertEqual(two["sha256"], [
            hashlib.sha256(self.server.get("/slow?pieces=20&size=1000&interval=0")).hexdigest(),
            hashlib.sha256(self.server.get("/slow?pieces=15&size=700&interval=0")).hexdigest()])

        self.assertEqual(r["mailto"], {"status": 599, "statusText": "Error", "headers": {},
                                       "body": "URL scheme is not allowed"})
        self.assertIn('Error response: "URL scheme is not allowed"', run.stdout)

        self.assertEqual(r["bad-args"], {
            "ok": False,
            "error": "invalid args `body` for command `stream_fetch`: "
                     "command stream_fetch missing required key body"})
        self.assertEqual(r["unheard"], {"status": 200, "late": 0})

        run.close_window()
        self.assertEqual(run.wait_exit(), 0)

    def test_a_chat_stream_over_https_and_http2(self):
        tls = TestServer("--tls", os.environ["TALVORA_TEST_TLS_DIR"], "--alpn", "h2")
        self.addCleanup(tls.stop)
        run = Run(f"https@{tls.port}").start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_done(60), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)
        chat = r["https"]
        self.assertEqual(chat["status"], 200)
        self.assertEqual(chat["protocol"], "HTTP/2")
        self.assertEqual(chat["contentType"], "text/event-stream")
        self.assertTrue(chat["ended"])
        expected = "".join(f'data: {{"n":{i}}}\n\n' for i in range(30)) + "data: [DONE]\n\n"
        self.assertEqual(chat["text"], expected)
        self.assertGreaterEqual(chat["pieces"], 20, "the events came as they were written")

    def test_an_answer_after_a_reload_reaches_nothing(self):
        run = self.run_scenario("reload")
        self.assertTrue(run.wait_done(30), "\n".join(run.lines))
        self.assertIn("after-reload", run.reports())
        self.assertNotIn("exception", run.reports())
        self.assertFalse(any("[talvora]" in l for l in run.lines), "\n".join(run.lines))

    def test_a_page_shown_again_after_going_back_hears_its_events(self):
        run = self.run_scenario("back")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"after-back"' in l, 60),
                             "\n".join(run.lines))
        back = run.reports()["after-back"]
        self.assertEqual((back["status"], back["ended"], back["length"]), (200, True, 30), back)

    def test_a_page_of_another_origin_observes_nothing(self):
        foreign = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignPages)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        self.addCleanup(foreign.server_close)
        self.addCleanup(foreign.shutdown)
        run = self.run_scenario("foreign", foreign.server_address[1])
        self.assertIsNotNone(run.wait_for(lambda l: "FOREIGN-DONE" in l, 40), "\n".join(run.lines))
        self.assertIn("leaving", run.reports())
        self.assertFalse(any("FOREIGN-GOT" in l for l in run.lines), "\n".join(run.lines))
        self.assertIn("FOREIGN-DONE 0", run.stdout + run.stderr)
        for kind in ("pull", "invoke", "shell"):
            self.assertTrue(any(f"FOREIGN-REFUSED {kind} not allowed" in l for l in run.lines),
                            "\n".join(run.lines))
        self.assertIn("refused a command from http://127.0.0.1", run.stderr)
        # The host is still well: the window closes normally.
        self.assertIsNone(run.proc.poll())
        run.close_window()
        self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
