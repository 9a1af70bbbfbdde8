"""The windows and application groups from a real page, checked against what the X server and the
window manager report (xwininfo, xprop, wmctrl)."""
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import PROGRAM, TIME_SCALE, Run

REFUSED = ["requestUserAttention", "setResizable", "setTitle", "maximize", "unmaximize",
           "toggleMaximize", "minimize", "unminimize", "hide", "setDecorations", "setAlwaysOnTop",
           "setContentProtected", "setSize", "setMinSize", "setMaxSize", "setPosition",
           "setFullscreen", "setIcon", "setSkipTaskbar", "setCursorGrab", "setCursorVisible",
           "setCursorIcon", "setCursorPosition", "setIgnoreCursorEvents", "startDragging"]


def x11(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=10).stdout


def windows_of(pid):
    """{title: window id} of the program's top-level windows."""
    out = {}
    for line in x11("wmctrl", "-lp").splitlines():
        parts = line.split(None, 4)
        if len(parts) >= 4 and parts[2] == str(pid):
            out[parts[4] if len(parts) > 4 else ""] = parts[0]
    return out


def geometry(wid):
    """Inner position and size, frame extents (left, right, top, bottom) and _NET_WM_STATE."""
    info = x11("xwininfo", "-id", wid)
    v = {k: int(n) for k, n in re.findall(
        r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s*(-?\d+)", info, re.M)}
    m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", x11("xprop", "-id", wid, "_NET_FRAME_EXTENTS"))
    extents = tuple(map(int, m.groups())) if m else (0, 0, 0, 0)
    return {"x": v["Absolute upper-left X"], "y": v["Absolute upper-left Y"], "width": v["Width"],
            "height": v["Height"], "extents": extents,
            "state": x11("xprop", "-id", wid, "_NET_WM_STATE")}


def screen():
    m = re.search(r"dimensions:\s*(\d+)x(\d+)", x11("xdpyinfo"))
    return int(m.group(1)), int(m.group(2))


def wait_windows(run, titles, timeout=30):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < deadline:
        found = windows_of(run.proc.pid)
        if all(t in found for t in titles):
            return found
        time.sleep(0.1)
    return windows_of(run.proc.pid)


@unittest.skipUnless(PROGRAM and shutil.which("wmctrl") and shutil.which("xwininfo"),
                     "needs the program, wmctrl and xwininfo")
class WindowsTest(unittest.TestCase):
    def start(self, scenario, home=None):
        run = Run(scenario, home=home).start()
        self.addCleanup(run.stop)
        return run

    def test_queries_refusals_center_and_a_second_window(self):
        run = self.start("windows")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"queries"' in l, 40),
                             "\n".join(run.lines))
        main = wait_windows(run, ["Talvora"])["Talvora"]
        g = geometry(main)
        r = run.reports()
        left, right, top, bottom = g["extents"]
        q = r["queries"]
        self.assertEqual(q["title"], "Talvora")
        self.assertEqual(q["innerSize"], {"width": g["width"], "height": g["height"]})
        self.assertEqual(q["innerSize"], {"width": 960, "height": 600})
        self.assertEqual(q["innerPosition"], {"x": g["x"], "y": g["y"]})
        self.assertEqual(q["outerPosition"], {"x": g["x"] - left, "y": g["y"] - top})
        self.assertEqual(q["outerSize"], {"width": g["width"] + left + right,
                                          "height": g["height"] + top + bottom})
        self.assertEqual(q["scaleFactor"], 1)
        self.assertTrue(q["isFocused"])
        self.assertEqual([q[k] for k in ("isMaximized", "isMinimized", "isFullscreen", "isVisible",
                                         "isDecorated", "isResizable")],
                         [False, False, False, True, True, True])
        self.assertIn(q["theme"], ("light", "dark"))
        width, height = screen()
        monitor = {"position": {"x": 0, "y": 0}, "size": {"width": width, "height": height},
                   "scaleFactor": 1}
        self.assertEqual({k: q["currentMonitor"][k] for k in monitor}, monitor)
        self.assertEqual(len(q["availableMonitors"]), 1)
        self.assertEqual(r["keys"], {"keys": ["create", "getAll", "getCurrent"], "hasProcess": False})

        self.assertIsNotNone(run.wait_for(lambda l: '"step":"refused"' in l, 30),
                             "\n".join(run.lines))
        refusals = run.reports()["refused"]
        for op in REFUSED:
            self.assertEqual(refusals[op], {"ok": False, "error": f"window > {op} is not allowed"})
        self.assertEqual(refusals["app.hide"], {"ok": False, "error": "app > hide is not allowed"})
        self.assertEqual(refusals["app.show"], {"ok": False, "error": "app > show is not allowed"})

        self.assertIsNotNone(run.wait_for(lambda l: '"step":"main-finished"' in l, 60),
                             "\n".join(run.lines))
        r = run.reports()
        c = r["centered"]
        centre_x = c["outerPosition"]["x"] + c["outerSize"]["width"] / 2
        centre_y = c["outerPosition"]["y"] + c["outerSize"]["height"] / 2
        self.assertLessEqual(abs(centre_x - width / 2), 1, c)
        self.assertLessEqual(abs(centre_y - height / 2), 1, c)
        self.assertEqual(c["placed"], {"x": 30, "y": 40})

        self.assertEqual(r["created"], {"ok": True, "label": "second"})
        self.assertEqual(r["second-ready"], {"ready": True})
        done = r["main-finished"]
        self.assertEqual(done["again"], {"ok": False,
                                         "error": 'a window with the label "second" already exists'})
        self.assertEqual(done["foreign"], {
            "ok": False, "error": 'window url "https://127.0.0.1/" is not a page of talvora://localhost'})
        self.assertEqual(done["badWidth"]["ok"], False)
        self.assertIn("width", done["badWidth"]["error"])
        self.assertEqual(done["all"], ["main", "second"])
        self.assertEqual(done["secondTitle"], "Second")
        self.assertEqual(done["secondSize"], {"width": 420, "height": 320})
        # The event aimed at the second window reached only its page.
        self.assertEqual(done["heardHere"], [])
        self.assertEqual(r["second-heard"], {"heard": [["second", {"n": 1}]]})
        found = windows_of(run.proc.pid)
        self.assertEqual(sorted(found), ["Second", "Talvora"])
        # The window created last has the focus, as the window manager says.
        active = re.search(r"window id # (0x[0-9a-f]+)", x11("xprop", "-root", "_NET_ACTIVE_WINDOW"))
        self.assertEqual(int(active.group(1), 16), int(found["Second"], 16))
        self.assertEqual(done["focused"], {"main": False, "second": True})
        sg = geometry(found["Second"])
        self.assertEqual((sg["width"], sg["height"]), (420, 320))
        self.assertEqual((sg["x"] - sg["extents"][0], sg["y"] - sg["extents"][2]),
                         (c["outerPosition"]["x"], c["outerPosition"]["y"]))

    def test_a_created_window_comes_back_where_it_was_left(self):
        home = tempfile.mkdtemp(prefix="talvora-windows-home-")
        self.addCleanup(shutil.rmtree, home, True)
        run = self.start("second_window", home=home)
        found = wait_windows(run, ["Talvora", "Second"])
        self.assertIn("Second", found, "\n".join(run.lines))
        wid = found["Second"]
        subprocess.run(["wmctrl", "-i", "-r", wid, "-e", "0,210,160,500,380"], check=True, timeout=10)
        deadline = time.monotonic() + 10 * TIME_SCALE
        while time.monotonic() < deadline:
            g = geometry(wid)
            if (g["width"], g["height"]) == (500, 380) and g["x"] - g["extents"][0] == 210:
                break
            time.sleep(0.1)
        moved = geometry(wid)
        time.sleep(0.5)
        # Closing the main window ends the program, and the window still open is saved as it is.
        subprocess.run(["wmctrl", "-i", "-c", found["Talvora"]], check=False, timeout=10)
        self.assertEqual(run.wait_exit(), 0, run.stderr)
        with open(os.path.join(home, ".config", "com.brasko.talvora", ".window-state")) as f:
            saved = json.load(f)
        self.assertEqual({k: saved["second"][k] for k in ("x", "y", "width", "height")},
                         {"x": 210, "y": 160, "width": 500, "height": 380})

        again = self.start("second_window", home=home)
        wid = wait_windows(again, ["Talvora", "Second"])["Second"]
        deadline = time.monotonic() + 10 * TIME_SCALE
        while time.monotonic() < deadline:
            g = geometry(wid)
            if (g["x"], g["y"], g["width"], g["height"]) == (moved["x"], moved["y"], 500, 380):
                break
            time.sleep(0.1)
        g = geometry(wid)
        self.assertEqual((g["x"], g["y"], g["width"], g["height"]),
                         (moved["x"], moved["y"], 500, 380))

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_drag_region_press_stays_and_double_click_toggles_maximized(self):
        run = self.start("drag")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"drag-ready"' in l, 40),
                             "\n".join(run.lines))
        wid = wait_windows(run, ["Talvora"])["Talvora"]
        time.sleep(0.5)
        before = geometry(wid)
        x, y = before["x"] + 200, before["y"] + 200

        def xdotool(*args):
            subprocess.run(["xdotool", *map(str, args)], check=True, timeout=10)

        xdotool("mousemove", x, y)
        xdotool("mousedown", 1)
        for step in range(1, 6):
            xdotool("mousemove", x + 30 * step, y + 20 * step)
            time.sleep(0.05)
        xdotool("mouseup", 1)
        time.sleep(0.7)
        after = geometry(wid)
        self.assertEqual((after["x"], after["y"], after["width"], after["height"]),
                         (before["x"], before["y"], before["width"], before["height"]))

        def maximised():
            state = geometry(wid)["state"]
            return "MAXIMIZED_VERT" in state and "MAXIMIZED_HORZ" in state

        # Each double click at a spot of its own and well after the last: clicks close in time
        # and place count on, and a third and fourth click make no double click.
        for want, spot in ((True, 100), (False, 160)):
            g = geometry(wid)
            xdotool("mousemove", g["x"] + spot, g["y"] + spot)
            xdotool("click", "--repeat", 2, "--delay", 60, 1)
            deadline = time.monotonic() + 10 * TIME_SCALE
            while time.monotonic() < deadline and maximised() != want:
                time.sleep(0.1)
            self.assertEqual(maximised(), want, "\n".join(run.lines[-10:]))
            time.sleep(1.0)

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_only_the_users_double_click_on_the_drag_region_toggles(self):
        for how in ("click", "inject"):
            with self.subTest(how):
                run = self.start("forged@" + how)
                line = run.wait_for(lambda l: '"step":"forged"' in l, 40)
                self.assertIsNotNone(line, "\n".join(run.lines))
                self.assertEqual(run.reports()["forged"]["injected"], "undefined")
                wid = wait_windows(run, ["Talvora"])["Talvora"]

                def maximised():
                    state = geometry(wid)["state"]
                    return "MAXIMIZED_VERT" in state and "MAXIMIZED_HORZ" in state

                # The window manager answers a toggle in well under this; a later one would
                # only let a fault pass unseen, never fail a sound build.
                deadline = time.monotonic() + 2 * TIME_SCALE
                while time.monotonic() < deadline:
                    self.assertFalse(maximised(), "\n".join(run.lines[-10:]))
                    time.sleep(0.1)
                # The user's own double click on the same region still toggles.
                g = geometry(wid)
                subprocess.run(["xdotool", "mousemove", str(g["x"] + 100), str(g["y"] + 100)], check=True,
                               timeout=10)
                subprocess.run(["xdotool", "click", "--repeat", "2", "--delay", "60", "1"],
                               check=True, timeout=10)
                deadline = time.monotonic() + 10 * TIME_SCALE
                while time.monotonic() < deadline and not maximised():
                    time.sleep(0.1)
                self.assertTrue(maximised(), "\n".join(run.lines[-10:]))
                run.stop()

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_files_dragged_in_reach_the_listeners_and_never_replace_the_page(self):
        run = self.start("drop")
        self.assertIsNotNone(run.wait_for(lambda l: '"step":"drop-ready"' in l, 40),
                             "\n".join(run.lines))
        target = geometry(wait_windows(run, ["Talvora"])["Talvora"])
        dropped = os.path.join(run.root, "a note é.txt")
        with open(dropped, "w") as f:
            f.write("dropped")
        source = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "drag_source.py"), dropped],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (source.kill(), source.wait(10), source.stdout.close()))

        def said(timeout=15):
            ready, _, _ = select.select([source.stdout], [], [], timeout)
            return source.stdout.readline().strip() if ready else None

        self.assertEqual(said(), "ready")
        time.sleep(0.5)
        origin = geometry(x11("xdotool", "search", "--name", "^drag source$").split()[0])
        home = (origin["x"] + origin["width"] // 2, origin["y"] + origin["height"] // 2)
        over = (target["x"] + target["width"] // 2, target["y"] + target["height"] // 2)

        def xdotool(*args):
            subprocess.run(["xdotool", *map(str, args)], check=True, timeout=10)

        def glide(a, b, steps=12):
            for i in range(1, steps + 1):
                xdotool("mousemove", a[0] + (b[0] - a[0]) * i // steps,
                        a[1] + (b[1] - a[1]) * i // steps)
                time.sleep(0.05)

        def heard(names):
            line = run.wait_for(lambda l: '"step":"drops"' in l and all(
                n in [e["name"] for e in json.loads(l[l.find("E2E {") + 4:])["heard"]]
                for n in names), 15)
            return run.reports().get("drops") if line else None

        # Over the window and back again, released over the source: the page hears it leave.
        xdotool("mousemove", *home)
        xdotool("mousedown", 1)
        glide(home, over)
        time.sleep(0.5)
        glide(over, home)
        xdotool("mouseup", 1)
        first = heard(["enter", "over", "leave"])
        self.assertIsNotNone(first, "\n".join(run.lines[-20:]))
        self.assertEqual([e["name"] for e in first["heard"]], ["enter", "over", "leave"])
        enter = first["heard"][0]
        self.assertEqual((enter["window"], enter["payload"]["paths"]), ("main", [dropped]))
        self.assertEqual(set(enter["payload"]["position"]), {"x", "y"})

        # Then dropped on it: the path reaches the listener, and the page stays.
        self.assertEqual(said(), "failed")
        time.sleep(1)
        xdotool("mousemove", *home)
        xdotool("mousedown", 1)
        glide(home, over)
        time.sleep(0.3)
        xdotool("mouseup", 1)
        second = heard(["drop"])
        self.assertIsNotNone(second, "\n".join(run.lines[-20:]))
        names = [e["name"] for e in second["heard"]]
        self.assertEqual(names[3:], ["enter", "over", "drop"])
        drop = second["heard"][-1]["payload"]
        self.assertEqual(drop["paths"], [dropped])
        # Where the pointer was let go, in the view's pixels.
        self.assertAlmostEqual(drop["position"]["x"], over[0] - target["x"], delta=3)
        self.assertAlmostEqual(drop["position"]["y"], over[1] - target["y"], delta=3)
        self.assertEqual(second["dom"], [])
        time.sleep(0.5)
        self.assertEqual(run.reports()["drops"]["href"], "talvora://localhost/")
        self.assertEqual(sum('"step":"drop-ready"' in l for l in run.lines), 1)


if __name__ == "__main__":
    unittest.main()
