#!/usr/bin/python3
"""The side-by-side bench: this service, nginx and h2o serving the same files
from the same folders, each pinned to the same number of cores and loaded in
turn by wrk pinned to other cores.

Run through bench/run, which puts it in private mount and network namespaces
where /varnok is a tmpfs and port 8888 is free. Writes results.json,
results.csv, results.md and results.png next to this file.
"""

import argparse
import datetime
import http.client
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import arrivals  # noqa: E402
import report  # noqa: E402

HOME = "/varnok/run/mnt/home"
STATIC = "/varnok/pkg/content/static"
PING_BODY = b"PDF Viewer Server is Ready."
SERVICE = "pdf-viewer-server"
PORTS = {SERVICE: 8888, "nginx": 8081, "h2o": 8082}

# The viewer's files as Debian's libjs-pdf ships them; files of the same size
# stand in where the package is missing.
VIEWER_HTML = ("/usr/share/javascript/pdf/web/viewer.html", 23670)
WORKER_JS = ("/usr/share/javascript/pdf/build/pdf.worker.js", 1931139)
DOCUMENT_SIZE = 10 * 1024 * 1024
# The file that stalled readers ask for before they leave.
SMALL_FILE = ("/bench/small.bin", 100_000)

SCENARIOS = [
    {"name": "ping-64", "label": "/ping, 64 connections", "path": "/ping", "conns": 64},
    {"name": "ping-1000", "label": "/ping, 1,000 connections", "path": "/ping", "conns": 1000},
    {"name": "viewer-html", "label": "viewer.html (23 KB), 64 connections", "path": "/web/viewer.html", "conns": 64},
    {"name": "worker-js", "label": "pdf.worker.js (1.9 MB), 64 connections", "path": "/build/pdf.worker.js",
     "conns": 64},
    # One wrk thread per connection, as 16 separate clients. A wrk thread
    # that holds several connections reads one of them for as long as its
    # bytes keep coming, so a server that keeps a 10 MB answer's socket full
    # gets that thread's other answers waiting behind it, and the p99 then
    # measures wrk's own queue.
    {"name": "read-10mb", "label": "10 MB document via /api/read/, 16 connections (one wrk thread each)",
     "path": "/api/read/bench/document.pdf", "conns": 16, "thread_per_connection": True},
]
SCALING = ["ping-64", "ping-1000"]

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
# Prepended to the servers' and wrk's commands: ["nice", "-n", N] with --nice.
PRIORITY = []


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


# ----------------------------------------------------------------- the files


def place_file(dest, source, size, fill):
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    if os.path.isfile(source):
        shutil.copyfile(source, dest)
        return "libjs-pdf"
    with open(dest, "wb") as f:
        f.write(fill(size))
    return "generated"


def text_of_size(size):
    line = b"// generated stand-in for a file of the viewer, of the same size\n"
    return (line * (size // len(line) + 1))[:size]


def document_of_size(size):
    head = b"%PDF-1.4\n% generated bench document\n"
    return head + random.Random(1).randbytes(size - len(head))


def lay_out_files():
    for d in (HOME, STATIC):
        os.makedirs(d, exist_ok=True)
    origin = {
        "viewer.html": place_file(STATIC + "/web/viewer.html", *VIEWER_HTML, text_of_size),
        "pdf.worker.js": place_file(STATIC + "/build/pdf.worker.js", *WORKER_JS, text_of_size),
    }
    os.makedirs(STATIC + "/bench", exist_ok=True)
    with open(STATIC + SMALL_FILE[0], "wb") as f:
        f.write(text_of_size(SMALL_FILE[1]))
    os.makedirs(HOME + "/bench", exist_ok=True)
    with open(HOME + "/bench/document.pdf", "wb") as f:
        f.write(document_of_size(DOCUMENT_SIZE))
    # Every server may run its workers as another user.
    for root, dirs, files in os.walk("/varnok"):
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    return origin


def expected_sizes():
    return {
        "/ping": len(PING_BODY),
        "/web/viewer.html": os.path.getsize(STATIC + "/web/viewer.html"),
        "/build/pdf.worker.js": os.path.getsize(STATIC + "/build/pdf.worker.js"),
        "/api/read/bench/document.pdf": os.path.getsize(HOME + "/bench/document.pdf"),
    }


# --------------------------------------------------------------- the servers


NGINX_CONF = """\
user root;
worker_processes {cores};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
worker_rlimit_nofile 20000;
events {{
    worker_connections 10000;
}}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 100000000;
    open_file_cache max=1000 inactive=60s;
    client_body_temp_path {dir}/client_body;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location = /ping {{
            default_type text/plain;
            return 200 "PDF Viewer Server is Ready.";
        }}
        location /api/read/ {{
            alias {home}/;
        }}
        location / {{
            root {static};
        }}
    }}
}}
"""

# h2o 2.2 has no directive for a fixed body: /ping is a file holding the same
# 27 bytes, which h2o answers as text/plain from its extension.
H2O_CONF = """\
user: root
pid-file: {dir}/h2o.pid
error-log: {dir}/h2o-error.log
num-threads: {cores}
max-connections: 10000
http1-request-timeout: 300
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      /ping:
        file.file: {dir}/ping.txt
      /api/read:
        file.dir: {home}
      /:
        file.dir: {static}
"""


class Server:
    """One server process pinned to `cpus`; its files live in `work`."""

    def __init__(self, name, cpus, cores, work):
        self.name = name
        self.port = PORTS[name]
        self.cpus = cpus
        self.cores = cores
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=work)
        self.proc = None

    def command(self):
        fields = {"dir": self.dir, "cores": self.cores, "port": self.port, "home": HOME, "static": STATIC}
        if self.name == SERVICE:
            return [os.environ["PDF_VIEWER_BIN"]]
        if self.name == "nginx":
            os.makedirs(self.dir + "/client_body", exist_ok=True)
            with open(self.dir + "/nginx.conf", "w") as f:
                f.write(NGINX_CONF.format(**fields))
            return ["nginx", "-p", self.dir, "-e", self.dir + "/nginx-error.log", "-c", self.dir + "/nginx.conf"]
        with open(self.dir + "/ping.txt", "wb") as f:
            f.write(PING_BODY)
        with open(self.dir + "/h2o.conf", "w") as f:
            f.write(H2O_CONF.format(**fields))
        return ["h2o", "-c", self.dir + "/h2o.conf"]

    def start(self):
        env = {k: v for k, v in os.environ.items() if k != "dev"}
        out = open(self.dir + "/stdout", "wb")
        err = open(self.dir + "/stderr", "wb")
        # The service reads a .env from its working directory: this one has none.
        self.proc = subprocess.Popen(PRIORITY + ["taskset", "-c", self.cpus] + self.command(), cwd=self.dir, env=env,
                                     stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} ended at start: {self.stderr()}")
            try:
                status, _, _ = get(self.port, "/ping")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not answer on port {self.port}: {self.stderr()}")

    def stderr(self):
        text = ""
        for name in ("stderr", "nginx-error.log", "h2o-error.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read()[-2000:].decode("utf-8", "replace")
        return text

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            for pid in reversed(self.pids()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.wait(timeout=5)

    def pids(self):
        """The server's process and its descendants (nginx's workers)."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def proc_sum(self, name, value):
        """The sum over the server's processes of value(text of /proc/PID/name)."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/{name}") as f:
                    total += value(f.read())
            except OSError:
                pass  # a process that ended meanwhile
        return total

    def rss_kib(self):
        return self.proc_sum("status", lambda t: int(t.split("VmRSS:", 1)[1].split()[0]))

    def cpu_seconds(self):
        # utime and stime, after the command name in parentheses.
        return self.proc_sum("stat", lambda t: sum(int(x) for x in t.rsplit(")", 1)[1].split()[11:13])) / CLOCK_TICK


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read()
    finally:
        c.close()


def check_answers(server, sizes):
    """Each path answers 200 with the whole file, so the load measures real work."""
    for path, size in sizes.items():
        status, ctype, body = get(server.port, path)
        if status != 200 or len(body) != size:
            raise RuntimeError(f"{server.name} {path}: status {status}, {len(body)} bytes, expected {size}")
        if path == "/ping" and (body != PING_BODY or not ctype.startswith("text/plain")):
            raise RuntimeError(f"{server.name} /ping answers {body!r} as {ctype!r}")


# ------------------------------------------------------------------ the loads


def run_wrk(server, scenario, duration, wrk_cpus, wrk_cores):
    url = f"http://127.0.0.1:{server.port}{scenario['path']}"
    # A thread per core wrk was given (no more than there are connections),
    # or one per connection where the scenario asks; its CPU is a share of
    # those cores either way.
    cores = min(wrk_cores, scenario["conns"])
    threads = scenario["conns"] if scenario.get("thread_per_connection") else cores
    cmd = PRIORITY + ["taskset", "-c", wrk_cpus, "wrk", "-t", str(threads), "-c", str(scenario["conns"]),
                      "-d", f"{duration}s", "--timeout", "10s", "-s", os.path.join(HERE, "summary.lua"), url]
    busy_before = machine_busy_seconds()
    cpu_before = server.cpu_seconds()
    wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.time()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=duration + 60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    wall = max(time.time() - started, 1e-9)
    server_cpu = server.cpu_seconds() - cpu_before
    wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_cpu = (wrk_after.ru_utime + wrk_after.ru_stime) - (wrk_before.ru_utime + wrk_before.ru_stime)
    # What other processes on the machine used meanwhile, in cores: the bench
    # shares the machine with whatever else runs on it.
    others = max(0.0, machine_busy_seconds() - busy_before - server_cpu - wrk_cpu) / wall
    summary = None
    for line in out.decode().splitlines():
        if line.startswith("BENCH "):
            summary = json.loads(line[6:])
    if summary is None:
        raise RuntimeError(f"wrk printed no summary for {server.name} {scenario['name']}: {err.decode()}")
    seconds = summary["duration_us"] / 1e6
    return {
        "requests": summary["requests"],
        "bytes": summary["bytes"],
        "seconds": round(seconds, 3),
        "rps": summary["requests"] / seconds,
        "mbps": summary["bytes"] / seconds / 1e6,
        "p50_ms": summary["p50_us"] / 1000,
        "p99_ms": summary["p99_us"] / 1000,
        "max_ms": summary["max_us"] / 1000,
        "errors": sum(summary["errors"].values()),
        "error_kinds": summary["errors"],
        # Busy share of the cores each side was given.
        "server_cpu": server_cpu / wall / server.cores,
        "wrk_cpu": wrk_cpu / wall / cores,
        "others_cores": others,
    }


def machine_busy_seconds():
    """User and system time of all processes on all cores since boot."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return (int(fields[1]) + int(fields[2]) + int(fields[3])) / CLOCK_TICK


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def combine(rounds):
    """One row from the rounds of one server and scenario: the median of each
    measure, the sums of counts, and the spread of the rates."""
    row = {k: median([r[k] for r in rounds])
           for k in ("rps", "mbps", "p50_ms", "p99_ms", "server_cpu", "wrk_cpu", "others_cores")}
    row["requests"] = sum(r["requests"] for r in rounds)
    row["seconds"] = round(sum(r["seconds"] for r in rounds), 3)
    row["errors"] = sum(r["errors"] for r in rounds)
    row["max_ms"] = max(r["max_ms"] for r in rounds)
    rates = [r["rps"] for r in rounds]
    row["spread"] = (max(rates) - min(rates)) / row["rps"] if row["rps"] else 0.0
    row["rounds"] = rounds
    return row


def measure(servers, scenario, args, wrk_cpus, threads, cores, results):
    """Rounds that take the servers in turn, so a change in the machine's
    state over the minutes of a run falls on all of them alike. Each round
    starts with a warm-up: a server has been idle while the others were
    measured, and may have handed memory back to the system meanwhile."""
    rounds = {s.name: [] for s in servers}
    for k in range(args.rounds):
        for s in servers:
            if args.warmup > 0:
                run_wrk(s, scenario, args.warmup, wrk_cpus, threads)
            rounds[s.name].append(run_wrk(s, scenario, args.duration, wrk_cpus, threads))
    for s in servers:
        r = combine(rounds[s.name])
        r.update({"scenario": scenario["name"], "server": s.name, "cores": cores, "connections": scenario["conns"]})
        results["runs"].append(r)
        log(f"  {s.name:18} {cores} cores {scenario['name']:12} {r['rps']:>11,.0f} req/s {r['mbps']:>9,.1f} MB/s "
            f"p99 {r['p99_ms']:7.2f} ms  cpu {r['server_cpu'] * 100:4.0f}%  wrk cpu {r['wrk_cpu'] * 100:4.0f}%  "
            f"spread {r['spread'] * 100:3.0f}%  others {r['others_cores']:.1f} cores  errors {r['errors']}")
    save(results)


def idle_memory(server, count, client_cpus):
    """The resident memory that `count` idle kept-alive connections add."""
    # Long enough for buffers of earlier reads to go back to the system.
    time.sleep(3.5)
    before = server.rss_kib()
    proc = subprocess.Popen(["taskset", "-c", client_cpus, sys.executable, os.path.join(HERE, "idle_clients.py"),
                             str(server.port), str(count), "--hold", "120"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        raise RuntimeError(f"idle clients against {server.name}: {line}{proc.stderr.read()}")
    time.sleep(2)  # let the server settle: buffers go back, timers arm
    after = server.rss_kib()
    proc.stdin.write("\n")
    proc.stdin.flush()
    alive_line = proc.stdout.readline()
    proc.wait(timeout=30)
    alive = int(alive_line.split()[1]) if alive_line.startswith("alive") else None
    time.sleep(1)
    return {"server": server.name, "connections": count, "rss_before_kib": before, "rss_after_kib": after,
            "per_connection_bytes": (after - before) * 1024 / count, "still_open": alive}


def memory_after_burst(server, duration, wrk_cpus, threads):
    """The resident size before a burst of 10 MB reads, at its end, and in
    the 10 s after: when it comes back within report.BURST_RETURN_KIB."""
    time.sleep(1)
    before = server.rss_kib()
    scenario = next(sc for sc in SCENARIOS if sc["name"] == "read-10mb")
    run_wrk(server, scenario, duration, wrk_cpus, threads)
    end = server.rss_kib()
    samples = []
    started = time.monotonic()
    while time.monotonic() - started < report.BURST_RETURN_SECONDS:
        samples.append((time.monotonic() - started, server.rss_kib()))
        time.sleep(0.5)
    back = next((t for t, rss in [(0.0, end)] + samples if rss - before <= report.BURST_RETURN_KIB), None)
    return {"server": server.name, "seconds": duration, "rss_before_kib": before, "rss_end_kib": end,
            "rss_later_kib": samples[-1][1], "seconds_to_return": back, "samples": samples}


def ping_while(port, stop, latencies):
    """Fresh /ping requests one after another until `stop`, each one's time in ms."""
    while not stop.is_set():
        started = time.monotonic()
        try:
            get(port, "/ping")
            latencies.append((time.monotonic() - started) * 1000)
        except OSError:
            latencies.append(10_000.0)  # counted as the client's time limit
        time.sleep(0.01)


def percentile(values, share):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * share))] if v else None


def stalled_readers(server, count, path, client_cpus, watch_after=False):
    """`count` clients that ask for `path` with a 4 KiB receive buffer and never read: the resident
    size they add, /ping's latency from their arrival until they leave, and, with `watch_after`,
    the resident size in the 10 s after they left."""
    time.sleep(3.5)  # buffers of earlier loads go back
    before = server.rss_kib()
    stop, latencies = threading.Event(), []
    pinger = threading.Thread(target=ping_while, args=(server.port, stop, latencies))
    pinger.start()
    proc = subprocess.Popen(["taskset", "-c", client_cpus, sys.executable, os.path.join(HERE, "idle_clients.py"),
                             str(server.port), str(count), "--path", path, "--hold", "120", "--stall"],
                            stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("ready"):
            proc.kill()
            raise RuntimeError(f"stalled clients against {server.name}: {line}{proc.stderr.read()}")
        time.sleep(3)  # the answers fill the sockets and stall
        held = server.rss_kib()
        proc.stdin.write("\n")
        proc.stdin.flush()
        proc.wait(timeout=60)
    finally:
        stop.set()
        pinger.join()
    result = {"server": server.name, "clients": count, "path": path, "rss_before_kib": before, "rss_held_kib": held,
              "per_client_kib": (held - before) / count, "ping_p99_ms": percentile(latencies, 0.99),
              "ping_max_ms": max(latencies) if latencies else None, "pings": len(latencies),
              "alive": server.proc.poll() is None}
    if watch_after:
        samples = []
        started = time.monotonic()
        while time.monotonic() - started < report.BURST_RETURN_SECONDS:
            time.sleep(0.5)
            samples.append((time.monotonic() - started, server.rss_kib()))
        result["rss_later_kib"] = samples[-1][1]
        result["samples"] = samples
    return result


def loopback_mtu(mtu):
    """Sets the loopback MTU (of the bench's own network namespace); returns the one before."""
    with open("/sys/class/net/lo/mtu") as f:
        before = int(f.read())
    subprocess.run(["ip", "link", "set", "lo", "mtu", str(mtu)], check=True)
    return before


# ---------------------------------------------------------------- the machine


def cpu_list(first, count):
    return f"{first}-{first + count - 1}" if count > 1 else str(first)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break

    def version(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "unknown"

    def git(*a):
        p = subprocess.run(["git", "-C", REPO] + list(a), capture_output=True, text=True)
        return p.stdout.strip()

    return {
        "cpu": model,
        "cpus": os.cpu_count(),
        "kernel": os.uname().release,
        "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": os.environ.get("PDF_VIEWER_COMMIT") or git("rev-parse", "--short", "HEAD"),
        "nginx": version(["nginx", "-v"]),
        "h2o": version(["h2o", "--version"]),
        "wrk": version(["wrk", "-v"]),
    }


def save(results):
    with open(os.path.join(HERE, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


def main():
    p = argparse.ArgumentParser(description="pdf-viewer-server side by side with nginx and h2o")
    p.add_argument("--cores", type=int, default=2, help="cores per server (default 2)")
    p.add_argument("--scale-cores", type=int, default=None,
                   help="cores for the scaling run on /ping (default twice --cores; 0 skips it)")
    p.add_argument("--duration", type=int, default=5, help="seconds per round (default 5)")
    p.add_argument("--rounds", type=int, default=3, help="rounds per server and scenario (default 3)")
    p.add_argument("--warmup", type=int, default=1, help="seconds of load before each measurement (default 1)")
    p.add_argument("--idle", type=int, default=5000, help="idle kept-alive connections (default 5000; 0 skips)")
    p.add_argument("--nice", type=int, default=0,
                   help="niceness of the servers and wrk, e.g. -10 on a machine that other work shares (default 0)")
    p.add_argument("--stalled", default="1000,4000",
                   help="comma-separated counts of stalled readers of pdf.worker.js (default 1000,4000; empty skips)")
    p.add_argument("--only", default="", help="comma-separated scenarios to run, of "
                   + ", ".join(sc["name"] for sc in SCENARIOS) + ", burst, stalled and arrivals (default all)")
    p.add_argument("--servers", default=",".join(PORTS), help="comma-separated servers (default all three)")
    args = p.parse_args()

    if args.nice:
        PRIORITY[:] = ["nice", "-n", str(args.nice)]
    cpus = os.cpu_count()
    scale = args.cores * 2 if args.scale_cores is None else args.scale_cores
    if scale and scale + 1 > cpus:
        log(f"only {cpus} cores: no scaling run at {scale} cores")
        scale = 0
    reserved = max(args.cores, scale)
    if reserved < cpus:
        wrk_cpus = cpu_list(reserved, cpus - reserved)
        threads = cpus - reserved
    else:
        wrk_cpus = cpu_list(0, cpus)
        threads = cpus
        log(f"only {cpus} cores: wrk shares the servers' cores")
    server_cpus = cpu_list(0, args.cores)

    names = [n for n in PORTS if n in args.servers.split(",")]
    wanted = set(filter(None, args.only.split(",")))
    scenarios = [s for s in SCENARIOS if not wanted or s["name"] in wanted]

    results = {
        "machine": machine(),
        "settings": {"cores": args.cores, "server_cpus": server_cpus, "scale_cores": scale,
                     "scale_cpus": cpu_list(0, scale) if scale else "", "wrk_cpus": wrk_cpus, "wrk_threads": threads,
                     "duration_s": args.duration, "rounds": args.rounds, "nice": args.nice, "warmup_s": args.warmup,
                     "idle_connections": args.idle,
                     "binary": os.environ["PDF_VIEWER_BIN"]},
        "scenarios": SCENARIOS,
        "runs": [],
        "idle": [],
        "arrivals": [],
        "burst": [],
        "stalled": [],
    }
    results["settings"]["files"] = lay_out_files()
    sizes = expected_sizes()
    m = results["machine"]
    log(f"{m['cpu']}, {m['cpus']} cores; servers on cores {server_cpus}, wrk ({threads} threads) on {wrk_cpus}")

    work = tempfile.mkdtemp(prefix="bench-")
    servers = []
    try:
        for name in names:
            s = Server(name, server_cpus, args.cores, work)
            s.start()
            check_answers(s, sizes)
            servers.append(s)
        if args.idle:
            log(f"idle memory: {args.idle} kept-alive connections each")
            for s in servers:
                r = idle_memory(s, args.idle, wrk_cpus)
                results["idle"].append(r)
                log(f"  {s.name:18} {r['rss_before_kib']:>8} KiB -> {r['rss_after_kib']:>8} KiB: "
                    f"{r['per_connection_bytes']:,.0f} bytes per connection ({r['still_open']} still open)")
            save(results)
        for sc in scenarios:
            log(f"{sc['label']}")
            measure(servers, sc, args, wrk_cpus, threads, args.cores, results)
        if not wanted or "burst" in wanted:
            log("resident size after a burst of 10 MB reads")
            results["burst"] = []
            for s in servers:
                r = memory_after_burst(s, args.duration, wrk_cpus, threads)
                results["burst"].append(r)
                back = "never" if r["seconds_to_return"] is None else f"{r['seconds_to_return']:.1f} s"
                log(f"  {s.name:18} {r['rss_before_kib']:>8} KiB -> {r['rss_end_kib']:>8} KiB at the end, "
                    f"{r['rss_later_kib']:>8} KiB 10 s later; back within 32 MiB after {back}")
            save(results)
        counts = [int(c) for c in args.stalled.split(",") if c]
        if counts and (not wanted or "stalled" in wanted):
            # As a real network gives: a 64 KiB loopback MTU would let each
            # stalled socket take far more than a client's window.
            mtu = loopback_mtu(1500)
            try:
                log("stalled readers (4 KiB receive buffer, loopback MTU 1500)")
                runs = [(c, "/build/pdf.worker.js", False) for c in counts] + [(max(counts), SMALL_FILE[0], True)]
                for count, path, after in runs:
                    for s in servers:
                        r = stalled_readers(s, count, path, wrk_cpus, watch_after=after)
                        results["stalled"].append(r)
                        later = f", {r['rss_later_kib']:>8} KiB 10 s after they left" if after else ""
                        log(f"  {s.name:18} {count:>5} x {path:22} {r['rss_before_kib']:>8} KiB -> "
                            f"{r['rss_held_kib']:>8} KiB ({r['per_client_kib']:,.1f} KiB each){later}; /ping p99 "
                            f"{r['ping_p99_ms']:.1f} ms, max {r['ping_max_ms']:.1f} ms")
                        save(results)
            finally:
                loopback_mtu(mtu)
        service = next((s for s in servers if s.name == SERVICE), None)
        if service and (not wanted or "arrivals" in wanted):
            log("the same requests whole and in small pieces: server CPU")
            results["arrivals"] = arrivals.measure(service)
            for r in results["arrivals"]:
                ratio = "" if r["ratio_to_whole"] is None else f"{r['ratio_to_whole']:6.2f}x whole"
                log(f"  {r['label']:48} {r['how']:16} {r['server_cpu_s'] * 1000:9.2f} ms  {ratio}  {r['status']}")
            save(results)
        if scale:
            for s in servers:
                s.stop()
            servers = []
            for name in names:
                s = Server(name, cpu_list(0, scale), scale, work)
                servers.append(s)
                s.start()
            for sc in scenarios:
                if sc["name"] in SCALING:
                    log(f"{sc['label']} at {scale} cores")
                    measure(servers, sc, args, wrk_cpus, threads, scale, results)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    save(results)
    report.write_all(results, HERE)
    log("wrote bench/results.md, results.csv, results.json, results.png")


if __name__ == "__main__":
    main()
