"""The file system, dialog, HTTP, notification and clipboard groups from a real page."""
import hashlib
import http.server
import json
import os
import subprocess
import threading
import time
import unittest

from harness import TIME_SCALE, Run


def refused(path):
    return f'path "{path}" is not allowed by the file system scope'


class Recorder(http.server.ThreadingHTTPServer):
    """A loopback server that records every connection and request it gets."""

    def __init__(self):
        self.connections = 0
        self.requests = []
        self.release = threading.Event()  # lets the stalled answers go at the end
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def verify_request(self, request, client_address):
        self.connections += 1
        return True

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append({"method": self.command, "path": self.path,
                                     "headers": {k.lower(): v for k, v in self.headers.items()},
                                     "body": body.decode()})
        path, _, query = self.path.partition("?")
        if path == "/json/":
            self.answer(200, b'{"hello":"world"}', extra=[("X-Twice", "1"), ("X-Twice", "2")])
        elif path == "/echo/":
            self.answer(200, f"{self.command} {body.decode()}".encode(), "text/plain")
        elif path == "/bytes/":
            self.answer(200, bytes(range(256)), "application/octet-stream")
        elif path == "/redirect/":
            self.answer(302, b"", "text/plain", [("Location", query.partition("=")[2])])
        elif path in ("/stall/", "/stall/quiet/"):
            # The head and one byte of the body, or nothing at all, then nothing more.
            if path == "/stall/":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"x")
                self.wfile.flush()
            self.server.release.wait(120)
        elif path == "/deep/":
            self.answer(200, b"[" * 100000 + b"]" * 100000)
        elif path == "/big/":
            self.answer(200, b"x" * ((64 << 20) + 1), "application/octet-stream")
        else:
            self.answer(404, b"{}")

    do_GET = do_POST = handle_one

    def log_message(self, *args):
        pass


class HttpTest(unittest.TestCase):
    def test_requests_redirects_and_refusals_that_make_no_connection(self):
        a, b = Recorder(), Recorder()
        self.addCleanup(a.stop)
        self.addCleanup(b.stop)
        run = Run(f"http@{a.port}@{b.port}").start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_done(90), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)
        s = r["http"]
        self.maxDiff = None
        A, B = f"http://127.0.0.1:{a.port}", f"http://127.0.0.1:{b.port}"

        json_answer = s["json"]["value"]
        self.assertEqual(json_answer["status"], 200)
        self.assertEqual(json_answer["url"], A + "/json/")
        self.assertEqual(json_answer["data"], {"hello": "world"})
        self.assertEqual(json_answer["headers"]["content-type"], "application/json")
        self.assertEqual(json_answer["headers"]["x-twice"], "1, 2")
        self.assertEqual(s["text"]["value"]["data"], "POST ping")
        self.assertEqual(s["binary"], {"ok": True, "type": "Uint8Array", "values": list(range(256))})
        self.assertEqual(a.requests[0]["headers"]["x-test"], "yes")

        # The redirect to another origin arrives there without the authorization header.
        self.assertEqual(s["redirect"]["value"]["url"], B + "/echo/")
        self.assertEqual(s["redirect"]["value"]["data"], "GET ")
        self.assertEqual(len(b.requests), 1)
        self.assertNotIn("authorization", b.requests[0]["headers"])
        self.assertEqual(b.requests[0]["headers"]["x-kept"], "1")
        sent_to_a = [q for q in a.requests if q["path"].startswith("/redirect/?to=" + B)]
        self.assertEqual(sent_to_a[0]["headers"]["authorization"], "Bearer secret")

        self.assertEqual(s["too-many"], {"ok": False, "error": "too many redirects"})
        self.assertEqual(s["not-json"],
                         {"ok": False, "error": f"the response body of {A}/echo/ is not valid JSON"})
        self.assertEqual(s["too-big"], {"ok": False, "error": f"the response body of {A}/big/ "
                                                              "exceeds the limit of 67108864 bytes"})
        self.assertEqual(s["refused-scheme"], {
            "ok": False, "error": f'url "ftp://127.0.0.1:{b.port}/" is not allowed by the HTTP scope'})
        self.assertEqual(s["refused-path"], {
            "ok": False, "error": f'url "{B}/v1" is not allowed by the HTTP scope'})
        self.assertFalse(s["refused-parse"]["ok"])
        self.assertTrue(s["refused-parse"]["error"].startswith(
            f'url "http://127.0.0.1:{b.port}x/" is not allowed by the HTTP scope: '))
        self.assertEqual(s["refused-redirect"], {
            "ok": False, "error": f'url "ftp://127.0.0.1:{b.port}/" is not allowed by the HTTP scope'})
        self.assertFalse(s["bad-type"]["ok"])
        self.assertIn("responseType", s["bad-type"]["error"])
        self.assertFalse(s["dropped"]["ok"])
        stalled = {"ok": False, "error": "timed out: nothing was sent or received for 300 ms"}
        self.assertEqual(s["stalled"], stalled)
        self.assertEqual(s["stalled-client"], stalled)
        self.assertEqual(s["stalled-override"],
                         {"ok": False, "error": "timed out: nothing was sent or received for 600 ms"})
        dropped = {"ok": False, "error": "the HTTP client of this request has been dropped"}
        self.assertEqual(s["dropped-in-flight"], {"body": dropped, "head": dropped})
        self.assertFalse(s["bad-timeout"]["ok"])
        self.assertIn("`timeout`", s["bad-timeout"]["error"])
        # Only the one redirect that was allowed ever reached the other origin.
        self.assertEqual(b.connections, 1)


class DeepJsonTest(unittest.TestCase):
    def test_json_nested_too_deep_is_refused_and_the_host_lives_on(self):
        a = Recorder()
        self.addCleanup(a.stop)
        run = Run(f"deep@{a.port}").start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_done(90), "\n".join(run.lines) + run.stderr)
        r = run.reports()
        too_deep = "arrays and objects nest deeper than 127 levels"
        self.assertEqual(r["answer"], {"ok": False, "error": f"the response body of "
                                       f"http://127.0.0.1:{a.port}/deep/ is refused: its {too_deep}"})
        refused = f"command message refused: its {too_deep}"
        self.assertGreater(r["emit"].pop("depth"), 127)
        self.assertEqual(r["emit"], {"ok": False, "error": refused})
        self.assertEqual(r["raw"], {"answer": "0" + json.dumps(refused)})
        self.assertEqual(r["after"], {"ok": True, "value": os.path.dirname(run.program)})
        run.close_window()
        self.assertEqual(run.wait_exit(), 0)


class FsTest(unittest.TestCase):
    def test_operations_inside_the_scope_and_refusals_that_change_nothing(self):
        run = Run("fs")
        self.addCleanup(run.stop)
        app_data = os.path.join(run.home, ".config", "com.brasko.talvora")
        os.makedirs(app_data)
        outside = os.path.join(run.root, "outside.txt")
        with open(outside, "w") as f:
            f.write("untouched")
        elsewhere = os.path.join(run.root, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, os.path.join(app_data, "link"))
        config = os.path.join(run.home, ".config", "Pelmora", "user-config.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write('{"serverurl":"x"}')
        run.start()
        self.assertTrue(run.wait_done(60), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)
        s = r["fs"]

        ok = {"ok": True, "value": None}
        for step in ("mkdir", "write-text", "append", "write-bytes", "copy", "rename",
                     "remove-file", "mkdir-gone", "remove-dir-recursive"):
            self.assertEqual(s[step], ok, step)
        self.assertEqual(s["read-text"], {"ok": True, "value": "hello world"})
        self.assertEqual(s["read-bytes"], {"ok": True, "type": "Uint8Array",
                                           "values": list(range(256))})
        self.assertEqual(s["read-not-text"], {
            "ok": False, "error": 'failed to read "notes/b.bin": the file is not valid UTF-8'})
        self.assertEqual(s["mkdir-exists"], {
            "ok": False, "error": 'failed to create "notes": File exists (os error 17)'})
        self.assertEqual(s["read-dir"]["value"], [
            {"name": "a.txt", "isFile": True, "isDirectory": False, "isSymlink": False},
            {"name": "b.bin", "isFile": True, "isDirectory": False, "isSymlink": False},
            {"name": "deep", "isFile": False, "isDirectory": True, "isSymlink": False}])
        self.assertEqual(s["exists-moved"], {"ok": True, "value": False})
        self.assertEqual(s["exists-target"], {"ok": True, "value": True})
        self.assertEqual(s["exists-gone"], {"ok": True, "value": False})
        self.assertFalse(s["remove-dir-full"]["ok"])
        self.assertIn("Directory not empty", s["remove-dir-full"]["error"])

        with open(os.path.join(app_data, "notes", "a.txt")) as f:
            self.assertEqual(f.read(), "hello world")
        with open(os.path.join(app_data, "notes", "deep", "d.txt")) as f:
            self.assertEqual(f.read(), "hello world")
        self.assertFalse(os.path.exists(os.path.join(app_data, "notes", "b.bin")))

        self.assertEqual(s["refused-write"], {"ok": False, "error": refused(outside)})
        self.assertEqual(s["refused-remove"], {"ok": False, "error": refused(outside)})
        self.assertEqual(s["refused-rename"], {"ok": False, "error": refused(outside)})
        self.assertEqual(s["refused-dotdot"],
                         {"ok": False, "error": refused("../Pelmora/user-config.json")})
        self.assertEqual(s["refused-link"], {"ok": False, "error": refused("link/planted.txt")})
        self.assertEqual(s["refused-relative"], {
            "ok": False, "error": refused("notes/a.txt") + ": a relative path needs baseDir appData"})
        self.assertFalse(s["refused-base"]["ok"])
        self.assertIn("baseDir", s["refused-base"]["error"])
        self.assertFalse(s["refused-data"]["ok"])
        self.assertIn("`data`", s["refused-data"]["error"])
        # The disk as it was.
        with open(outside) as f:
            self.assertEqual(f.read(), "untouched")
        self.assertEqual(os.listdir(elsewhere), [])
        with open(config) as f:
            self.assertEqual(f.read(), '{"serverurl":"x"}')
        self.assertFalse(os.path.exists(os.path.join(app_data, "notes", "e.txt")))


    def test_files_of_some_mib_stream_to_the_page_once_and_go_back_in_pieces(self):
        run = Run("fsstream")
        self.addCleanup(run.stop)
        app_data = os.path.join(run.home, ".config", "com.brasko.talvora")
        os.makedirs(app_data)
        content = os.urandom(3 * (1 << 20) + 12345)
        with open(os.path.join(app_data, "big.bin"), "wb") as f:
            f.write(content)
        # A byte-order mark stays, and sequences of two and three bytes fall across every
        # boundary.
        text = ("\ufeff" + "h\u00e9llo \u20ac\n" * 200000).encode()
        with open(os.path.join(app_data, "text.txt"), "wb") as f:
            f.write(text)
        with open(os.path.join(app_data, "small.txt"), "w") as f:
            f.write("small")
        run.start()
        self.assertTrue(run.wait_done(60), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)
        # Reads at once, each through an address of its own.
        self.assertEqual(r["many"], {"ok": True, "values": ["small"], "count": 300})
        self.assertEqual(r["text"], {"ok": True, "sha256": hashlib.sha256(text).hexdigest()})
        self.assertEqual(r["read"], {"ok": True, "type": "Uint8Array", "length": len(content),
                                     "sha256": hashlib.sha256(content).hexdigest()})
        self.assertEqual(r["write"], {"ok": True, "value": None})
        with open(os.path.join(app_data, "copy.bin"), "rb") as f:
            self.assertTrue(f.read() == content, "the file written in pieces differs")
        self.assertEqual(sorted(os.listdir(app_data)), ["big.bin", "copy.bin", "small.txt", "text.txt"])
        self.assertEqual(r["again"], {"ok": True, "value": {
            "status": 404, "text": "this file was already read or expired"}})
        self.assertEqual(r["missing"], {"ok": False, "error": 'failed to read "none.bin": '
                                        'No such file or directory (os error 2)'})

    def test_calls_on_a_named_pipe_are_refused_while_other_calls_still_answer(self):
        run = Run("fspipe")
        self.addCleanup(run.stop)
        app_data = os.path.join(run.home, ".config", "com.brasko.talvora")
        os.makedirs(app_data)
        pipe = os.path.join(app_data, "pipe")
        os.mkfifo(pipe)

        def release():
            # A host that waits on the pipe would hold it open for ever: the other end frees it.
            fd = os.open(pipe, os.O_RDWR | os.O_NONBLOCK)
            os.close(fd)
        self.addCleanup(release)
        with open(os.path.join(app_data, "file.txt"), "w") as f:
            f.write("plain")
        run.start()
        self.assertTrue(run.wait_done(60), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)
        self.assertEqual(r["fs-after"]["results"], [{"ok": True, "value": "plain"},
                                                   {"ok": True, "value": None},
                                                   {"ok": True, "value": True}])
        verbs = ["copy", "write", "read", "read"]
        self.assertEqual(r["fs-pipe"]["results"], [
            {"ok": False, "error": f'failed to {verbs[i % 4]} "pipe": it is a named pipe, not a file'}
            for i in range(20)])
        self.assertEqual(sorted(os.listdir(app_data)), ["file.txt", "pipe", "written.txt"])


class SessionBus:
    """A private session bus for one test, optionally with the recording notification service."""

    def __init__(self, test, recorder, capabilities=()):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        test.addCleanup(lambda: (self.daemon.kill(), self.daemon.wait(10)))
        self.address = self.daemon.stdout.readline().decode().strip()
        test.assertTrue(self.address, "dbus-daemon gave no address")
        self.calls = []
        if recorder:
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
            self.service = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "notification_recorder.py"),
                 *capabilities],
                env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            test.addCleanup(lambda: (self.service.kill(), self.service.wait(10)))
            test.assertEqual(self.service.stdout.readline().strip(), b"READY")
            threading.Thread(target=self._record, daemon=True).start()

    def _record(self):
        for line in self.service.stdout:
            self.calls.append(json.loads(line))


class NotificationTest(unittest.TestCase):
    def run_with_bus(self, recorder, capabilities=()):
        bus = SessionBus(self, recorder, capabilities)
        run = Run("notify", env={"DBUS_SESSION_BUS_ADDRESS": bus.address}).start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_done(40), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)
        self.assertFalse(r["send-bad"]["ok"])
        self.assertIn("`title` must be a string", r["send-bad"]["error"])
        return bus, r

    def test_a_recording_service_sees_each_notification_with_the_apps_name_and_icon(self):
        markup = '<b>Bold</b> & <a href="x">a link</a>, 1 < 2 > 0'
        escaped = '&lt;b&gt;Bold&lt;/b&gt; &amp; &lt;a href="x"&gt;a link&lt;/a&gt;, 1 &lt; 2 &gt; 0'
        # The body as the service shows it: as text, whether or not the service reads markup.
        cases = [("plain text", ["body"], markup),
                 ("markup", ["body", "body-markup", "actions"], escaped)]
        for name, capabilities, body in cases:
            with self.subTest(name):
                bus, r = self.run_with_bus(recorder=True, capabilities=capabilities)
                self.assertEqual(r["granted"], {"ok": True, "value": True})
                self.assertEqual(r["request"], {"ok": True, "value": "granted"})
                for step in ("send-title", "send-full", "send-markup"):
                    self.assertEqual(r[step], {"ok": True, "value": None}, step)
                deadline = time.monotonic() + 10 * TIME_SCALE
                while len(bus.calls) < 4 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(bus.calls, [
                    # Asked once, before the first notification.
                    {"capabilities": capabilities},
                    {"app": "Talvora", "icon": "com.brasko.talvora", "summary": "Only a title",
                     "body": "", "desktopEntry": "com.brasko.talvora",
                     "image": [128, 128, 512, True, 8, 4, 65536]},
                    {"app": "Talvora", "icon": "document-save", "summary": "Done",
                     "body": "Export written", "desktopEntry": "com.brasko.talvora",
                     "image": None},
                    # The summary is plain text to every service.
                    {"app": "Talvora", "icon": "com.brasko.talvora",
                     "summary": "<i>Tom</i> & Jerry", "body": body,
                     "desktopEntry": "com.brasko.talvora",
                     "image": [128, 128, 512, True, 8, 4, 65536]}])

    def test_without_a_service_sending_fails_clearly_and_permission_is_not_granted(self):
        _, r = self.run_with_bus(recorder=False)
        self.assertEqual(r["granted"], {"ok": True, "value": False})
        self.assertEqual(r["request"], {"ok": True, "value": "denied"})
        self.assertFalse(r["send-title"]["ok"])
        self.assertTrue(r["send-title"]["error"].startswith(
            "no notification service answered on the session bus: "), r["send-title"])
        self.assertIn("org.freedesktop.Notifications", r["send-title"]["error"])


def step_open(run, step, timeout=30):
    return run.wait_for(lambda l: f'"step":"{step}"' in l, timeout) is not None


def find_window(title, timeout):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                             capture_output=True, text=True, timeout=10).stdout.split()
        if out or time.monotonic() >= deadline:
            return out[0] if out else None
        time.sleep(0.1)


def gone(title, timeout):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while find_window(title, 0) is not None:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def answer_dialog(title, keys, typed=None):
    """Waits for the window titled `title`, types `typed` and presses `keys` in it. A file
    chooser may still be reading its folder when the first Return comes, and then takes no
    answer: the last key is pressed again while the dialog stays open, a few times at most."""
    wid = find_window(title, 20)
    if wid is None:
        raise AssertionError(f"no window titled {title!r}")
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], timeout=10, check=False)
    time.sleep(0.3)  # the dialog takes keys once GTK has handled its focus
    if typed:
        subprocess.run(["xdotool", "type", "--delay", "30", typed], timeout=20, check=True)
        time.sleep(0.5)
    for key in keys:
        subprocess.run(["xdotool", "key", key], timeout=10, check=True)
    for _ in range(3):
        if gone(title, 3):
            return
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], timeout=10, check=False)
        subprocess.run(["xdotool", "key", keys[-1]], timeout=10, check=True)
    raise AssertionError(f"the window titled {title!r} took no answer")


class DisplayTest(unittest.TestCase):
    def test_clipboard_round_trip_with_xclip(self):
        run = Run("clipboard").start()
        self.addCleanup(run.stop)
        self.assertTrue(step_open(run, "written"), "\n".join(run.lines))
        out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                             timeout=10)
        self.assertEqual(out.stdout.decode(), "Talvora clipboard \u2713 1")
        setter = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: (setter.kill(), setter.wait(10)))
        setter.stdin.write("from xclip \u00e9".encode())
        setter.stdin.close()
        self.assertTrue(run.wait_done(40), "\n".join(run.lines))
        r = run.reports()
        self.assertEqual(r["empty"], {"ok": True, "value": None})
        self.assertEqual(r["written"], {"ok": True, "value": None})
        self.assertEqual(r["read"], {"value": "from xclip \u00e9"})

    def test_dialogs_answered_from_the_keyboard(self):
        run = Run("dialogs")
        self.addCleanup(run.stop)
        exports = os.path.join(run.root, "exports")
        os.makedirs(exports)
        run.start()
        self.assertTrue(step_open(run, "save-open"), "\n".join(run.lines))
        answer_dialog("E2E save", ["Return"], typed="report.bin")
        self.assertTrue(step_open(run, "cancel-open"), "\n".join(run.lines))
        answer_dialog("E2E cancel", ["Escape"])
        for name, keys in (("ask-yes", ["Return"]), ("ask-no", ["alt+n"]),
                           ("confirm-ok", ["Return"]), ("confirm-cancel", ["Escape"]),
                           ("message", ["Return"])):
            self.assertTrue(step_open(run, name + "-open"), "\n".join(run.lines))
            answer_dialog("E2E " + name, keys)
        self.assertTrue(run.wait_done(40), "\n".join(run.lines))
        r = run.reports()
        self.assertNotIn("exception", r)

        chosen = os.path.join(exports, "report.bin")
        self.assertEqual(r["save"], {"ok": True, "value": chosen})
        self.assertEqual(r["save-write"], {"ok": True, "value": None})
        with open(chosen, "rb") as f:
            self.assertEqual(f.read(), bytes((i * 7) & 255 for i in range(300)))
        # The pick allows that file alone.
        self.assertEqual(r["save-sibling"], {"ok": False, "error": refused(
            os.path.join(exports, "other.bin"))})
        self.assertFalse(os.path.exists(os.path.join(exports, "other.bin")))
        self.assertEqual(r["cancel"], {"ok": True, "value": None})
        for name, value in (("ask-yes", True), ("ask-no", False), ("confirm-ok", True),
                            ("confirm-cancel", False), ("message", None)):
            self.assertEqual(r[name], {"ok": True, "value": value}, name)
        self.assertIn("message", r["message-open"]["heard"])
        self.assertEqual(r["bad-message"],
                         {"ok": False, "error": "invalid args for dialog.ask: `message` must be a string"})


if __name__ == "__main__":
    unittest.main()
