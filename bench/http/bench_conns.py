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
                              [--seconds 5] [--server-cpus LIST]
                              [--client-cpus LIST]
                              [--servers zorval,nginx,lighttpd,h2o]
                              [--rate-conns 100] [--rate-delay-ms 10]
                              [--startups 5]

--before-build adds a second zorval (another build, for instance of an
earlier commit) as the row "zorval-before".
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "install"))
import zvbench as zb  # noqa: E402  (the server start-up every benchmark shares)
from installed import InstalledSystem  # noqa: E402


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
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--before-build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--rate-conns", type=int, default=100)
    ap.add_argument("--rate-delay-ms", type=int, default=10)
    ap.add_argument("--startups", type=int, default=5)
    args = ap.parse_args()

    layout = zb.Layout(args.server_cpus, args.client_cpus)
    hard = zb.raise_nofile()
    print("open-file limit %d for this script and every server; %s" % (hard, layout))
    tmp, docroot = zb.make_docroot("zv-bench-conns-")
    lua = os.path.join(tmp, "paced.lua")
    with open(lua, "w") as f:
        f.write(zb.PACED_LUA)
    build = os.path.abspath(args.build)
    servers = zb.make_servers(args.servers.split(","), tmp, docroot, layout, build,
                              os.path.abspath(args.before_build) if args.before_build else None)

    def conns(n):
        return lambda s: zb.wrk(s, "/1k.bin", args.seconds, layout, n)[0]

    def cpu(s):
        before = s.cpu_seconds()
        _, done = zb.wrk(s, "/1k.bin", args.seconds, layout, args.rate_conns, ["-s", lua],
                         env={"ZV_BENCH_DELAY_MS": str(args.rate_delay_ms)})
        return (s.cpu_seconds() - before) / done * 100000

    rows = [zb.Row("1 KiB keep-alive, 1,000 conns (req/s)", conns(1000)),
            zb.Row("1 KiB keep-alive, 10,000 conns (req/s)", conns(10000)),
            zb.Row("CPU s per 100k req at a fixed rate", cpu, lower=True)]
    results, notes = {}, []
    try:
        for s in servers:
            s.start()
        zb.measure(servers, rows, args.rounds, results, notes)
    finally:
        zb.stop_all(servers, tmp)

    startups = startup_times(build, args.startups) if args.startups > 0 else []
    print()
    print(zb.table(results, [s.name for s in servers]))
    if startups:
        print("| start-up to first answer, installed system (s) | median %.3f of %d "
              "(min %.3f, max %.3f) |" % (statistics.median(startups), len(startups),
                                          min(startups), max(startups)))
    for n in notes:
        print("note:", n)


if __name__ == "__main__":
    main()
