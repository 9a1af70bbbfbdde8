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
    """Answers each path from a list of (status, bytes), the last one repeating."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                answers = server.routes.get(self.path, [(404, b"")])
                status, body = answers.pop(0) if len(answers) > 1 else answers[0]
                self.send_response(status)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def manifest(version, url, signature):
    return json.dumps({"version": version, "notes": "Faster answers.",
                       "pub_date": "2026-12-01T00:00:00Z",
                       "platforms": {PLATFORM: {"url": url, "signature": signature}}}).encode()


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

    def start(self, answers, endpoint=None, package=None):
        """Runs an installed copy of the program against this test's server. `answers` are the
        manifest's answers in turn; `package` the bytes served as the package."""
        run = Run("alive")
        self.addCleanup(run.stop)
        self.server.routes["/latest.json"] = answers
        if package is not None:
            self.server.routes["/talvora"] = [(200, package)]
        with open(os.path.join(os.path.dirname(run.program), "update-source"), "w") as f:
            f.write(f"{endpoint or self.server.url('/latest.json')}\n{self.keys.public_base64}\n")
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
