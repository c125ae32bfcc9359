#!/usr/bin/env python3
"""TLS throughput of zorval side by side with nginx, lighttpd and h2o: the
TLS rows of bench/run alone, with the same server start-up (the same ECDSA
P-256 certificate, made for the run, for every server). Rows:

  full handshakes/s     TLS 1.3, a new session per connection, one request
                        of 1 KiB per connection ("Connection: close")
  resumed handshakes/s  TLS 1.3, the session resumed from a ticket, one
                        request per connection
                        (both with handshakes.c, built for the run: 16
                        client threads, each one connection at a time),
                        each with the groups of --groups offered
  1 KiB keep-alive      requests per second over TLS (wrk, 100 connections)

    bench/tls/bench.py [--build DIR] [--rounds 3] [--seconds 4]
                       [--server-cpus LIST] [--client-cpus LIST]
                       [--servers zorval,nginx,lighttpd,h2o]
                       [--groups default,X25519:P-256]

--groups: the client's key-exchange groups, one set of handshake rows per
entry ("default": the machine's OpenSSL defaults).
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import zvbench as zb  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--groups", default="default,X25519:P-256")
    args = ap.parse_args()

    layout = zb.Layout(args.server_cpus, args.client_cpus)
    tmp, docroot = zb.make_docroot("zv-bench-tls-")
    servers = []
    try:
        cert = zb.make_certificate(tmp)
        client = zb.build_client(tmp, os.path.join(HERE, "handshakes.c"), "handshakes",
                                 ["-lssl", "-lcrypto"])
        servers = zb.make_servers(args.servers.split(","), tmp, docroot, layout,
                                  os.path.abspath(args.build), tls=cert)

        def hs(mode, groups):
            return lambda s: zb.handshakes(client, s, mode, args.seconds, layout, groups)

        rows = []
        for groups in args.groups.split(","):
            rows.append(zb.Row("full handshakes/s, groups %s" % groups, hs("new", groups)))
            rows.append(zb.Row("resumed handshakes/s, groups %s" % groups, hs("reuse", groups)))
        rows.append(zb.Row("1 KiB keep-alive req/s",
                           lambda s: zb.wrk(s, "/1k.bin", args.seconds, layout)[0]))
        for s in servers:
            s.start()
        results, notes = {}, []
        zb.measure(servers, rows, args.rounds, results, notes)
    finally:
        zb.stop_all(servers, tmp)
    zb.report(results, servers, notes)


if __name__ == "__main__":
    main()
