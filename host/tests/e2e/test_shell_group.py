"""The shell group from a real page: "cmd" runs /bin/sh with the page's arguments and streams its
output; anything else starts nothing; addresses go to the system's handler, here a desktop entry
of the test's own registered as the default for https."""
import os
import stat
import time
import unittest

from harness import PROGRAM, TIME_SCALE, Run


@unittest.skipUnless(PROGRAM, "needs the program")
class ShellGroupTest(unittest.TestCase):
    def start(self, scenario, prepare=None):
        run = Run(scenario)
        if prepare:
            prepare(run)
        run.start()
        self.addCleanup(run.stop)
        return run

    def test_command_runs_streams_takes_input_and_is_killed(self):
        run = self.start("command")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"reloaded"' in l, 90), "\n".join(run.lines))
        r = run.reports()
        self.assertEqual(r["execute"], {"ok": True, "value": {
            "code": 3, "signal": None, "stdout": "ac x y --z", "stderr": "b"}})
        one_close = [["close", {"code": 0, "signal": None}]]
        self.assertEqual(r["ordered"], {"same": True, "closes": one_close})
        self.assertEqual(r["interleaved"]["seen"], [
            ["out", "one\n"], ["err", "two\n"], ["out", "three\n"], ["close", {"code": 0, "signal": None}]])
        self.assertEqual(r["stdin"], {"out": "got:hello there\n", "closes": one_close})
        self.assertEqual(r["kill"]["seen"], [["out", "started\n"], ["close", {"code": None, "signal": 15}]])
        gone = {"ok": False, "error": "no such child process"}
        for case, signal in [("background", 15), ("reading", 15), ("stubborn", 9)]:
            self.assertEqual(r["kill-group"][case], {
                "seen": [["out", "started\n"], ["close", {"code": None, "signal": signal}]],
                "again": gone}, case)
        self.assertEqual(r["raw"]["value"]["stdout"], [255, 65])
        self.assertEqual(r["utf8-split"], {"out": "\u20ac!"})
        self.assertEqual(r["env-cwd"]["value"]["stdout"], "hi|/tmp")
        for name, outcome in r["refused"].items():
            quoted = '"' + name + '"'
            self.assertEqual(outcome, {"ok": False,
                                       "error": f"program {quoted} is not allowed by the shell scope"})
        self.assertTrue(r["control"]["ok"])
        self.assertTrue(os.path.exists(os.path.join(run.root, "started-control")))
        self.assertFalse(os.path.exists(os.path.join(run.root, "started-refused")))
        # The page that started the child went away: so did the child and the child's child,
        # which ignored SIGTERM.
        pids = [r["orphan"]["pid"], r["orphan"]["background"]]
        deadline = time.monotonic() + 10 * TIME_SCALE
        while time.monotonic() < deadline and any(map(alive, pids)):
            time.sleep(0.1)
        self.assertEqual([p for p in pids if alive(p)], [])

    def test_a_blank_target_link_goes_to_the_default_handler_and_the_page_stays(self):
        def register(run):
            got = os.path.join(run.root, "handled")
            handler = os.path.join(run.root, "handler.sh")
            with open(handler, "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s" "$1" > "{got}.part" && mv "{got}.part" "{got}"\n')
            os.chmod(handler, stat.S_IRWXU)
            apps = os.path.join(run.home, ".local", "share", "applications")
            os.makedirs(apps)
            with open(os.path.join(apps, "talvora-test-handler.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Test handler\n"
                        f"Exec={handler} %u\nMimeType=x-scheme-handler/https;\n")
            config = os.path.join(run.home, ".config")
            os.makedirs(config)
            with open(os.path.join(config, "mimeapps.list"), "w") as f:
                f.write("[Default Applications]\nx-scheme-handler/https=talvora-test-handler.desktop\n")
            run.got = got

        run = self.start("links", register)
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"link"' in l, 40), "\n".join(run.lines))
        r = run.reports()
        for address, outcome in r["open-refused"].items():
            self.assertEqual(outcome, {"ok": False,
                                       "error": f'address "{address}" is not allowed by the open rule'})
        self.assertEqual(r["link"]["before"], r["link"]["after"])
        self.assertEqual(r["link"]["host"], "object")
        self.assertEqual((r["link"]["popup"], r["link"]["windows"]), (True, ["main"]))
        self.assertEqual(len(run.window_ids()), 1)
        deadline = time.monotonic() + 15 * TIME_SCALE
        while time.monotonic() < deadline and not os.path.exists(run.got):
            time.sleep(0.1)
        with open(run.got) as f:
            self.assertEqual(f.read(), "https://127.0.0.1/clicked?q=1")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
