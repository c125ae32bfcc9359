#!/usr/bin/env python3
"""Static delivery of zorval side by side with nginx, lighttpd and h2o, with
what bench/run leaves out: bytes per compressed answer and system calls per
request (strace over a fixed number of ab requests). The servers start the
way bench/run starts them (bench/lib/zvbench.py), gzip with a cache of
compressed copies where the server has one.

    bench/http/bench.py [--build DIR] [--baseline DIR] [--rounds 3]
                        [--seconds 3] [--server-cpus LIST] [--client-cpus LIST]
                        [--servers zorval,nginx,lighttpd,h2o] [--rows TEXT ...]
                        [--syscall-requests 20000] [--conns 5000]

--rows keeps the rows whose label holds one of the texts; --baseline adds a
second zorval build as "zorval-before"; --conns 0 leaves out the memory row.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import zvbench as zb  # noqa: E402

GZ = ["-H", "Accept-Encoding: gzip"]
ROWS = [   # label, path, wrk arguments, connections, expected status
    ("1 KiB keep-alive", "/1k.bin", [], 100, None),
    ("1 KiB pipelined x16", "/1k.bin", ["-s", "pipe"], 100, None),
    ("1 MiB keep-alive", "/1m.bin", [], 100, None),
    ("1 KiB conn. per request", "/1k.bin", ["-H", "Connection: close"], 100, None),
    ("404 keep-alive", "/missing.html", [], 100, 404),
    ("64 KiB file", "/64k.bin", [], 100, None),
    ("mix of 100 files 0.5-50 KiB", "/mix/f00.bin", ["-s", "mix"], 100, None),
    ("100 KiB JS, precompressed", "/app.js", GZ, 100, None),
    ("100 KiB HTML gzipped, cache of compressed copies", "/page.html", GZ, 100, None),
    ("multi-range (3 parts of 1 MiB)", "/1m.bin",
     ["-H", "Range: bytes=0-99,200000-200099,700000-700999"], 100, None),
]
SYSCALL_PATHS = (("404", "/missing.html", 404), ("64 KiB file", "/64k.bin", None),
                 ("1 MiB file", "/1m.bin", None), ("mix (f50, 25 KiB)", "/mix/f50.bin", None))


def compressed_size(server, path):
    out = zb.subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Accept-Encoding: gzip",
                             "-w", "%{size_download} %header{content-encoding}",
                             server.url(path)], capture_output=True, text=True,
                            timeout=10).stdout.split()
    if len(out) < 2 or out[1] != "gzip":
        raise zb.Refused("%s sends %s uncompressed" % (server.name, path))
    return int(out[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--baseline", default=None, help="an earlier zorval build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--rows", nargs="+", default=None,
                    help="only rows whose label holds one of these texts")
    ap.add_argument("--syscall-requests", type=int, default=20000)
    ap.add_argument("--conns", type=int, default=5000)
    args = ap.parse_args()

    layout = zb.Layout(args.server_cpus, args.client_cpus)
    hard = zb.raise_nofile()
    args.conns = min(args.conns, max(0, hard // 2 - 1000))
    tmp, docroot = zb.make_docroot("zv-bench-http-")
    scripts = {"pipe": zb.PIPELINE_LUA, "mix": zb.MIX_LUA}
    for name, body in scripts.items():
        with open(os.path.join(tmp, name + ".lua"), "w") as f:
            f.write(body)

    def wrk_row(path, extra, conns, expect):
        extra = [os.path.join(tmp, e + ".lua") if e in scripts else e for e in extra]
        return lambda s: zb.wrk(s, path, args.seconds, layout, conns, extra, expect)[0]

    # only lighttpd keeps compressed copies as zorval does
    rows = [zb.Row(label, wrk_row(*row_args), only=("lighttpd",) if "cache" in label else None)
            for label, *row_args in ROWS
            if not args.rows or any(w.lower() in label.lower() for w in args.rows)]
    results, notes = {}, []
    servers = zb.make_servers(args.servers.split(","), tmp, docroot, layout,
                              os.path.abspath(args.build),
                              os.path.abspath(args.baseline) if args.baseline else None,
                              gzip="cache")
    try:
        for s in servers:
            s.start()
        zb.measure(servers, rows, args.rounds, results, notes)
        once = [zb.Row("bytes per gzipped answer, 100 KiB HTML",
                       lambda s: compressed_size(s, "/page.html"), lower=True)]
        if args.syscall_requests:
            for label, path, expect in SYSCALL_PATHS:
                once.append(zb.Row("system calls per request, " + label,
                                   lambda s, p=path, e=expect: zb.syscalls_per_request(
                                       s, p, args.syscall_requests, layout, e), lower=True))
        if args.conns:
            once.append(zb.Row("KiB per idle connection",
                               lambda s: zb.idle_memory(s, args.conns), lower=True))
        zb.measure(servers, once, 1, results, notes)
    finally:
        zb.stop_all(servers, tmp)
    zb.report(results, servers, notes)


if __name__ == "__main__":
    main()
