"""Window-state persistence across runs of the real program, under a window manager.

The window is moved, resized, maximised and closed through the window manager (wmctrl), as a
user would, and its placement is read back from the X server (xwininfo, xprop). Positions are
those of the window's frame, which is what the program keeps.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import PROGRAM, TIME_SCALE, Run

STATE_FILE = os.path.join(".config", "com.brasko.talvora", ".window-state")


def x11(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=10).stdout


def geometry(wid):
    """(frame x, frame y, inner width, inner height, maximised) of a window, or None."""
    info = x11("xwininfo", "-id", wid)
    values = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):"
                             r"\s*(-?\d+)", info, re.M))
    if len(values) < 4:
        return None
    extents = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)",
                        x11("xprop", "-id", wid, "_NET_FRAME_EXTENTS"))
    left, top = (int(extents.group(1)), int(extents.group(3))) if extents else (0, 0)
    state = x11("xprop", "-id", wid, "_NET_WM_STATE")
    maximised = "MAXIMIZED_VERT" in state and "MAXIMIZED_HORZ" in state
    return (int(values["Absolute upper-left X"]) - left, int(values["Absolute upper-left Y"]) - top,
            int(values["Width"]), int(values["Height"]), maximised)


def settled(wid, want=None, timeout=8):
    """The window's geometry once it stops changing (and matches `want`, when given)."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    last, same = None, 0
    while time.monotonic() < deadline:
        now = geometry(wid)
        same = same + 1 if now == last and now is not None else 0
        last = now
        if same >= 3 and (want is None or want(now)):
            return now
        time.sleep(0.1)
    return last


@unittest.skipUnless(PROGRAM and shutil.which("wmctrl") and shutil.which("xwininfo"),
                     "needs the program, wmctrl and xwininfo")
class WindowStateTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="talvora-ws-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.state_path = os.path.join(self.home, STATE_FILE)
        screen = re.search(r"dimensions:\s*(\d+)x(\d+)", x11("xdpyinfo"))
        self.screen = (int(screen.group(1)), int(screen.group(2)))

    def start(self, scenario="idle"):
        run = Run(scenario, home=self.home).start()
        self.addCleanup(run.stop)
        deadline = time.monotonic() + 30 * TIME_SCALE
        while time.monotonic() < deadline and not run.window_ids():
            if run.proc.poll() is not None:
                self.fail("the program ended before its window appeared:\n" + run.stderr)
            time.sleep(0.1)
        ids = run.window_ids()
        self.assertEqual(len(ids), 1, run.stderr)
        run.wid = ids[0]
        return run

    def close(self, run):
        run.close_window()
        self.assertEqual(run.wait_exit(), 0, run.stderr)

    def place(self, run, x, y, width, height):
        subprocess.run(["wmctrl", "-i", "-r", run.wid, "-e", f"0,{x},{y},{width},{height}"],
                       check=True, timeout=10)
        return settled(run.wid, lambda g: g[:4] == (x, y, width, height))

    def maximise(self, run, on):
        subprocess.run(["wmctrl", "-i", "-r", run.wid, "-b",
                        ("add" if on else "remove") + ",maximized_vert,maximized_horz"],
                       check=True, timeout=10)
        return settled(run.wid, lambda g: g[4] == on)

    def saved(self):
        with open(self.state_path, encoding="utf-8") as f:
            return json.load(f)

    def write_state(self, text):
        os.makedirs(os.path.dirname(self.state_path), exist_ok=True)
        with open(self.state_path, "w", encoding="utf-8") as f:
            f.write(text)

    def record(self, x, y, width, height, maximized=False):
        return {"x": x, "y": y, "width": width, "height": height, "maximized": maximized,
                "visible": True, "decorated": True, "fullscreen": False}

    def assert_on_screen(self, g):
        self.assertTrue(0 <= g[0] < self.screen[0] and 0 <= g[1] < self.screen[1], g)

    def test_first_start_opens_configured_and_close_saves_main(self):
        run = self.start()
        g = settled(run.wid)
        self.assertEqual(g[2:], (960, 600, False))
        self.assertFalse(os.path.exists(self.state_path))
        self.close(run)
        self.assertEqual(self.saved(), {"main": self.record(g[0], g[1], 960, 600)})
        self.assertEqual(os.stat(os.path.dirname(self.state_path)).st_mode & 0o777, 0o700)

    def test_placement_and_maximised_state_survive_restarts(self):
        run = self.start()
        self.assertEqual(self.place(run, 150, 120, 720, 480), (150, 120, 720, 480, False))
        self.close(run)
        self.assertEqual(self.saved()["main"], self.record(150, 120, 720, 480))

        run = self.start()
        self.assertEqual(settled(run.wid), (150, 120, 720, 480, False))
        self.assertTrue(self.maximise(run, True)[4])
        self.close(run)
        self.assertEqual(self.saved()["main"], self.record(150, 120, 720, 480, maximized=True))

        run = self.start()
        g = settled(run.wid)
        self.assertTrue(g[4], g)
        self.assertGreater(g[2], 720)
        self.assertEqual(self.maximise(run, False), (150, 120, 720, 480, False))
        self.close(run)
        self.assertEqual(self.saved()["main"], self.record(150, 120, 720, 480))

    def test_moved_then_maximised_in_one_run_returns_to_the_move(self):
        run = self.start()
        settled(run.wid)
        self.assertEqual(self.place(run, 210, 90, 800, 500), (210, 90, 800, 500, False))
        self.assertTrue(self.maximise(run, True)[4])
        self.close(run)
        self.assertEqual(self.saved()["main"], self.record(210, 90, 800, 500, maximized=True))

        run = self.start()
        self.assertTrue(settled(run.wid)[4])
        self.assertEqual(self.maximise(run, False), (210, 90, 800, 500, False))
        self.close(run)

    def test_resized_and_at_once_maximised_returns_to_the_resize(self):
        run = self.start()
        g = settled(run.wid)
        for args in (["-e", "0,-1,-1,780,470"], ["-b", "add,maximized_vert,maximized_horz"]):
            subprocess.run(["wmctrl", "-i", "-r", run.wid] + args, check=True, timeout=10)
        self.assertTrue(settled(run.wid, lambda g: g[4])[4])
        self.close(run)
        self.assertEqual(self.saved()["main"], self.record(g[0], g[1], 780, 470, maximized=True))

    def test_saved_position_off_every_monitor_keeps_the_size(self):
        self.write_state(json.dumps({"main": self.record(5000, 4000, 640, 420)}))
        run = self.start()
        g = settled(run.wid)
        self.assertEqual(g[2:], (640, 420, False))
        self.assert_on_screen(g)
        self.close(run)
        self.assertEqual(self.saved()["main"], self.record(g[0], g[1], 640, 420))

    def test_saved_sizes_beyond_what_a_window_can_be_are_bounded(self):
        self.write_state(json.dumps({"main": self.record(10, 10, 1e10, 0.25)}))
        run = self.start()
        g = settled(run.wid)
        self.assertTrue(0 < g[2] <= 32767 and 0 < g[3] <= 32767, g)
        self.close(run)
        self.assertNotIn("Gdk-", run.stderr)
        self.assertNotIn("Gtk-", run.stderr)
        saved = self.saved()["main"]
        self.assertTrue(0 < saved["width"] <= 32767 and 0 < saved["height"] <= 32767, saved)

    def test_exit_app_does_not_write(self):
        for earlier in [None, json.dumps({"main": self.record(200, 100, 700, 500)}, indent=1)]:
            with self.subTest(earlier=earlier is not None):
                if earlier is not None:
                    self.write_state(earlier)
                run = self.start("ws_exit_after_resize")
                self.assertTrue(run.wait_for(lambda l: "ws-ready" in l), run.stderr)
                self.place(run, 300, 250, 777, 444)
                self.assertEqual(run.wait_exit(), 0, run.stderr)
                self.assertTrue(run.wait_closed())
                self.assertEqual(run.reports()["resized"], {"ok": True})
                self.assertNotIn("still-running", run.reports())
                if earlier is None:
                    self.assertFalse(os.path.exists(self.state_path))
                else:
                    with open(self.state_path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), earlier)

    def test_damaged_file_gives_the_configured_placement_and_is_replaced(self):
        for damaged in ['{"main": {"width": 700, "height": 5', "\x00\xff garbage",
                        json.dumps({"main": {"width": "700", "height": 500, "x": 1, "y": 2}})]:
            with self.subTest(damaged=damaged):
                self.write_state(damaged)
                run = self.start()
                g = settled(run.wid)
                self.assertEqual(g[2:], (960, 600, False))
                self.close(run)
                self.assertEqual(self.saved(), {"main": self.record(g[0], g[1], 960, 600)})

    def test_close_while_a_body_streams_still_writes(self):
        server = subprocess.Popen([os.environ["TALVORA_TEST_HTTP_SERVER"]], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        port = int(server.stdout.readline())
        run = self.start(f"port-{port}/ws_stream")
        self.assertTrue(run.wait_for(lambda l: '"step":"streaming"' in l), run.stderr)
        g = settled(run.wid)
        # The body takes a minute; the close does not wait for it.
        started = time.monotonic()
        self.close(run)
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(run.reports()["reply"], {"ok": True, "status": 200})
        self.assertEqual(self.saved(), {"main": self.record(g[0], g[1], 960, 600)})

    def test_page_commands_save_now_and_restore_by_label(self):
        run = self.start("ws_commands")
        self.assertTrue(run.wait_for(lambda l: "ws-ready" in l), run.stderr)
        self.place(run, 100, 90, 700, 450)
        self.assertTrue(run.wait_for(lambda l: '"step":"save"' in l), run.stderr)
        self.assertEqual(run.reports()["save"], {"ok": True, "value": None})
        self.assertEqual(self.saved(), {"main": self.record(100, 90, 700, 450)})

        self.place(run, 400, 300, 820, 500)
        self.assertTrue(run.wait_for(lambda l: "E2E-DONE" in l), run.stderr)
        r = run.reports()
        self.assertEqual(r["restore"], {"ok": True, "value": None})
        self.assertEqual(r["restored"], {"ok": True, "width": 700, "height": 450})
        # Only the size was restored: the window stays where it was moved.
        self.assertEqual(settled(run.wid)[:2], (400, 300))
        self.assertEqual(r["errors"], {
            "unknown": {"ok": False, "error": "plugin window-state has no command `restore_window`"},
            "flags": {"ok": False, "error": "invalid args `flags` for command `save_window_state`: "
                                            "expected an integer from 0 to 63, got \"all\""},
            "window": {"ok": False, "error": "window \"other\" not found"},
            "other": {"ok": False, "error": "plugin window-statex not found"},
        })
        self.close(run)


if __name__ == "__main__":
    unittest.main()
