"""Runs the shell and streaming benchmarks in real windows and prints one table of medians.

Each figure is the median over repeated runs, and each has its baseline measured in the same run
of this script: a bare WebKitGTK program for the shell's own figures, the page's own fetch() and
the test server alone for the streaming bridge, the idle process for memory.
Every program runs from a folder named after its scenario ("name@arg1@arg2", which the page reads
through get_exe_dir), with HOME in a fresh temporary folder.
"""
import argparse
import base64
import http.server
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Run:
    """One program in a folder of its own, its console read line by line."""

    def __init__(self, program, scenario, args=()):
        self.root = tempfile.mkdtemp(prefix="talvora-bench-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        folder = os.path.join(self.root, "@".join([scenario, *map(str, args)]))
        os.makedirs(folder)
        self.program = os.path.join(folder, os.path.basename(program))
        try:
            os.link(program, self.program)
        except OSError:
            shutil.copy2(program, self.program)
        self.env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "APPDATA"):
            self.env.pop(name, None)
        self.env["HOME"] = self.home
        self.reports = {}
        self.done = False
        self.closed = 0
        self.cond = threading.Condition()
        self.proc = None
        self.spawned_at = None

    def start(self):
        # CLOCK_REALTIME, as the page's Date.now().
        self.spawned_at = time.time()
        self.proc = subprocess.Popen([self.program], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()
        return self

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace")
            at = line.find("BENCH {")
            with self.cond:
                if at >= 0:
                    data = json.loads(line[at + 6:])
                    self.reports[data.pop("step")] = data
                elif "BENCH-DONE" in line:
                    self.done = True
                self.cond.notify_all()
        with self.cond:
            self.closed += 1
            self.cond.notify_all()

    def wait(self, step, timeout):
        """The page's report of `step`, or None after `timeout` seconds or once it ended."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while step not in self.reports:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed == 2:
                    return None
                self.cond.wait(min(left, 0.2))
            return self.reports[step]

    def status(self, *fields):
        """Fields of /proc/PID/status of the program itself (the UI process), as numbers."""
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in fields:
                    out[name] = int(value.split()[0])
        return out

    def children_rss_kib(self):
        """VmRSS of the web view's helper processes (web and network process), summed."""
        total = 0
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                pids = f.read().split()
        except OSError:
            return None
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line.strip():
            raise RuntimeError("the test server did not start")
        self.port = int(line)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class ManifestServer:
    """Answers /latest.json with a manifest that offers `version`, by default the running one
    (signed with a key made for this run), so that the update check runs to its end and offers
    nothing."""

    def __init__(self, folder, version="2.16.1", notes=""):
        subprocess.run(["minisign", "-G", "-W", "-p", f"{folder}/key.pub", "-s", f"{folder}/key.sec"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(f"{folder}/package", "wb") as f:
            f.write(b"package")
        subprocess.run(["minisign", "-S", "-s", f"{folder}/key.sec", "-m", f"{folder}/package"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(f"{folder}/package.minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(f"{folder}/key.pub", "rb") as f:
            self.public_key = base64.b64encode(f.read()).decode()
        platform = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}[os.uname().machine]
        body = json.dumps({"version": version, "notes": notes, "platforms": {platform: {
            "url": "http://127.0.0.1:1/package", "signature": signature}}},
            ensure_ascii=False).encode()
        assert len(body) <= MIB, "more than the updater reads of a manifest"
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests += 1
                self.send_response(200)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/latest.json"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Bench:
    def __init__(self, opts):
        self.o = opts
        self.programs = {"ours": opts.program, "bare": opts.bare}
        self.failures = []
        self.starts = {"ours": [], "bare": []}

    def log(self, text):
        print(text, file=sys.stderr, flush=True)

    def scenario(self, kind, name, args, step, timeout, on_report=None):
        """Runs one scenario to its report; returns the report (or None) and, for the start-up
        figure, the program's start-up timings."""
        run = Run(self.programs[kind], name, args).start()
        try:
            start = run.wait("start", 30)
            if start is not None and kind in self.starts:
                self.starts[kind].append((start["firstSent"] - run.spawned_at * 1000,
                                          start["firstAnswer"] - run.spawned_at * 1000))
            report = run.wait(step, timeout) if start is not None else None
            if report is None:
                self.failures.append(f"{kind} {name}@{'@'.join(map(str, args))}: no '{step}' "
                                     f"report (exception: {run.reports.get('exception')})")
                return None
            if on_report:
                return on_report(run, report)
            return report
        finally:
            run.stop()

    # The update check at start: spawn to the page's first invoke with the endpoint answering
    # "not newer", beside the same with the endpoint refusing the connection.
    def update_start(self):
        folder = tempfile.mkdtemp(prefix="talvora-bench-update-")
        server = ManifestServer(folder)
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))  # bound, never listening
        refused = f"http://127.0.0.1:{refusing.getsockname()[1]}/latest.json"
        out = {"answering": [], "refused": []}
        try:
            for _ in range(self.o.update_runs):
                for kind, endpoint in (("answering", server.url), ("refused", refused)):
                    run = Run(self.programs["ours"], "idle")
                    with open(os.path.join(os.path.dirname(run.program), "update-source"), "w") as f:
                        f.write(f"{endpoint}\n{server.public_key}\n")
                    asked = server.requests
                    run.start()
                    try:
                        start = run.wait("start", 30)
                        # The check has run when the server has answered it.
                        deadline = time.monotonic() + 10
                        while kind == "answering" and server.requests == asked and \
                                time.monotonic() < deadline:
                            time.sleep(0.05)
                        if start is None or (kind == "answering" and server.requests == asked):
                            self.failures.append(f"update start ({kind}): no start or no check")
                        else:
                            out[kind].append(start["firstSent"] - run.spawned_at * 1000)
                    finally:
                        run.stop()
        finally:
            server.stop()
            refusing.close()
            shutil.rmtree(folder, ignore_errors=True)
        return out

    # The page's round trips while the update dialog offers a release with 1 MB of notes,
    # beside the same page whose update check offered nothing.
    def update_dialog(self):
        folders = [tempfile.mkdtemp(prefix="talvora-bench-update-") for _ in range(2)]
        line = "- Answers stream faster, f\u00fcr alle \u20ac; no more waiting. " * 8 + "\n"
        notes = (line * (MIB // len(line))).encode()[:1_000_000].decode("utf-8", "ignore")
        servers = {"dialog": ManifestServer(folders[0], "2.17.0", notes),
                   "no dialog": ManifestServer(folders[1])}
        out = {kind: [] for kind in servers}
        try:
            for _ in range(self.o.runs):
                for kind, server in servers.items():
                    run = Run(self.programs["ours"], "rtt_later",
                              [self.o.rtt_calls, 200, 100, 3000])
                    with open(os.path.join(os.path.dirname(run.program), "update-source"), "w") as f:
                        f.write(f"{server.url}\n{server.public_key}\n")
                    run.start()
                    try:
                        shown_at = None
                        deadline = time.monotonic() + 30
                        while kind == "dialog" and shown_at is None and \
                                time.monotonic() < deadline:
                            if has_dialog(run.proc.pid):
                                shown_at = time.time() * 1000
                            time.sleep(0.1)
                        begin = run.wait("rtt-begin", 30)
                        report = run.wait("rtt", 120)
                        if begin is None or report is None:
                            self.failures.append(f"update dialog ({kind}): no round trips")
                        elif kind == "dialog" and (shown_at is None or shown_at > begin["at"]
                                                   or not has_dialog(run.proc.pid)):
                            self.failures.append("update dialog: not open while measured")
                        else:
                            out[kind].append(report["medianUs"])
                    finally:
                        run.stop()
        finally:
            for server in servers.values():
                server.stop()
            for folder in folders:
                shutil.rmtree(folder, ignore_errors=True)
        return out

    # Issue 2 (a): sequential invoke round trips.
    def rtt(self):
        out = {}
        for kind in ("ours", "bare"):
            out[kind] = []
        for _ in range(self.o.runs):
            for kind in ("ours", "bare"):
                r = self.scenario(kind, "rtt", [self.o.rtt_calls, 200, 100], "rtt", 60)
                if r:
                    out[kind].append(r)
        return out

    # One offered window query and one refused operation beside get_exe_dir, in the same page.
    def services(self):
        out = []
        for _ in range(self.o.runs):
            r = self.scenario("ours", "rtt_services", [self.o.rtt_calls, 200, 100], "rtt_services", 90)
            if r:
                out.append(r)
        return out

    # Issue 2 (b): spawns that do nothing but the first call.
    def start_up(self):
        for _ in range(self.o.runs):
            for kind in ("ours", "bare"):
                self.scenario(kind, "idle", [], "start", 30)

    # Issue 2 (c): the 5 MiB script from the page's own origin.
    def big(self):
        out = {"ours": [], "bare": []}
        for _ in range(self.o.runs):
            for kind in ("ours", "bare"):
                r = self.scenario(kind, "big", [10], "big", 60)
                if r:
                    out[kind].append(r)
        return out

    # Issue 5 (d): a 64 MiB body into one buffer.
    def body(self, port):
        out = {k: [] for k in ("ours", "fetch")}
        size = self.o.body_mib * MIB
        for _ in range(self.o.runs):
            for kind, mode in (("ours", "events"), ("ours", "fetch")):
                r = self.scenario(kind, "body", [port, size, mode], "body", 150,
                                  lambda run, report: {**report, **run.status("VmHWM")})
                if r is None:
                    continue
                if r["length"] != size or not r["ended"]:
                    self.failures.append(f"{kind} body {mode}: {r['length']} bytes, "
                                         f"ended {r['ended']}")
                    continue
                out["fetch" if mode == "fetch" else kind].append(r)
        return out

    # (e) 100-byte stamped pieces: one paced stream, and many streams written as fast as the
    # server can, beside the server's own rate to a plain client (curl) for the same streams.
    def stamped(self, port):
        loads = {"light": [1, 500, 2], "load": [self.o.load_streams, self.o.load_pieces, 0]}
        out = {load: [] for load in loads}
        out["server"] = []
        for _ in range(self.o.runs):
            for load, (streams, pieces, interval) in loads.items():
                r = self.scenario("ours", "stamped", [port, streams, pieces, interval, 100],
                                  "stamped", 90)
                if r is None:
                    continue
                if r["pieces"] != streams * pieces or not r["ended"]:
                    self.failures.append(f"stamped {load}: {r['pieces']} pieces")
                    continue
                out[load].append(r)
            out["server"].append(self.server_rate(port, self.o.load_streams, self.o.load_pieces))
        return out

    def server_rate(self, port, streams, pieces):
        """Pieces a second that the test server writes to curl reading the same streams."""
        url = f"http://127.0.0.1:{port}/stamped?pieces={pieces}&interval=0&size=100"
        args = ["curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max", str(streams)]
        for _ in range(streams):
            args += ["-o", "/dev/null", url]
        t = time.monotonic()
        subprocess.run(args, check=True, timeout=120)
        return streams * pieces / (time.monotonic() - t)

    # Issue 5 (f): 1,000 slow streams held open, beside the idle process.
    def many(self, port):
        out = {"many": [], "idle": []}

        def sample(run, report):
            time.sleep(2)  # let the pieces flow for a while
            s = run.status("Threads", "VmRSS", "VmHWM")
            s["children"] = run.children_rss_kib()
            s["report"] = report
            return s

        for _ in range(self.o.runs):
            r = self.scenario("ours", "many", [port, self.o.streams, 500], "many", 90, sample)
            if r and r["report"]["withPieces"] == self.o.streams:
                out["many"].append(r)
            elif r:
                self.failures.append(f"many: only {r['report']['withPieces']} streams had pieces")
            r = self.scenario("ours", "idle", [], "start", 30,
                              lambda run, report: (time.sleep(4), sample(run, report))[1])
            if r:
                out["idle"].append(r)
        return out

    # (k) a 16 MiB file written and read through the file-system group, beside fetch().
    def fsio(self):
        out = []
        for _ in range(self.o.runs):
            r = self.scenario("ours", "fsio", [16 * MIB, 5], "fsio", 120)
            if r:
                out.append(r)
        return out

    # (l) readFile and writeFile of each size, each in a process of its own, beside the page's
    # fetch() of the same bytes from the loopback server; the host's peak (VmHWM) above the
    # idle host's.
    def fsone(self, port):
        sizes = [int(m) * MIB for m in self.o.fs_mib.split(",")]
        out = {"idle": [], **{(op, size): [] for size in sizes for op in ("read", "write", "fetch")}}
        for _ in range(self.o.runs):
            r = self.scenario("ours", "idle", [], "start", 30,
                              lambda run, report: (time.sleep(2), run.status("VmHWM"))[1])
            if r:
                out["idle"].append(r["VmHWM"])
            for size in sizes:
                for op in ("read", "write", "fetch"):
                    run = Run(self.programs["ours"], "fsone", [op, size, port])
                    try:
                        if op == "read":
                            folder = os.path.join(run.home, ".config", "com.brasko.talvora")
                            os.makedirs(folder)
                            with open(os.path.join(folder, "fsone.bin"), "wb") as f:
                                block = os.urandom(MIB)
                                for _ in range(size // MIB):
                                    f.write(block)
                        run.start()
                        report = run.wait("fsone", 300)
                        if report is None or report["length"] != size:
                            self.failures.append(f"fsone {op} {size}: {report} "
                                                 f"({run.reports.get('exception')})")
                            continue
                        out[(op, size)].append({**report, **run.status("VmHWM")})
                    finally:
                        run.stop()
        return out

    # Issue 5 (g): the peak memory while a 1 GiB body streams to a slow and to a fast page.
    def slowread(self, port):
        size = self.o.slow_mib * MIB
        out = {"slow": []}

        def peak(run, report):
            s = run.status("VmHWM", "VmRSS")
            s["report"] = report
            return s

        for _ in range(self.o.slow_runs):
            r = self.scenario("ours", "slowread", [port, size, self.o.busy_us], "slowread", 300,
                              peak)
            if r and r["report"]["bytes"] == size and r["report"]["ended"]:
                out["slow"].append(r)
            elif r:
                self.failures.append(f"slowread: {r['report']}")
        return out


def slowread_tls(b, plain_port):
    """The 1 GiB slow page over HTTPS with HTTP/2 beside plain HTTP/1.1, and curl's own rate for
    the same HTTPS body into /dev/null as the ceiling."""
    o = b.o
    size = o.slow_mib * MIB
    subprocess.run([o.certs_script, o.tls_dir], check=True)
    tls = Server(o.server, "--tls", o.tls_dir, "--alpn", "h2")
    out = {"h2": [], "h1": [], "curl": [], "curl_versions": set()}

    def peak(run, report):
        s = run.status("VmHWM")
        s["report"] = report
        return s

    try:
        for _ in range(o.slow_runs):
            for kind, port, scheme in (("h2", tls.port, "https"), ("h1", plain_port, "http")):
                r = b.scenario("ours", "slowread", [port, size, o.busy_us, scheme], "slowread",
                               60 + max(300, o.slow_mib), peak)
                if r and r["report"]["bytes"] == size and r["report"]["ended"]:
                    out[kind].append(r)
                elif r:
                    b.failures.append(f"slowread {kind}: {r['report']}, VmHWM {r['VmHWM']} KiB")
        for _ in range(o.runs):
            got = subprocess.run(
                ["curl", "-sS", "--cacert", os.path.join(o.tls_dir, "ca.pem"), "-o", "/dev/null",
                 "-w", "%{speed_download} %{http_version} %{size_download}",
                 f"https://127.0.0.1:{tls.port}/bytes/{size}"],
                capture_output=True, text=True, timeout=300)
            fields = got.stdout.split()
            if got.returncode == 0 and len(fields) == 3 and int(fields[2]) == size:
                out["curl"].append(float(fields[0]))
                out["curl_versions"].add(fields[1])
            else:
                b.failures.append(f"curl over HTTPS: {got.stdout} {got.stderr}")
    finally:
        tls.stop()
    return out


def has_dialog(pid):
    """Whether a dialog window of the process `pid` is on the screen."""
    listed = subprocess.run(["wmctrl", "-lp"], capture_output=True, text=True).stdout.split("\n")
    for wid in [f[0] for f in map(str.split, listed) if len(f) > 2 and f[2] == str(pid)]:
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True,
                              text=True).stdout
        if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
            return True
    return False


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    return f"{value:,.{digits}f}"


def ratio(a, b, digits=2):
    if a is None or b is None or b == 0:
        return "n/a"
    return f"{a / b:.{digits}f}x"


def assets_bench(program):
    out = subprocess.run([program, "--benchmark_repetitions=5", "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, timeout=300)
    data = json.loads(out.stdout)
    medians = {b["run_name"]: b["real_time"] for b in data["benchmarks"]
               if b.get("aggregate_name") == "median"}
    return medians.get("BM_ServeScriptFromTable"), medians.get("BM_CopyUncompressedBaseline")


def update_bench(program):
    out = subprocess.run([program, "--benchmark_repetitions=5", "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, timeout=600)
    data = json.loads(out.stdout)
    return {b["run_name"].split("/")[0]: b["bytes_per_second"] / 1e6 for b in data["benchmarks"]
            if b.get("aggregate_name") == "median"}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--program", required=True)
    p.add_argument("--bare", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--assets-bench")
    p.add_argument("--update-bench")
    p.add_argument("--update-runs", type=int, default=10)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--slow-runs", type=int, default=1)
    p.add_argument("--rtt-calls", type=int, default=2000)
    p.add_argument("--body-mib", type=int, default=64)
    p.add_argument("--load-streams", type=int, default=50)
    p.add_argument("--load-pieces", type=int, default=2000)
    p.add_argument("--streams", type=int, default=1000)
    p.add_argument("--slow-mib", type=int, default=1024)
    p.add_argument("--busy-us", type=int, default=500)
    p.add_argument("--fs-mib", default="16,200", help="sizes for (l), MiB, comma-separated")
    p.add_argument("--tls-dir", help="where the TLS test files are made (default: the folder "
                   "'tls' beside the server program, whose authority the host build trusts)")
    p.add_argument("--certs-script", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "support", "make_test_certs.sh"))
    p.add_argument("--only", default="",
                   help="comma-separated: rtt,start,big,services,body,stamped,many,slow,tls,update,"
                   "update_dialog,fsio,fsone")
    o = p.parse_args()
    if not o.tls_dir:
        o.tls_dir = os.path.join(os.path.dirname(os.path.abspath(o.server)), "tls")
    only = set(filter(None, o.only.split(",")))
    want = lambda name: not only or name in only  # noqa: E731

    # The host and the server each hold a thousand sockets for (f).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    b = Bench(o)
    server = Server(o.server)
    began = time.monotonic()
    res = {}
    try:
        for name, fn in (("rtt", b.rtt), ("start", b.start_up), ("big", b.big),
                         ("update", b.update_start), ("update_dialog", b.update_dialog),
                         ("fsio", b.fsio), ("services", b.services)):
            if want(name):
                b.log(f"running {name}")
                res[name] = fn()
        for name, fn in (("body", b.body), ("stamped", b.stamped), ("many", b.many),
                         ("slow", b.slowread), ("fsone", b.fsone)):
            if want(name):
                b.log(f"running {name}")
                res[name] = fn(server.port)
        if want("tls"):
            b.log("running tls")
            res["tls"] = slowread_tls(b, server.port)
        if o.assets_bench and want("big"):
            res["assets"] = assets_bench(o.assets_bench)
        if o.update_bench and want("update"):
            b.log("running update_bench")
            res["verify"] = update_bench(o.update_bench)
    finally:
        server.stop()

    rows = []

    def row(figure, ours, base, base_name, r):
        rows.append((figure, ours, base, base_name, r))

    if "rtt" in res:
        ours = median([r["medianUs"] for r in res["rtt"]["ours"]])
        bare = median([r["medianUs"] for r in res["rtt"]["bare"]])
        row(f"(a) invoke get_exe_dir round trip, us (median of {o.rtt_calls // 100} batches of 100)", fmt(ours, 1),
            fmt(bare, 1), "bare web view", ratio(ours, bare))
        ours_m = median([r["meanUs"] for r in res["rtt"]["ours"]])
        bare_m = median([r["meanUs"] for r in res["rtt"]["bare"]])
        row("    same, mean (total time / calls), us", fmt(ours_m, 1), fmt(bare_m, 1),
            "bare web view", ratio(ours_m, bare_m))
    if res.get("services"):
        sv = res["services"]
        exe = median([r["exeUs"] for r in sv])
        for key, what in (("queryUs", "window query innerSize()"),
                          ("refusedUs", "refused window operation setTitle()")):
            ours = median([r[key] for r in sv])
            row(f"    {what} round trip, us", fmt(ours, 1), fmt(exe, 1),
                "invoke get_exe_dir, same page", ratio(ours, exe))
    if b.starts["ours"] and b.starts["bare"]:
        for i, what in ((0, "first invoke sent"), (1, "first answer in the page")):
            ours = median([s[i] for s in b.starts["ours"]])
            bare = median([s[i] for s in b.starts["bare"]])
            row(f"(b) spawn to {what}, ms (n={len(b.starts['ours'])})", fmt(ours, 0),
                fmt(bare, 0), "bare web view", ratio(ours, bare))
    if "big" in res:
        ours = median([r["medianMs"] for r in res["big"]["ours"]])
        bare = median([r["medianMs"] for r in res["big"]["bare"]])
        row("(c) fetch('/big.js') 5 MiB from the local origin, read whole, ms", fmt(ours, 1),
            fmt(bare, 1), "bare web view, uncompressed", ratio(ours, bare))
    if "assets" in res:
        serve, copy = res["assets"]
        row("    assets_bench: lookup + decompress 5 MiB, ms", fmt(serve, 2), fmt(copy, 3),
            "memcpy of the same bytes", ratio(serve, copy, 0))
    if "body" in res:
        d = {k: median([r["bytesPerSecond"] for r in v]) for k, v in res["body"].items()}
        mb = lambda v: None if v is None else v / 1e6  # noqa: E731
        row(f"(d) {o.body_mib} MiB body into a listener, MB/s (bytes as arrays of values)",
            fmt(mb(d["ours"]), 1), fmt(mb(d["fetch"]), 1), "page's own fetch()",
            ratio(d["ours"], d["fetch"]))
    if "stamped" in res:
        st = res["stamped"]
        server = median(st["server"])
        for load, label in (("load", f"{o.load_streams} streams x {o.load_pieces} pieces, unpaced"),
                            ("light", "1 stream x 500 pieces, 2 ms apart")):
            s = st[load]
            eps = median([r["eventsPerSecond"] for r in s])
            pps = median([r["piecesPerSecond"] for r in s])
            dly = median([r["medianDelayUs"] for r in s])
            bpe = median([r["bytes"] / r["events"] for r in s])
            if load == "load":
                row(f"(e) 100-byte pieces, {label}: events/s into listeners", fmt(eps),
                    fmt(server), "server alone, pieces/s", ratio(eps, server))
                row(f"    pieces/s (bytes/event {fmt(bpe)})", fmt(pps), fmt(server),
                    "server alone, pieces/s", ratio(pps, server))
            else:
                row(f"    {label}: events/s", fmt(eps), "", "", "")
            row("    median delay server write -> listener, us", fmt(dly), "", "", "")
    if "many" in res:
        m = res["many"]
        th = median([r["Threads"] for r in m["many"]])
        th0 = median([r["Threads"] for r in m["idle"]])
        rss = median([r["VmRSS"] / 1024 for r in m["many"]])
        rss0 = median([r["VmRSS"] / 1024 for r in m["idle"]])
        ch = median([r["children"] / 1024 for r in m["many"] if r["children"] is not None])
        ch0 = median([r["children"] / 1024 for r in m["idle"] if r["children"] is not None])
        row(f"(f) {o.streams} slow streams open: host threads", fmt(th), fmt(th0), "idle host",
            f"+{fmt(th - th0) if th is not None and th0 is not None else 'n/a'}")
        row("    host VmRSS, MiB (UI process only)", fmt(rss, 1), fmt(rss0, 1), "idle host",
            ratio(rss, rss0))
        row("    web + network process VmRSS, MiB (not in the above)", fmt(ch, 1), fmt(ch0, 1),
            "idle", ratio(ch, ch0))
    if "slow" in res:
        s = res["slow"]["slow"]
        hwm = median([r["VmHWM"] / 1024 for r in s])
        tput = median([r["report"]["bytesPerSecond"] / 1e6 for r in s])
        row(f"(g) {o.slow_mib} MiB body, page busy {o.busy_us} us/event: host VmHWM, MiB",
            fmt(hwm, 1), "", "", "")
        if "body" in res:
            fast = median([r["VmHWM"] / 1024 for r in res["body"]["ours"]])
            row(f"    beside VmHWM after a {o.body_mib} MiB body to a fast page (d)", fmt(hwm, 1),
                fmt(fast, 1), "fast page", ratio(hwm, fast))
        if "many" in res:
            idle = median([r["VmHWM"] / 1024 for r in res["many"]["idle"]])
            row("    beside the idle host's VmHWM", fmt(hwm, 1), fmt(idle, 1), "idle host",
                ratio(hwm, idle))
        row(f"    delivered to the busy page, MB/s (n={len(s)})", fmt(tput, 1), "", "", "")

    for key, label, (kind, base_kind), base_name, digits in (
            ("update", "(h) spawn to first invoke sent, update check answered 'not newer', ms",
             ("answering", "refused"), "endpoint refusing", 0),
            ("update_dialog", "    invoke round trip with the update dialog open, 1 MB of "
             "notes, us", ("dialog", "no dialog"), "no dialog, same page", 1)):
        if key in res:
            ours, base = median(res[key][kind]), median(res[key][base_kind])
            row(f"{label} (n={len(res[key][kind])})", fmt(ours, digits), fmt(base, digits),
                base_name, ratio(ours, base))
    if "verify" in res:
        v = res["verify"]
        b2 = v.get("BM_B2sumBaseline")
        row("(i) verify a 100 MiB package (prehashed signature), MB/s",
            fmt(v.get("BM_VerifyPrehashed"), 0), fmt(b2, 0), "b2sum of the same file",
            ratio(v.get("BM_VerifyPrehashed"), b2))
        alone = v.get("BM_BodyAlone")
        beside = v.get("BM_BodyBesideSlowPackageDownload")
        row("(l) stream_fetch 16 MiB body while a 200 MiB update downloads onto a 10 MB/s disk, MB/s",
            fmt(beside, 0), fmt(alone, 0), "the same body alone", ratio(beside, alone))
    if "tls" in res:
        t = res["tls"]
        mbs = {k: median([r["report"]["bytesPerSecond"] / 1e6 for r in t[k]]) for k in ("h2", "h1")}
        hwm = {k: median([r["VmHWM"] / 1024 for r in t[k]]) for k in ("h2", "h1")}
        curl = median([v / 1e6 for v in t["curl"]])
        row(f"(j) {o.slow_mib} MiB, page busy {o.busy_us} us/event: MB/s into the listener, "
            f"HTTPS+HTTP/2 (n={len(t['h2'])})", fmt(mbs["h2"], 1), fmt(mbs["h1"], 1),
            "plain HTTP/1.1", ratio(mbs["h2"], mbs["h1"]))
        row("    host VmHWM, MiB, HTTPS+HTTP/2", fmt(hwm["h2"], 1), fmt(hwm["h1"], 1),
            "plain HTTP/1.1", ratio(hwm["h2"], hwm["h1"]))
        row(f"    ceiling: curl tool, same HTTPS body to /dev/null, MB/s (HTTP "
            f"{'/'.join(sorted(t['curl_versions']))}, n={len(t['curl'])})", fmt(mbs["h2"], 1),
            fmt(curl, 1), "curl tool", ratio(mbs["h2"], curl))
    if "fsio" in res:
        fetch = median([r["fetch"] / 1e6 for r in res["fsio"]])
        for what in ("write", "read"):
            ours = median([r[what] / 1e6 for r in res["fsio"]])
            row(f"(k) fs.{what}File of a 16 MiB file from the page, MB/s", fmt(ours, 1),
                fmt(fetch, 1), "page's fetch() of a 16 MiB asset", ratio(ours, fetch))
    if "fsone" in res:
        f = res["fsone"]
        idle = median(f["idle"])
        for size in [int(m) * MIB for m in o.fs_mib.split(",")]:
            mib = size // MIB
            ms = {op: median([r["ms"] for r in f[(op, size)]]) for op in ("read", "write", "fetch")}
            above = {op: median([(r["VmHWM"] - idle) / 1024 for r in f[(op, size)]])
                     if idle is not None else None for op in ("read", "write", "fetch")}
            for op in ("read", "write"):
                row(f"(l) fs.{op}File of {mib} MiB from the page, ms", fmt(ms[op], 1),
                    fmt(ms["fetch"], 1), "page's fetch() from 127.0.0.1", ratio(ms[op], ms["fetch"]))
                row(f"    host VmHWM above the idle host's ({fmt(idle / 1024 if idle else None, 1)} "
                    "MiB), MiB; ratio: to the file's size", fmt(above[op], 1),
                    fmt(above["fetch"], 1), "page's fetch() from 127.0.0.1", ratio(above[op], mib))

    widths = [max(len(str(r[i])) for r in rows + [("figure", "median", "baseline", "baseline is",
                                                    "ratio")]) for i in range(5)]
    header = ("figure", "median", "baseline", "baseline is", "ratio")
    print(f"talvora benchmarks, medians over {o.runs} runs ({o.slow_runs} for (g)), "
          f"{time.monotonic() - began:.0f} s")
    for r in [header] + rows:
        print("  ".join(str(c).ljust(widths[i]) if i in (0, 3) else str(c).rjust(widths[i])
                        for i, c in enumerate(r)))
    for f in b.failures:
        print("FAILED: " + f)
    return 1 if b.failures else 0


if __name__ == "__main__":
    sys.exit(main())
