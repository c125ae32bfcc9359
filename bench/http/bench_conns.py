#!/usr/bin/env python3
"""Many connections and CPU per request: zorval side by side with nginx,
lighttpd and h2o, and the start-up of the installed system.

Rows (interleaved over the servers for several rounds, medians, ratios
zorval / peer within the run):

- 1 KiB keep-alive at 1,000 and at 10,000 connections (req/s). The
  open-file limit of this script, and with it of every server it starts,
  is raised to the hard limit first.
- CPU seconds per 100k requests at a fixed rate: wrk paces every
  connection (a delay before each request), so that all servers answer
  about the same number of requests per second; the CPU time of the
  server's processes over the run is divided by the requests answered.
- Start-up to first answer of the installed system: `cmake --install` into
  a temporary prefix, then the controller, the PHP side and zorval started
  together with their systemd units' commands (tests/install/installed.py);
  the time until the first 200 answer of a PHP script of the page.

    bench/http/bench_conns.py [--build DIR] [--before-build DIR] [--rounds 3]
                              [--seconds 5] [--server-cpus 2,3]
                              [--client-cpus 4,5,6,7]
                              [--servers zorval,nginx,lighttpd,h2o]
                              [--rate-conns 100] [--rate-delay-ms 10]
                              [--startups 5]

--before-build adds a second zorval (another build, for instance of an
earlier commit) as the row "zorval-before".
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "install"))
import bench  # noqa: E402  (the peers' start-up, read-only)
from installed import InstalledSystem  # noqa: E402

PACED_LUA = """
local ms = tonumber(os.getenv("ZV_BENCH_DELAY_MS") or "10")
delay = function()
   return ms
end
"""


class ZorvalBefore(bench.Zorval):
    name = "zorval-before"


def session_cpu_seconds(server):
    """User plus system CPU seconds of every process of the server's session."""
    tick = os.sysconf("SC_CLK_TCK")
    sid = os.getsid(server.proc.pid)
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getsid(int(pid)) != sid:
                continue
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])      # utime, stime
        except (OSError, ProcessLookupError, IndexError, ValueError):
            continue
    return total / tick


def wrk_run(port, seconds, cpus, connections, extra=None, env=None):
    """(requests per second, requests answered) of one wrk run."""
    threads = bench.wrk_threads(cpus)
    cmd = ["taskset", "-c", cpus, "wrk", "-t", threads, "-c", str(connections),
           "-d", "%ds" % seconds, "--timeout", "10s"] + (extra or []) + \
          ["http://127.0.0.1:%d/1k.bin" % port]
    full_env = dict(os.environ)
    full_env.update(env or {})
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60,
                         env=full_env).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    done = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        sys.stderr.write("  (wrk reports: %s)\n" % errors.group(0))
    return (float(rate.group(1)) if rate else 0.0, int(done.group(1)) if done else 0)


def startup_times(build, count):
    """Seconds from the start of the installed system to its first answer."""
    times = []
    for _ in range(count):
        with InstalledSystem(build) as system:
            started = system.launch()
            times.append(system.wait_answer("/api/state.php") - started)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--before-build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--server-cpus", default="2,3")
    ap.add_argument("--client-cpus", default="4,5,6,7")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--rate-conns", type=int, default=100)
    ap.add_argument("--rate-delay-ms", type=int, default=10)
    ap.add_argument("--startups", type=int, default=5)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("open-file limit %d (was %d) for this script and every server" % (hard, soft))
    tmp = tempfile.mkdtemp(prefix="zv-bench-conns-")
    os.chmod(tmp, 0o755)
    docroot = os.path.join(tmp, "www")
    os.makedirs(docroot)
    path = os.path.join(docroot, "1k.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(1024))
    past = time.time() - 60
    os.utime(path, (past, past))
    lua = os.path.join(tmp, "paced.lua")
    with open(lua, "w") as f:
        f.write(PACED_LUA)

    build = os.path.abspath(args.build)
    kinds = {"zorval": lambda: bench.Zorval(tmp, docroot, args.server_cpus, build),
             "nginx": lambda: bench.Nginx(tmp, docroot, args.server_cpus),
             "lighttpd": lambda: bench.Lighttpd(tmp, docroot, args.server_cpus),
             "h2o": lambda: bench.H2o(tmp, docroot, args.server_cpus)}
    servers = [kinds[n]() for n in args.servers.split(",")]
    if args.before_build:
        servers.insert(1, ZorvalBefore(tmp, docroot, args.server_cpus,
                                       os.path.abspath(args.before_build)))
    rows = [("1 KiB keep-alive, 1,000 conns (req/s)", 1000),
            ("1 KiB keep-alive, 10,000 conns (req/s)", 10000)]
    cpu_row = "CPU s per 100k req at a fixed rate"
    results = {}
    try:
        for s in servers:
            s.start()
        for rnd in range(args.rounds):
            for label, conns in rows:
                for s in servers:
                    rate, _ = wrk_run(s.port, args.seconds, args.client_cpus, conns)
                    results.setdefault((label, s.name), []).append(rate)
                    print("round %d  %-40s %-14s %10.0f" % (rnd + 1, label, s.name, rate), flush=True)
            for s in servers:
                before = session_cpu_seconds(s)
                rate, done = wrk_run(s.port, args.seconds, args.client_cpus, args.rate_conns,
                                     extra=["-s", lua],
                                     env={"ZV_BENCH_DELAY_MS": str(args.rate_delay_ms)})
                cpu = session_cpu_seconds(s) - before
                per = cpu / done * 100000 if done else float("nan")
                results.setdefault((cpu_row, s.name), []).append(per)
                print("round %d  %-40s %-14s %10.3f  (%.0f req/s, %.2f CPU s)"
                      % (rnd + 1, cpu_row, s.name, per, rate, cpu), flush=True)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    startups = startup_times(build, args.startups) if args.startups > 0 else []

    names = [s.name for s in servers]
    peers = [n for n in names if not n.startswith("zorval")]
    print()
    print("| row | " + " | ".join(names) + " | zorval / best peer |")
    print("|---" * (2 + len(names)) + "|")
    for label in [r[0] for r in rows] + [cpu_row]:
        med = {n: statistics.median(results[(label, n)]) for n in names}
        lower_is_better = label == cpu_row
        fmt = "%.3f" if lower_is_better else "%.0f"
        best = (min if lower_is_better else max)(med[p] for p in peers) if peers else None
        ratio = "%.2f" % (med["zorval"] / best) if best else "-"
        print("| %s | %s | %s |" % (label, " | ".join(fmt % med[n] for n in names), ratio))
    if startups:
        print("| start-up to first answer, installed system (s) | median %.3f of %d (min %.3f, max %.3f) |"
              % (statistics.median(startups), len(startups), min(startups), max(startups)))
    print("\nCPU row: lower is better, so its ratio below 1 means less CPU than the best peer.")


if __name__ == "__main__":
    main()
