"""The streaming fetch bridge from a real page: reply, events, several requests at once."""
import hashlib
import os
import subprocess
import unittest
import urllib.request

from harness import Run


class TestServer:
    def __init__(self):
        self.proc = subprocess.Popen([os.environ["TALVORA_TEST_HTTP_SERVER"]],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as r:
            return r.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.server = TestServer()
        self.addCleanup(self.server.stop)

    def run_scenario(self, name):
        run = Run(f"{name}@{self.server.port}").start()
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

    def test_an_answer_after_a_reload_only_warns(self):
        run = self.run_scenario("reload")
        self.assertTrue(run.wait_done(30), "\n".join(run.lines))
        self.assertIn("after-reload", run.reports())
        self.assertTrue(any("no pending call" in l for l in run.lines), "\n".join(run.lines))


if __name__ == "__main__":
    unittest.main()
