"""The window shell and the dispatcher, seen from a real page."""
import json
import os
import re
import socket
import time
import unittest

from harness import CLOSED, TIME_SCALE, Run, full_pipe


class ShellTest(unittest.TestCase):
    def run_scenario(self, scenario, **kw):
        run = Run(scenario, **kw).start()
        self.addCleanup(run.stop)
        return run

    def test_every_address_served_the_page_has_the_interface(self):
        run = self.run_scenario("origins")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"query"' in l, 40), "\n".join(run.lines))
        r = run.reports()
        self.assertEqual(r["bare"], {"href": "talvora://localhost/", "type": "object"})
        self.assertEqual(r["query"], {"href": "talvora://localhost/?x", "type": "object"})

    def test_commands_events_and_close(self):
        run = self.run_scenario("basic")
        self.assertTrue(run.wait_done(), "page did not finish:\n" + "\n".join(run.lines) + run.stderr)
        r = run.reports()
        self.assertEqual(r["host-at-start"]["type"], "object")
        self.assertEqual(r["exe-dir"], {"ok": True, "value": os.path.dirname(run.program)})
        self.assertEqual(r["exe-dir-args"]["value"], os.path.dirname(run.program))
        # Arguments that are not an object hold none of the members a command looks for.
        self.assertEqual(r["exe-dir-array"]["value"], os.path.dirname(run.program))
        self.assertEqual(r["fetch-array"], {
            "ok": False, "error": "invalid args `method` for command `stream_fetch`: "
                                  "command stream_fetch missing required key method"})
        for name in ["Get_exe_dir", "get_exe_dir ", "get_exe_dirx", "", "nope"]:
            self.assertEqual(r["unknown:" + name], {"ok": False, "error": f"command {name} not found"})
        self.assertEqual(r["plugin"], {"ok": False, "error": "plugin shell not found"})
        self.assertEqual(r["save-int"]["error"],
                         "invalid args `serverurl` for command `save_user_config`: "
                         "invalid type: integer `5`, expected a string")
        self.assertEqual(r["save-bool"]["error"],
                         "invalid args `loginToken` for command `save_user_config`: "
                         "invalid type: boolean `true`, expected a string")
        self.assertEqual(r["app"], {"name": "Talvora", "version": "2.16.1"})
        self.assertEqual(r["events"]["heard"], [
            ["once", {"n": 1}], ["second", {"n": 1}], ["first", {"n": 1}, "main", "ping"],
            ["first", {"n": 2}, "main", "ping"]])
        self.assertEqual(r["unreadable"], {"settled": False})
        # The forged message from the other origin's frame did not end the program.
        self.assertEqual(r["frame"], {"alive": True})

        run.close_window()
        self.assertEqual(run.wait_exit(), 0)
        self.assertIn("refused a command from a page or frame outside", run.stderr)
        self.assertIn("[talvora] malformed command message: [json.exception.parse_error", run.stderr)

    def test_exit_app_ends_at_once_without_an_answer(self):
        run = self.run_scenario("exit")
        self.assertEqual(run.wait_exit(), 0, run.stderr)
        self.assertTrue(run.wait_closed())
        r = run.reports()
        self.assertIn("before-exit", r)
        self.assertNotIn("exit-answered", r)
        self.assertNotIn("still-running", r)

    def test_a_flood_of_refusals_holds_up_neither_calls_nor_the_close(self):
        count = 50000
        for case in ("standard error read", "standard error full and unread"):
            with self.subTest(case):
                run = Run(f"flood@{count}")
                self.addCleanup(run.stop)
                if case.endswith("unread"):
                    r, w = full_pipe()
                    self.addCleanup(os.close, r)
                    run.start(stderr=w)
                    os.close(w)
                else:
                    run.start()
                saved = os.path.join(run.home, ".config", "Pelmora", "user-config.json")
                deadline = time.monotonic() + 120 * TIME_SCALE
                while not os.path.exists(saved) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(os.path.exists(saved), "the call after the flood was not answered")
                with open(saved, encoding="utf-8") as f:
                    answer = json.loads(json.load(f)["serverurl"])
                self.assertEqual(answer, {"ok": True, "value": os.path.dirname(run.program)})
                run.close_window()
                self.assertEqual(run.wait_exit(), 0)
                if case.endswith("unread"):
                    continue
                # One line for the first refusal of a kind; the rest are counted.
                refused = "refused a command from a page or frame outside talvora://localhost"
                written = counted = 0
                for line in run.stderr.splitlines():
                    if line == "talvora: " + refused:
                        written += 1
                    elif m := re.fullmatch(r"talvora: (\d+) more like: " + re.escape(refused), line):
                        counted += int(m.group(1))
                self.assertEqual(written + counted, count, run.stderr[-2000:])
                self.assertLess(written, 10)

    def test_a_closed_standard_output_takes_no_descriptor_of_the_program(self):
        # A port of the loopback host that refuses connections: bound, never listening.
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            run = Run(f"failing-fetch@{refusing.getsockname()[1]}")
            self.addCleanup(run.stop)
            run.start(stdout=CLOSED)
            # The page asks for this asset once the failed fetch has written its line.
            self.assertIsNotNone(run.wait_for(lambda l: "asset not found: /after-fetch-599" in l),
                                 run.stderr)
            run.close_window()
            self.assertEqual(run.wait_exit(), 0, run.stderr)

    def test_failed_build_and_run_ends_with_101(self):
        run = self.run_scenario("idle", env={"DISPLAY": ":4242", "WAYLAND_DISPLAY": ""})
        self.assertEqual(run.wait_exit(), 101)
        self.assertTrue(run.wait_closed())
        lines = [l for l in run.stderr.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertTrue(lines[0].startswith("error while running the window-shell application: "), lines)


if __name__ == "__main__":
    unittest.main()
