#!/usr/bin/env python3
"""HTTP/2 throughput of zorval side by side with h2o and nginx (lighttpd
too with --servers), measured with h2load (nghttp2-client), every server
pinned to the same cores, the clients on others, the same ECDSA P-256
certificate for every TLS server. The same zorval build runs twice
("zorval-again") for the noise column. Rows:

  h2 1 KiB over TLS     ALPN h2, 100 connections x 10 streams
  h2 1 MiB over TLS     ALPN h2, 32 connections x 4 streams
  h2c 1 KiB             prior knowledge on a cleartext port, 100 x 10

A run where any answer was outside 2xx, any request failed, or a
connection did not speak HTTP/2 gives no rate ("refused", the reason in
the notes). bench/run measures these rows as its group "h2".

    bench/h2/bench.py [--build DIR] [--before DIR] [--rounds 3] [--seconds 3]
                      [--server-cpus LIST] [--client-cpus LIST]
                      [--servers zorval,zorval-again,nginx,h2o] [--rows TEXT ...]
"""
import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import zvbench as zb  # noqa: E402

SERVERS = "zorval,zorval-again,nginx,h2o"
# label, TLS or cleartext, path, connections, streams per connection
ROWS = [
    ("h2 1 KiB over TLS, 100 conns x 10 streams", True, "/1k.bin", 100, 10),
    ("h2 1 MiB over TLS, 32 conns x 4 streams", True, "/1m.bin", 32, 4),
    ("h2c 1 KiB, 100 conns x 10 streams", False, "/1k.bin", 100, 10),
]


def run_group(args, layout, build, before, results, notes, names=None):
    """Measures the rows (those of args.rows when given): the TLS rows on one
    set of servers, then the cleartext rows on another; fills `results` as
    zvbench.measure does."""
    names = (names or args.servers or SERVERS).split(",")
    tmp, docroot = zb.make_docroot("zv-bench-h2-")
    try:
        cert = zb.make_certificate(tmp)
        for tls in (True, False):
            rows = [zb.Row(label, (lambda path, c, m: lambda s: zb.h2load(
                        s, path, args.seconds, layout, c, m))(path, c, m))
                    for label, on_tls, path, c, m in ROWS if on_tls == tls]
            if args.rows:
                rows = [r for r in rows if any(w.lower() in r.label.lower() for w in args.rows)]
            if not rows:
                continue
            sub = os.path.join(tmp, "tls" if tls else "h2c")
            os.makedirs(sub)
            servers = zb.make_servers(names, sub, docroot, layout, build, before,
                                      tls=cert if tls else None, h2=True)
            try:
                started = []
                for s in servers:
                    try:
                        s.start()
                    except RuntimeError as e:
                        # an earlier build may not speak HTTP/2 (or know the
                        # listener's h2 word): its rows stay empty
                        if s.name != "zorval-before":
                            raise
                        s.stop()
                        notes.append("zorval-before left out of the %s rows: %s"
                                     % ("TLS" if tls else "cleartext", str(e).splitlines()[-1]))
                        continue
                    started.append(s)
                zb.measure(started, rows, args.rounds, results, notes)
            finally:
                for s in servers:
                    s.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return names if not before else names[:1] + ["zorval-before"] + names[1:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--before", default=None, help="an earlier zorval build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    ap.add_argument("--servers", default=SERVERS)
    ap.add_argument("--rows", nargs="+", default=None,
                    help="only rows whose label holds one of these texts")
    args = ap.parse_args()

    layout = zb.Layout(args.server_cpus, args.client_cpus)
    zb.raise_nofile()
    print(layout, flush=True)
    results, notes = {}, []
    before = os.path.abspath(args.before) if args.before else None
    names = run_group(args, layout, os.path.abspath(args.build), before, results, notes)
    print()
    print(zb.table(results, names))
    print("\n%s; %d rounds of %d s; req/s, higher is better." % (layout, args.rounds, args.seconds))
    for n in notes:
        print("note:", n)


if __name__ == "__main__":
    main()
