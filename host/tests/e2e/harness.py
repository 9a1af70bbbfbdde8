"""Starts the real program under the test display and reads what its page reports."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

PROGRAM = os.environ.get("TALVORA_E2E_PROGRAM", "")
# A sanitizer build of the program runs several times slower: every wait on it stretches by this.
TIME_SCALE = float(os.environ.get("TALVORA_E2E_TIME_SCALE", "1"))


# Given to Run.start for a standard stream: the program starts with that descriptor closed.
CLOSED = object()


def full_pipe():
    """A pipe filled to the brim: (reading end, writing end). A write to it blocks until the
    reading end is read or closed."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


class Run:
    """One run of the program in a folder of its own named after the scenario.

    The page picks its scenario from the name of the program's folder (get_exe_dir), so each
    scenario runs a copy of the program in a folder with that name. HOME and the XDG folders
    point into a fresh temporary folder, so the user's real files are never touched.
    """

    def __init__(self, scenario, env=None, home=None):
        self.root = tempfile.mkdtemp(prefix="talvora-e2e-")
        self.home = home or os.path.join(self.root, "home")
        os.makedirs(self.home, exist_ok=True)
        # The page reads the time scale from the folder's name, after the scenario.
        folder = os.path.join(self.root, f"{scenario}~{TIME_SCALE:g}")
        os.makedirs(folder)
        self.program = os.path.join(folder, "talvora")
        try:
            os.link(PROGRAM, self.program)
        except OSError:
            shutil.copy2(PROGRAM, self.program)
        self.env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "APPDATA"):
            self.env.pop(name, None)
        self.env["HOME"] = self.home
        self.env.update(env or {})
        self.lines = []
        self.stdout_lines = []
        self.stderr_lines = []
        self.closed = False
        self._cond = threading.Condition()
        self.proc = None

    def start(self, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Standard output and error are read into the lines unless given: a descriptor of the
        test's own, or CLOSED for a program started with the stream closed."""
        closed = [fd for fd, given in ((1, stdout), (2, stderr)) if given is CLOSED]
        self.proc = subprocess.Popen(
            [self.program], env=self.env, stdin=subprocess.DEVNULL,
            stdout=None if stdout is CLOSED else stdout, stderr=None if stderr is CLOSED else stderr,
            preexec_fn=(lambda: [os.close(fd) for fd in closed]) if closed else None)
        read = [(self.proc.stdout, self.stdout_lines), (self.proc.stderr, self.stderr_lines)]
        read = [(stream, sink) for stream, sink in read if stream is not None]
        self._open = len(read)
        self.closed = not read
        for stream, sink in read:
            threading.Thread(target=self._read, args=(stream, sink), daemon=True).start()
        return self

    # The web process writes the page's console to standard error, unbuffered.
    def _read(self, stream, sink):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                sink.append(line)
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._open -= 1
            self.closed = self._open == 0
            self._cond.notify_all()

    @property
    def stderr(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    @property
    def stdout(self):
        with self._cond:
            return "\n".join(self.stdout_lines)

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self._cond.wait(min(left, 0.2))

    def reports(self):
        """The page's reports, by step."""
        out = {}
        for line in self.lines:
            at = line.find("E2E {")
            if at >= 0:
                data = json.loads(line[at + 4:])
                out[data.pop("step")] = data
        return out

    def wait_done(self, timeout=60):
        return self.wait_for(lambda l: "E2E-DONE" in l, timeout) is not None

    def window_ids(self):
        out = subprocess.run(["wmctrl", "-lp"], capture_output=True, text=True).stdout
        return [line.split()[0] for line in out.splitlines()
                if len(line.split()) > 2 and line.split()[2] == str(self.proc.pid)]

    def close_window(self):
        for wid in self.window_ids():
            subprocess.run(["wmctrl", "-i", "-c", wid], check=False)

    def wait_closed(self, timeout=10):
        """Until the program's streams have ended (every process that held them is gone), so that
        the lines are all in; whether they have."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.2))
            return True

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # Closed as the user closes it, so that a sanitizer build makes its checks at exit;
            # killed when it does not end in time.
            self.close_window()
            if self.wait_exit(5) is None:
                self.proc.kill()
                self.proc.wait(10)
        shutil.rmtree(self.root, ignore_errors=True)
