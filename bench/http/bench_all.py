#!/usr/bin/env python3
"""Every HTTP row in one interleaved run: zorval, the same zorval binary a
second time (the noise figure), optionally an earlier zorval build, nginx,
lighttpd and h2o.

All servers run at once on one document root, pinned to the same cores,
and each round measures every row on every server in turn, so that a
change in the machine's load falls on all of them alike. Ratios are taken
within a round and the table shows their medians:

- zorval / best peer (per round, the best of nginx, lighttpd and h2o);
- zorval / zorval-again: the same binary under the same configuration in
  the neighbouring slot of the same round. Its spread is the noise of the
  machine; a ratio to a peer inside that spread is parity.
- zorval / zorval-before (with --before DIR): an earlier build.

Rows: 1 KiB keep-alive, pipelined x16, 1 MiB, a connection per request,
404 kept alive, 304 by ETag, 304 by If-Modified-Since, 64 KiB, the mix of
100 files of 0.5 to 50 KiB, 100 KiB JavaScript precompressed, 100 KiB HTML
compressed on the fly, three ranges of 1 MiB, and 1 KiB keep-alive at
1,000 connections (10,000 with --many). After the rounds: system calls per
request (strace over a fixed number of ab requests), CPU seconds per 100k
requests at a fixed rate, and KiB per idle connection.

    bench/http/bench_all.py [--build DIR] [--before DIR] [--rounds 3]
                            [--seconds 3] [--server-cpus 2,3]
                            [--client-cpus 4,5,6,7] [--rows 1,2,...]
                            [--many] [--syscall-requests 20000]
                            [--rate-seconds 5] [--conns 5000]
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import bench_static  # noqa: E402
import bench_conns  # noqa: E402


class ZorvalBefore(bench.Zorval):
    """An earlier build under the plain configuration (it may not know the
    compression keys)."""


def best(values, names, lower=False):
    vals = [values[n] for n in names if values.get(n)]
    if not vals:
        return None
    return min(vals) if lower else max(vals)


def last_modified(port, path):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-D", "-",
                          "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"(?im)^last-modified:\s*(.+?)\s*$", out)
    return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.SOURCE, "build"))
    ap.add_argument("--before", default=None, help="an earlier zorval build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus", default="2,3")
    ap.add_argument("--client-cpus", default="4,5,6,7")
    ap.add_argument("--servers", default="zorval,zorval-again,nginx,lighttpd,h2o")
    ap.add_argument("--rows", default=None, help="row numbers, default all")
    ap.add_argument("--many", action="store_true", help="add the 10,000 connection row")
    ap.add_argument("--syscall-requests", type=int, default=20000)
    ap.add_argument("--rate-seconds", type=int, default=5)
    ap.add_argument("--conns", type=int, default=5000, help="idle connections, 0: no memory row")
    args = ap.parse_args()

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp, docroot = bench_static.make_docroot("zv-bench-all-", {"1k.bin": os.urandom(1024)})
    scripts = {"mix": bench_static.MIX_LUA, "pipe": bench.PIPELINE_LUA,
               "paced": bench_conns.PACED_LUA}
    for name, body in scripts.items():
        with open(os.path.join(tmp, name + ".lua"), "w") as f:
            f.write(body)

    build = os.path.abspath(args.build)
    cpus = args.server_cpus

    class Again(bench_static.ZorvalStatic):
        pass

    kinds = {
        "zorval": lambda: bench_static.ZorvalStatic(tmp, docroot, cpus, build),
        "zorval-again": lambda: Again(tmp, docroot, cpus, build, name="zorval-again"),
        "nginx": lambda: bench_static.NginxStatic(tmp, docroot, cpus),
        "lighttpd": lambda: bench_static.LighttpdStatic(tmp, docroot, cpus),
        "h2o": lambda: bench_static.H2oStatic(tmp, docroot, cpus),
    }
    servers = [kinds[n]() for n in args.servers.split(",")]
    if args.before:
        servers.insert(1, ZorvalBefore(tmp, docroot, cpus, os.path.abspath(args.before),
                                       name="zorval-before"))
    names = [s.name for s in servers]
    peers = [n for n in names if not n.startswith("zorval")]

    gz = ["-H", "Accept-Encoding: gzip"]
    # (label, path, wrk arguments or a marker, connections, compressed?)
    rows = [
        ("1 KiB keep-alive", "/1k.bin", [], 100, False),
        ("1 KiB pipelined x16", "/1k.bin", ["-s", os.path.join(tmp, "pipe.lua")], 100, False),
        ("1 MiB keep-alive", "/1m.bin", [], 100, False),
        ("1 KiB conn. per request", "/1k.bin", ["-H", "Connection: close"], 100, False),
        ("404 keep-alive", "/missing.html", [], 100, False),
        ("304 by ETag", "/page.html", "etag", 100, False),
        ("304 by If-Modified-Since", "/page.html", "ims", 100, False),
        ("64 KiB file", "/64k.bin", [], 100, False),
        ("mix of 100 files 0.5-50 KiB", "/mix/f00.bin",
         ["-s", os.path.join(tmp, "mix.lua")], 100, False),
        ("100 KiB JS, precompressed", "/app.js", gz, 100, True),
        ("100 KiB HTML, gzip on the fly", "/page.html", gz, 100, True),
        ("multi-range (3 parts of 1 MiB)", "/1m.bin",
         ["-H", "Range: bytes=0-99,200000-200099,700000-700999"], 100, False),
        ("1 KiB keep-alive, 1,000 conns", "/1k.bin", [], 1000, False),
    ]
    if args.many:
        rows.append(("1 KiB keep-alive, 10,000 conns", "/1k.bin", [], 10000, False))
    if args.rows:
        rows = [rows[int(i) - 1] for i in args.rows.split(",")]

    results = {}      # (label, name) -> [per round]
    ratio_peer, ratio_again, ratio_before = {}, {}, {}
    extra_rows = {}
    try:
        for s in servers:
            s.start()
        etags = {s.name: bench_static.curl_head(s.port, "/page.html", [])[0] for s in servers}
        dates = {s.name: last_modified(s.port, "/page.html") for s in servers}
        for rnd_i in range(args.rounds):
            for label, path, extra, conns, compressed in rows:
                got = {}
                for s in servers:
                    if compressed and s.name == "zorval-before":
                        continue
                    if extra == "etag":
                        if not etags[s.name]:
                            continue
                        wargs = ["-H", "If-None-Match: " + etags[s.name]]
                    elif extra == "ims":
                        if not dates[s.name]:
                            continue
                        wargs = ["-H", "If-Modified-Since: " + dates[s.name]]
                    else:
                        wargs = list(extra)
                    if conns >= 1000:
                        wargs = ["--timeout", "10s"] + wargs
                    threads = bench.wrk_threads(args.client_cpus)
                    cmd = ["taskset", "-c", args.client_cpus, "wrk", "-t", threads,
                           "-c", str(conns), "-d", "%ds" % args.seconds] + wargs + \
                          ["http://127.0.0.1:%d%s" % (s.port, path)]
                    out = subprocess.run(cmd, capture_output=True, text=True,
                                         timeout=args.seconds + 60).stdout
                    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
                    v = float(m.group(1)) if m else 0.0
                    err = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
                    if err and extra not in ("etag", "ims") and path != "/missing.html":
                        sys.stderr.write("  (%s %s: %s)\n" % (s.name, label, err.group(0)))
                    got[s.name] = v
                    results.setdefault((label, s.name), []).append(v)
                    print("round %d  %-34s %-14s %10.0f req/s" % (rnd_i + 1, label, s.name, v),
                          flush=True)
                z = got.get("zorval")
                b = best(got, peers)
                if z and b:
                    ratio_peer.setdefault(label, []).append(z / b)
                if z and got.get("zorval-again"):
                    ratio_again.setdefault(label, []).append(z / got["zorval-again"])
                if z and got.get("zorval-before"):
                    ratio_before.setdefault(label, []).append(z / got["zorval-before"])

        # system calls per request, one server at a time
        if args.syscall_requests:
            for label, path in (("404", "/missing.html"), ("64 KiB file", "/64k.bin"),
                                ("1 MiB file", "/1m.bin"), ("mix (f50, 25 KiB)", "/mix/f50.bin")):
                key = "system calls per request, " + label
                extra_rows[key] = {}
                for s in servers:
                    if s.name == "zorval-again":
                        continue
                    v = bench_static.syscalls_per_request(s, path, args.syscall_requests,
                                                          args.client_cpus)
                    extra_rows[key][s.name] = v
                    print("%-45s %-14s %.2f" % (key, s.name, v), flush=True)
        # CPU per request at a fixed rate
        if args.rate_seconds:
            key = "CPU s per 100k req at a fixed rate"
            extra_rows[key] = {}
            for s in servers:
                before_cpu = bench_conns.session_cpu_seconds(s)
                rate, done = bench_conns.wrk_run(
                    s.port, args.rate_seconds, args.client_cpus, 100,
                    extra=["-s", os.path.join(tmp, "paced.lua")],
                    env={"ZV_BENCH_DELAY_MS": "10"})
                cpu = bench_conns.session_cpu_seconds(s) - before_cpu
                extra_rows[key][s.name] = cpu / done * 100000 if done else None
                print("%-45s %-14s %.3f (%.0f req/s)" % (key, s.name,
                                                          extra_rows[key][s.name] or 0, rate),
                      flush=True)
        if args.conns:
            key = "KiB per idle connection"
            extra_rows[key] = {}
            for s in servers:
                if s.name == "zorval-again":
                    continue
                extra_rows[key][s.name] = bench.idle_memory(s, args.conns)
                print("%-45s %-14s %.3f" % (key, s.name, extra_rows[key][s.name]), flush=True)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def med(xs):
        return statistics.median(xs) if xs else None

    def fmt(x, f="%.2f"):
        return f % x if x is not None else "-"

    print()
    cols = names + ["zorval/best peer", "zorval/zorval-again (noise)"]
    if args.before:
        cols.append("zorval/zorval-before")
    print("| row | " + " | ".join(cols) + " |")
    print("|---" * (1 + len(cols)) + "|")
    for label, *_ in rows:
        cells = [fmt(med(results.get((label, n), [])), "%.0f") for n in names]
        cells.append(fmt(med(ratio_peer.get(label, []))))
        again = ratio_again.get(label, [])
        cells.append("%s (%s-%s)" % (fmt(med(again)), fmt(min(again) if again else None),
                                     fmt(max(again) if again else None)))
        if args.before:
            cells.append(fmt(med(ratio_before.get(label, []))))
        print("| %s (req/s) | %s |" % (label, " | ".join(cells)))
    for key, values in extra_rows.items():
        cells = [fmt(values.get(n), "%.3f") for n in names]
        b = best(values, peers, lower=True)
        cells.append(fmt(values["zorval"] / b if b and values.get("zorval") else None))
        cells.append("-")
        if args.before:
            zb = values.get("zorval-before")
            cells.append(fmt(values["zorval"] / zb if zb and values.get("zorval") else None))
        print("| %s | %s |" % (key, " | ".join(cells)))
    print("\nreq/s rows: higher is better; system calls, CPU and memory: lower is better."
          "\nThe zorval-again column's spread (min-max over the rounds) is the noise.")


if __name__ == "__main__":
    main()
