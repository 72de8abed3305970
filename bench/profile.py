#!/usr/bin/python3
"""Profiles this service under the /ping and static loads of the bench.

Run through bench/profile, in private mount and network namespaces. For each
load it records, on the optimised binary pinned to the bench's server cores:
- callgrind (instruction counts per function, user space; the machine's
  hardware counters are not available to perf here) on a short fixed load,
  the binary running under valgrind;
- perf's cpu-clock samples of the native binary under the full load, which
  also show the time spent in the kernel.
Writes bench/profiles/<load>.callgrind.txt, <load>.perf.txt and summary.md.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

LOADS = [
    {"name": "ping-64", "path": "/ping", "conns": 64},
    {"name": "viewer-html", "path": "/web/viewer.html", "conns": 64},
    {"name": "worker-js", "path": "/build/pdf.worker.js", "conns": 16},
]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Target:
    """What bench.run_wrk reads of a server; its CPU is not measured here."""

    def __init__(self, port, cores):
        self.name, self.port, self.cores = bench.SERVICE, port, cores

    def cpu_seconds(self):
        return 0.0


def wrk(port, load, seconds, cpus, threads):
    return bench.run_wrk(Target(port, 2), load, seconds, cpus, threads)


def top_lines(text, count):
    """The header and the first `count` function rows of callgrind_annotate."""
    out, rows = [], 0
    for line in text.splitlines():
        out.append(line)
        if "file:function" in line:
            rows = 0
        elif out and rows is not None and line.strip() and line.strip()[0].isdigit():
            rows += 1
            if rows >= count:
                break
    return "\n".join(out)


def perf_rows(text):
    """perf report's rows without comments and the padding after the symbol."""
    return "\n".join(re.sub(r"(\s+-)*\s*$", "", line) for line in text.splitlines()
                     if line.strip() and not line.startswith("#"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cores", type=int, default=2)
    p.add_argument("--seconds", type=int, default=8, help="seconds of load per profile (default 8)")
    p.add_argument("--top", type=int, default=40)
    p.add_argument("--keep", default="", help="a folder to keep the raw callgrind files in")
    a = p.parse_args()

    cpus = os.cpu_count()
    server_cpus = bench.cpu_list(0, a.cores)
    wrk_cpus = bench.cpu_list(a.cores, cpus - a.cores) if cpus > a.cores else server_cpus
    threads = max(1, cpus - a.cores)
    binary = os.environ["PDF_VIEWER_BIN"]
    bench.lay_out_files()
    outdir = os.path.join(HERE, "profiles")
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="profile-")
    summary = [f"# Profile of pdf-viewer-server\n",
               f"Binary {binary}, commit {bench.machine()['commit']}, on cores {server_cpus}; "
               f"wrk on cores {wrk_cpus}.\n"]

    # perf cpu-clock samples of the native binary.
    server = bench.Server(bench.SERVICE, server_cpus, a.cores, work)
    server.start()
    try:
        summary.append("## perf (cpu-clock samples, native binary, full load)\n")
        summary.append("| Load | Requests/s while sampled | Samples in the kernel |")
        summary.append("|---|---:|---:|")
        for load in LOADS:
            data = os.path.join(work, load["name"] + ".perf.data")
            rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g", "-p",
                                    str(server.proc.pid), "-o", data, "--", "sleep", str(a.seconds)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            r = wrk(8888, load, a.seconds, wrk_cpus, threads)
            rec.wait(timeout=a.seconds + 60)
            flat = run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                        "--percent-limit", "0.5", "-g", "none"], timeout=300).stdout
            callers = run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "symbol",
                           "--percent-limit", "3", "-g", "none"], timeout=300).stdout
            kernel = sum(float(line.split("%")[0]) for line in flat.splitlines()
                         if "[kernel.kallsyms]" in line and "%" in line.split()[0])
            with open(os.path.join(outdir, load["name"] + ".perf.txt"), "w") as f:
                f.write(f"# {load['name']}: {r['rps']:,.0f} requests/s while sampled\n")
                f.write("# self time by object and symbol\n")
                f.write(perf_rows(flat))
                f.write("\n\n# inclusive time by symbol (where frame pointers allow)\n")
                f.write(perf_rows(callers))
                f.write("\n")
            summary.append(f"| {load['name']} | {r['rps']:,.0f} | {kernel:.0f}% |")
    finally:
        server.stop()

    # callgrind on a short load under valgrind; instrumentation only during the load.
    summary.append("\n## callgrind (instructions, user space, short load under valgrind)\n")
    summary.append("| Load | Requests | Instructions per request |")
    summary.append("|---|---:|---:|")
    out = os.path.join(work, "callgrind.out")
    proc = subprocess.Popen(["taskset", "-c", server_cpus, "valgrind", "--tool=callgrind", "--instr-atstart=no",
                             f"--callgrind-out-file={out}", "--dump-instr=no", "--separate-threads=no", binary],
                            cwd=work, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "vg.err"), "w"),
                            stdin=subprocess.DEVNULL, env={k: v for k, v in os.environ.items() if k != "dev"})
    try:
        deadline = time.time() + 60
        while True:
            try:
                if bench.get(8888, "/ping")[0] == 200:
                    break
            except OSError:
                pass
            if time.time() > deadline or proc.poll() is not None:
                raise RuntimeError("the service did not start under valgrind")
            time.sleep(0.2)
        pid = str(proc.pid)
        for load in LOADS:
            run(["callgrind_control", "--instr=on", pid], timeout=60)
            run(["callgrind_control", "--zero", pid], timeout=60)
            r = wrk(8888, dict(load, conns=min(load["conns"], 16)), a.seconds, wrk_cpus, 2)
            run(["callgrind_control", f"--dump={load['name']}", pid], timeout=120)
            run(["callgrind_control", "--instr=off", pid], timeout=60)
            time.sleep(1)
            dumps = sorted((f for f in os.listdir(work) if f.startswith("callgrind.out.")),
                           key=lambda f: os.path.getmtime(os.path.join(work, f)))
            dump = os.path.join(work, dumps[-1])
            text = run(["callgrind_annotate", "--inclusive=no", dump], timeout=300).stdout
            incl = run(["callgrind_annotate", "--inclusive=yes", dump], timeout=300).stdout
            total = 0
            for line in text.splitlines():
                if "PROGRAM TOTALS" in line:
                    total = int(line.split()[0].replace(",", ""))
            with open(os.path.join(outdir, load["name"] + ".callgrind.txt"), "w") as f:
                f.write(f"# {load['name']}: {r['requests']:,} requests under valgrind, "
                        f"{total / max(r['requests'], 1):,.0f} instructions per request\n\n")
                f.write("# self\n" + top_lines(text, a.top) + "\n\n# inclusive\n" + top_lines(incl, a.top) + "\n")
            summary.append(f"| {load['name']} | {r['requests']:,} | {total / max(r['requests'], 1):,.0f} |")
            if a.keep:
                os.makedirs(a.keep, exist_ok=True)
                shutil.copy(dump, os.path.join(a.keep, "callgrind." + load["name"]))
            os.rename(dump, os.path.join(work, "done-" + load["name"]))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(outdir, "summary.md"), "w") as f:
        f.write("\n".join(summary) + "\n")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
