#!/usr/bin/python3
"""Turns bench/results.json into results.md, results.csv and results.png.

    bench/report.py            # re-render from results.json (Debian python3 with matplotlib)
    bench/report.py --readme   # also refresh README.md's Performance tables
"""

import argparse
import csv
import json
import os
import sys

SERVICE = "pdf-viewer-server"
PEERS = ["nginx", "h2o"]
COLORS = {SERVICE: "#d62728", "nginx": "#2ca02c", "h2o": "#1f77b4"}
README_BEGIN = "<!-- bench results begin: written by bench/report.py --readme -->"
README_END = "<!-- bench results end -->"

# What the project aims at, measured with the default cores per server:
# (label, scenario, peer, measure, lowest ratio of this service to the peer).
TARGETS = [
    (f"{scenario}: {key} ≥ 1.0x {peer}", scenario, peer, key, 1.0)
    for scenario, key in (("ping-64", "rps"), ("ping-1000", "rps"), ("viewer-html", "rps"), ("worker-js", "rps"))
    for peer in ("nginx", "h2o")
] + [("read-10mb: rps ≥ 1.0x nginx", "read-10mb", "nginx", "rps", 1.0)]
# p99 no worse than nginx's in each scenario.
P99_SCENARIOS = ["ping-64", "ping-1000", "viewer-html", "worker-js", "read-10mb"]
IDLE_TARGET_BYTES = 1024
# After a burst of reads, the resident size comes back within this much of
# its figure before the burst, within this many seconds.
BURST_RETURN_KIB = 32 * 1024
BURST_RETURN_SECONDS = 10
# /ping's p99 while stalled readers hold on.
STALLED_PING_MS = 200


def run_of(results, scenario, server, cores):
    for r in results["runs"]:
        if r["scenario"] == scenario and r["server"] == server and r["cores"] == cores:
            return r
    return None


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt_ratio(x):
    return "–" if x is None else f"{x:.2f}x"


def fmt_num(x, digits=0):
    return "–" if x is None else f"{x:,.{digits}f}"


WRK_BOUND = 0.9


def rate(r, key="rps", digits=0):
    """A rate, marked when wrk was near the limit of its cores."""
    return fmt_num(r[key], digits) + (" †" if r.get("wrk_cpu", 0) >= WRK_BOUND else "")


def ratio_table(results):
    """This service's figures over each peer's, scenario by scenario."""
    cores = results["settings"]["cores"]
    labels = {sc["name"]: sc["label"] for sc in results["scenarios"]}
    out = [f"| {SERVICE} relative to | req/s vs nginx | req/s vs h2o | MB/s vs nginx | MB/s vs h2o | "
           "p99 vs nginx | p99 vs h2o |", "|---|---:|---:|---:|---:|---:|---:|"]
    for sc in results["scenarios"]:
        me = run_of(results, sc["name"], SERVICE, cores)
        if not me:
            continue
        cells = []
        for key in ("rps", "mbps", "p99_ms"):
            for peer in PEERS:
                p = run_of(results, sc["name"], peer, cores)
                cells.append(fmt_ratio(ratio(me[key], p[key] if p else None)))
        out.append(f"| {labels[sc['name']]} | " + " | ".join(cells) + " |")
    return out


def target_table(results):
    return (["| Target | Measured | Met |", "|---|---:|:---:|"] +
            [f"| {label} | {measured} | {met} |" for label, measured, met in target_rows(results)] + [""])


def summary(results):
    """The short form for the README: the setting, the ratios and the targets."""
    s, m = results["settings"], results["machine"]
    out = [f"Measured {m['date']} on {m['cpu']} ({m['cpus']} cores), commit {m['commit']}: each server on "
           f"{s['cores']} cores, loaded in turn by wrk over loopback, medians of {s.get('rounds', 1)} rounds of "
           f"{s['duration_s']:g} s. Ratios above 1 mean more requests or bytes per second; for p99, below 1 means "
           "lower latency. Every figure, the setting in full and the memory tables are in "
           "[bench/results.md](bench/results.md).", ""]
    out.extend(ratio_table(results))
    out.append("")
    out.extend(target_table(results))
    return "\n".join(out)


def tables(results):
    """The Markdown tables: results, ratios, idle memory, scaling, targets."""
    s = results["settings"]
    m = results["machine"]
    cores = s["cores"]
    labels = {sc["name"]: sc["label"] for sc in results["scenarios"]}
    servers = [n for n in [SERVICE] + PEERS if any(r["server"] == n for r in results["runs"] + results["idle"])]
    out = []
    niceness = (f"; the servers and wrk ran at niceness {s['nice']}, ahead of that other work"
                if s.get("nice") else "")
    out.append(f"Measured {m['date']} on {m['cpu']} ({m['cpus']} cores, {m['memory_gib']} GiB, Linux {m['kernel']}), "
               f"commit {m['commit']}. Each server on {cores} cores (cpus {s['server_cpus']}), loaded in turn by "
               f"wrk with {s['wrk_threads']} threads on cpus {s['wrk_cpus']} (one thread per connection where the "
               f"scenario says so), over loopback: "
               f"{s.get('rounds', 1)} rounds of {s['duration_s']:g} s per server and scenario, the servers taking "
               f"turns in each round, each after {s['warmup_s']:g} s of warm-up; each figure is the median of the rounds, "
               f"and Spread is the range of the rounds' requests/s over their median. CPU columns are the busy "
               f"share of the cores each side was given; Others is the CPU that other processes on the machine "
               f"used meanwhile, in cores (the median over the rounds){niceness}. MB/s counts every byte "
               f"received (heads included), 1 MB = 10^6 bytes. "
               f"{m['nginx']}; {m['h2o'].splitlines()[0]}; {m['wrk']}.")
    out.append("")

    out.append(f"| Scenario ({cores} cores per server) | Server | Requests/s | MB/s | p50 ms | p99 ms | "
               "Server CPU | wrk CPU | Others | Spread | Errors |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for sc in results["scenarios"]:
        for name in servers:
            r = run_of(results, sc["name"], name, cores)
            if not r:
                continue
            out.append(f"| {labels[sc['name']]} | {name} | {rate(r)} | {rate(r, 'mbps', 1)} | "
                       f"{r['p50_ms']:.2f} | {r['p99_ms']:.2f} | {r['server_cpu'] * 100:.0f}% | "
                       f"{r.get('wrk_cpu', 0) * 100:.0f}% | {r.get('others_cores', 0):.1f} | "
                       f"{r.get('spread', 0) * 100:.0f}% | {r['errors']} |")
    out.append("")

    out.extend(ratio_table(results))
    out.append("")
    out.append(f"† wrk was busy {WRK_BOUND:.0%} or more of its cores: the load generator may be what limits that "
               "figure.")
    out.append("")
    out.append("Ratios above 1 mean more requests or bytes per second; for p99, below 1 means lower latency.")
    out.append("")

    if results["idle"]:
        out.append(f"| Idle kept-alive connections | RSS before | RSS after | Per connection | Still open after |")
        out.append("|---|---:|---:|---:|---:|")
        for r in results["idle"]:
            out.append(f"| {r['server']}, {r['connections']:,} connections | {r['rss_before_kib']:,} KiB | "
                       f"{r['rss_after_kib']:,} KiB | {r['per_connection_bytes']:,.0f} bytes | "
                       f"{r['still_open'] if r['still_open'] is not None else '–'} |")
        out.append("")
        out.append("RSS of the server's processes (nginx: master and workers) after one /ping on each "
                   "connection; kernel socket memory is not included.")
        out.append("")

    if results.get("arrivals"):
        out.append("| The same request, sent | Bytes | Pieces | Server CPU | vs whole |")
        out.append("|---|---:|---:|---:|---:|")
        for r in results["arrivals"]:
            out.append(f"| {r['label']}, {r['how']} | {r['bytes']:,} | {r['pieces']:,} | "
                       f"{r['server_cpu_s'] * 1000:,.1f} ms | {fmt_ratio(r['ratio_to_whole'])} |")
        out.append("")
        out.append("CPU of every thread of this service while it reads and answers one such request on a fresh "
                   "connection (the median of three tries); the pieces go out one send each, so most arrive on "
                   "their own and each costs a read of its own.")
        out.append("")

    scale = s.get("scale_cores")
    if scale:
        out.append(f"| Scaling on /ping | Server | {cores} cores req/s | {scale} cores req/s | {scale} vs {cores} | "
                   f"p99 {cores} cores ms | p99 {scale} cores ms |")
        out.append("|---|---|---:|---:|---:|---:|---:|")
        for sc in results["scenarios"]:
            for name in servers:
                a = run_of(results, sc["name"], name, cores)
                b = run_of(results, sc["name"], name, scale)
                if a and b:
                    out.append(f"| {labels[sc['name']]} | {name} | {rate(a)} | {rate(b)} | "
                               f"{fmt_ratio(ratio(b['rps'], a['rps']))} | {a['p99_ms']:.2f} | {b['p99_ms']:.2f} |")
        out.append("")

    if results.get("burst"):
        out.append("| After a burst of 10 MB reads | RSS before | RSS at the end | RSS 10 s later | Back within "
                   f"{BURST_RETURN_KIB // 1024} MiB after |")
        out.append("|---|---:|---:|---:|---:|")
        for r in results["burst"]:
            back = "never" if r["seconds_to_return"] is None else f"{r['seconds_to_return']:.1f} s"
            out.append(f"| {r['server']} | {r['rss_before_kib']:,} KiB | {r['rss_end_kib']:,} KiB | "
                       f"{r['rss_later_kib']:,} KiB | {back} |")
        out.append("")
        out.append(f"Resident size of the server's processes around {results['burst'][0]['seconds']} s of reads of "
                   "the 10 MB document from 16 connections, sampled every half second for 10 s after.")
        out.append("")

    stalled = [r for r in results.get("stalled", []) if "rss_later_kib" not in r]
    if stalled:
        out.append("| Stalled readers | RSS before | RSS while they hold | Per client | /ping p99 ms | /ping max ms |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for r in stalled:
            out.append(f"| {r['server']}, {r['clients']:,} x {r['path']} | {r['rss_before_kib']:,} KiB | "
                       f"{r['rss_held_kib']:,} KiB | {r['per_client_kib']:,.1f} KiB | {r['ping_p99_ms']:.1f} | "
                       f"{r['ping_max_ms']:.1f} |")
        out.append("")
        out.append("Clients with a 4 KiB receive buffer that ask for the file and never read, over a loopback "
                   "with an MTU of 1500; /ping is asked on fresh connections, one after another, from their "
                   "arrival until they leave.")
        out.append("")
    left = [r for r in results.get("stalled", []) if "rss_later_kib" in r]
    if left:
        out.append("| After stalled readers leave | RSS before | RSS while they hold | RSS 10 s after they left |")
        out.append("|---|---:|---:|---:|")
        for r in left:
            out.append(f"| {r['server']}, {r['clients']:,} x {r['path']} | {r['rss_before_kib']:,} KiB | "
                       f"{r['rss_held_kib']:,} KiB | {r['rss_later_kib']:,} KiB |")
        out.append("")

    out.extend(target_table(results))
    return "\n".join(out)


def target_rows(results):
    cores = results["settings"]["cores"]
    rows = []

    def verdict(ok):
        return "–" if ok is None else ("yes" if ok else "**no**")

    for label, scenario, peer, key, least in TARGETS:
        me, p = run_of(results, scenario, SERVICE, cores), run_of(results, scenario, peer, cores)
        x = ratio(me[key], p[key]) if me and p else None
        rows.append((label, fmt_ratio(x), verdict(None if x is None else x >= least)))
    for scenario in P99_SCENARIOS:
        me, p = run_of(results, scenario, SERVICE, cores), run_of(results, scenario, "nginx", cores)
        x = ratio(me["p99_ms"], p["p99_ms"]) if me and p else None
        rows.append((f"{scenario}: p99 ≤ 1.0x nginx", fmt_ratio(x), verdict(None if x is None else x <= 1.0)))
    idle = [r for r in results["idle"] if r["server"] == SERVICE]
    if idle:
        b = idle[0]["per_connection_bytes"]
        rows.append((f"idle kept-alive connection ≤ {IDLE_TARGET_BYTES // 1024} KiB", f"{b:,.0f} bytes",
                     verdict(b <= IDLE_TARGET_BYTES)))
    burst = [r for r in results.get("burst", []) if r["server"] == SERVICE]
    if burst:
        b = burst[0]
        back = b["seconds_to_return"]
        rows.append((f"RSS within {BURST_RETURN_KIB // 1024} MiB of its start within {BURST_RETURN_SECONDS} s "
                     "of a burst of reads", "–" if back is None else f"{back:.1f} s",
                     verdict(back is not None and back <= BURST_RETURN_SECONDS)))
    for r in results.get("stalled", []):
        if r["server"] != SERVICE:
            continue
        if "rss_later_kib" in r:
            back = r["rss_later_kib"] - r["rss_before_kib"]
            rows.append((f"RSS within {BURST_RETURN_KIB // 1024} MiB of its start {BURST_RETURN_SECONDS} s after "
                         f"{r['clients']:,} stalled readers of {r['path']} left", f"{back / 1024:+,.1f} MiB",
                         verdict(back <= BURST_RETURN_KIB)))
        else:
            rows.append((f"/ping p99 ≤ {STALLED_PING_MS} ms while {r['clients']:,} stalled readers hold",
                         f"{r['ping_p99_ms']:.1f} ms", verdict(r["ping_p99_ms"] <= STALLED_PING_MS)))
            peer = next((p for p in results["stalled"] if p["server"] == "nginx" and p["clients"] == r["clients"]
                         and p["path"] == r["path"] and "rss_later_kib" not in p), None)
            if peer and peer["per_client_kib"] > 0:
                x = r["per_client_kib"] / peer["per_client_kib"]
                rows.append((f"RSS per stalled reader ≤ 2x nginx's ({r['clients']:,})", fmt_ratio(x), verdict(x <= 2)))
    return rows


def write_csv(results, path):
    """One row per server, scenario and core count, then one per idle run."""
    load = ["requests", "seconds", "rps", "mbps", "p50_ms", "p99_ms", "max_ms", "errors", "server_cpu", "wrk_cpu",
            "spread", "others_cores"]
    idle = ["rss_before_kib", "rss_after_kib", "per_connection_bytes", "still_open"]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["scenario", "server", "cores", "connections"] + load + idle)
        for r in results["runs"]:
            w.writerow([r["scenario"], r["server"], r["cores"], r["connections"]] +
                       [round(r[k], 3) if isinstance(r.get(k), float) else r.get(k, "") for k in load] +
                       [""] * len(idle))
        for r in results["idle"]:
            w.writerow(["idle", r["server"], results["settings"]["cores"], r["connections"]] + [""] * len(load) +
                       [r["rss_before_kib"], r["rss_after_kib"], round(r["per_connection_bytes"]), r["still_open"]])


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s, m = results["settings"], results["machine"]
    cores, scale = s["cores"], s.get("scale_cores")
    servers = [n for n in [SERVICE] + PEERS if any(r["server"] == n for r in results["runs"] + results["idle"])]
    panels = []
    for sc in results["scenarios"]:
        key = "mbps" if sc["name"] in ("worker-js", "read-10mb") else "rps"
        panels.append((sc, key))
    fig, axes = plt.subplots(2, 4, figsize=(18, 8.5))
    axes = axes.flatten()
    i = 0

    def bars(ax, names, values, unit, title, base=None):
        colors = [COLORS.get(n.split(" ")[0], "#7f7f7f") for n in names]
        b = ax.bar(range(len(names)), [v or 0 for v in values], color=colors)
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, fontsize=8)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel(unit, fontsize=9)
        ax.tick_params(axis="y", labelsize=8)
        top = max([v or 0 for v in values] + [1])
        ax.set_ylim(0, top * 1.18)
        for k, (rect, v) in enumerate(zip(b, values)):
            if v is None:
                continue
            text = f"{v:,.0f}" if v >= 100 else f"{v:,.2f}"
            if base and k > 0 and v:
                text += f"\n(ours {base / v:.2f}x)"
            ax.text(rect.get_x() + rect.get_width() / 2, rect.get_height(), text, ha="center", va="bottom",
                    fontsize=7)

    for sc, key in panels:
        vals = [(run_of(results, sc["name"], n, cores) or {}).get(key) for n in servers]
        base = vals[0] if servers and servers[0] == SERVICE else None
        bars(axes[i], servers, vals, "requests/s" if key == "rps" else "MB/s", sc["label"], base)
        i += 1
    # p99 at 64 connections on /ping.
    vals = [(run_of(results, "ping-64", n, cores) or {}).get("p99_ms") for n in servers]
    bars(axes[i], servers, vals, "ms", "p99 latency, /ping, 64 connections (lower is better)")
    i += 1
    if results["idle"]:
        names = [r["server"] for r in results["idle"]]
        vals = [r["per_connection_bytes"] for r in results["idle"]]
        count = results["idle"][0]["connections"]
        bars(axes[i], names, vals, "bytes", f"RSS per idle kept-alive connection ({count:,}) (lower is better)")
        axes[i].axhline(IDLE_TARGET_BYTES, color="#999999", linestyle="--", linewidth=1)
    i += 1
    if scale:
        ax = axes[i]
        groups = [(sc, n) for sc in ("ping-64", "ping-1000") for n in servers
                  if run_of(results, sc, n, cores) and run_of(results, sc, n, scale)]
        width = 0.4
        for g, (sc, n) in enumerate(groups):
            a, b = run_of(results, sc, n, cores)["rps"], run_of(results, sc, n, scale)["rps"]
            color = COLORS.get(n, "#7f7f7f")
            ax.bar(g - width / 2, a, width, color=color, alpha=0.45)
            ax.bar(g + width / 2, b, width, color=color)
            ax.text(g + width / 2, b, f"{b / a:.2f}x", ha="center", va="bottom", fontsize=7)
        ax.set_xticks(range(len(groups)))
        ax.set_xticklabels([f"{n}\n{sc[5:]} conns" for sc, n in groups], fontsize=6)
        ax.set_title(f"/ping: {cores} cores (light) vs {scale} cores (dark)", fontsize=10)
        ax.set_ylabel("requests/s", fontsize=9)
        ax.tick_params(axis="y", labelsize=8)
        ax.set_ylim(0, max([run_of(results, sc, n, scale)["rps"] for sc, n in groups] + [1]) * 1.18)
    i += 1
    for ax in axes[i:]:
        ax.axis("off")
    fig.suptitle(f"{SERVICE} vs nginx vs h2o — {m['cpu']}, {cores} cores per server (cpus {s['server_cpus']}), "
                 f"wrk on cpus {s['wrk_cpus']}, medians of {s.get('rounds', 1)}x{s['duration_s']:g} s, {m['date']}, "
                 f"commit {m['commit']}",
                 fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(path, dpi=90)
    plt.close(fig)


# Measurements behind choices in the code, kept here rather than in its
# comments, where they would go stale unseen.
DESIGN_NOTES = """
## Measurements behind choices in the code

- Static file bodies over 32 KiB go through memory in pieces of 1 MiB while the client reads, rather than
  by sendfile, which moves the file a few pages at a time: for the viewer's 1.9 MB pdf.worker.js about 20%
  less server CPU, a third less CPU for the client to receive it, and 1.5x the answers per second
  (commit aad30a1). After each piece the I/O thread serves its other ready connections first: pdf.worker.js
  p99 0.83x of sending on until the socket is full, at the same answers per second (commit a1fbb42).
- Each step of such a body reads only as much of the file as the client's socket has room for, into a
  buffer lent from the pool for that step alone; what the socket does not take is read again at the next
  step. A reader that stops then holds no buffer (see the stalled readers table), and a fast one never
  falls back to sendfile. Against the previous way (a piece held per answer, and sendfile for the rest
  once the socket was full), in alternating runs of pdf.worker.js on the same machine: 3,883 and 3,382
  answers/s against 2,699 and 2,856, p99 21.6 and 23.8 ms against 29.2 and 26.6 ms (2026-12-15).
- Document buffers of 2 MiB and more are whole huge pages: after a quiet spell, a burst of 10 MB reads
  into fresh buffers costs about a quarter of the CPU it does with small pages (commit 0b28892).
"""


def write_all(results, folder):
    body = tables(results)
    with open(os.path.join(folder, "results.md"), "w") as f:
        f.write("# Benchmark results\n\nWritten by `bench/run`; the plot is `results.png`.\n\n")
        f.write(body)
        f.write(DESIGN_NOTES)
    write_csv(results, os.path.join(folder, "results.csv"))
    plot(results, os.path.join(folder, "results.png"))
    return body


def update_readme(readme, body):
    with open(readme) as f:
        text = f.read()
    if README_BEGIN not in text or README_END not in text:
        sys.exit(f"{readme} has no bench results markers")
    head, rest = text.split(README_BEGIN, 1)
    _, tail = rest.split(README_END, 1)
    with open(readme, "w") as f:
        f.write(head + README_BEGIN + "\n" + body + README_END + tail)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--readme", action="store_true", help="refresh the summary in README.md's Performance section")
    a = p.parse_args()
    with open(os.path.join(here, "results.json")) as f:
        results = json.load(f)
    write_all(results, here)
    if a.readme:
        update_readme(os.path.join(os.path.dirname(here), "README.md"), summary(results))


if __name__ == "__main__":
    main()
