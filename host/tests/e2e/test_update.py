"""The update check and the signed self-update, driven as a user would: a manifest server on
127.0.0.1, signatures made by the minisign tool, the dialog answered with xdotool."""
import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import TIME_SCALE, Run

PLATFORM = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}[os.uname().machine]


class Keys:
    """A minisign key pair made for the test."""

    def __init__(self, folder):
        self.secret = os.path.join(folder, "key.sec")
        public = os.path.join(folder, "key.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", self.secret], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(public, "rb") as f:
            self.public_base64 = base64.b64encode(f.read()).decode()

    def sign(self, path):
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", path], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


class Server:
    """Answers each path from a list of (status, bytes), the last one repeating; a third member
    N sends N bytes of the body, then the rest only once `release` is set (or after 60 s)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                answers = server.routes.get(self.path, [(404, b"")])
                status, body, *hold = answers.pop(0) if len(answers) > 1 else answers[0]
                self.send_response(status)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                try:
                    if hold:
                        self.wfile.write(body[:hold[0]])
                        self.wfile.flush()
                        server.release.wait(60)
                        body = body[hold[0]:]
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the program has gone meanwhile

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def manifest(version, url, signature, notes="Faster answers."):
    return json.dumps({"version": version, "notes": notes, "pub_date": "2026-12-01T00:00:00Z",
                       "platforms": {PLATFORM: {"url": url, "signature": signature}}},
                      ensure_ascii=False).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_of(pid):
    out = subprocess.run(["wmctrl", "-lp"], capture_output=True, text=True).stdout
    return [(line.split()[0], " ".join(line.split()[4:])) for line in out.splitlines()
            if len(line.split()) > 3 and line.split()[2] == str(pid)]


def dialogs_of(pid):
    found = []
    for wid, title in windows_of(pid):
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True,
                              text=True).stdout
        if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
            found.append((wid, title))
    return found


def processes_running(path):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="talvora-update-keys-")
        cls.keys = Keys(os.path.join(cls.folder))
        os.makedirs(os.path.join(cls.folder, "other"))
        cls.other = Keys(os.path.join(cls.folder, "other"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)

    def start(self, answers, endpoint=None, package=None, named_staging=False):
        """Runs an installed copy of the program against this test's server. `answers` are the
        manifest's answers in turn; `package` the bytes served as the package, or its answer."""
        run = Run("alive")
        self.addCleanup(run.stop)
        self.server.routes["/latest.json"] = answers
        if package is not None:
            answer = package if isinstance(package, tuple) else (200, package)
            self.server.routes["/talvora"] = [answer]
        with open(os.path.join(os.path.dirname(run.program), "update-source"), "w") as f:
            f.write(f"{endpoint or self.server.url('/latest.json')}\n{self.keys.public_base64}\n")
            if named_staging:
                f.write("named-staging\n")
        self.original = read(run.program)
        return run.start()

    def package(self, keys=None):
        """The program's bytes with a mark of this run after them, and their signature."""
        data = read(os.environ["TALVORA_E2E_PROGRAM"]) + b"\n#talvora update " + os.urandom(8).hex().encode()
        path = os.path.join(self.folder, "talvora-2.17.0")
        with open(path, "wb") as f:
            f.write(data)
        return data, (keys or self.keys).sign(path)

    def wait_dialog(self, run, timeout=30):
        deadline = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < deadline:
            found = dialogs_of(run.proc.pid)
            if found:
                return found[0]
            time.sleep(0.2)
        self.fail("no update dialog:\n" + run.stderr)

    def press(self, wid, key):
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], check=False, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=10)

    def alive_count(self, run):
        return sum('"step":"alive"' in line for line in run.lines)

    def expect_working_and_unchanged(self, run):
        folder = os.path.dirname(run.program)
        self.assertEqual(read(run.program), self.original)
        self.assertEqual(sorted(os.listdir(folder)), ["talvora", "update-source"])
        before = self.alive_count(run)
        self.assertIsNotNone(run.wait_for(lambda l: self.alive_count(run) > before + 2, 10),
                             "the page stopped answering:\n" + run.stderr)
        run.close_window()
        self.assertEqual(run.wait_exit(), 0, run.stderr)

    def expect_line(self, run, text, timeout=30):
        self.assertIsNotNone(run.wait_for(lambda l: text in l, timeout), run.stderr)

    def test_agreeing_installs_the_signed_program_and_starts_it(self):
        data, sig = self.package()
        url = self.server.url("/talvora")
        run = self.start([(200, manifest("2.17.0", url, sig)), (200, manifest("2.16.1", url, sig))],
                         package=data)
        wid, title = self.wait_dialog(run)
        self.assertEqual(title, "Talvora")
        self.press(wid, "Return")
        # This program ends as at an ordinary close: the window's placement is saved.
        self.assertEqual(run.wait_exit(60), 0, run.stderr)
        self.assertEqual(read(run.program), data)
        self.assertEqual(os.stat(run.program).st_mode & 0o777, 0o755)
        state = os.path.join(run.home, ".config", "com.brasko.talvora", ".window-state")
        self.assertTrue(os.path.exists(state))
        # The new program runs from the same place and checks again.
        self.expect_line(run, "update check: 2.16.1 is up to date (the manifest offers 2.16.1)")
        self.assertEqual(self.server.requests, ["/latest.json", "/talvora", "/latest.json"])
        pids = processes_running(run.program)
        self.assertEqual(len(pids), 1)
        deadline = time.monotonic() + 30 * TIME_SCALE
        while not windows_of(pids[0]) and time.monotonic() < deadline:
            time.sleep(0.2)
        for wid, _ in windows_of(pids[0]):
            subprocess.run(["wmctrl", "-i", "-c", wid], check=False)
        while os.path.exists(f"/proc/{pids[0]}") and time.monotonic() < deadline:
            time.sleep(0.1)
        if os.path.exists(f"/proc/{pids[0]}"):
            os.kill(pids[0], 9)
            self.fail("the new program did not end when its window closed")

    def test_declining_changes_nothing(self):
        data, sig = self.package()
        for how in ("Escape", "close"):
            with self.subTest(how):
                self.server.requests.clear()
                run = self.start([(200, manifest("2.17.0", self.server.url("/talvora"), sig))],
                                 package=data)
                wid, _ = self.wait_dialog(run)
                if how == "close":
                    subprocess.run(["wmctrl", "-i", "-c", wid], check=True, timeout=10)
                else:
                    self.press(wid, how)
                self.expect_line(run, "the update to 2.17.0 was declined")
                self.assertEqual(dialogs_of(run.proc.pid), [])
                self.assertEqual(self.server.requests, ["/latest.json"])
                self.expect_working_and_unchanged(run)

    def test_closing_the_window_mid_download_leaves_no_partial_file(self):
        # As on a file system without unnamed files, the download has a name beside the program.
        data, sig = self.package()
        run = self.start([(200, manifest("2.17.0", self.server.url("/talvora"), sig))],
                         package=(200, data, 65536), named_staging=True)
        wid, _ = self.wait_dialog(run)
        self.press(wid, "Return")
        folder = os.path.dirname(run.program)
        deadline = time.monotonic() + 30 * TIME_SCALE
        while len(os.listdir(folder)) < 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(os.listdir(folder)), 3, "no download beside the program")
        dialogs = {wid for wid, _ in dialogs_of(run.proc.pid)}
        main = [wid for wid, _ in windows_of(run.proc.pid) if wid not in dialogs]
        self.assertEqual(len(main), 1)
        subprocess.run(["wmctrl", "-i", "-c", main[0]], check=True, timeout=10)
        self.assertEqual(run.wait_exit(), 0, run.stderr)
        self.assertEqual(read(run.program), self.original)
        self.assertEqual(sorted(os.listdir(folder)), ["talvora", "update-source"])

    def test_a_package_that_does_not_verify_is_never_installed(self):
        data, sig = self.package()
        _, other_sig = self.package(self.other)
        tampered = bytearray(data)
        tampered[1000] ^= 1
        cases = [("tampered package", bytes(tampered), sig,
                  "the update failed: the package does not match its signature"),
                 ("another key", data, other_sig,
                  "the update failed: the package was signed with a different key")]
        for name, served, signature, line in cases:
            with self.subTest(name):
                self.server.requests.clear()
                run = self.start([(200, manifest("2.17.0", self.server.url("/talvora"), signature))],
                                 package=served)
                wid, _ = self.wait_dialog(run)
                self.press(wid, "Return")
                self.expect_line(run, line)
                self.assertEqual(self.server.requests, ["/latest.json", "/talvora"])
                self.assertEqual(len(dialogs_of(run.proc.pid)), 1)
                self.expect_working_and_unchanged(run)

    def test_a_megabyte_of_notes_leaves_the_window_and_the_page_answering(self):
        data, sig = self.package()
        line = "- Answers stream faster, f\u00fcr alle \u20ac; no more waiting. " * 8 + "\n"
        lines = (line * (1_000_000 // len(line.encode()) + 1)).encode()[:1_000_000]
        cases = [("lines of words", lines.decode("utf-8", "ignore")),
                 ("nowhere to wrap", "x" * 1_000_000)]
        for name, notes in cases:
            with self.subTest(name):
                body = manifest("2.17.0", self.server.url("/talvora"), sig, notes)
                self.assertLessEqual(len(body), 1 << 20)  # what the updater reads of a manifest
                run = self.start([(200, body)], package=data)
                self.expect_line(run, "update check: 2.17.0 is available")
                # Every next round trip of the page is answered within a few seconds, while the
                # dialog comes up and while it is open.
                deadline = time.monotonic() + 60
                shown_at = None
                while shown_at is None or self.alive_count(run) < shown_at + 4:
                    self.assertLess(time.monotonic(), deadline, "no update dialog:\n" + run.stderr)
                    count = self.alive_count(run)
                    self.assertIsNotNone(
                        run.wait_for(lambda l: self.alive_count(run) > count, 5),
                        "the page stopped answering:\n" + run.stderr)
                    if shown_at is None and dialogs_of(run.proc.pid):
                        shown_at = self.alive_count(run)
                wid, _ = self.wait_dialog(run)
                self.press(wid, "Escape")
                self.expect_line(run, "the update to 2.17.0 was declined")
                self.expect_working_and_unchanged(run)

    def test_nothing_to_offer_shows_no_dialog(self):
        data, sig = self.package()
        url = self.server.url("/talvora")
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        self.addCleanup(refusing.close)
        cases = [
            ("not newer", [(200, manifest("2.16.1", url, sig))], None,
             "update check: 2.16.1 is up to date (the manifest offers 2.16.1)"),
            ("not a manifest", [(200, b"{\"version\": ")], None,
             "update check: the update manifest is not JSON"),
            ("connection refused", [], f"http://127.0.0.1:{refusing.getsockname()[1]}/latest.json",
             "update check: the update server cannot be reached"),
        ]
        for name, answers, endpoint, line in cases:
            with self.subTest(name):
                run = self.start(answers, endpoint=endpoint, package=data)
                self.expect_line(run, line)
                time.sleep(1)
                self.assertEqual(dialogs_of(run.proc.pid), [])
                self.expect_working_and_unchanged(run)

    def test_an_endpoint_that_is_not_a_web_address_ends_the_start(self):
        for endpoint in ["not an address", "ftp://127.0.0.1/latest.json",
                         "http://192.0.2.1/latest.json"]:
            with self.subTest(endpoint):
                run = self.start([], endpoint=endpoint)
                self.assertEqual(run.wait_exit(), 101)
                self.assertTrue(run.wait_closed())
                lines = [l for l in run.stderr.splitlines() if l.strip()]
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith(
                    "talvora: invalid application configuration: update endpoint \"" + endpoint),
                    lines)


if __name__ == "__main__":
    unittest.main()
