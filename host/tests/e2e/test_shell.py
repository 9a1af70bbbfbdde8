"""The window shell and the dispatcher, seen from a real page."""
import json
import os
import re
import socket
import subprocess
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
        def not_a_map(command, what):
            return {"ok": False, "error": f"invalid args `args` for command `{command}`: "
                                          f"invalid type: {what}, expected a map"}
        self.assertEqual(r["exe-dir-array"], not_a_map("get_exe_dir", "sequence"))
        self.assertEqual(r["fetch-array"], not_a_map("stream_fetch", "sequence"))
        self.assertEqual(r["save-array"], not_a_map("save_user_config", "sequence"))
        self.assertEqual(r["save-number"], not_a_map("save_user_config", "integer `5`"))
        self.assertEqual(r["save-null"], not_a_map("save_user_config", "null"))
        # No call of the scenario may write the configuration file.
        self.assertFalse(os.path.exists(os.path.join(run.home, ".config", "Pelmora")))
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
        # Refusals are answered as rejections of the page script's kind: "0" and a JSON string.
        self.assertEqual(r["refused-secret"], {
            "type": "string", "value": '0"not allowed: only the pages of talvora://localhost may call the host"'})
        self.assertEqual(r["refused-not-text"], {"type": "string", "value": '0"the host takes only text messages"'})

        run.close_window()
        self.assertEqual(run.wait_exit(), 0)
        self.assertIn("refused a command from a page or frame outside", run.stderr)
        self.assertIn("[talvora] malformed command message: parse error at line 1, column ", run.stderr)

    def test_oversized_messages_are_refused_for_their_size(self):
        limit = 256 << 20
        run = self.run_scenario(f"oversized@{1 << 30}@{limit + 1}")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"after"' in l, 120),
                             "\n".join(run.lines) + run.stderr)
        r = run.reports()
        self.assertFalse(r["oversized"]["ok"])
        size = re.fullmatch(rf"command message of at least (\d+) bytes exceeds the limit of {limit} bytes",
                            r["oversized"]["error"])
        self.assertIsNotNone(size, r["oversized"])
        self.assertGreater(int(size.group(1)), 1 << 30)
        self.assertEqual(r["raw"], {"answer": f'0"command message of at least {limit + 1} bytes '
                                              f'exceeds the limit of {limit} bytes"'})
        self.assertEqual(r["after"], {"ok": True, "value": os.path.dirname(run.program)})

    def test_a_page_that_replaces_builtins_never_sees_the_hosts_messages(self):
        run = self.run_scenario("hostile")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"frame-tries"' in l, 40),
                             "\n".join(run.lines))
        r = run.reports()
        exe_dir = {"ok": True, "value": os.path.dirname(run.program)}
        self.assertEqual(r["hostile"], {"results": [exe_dir, exe_dir], "heard": {"n": 1},
                                        "title": "Talvora", "leaks": [], "others": []})
        self.assertEqual(r["frame-tries"]["outcome"], [
            'answered 0"not allowed: only the pages of talvora://localhost may call the host"'] * 3)
        # The page's own document still has the host's ear.
        self.assertIsNone(run.proc.poll())

    def test_exit_app_ends_at_once_without_an_answer(self):
        run = self.run_scenario("exit")
        self.assertEqual(run.wait_exit(), 0, run.stderr)
        self.assertTrue(run.wait_closed())
        r = run.reports()
        self.assertIn("before-exit", r)
        self.assertNotIn("exit-answered", r)
        self.assertNotIn("still-running", r)

    def test_the_windows_class_is_the_one_the_desktop_entry_names(self):
        entry = os.path.join(os.path.dirname(__file__), "..", "..", "src", "main",
                             "com.brasko.talvora.desktop.in")
        with open(entry) as f:
            wm_class = re.search(r"^StartupWMClass=(.*)$", f.read(), re.M).group(1)
        # Whatever the program's file is called.
        for name in ("talvora", "talvora-2.17.0"):
            with self.subTest(name):
                run = Run("idle")
                self.addCleanup(run.stop)
                if name != "talvora":
                    renamed = os.path.join(os.path.dirname(run.program), name)
                    os.rename(run.program, renamed)
                    run.program = renamed
                run.start()
                deadline = time.monotonic() + 30
                while not run.window_ids() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(run.window_ids(), run.stderr)
                shown = subprocess.run(["xprop", "-id", run.window_ids()[0], "WM_CLASS"],
                                       capture_output=True, text=True, timeout=10).stdout
                self.assertEqual(shown.strip(), f'WM_CLASS(STRING) = "talvora", "{wm_class}"')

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
