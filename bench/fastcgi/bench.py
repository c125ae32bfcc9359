#!/usr/bin/env python3
"""PHP through zorval and its peers, all in front of the same php-fpm pool
(Unix socket), measured with wrk in one run, the servers interleaved in
each round; the start-up is bench/run's (bench/lib/zvbench.py). Rows:

  hello, kept        a small page; zorval and nginx keep their connections
                     to php-fpm (lighttpd and h2o cannot)
  hello, not kept    the same through one connection to php-fpm per request
  hello-close        the same, one request per client connection
  100k               a page of 100 KiB, kept connections to php-fpm
  app                the catalogue page of the small PHP application in app/
                     (several includes, a form, a redirect), reached as /app/
  CPU per request    the server's CPU time per request on the kept hello row
  slow clients       100 clients that stall on a 30 MiB answer: the server's
                     resident memory and a normal client's p99 latency while
                     they stall (zorval and nginx)

    bench/fastcgi/bench.py [--build DIR] [--before DIR] [--seconds 5]
                           [--connections 32] [--rounds 2]
                           [--servers zorval,nginx,lighttpd,h2o]
                           [--slow-clients 100] [--slow-mb 30]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import zvbench as zb  # noqa: E402

BIG = b"""<?php
// $_GET["mb"] MiB in 64 KiB pieces
$piece = str_repeat("0123456789abcdef", 4096);
$n = 16 * (int) ($_GET["mb"] ?? 30);
for ($i = 0; $i < $n; $i++) {
    echo $piece;
}
"""


def check(server):
    """The pages answer what they should, before anything is timed."""
    def get(path, *extra):
        return subprocess.run(["curl", "-s"] + list(extra) + [server.url(path)],
                              capture_output=True, text=True, timeout=20).stdout
    body = get("/hello.php?check")
    if body != "Hello from PHP, request /hello.php?check\n":
        raise RuntimeError("%s answers %r" % (server.name, body))
    if "<h1>Catalogue</h1>" not in get("/app/"):
        raise RuntimeError("%s: no catalogue page" % server.name)
    loc = get("/app/order.php", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
              "-d", "item=2", "-d", "qty=3")
    if loc != "303 http://127.0.0.1:%d/app/thanks.php?item=2&qty=3" % server.port:
        raise RuntimeError("%s: order answers %s" % (server.name, loc))


def slow_clients(server, clients, mb, seconds, layout):
    """(resident KiB, p99 ms of a normal client, its req/s) while `clients`
    connections stall on a big answer."""
    socks = []
    try:
        for _ in range(clients):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"GET /big.php?mb=%d HTTP/1.1\r\nHost: a\r\n\r\n" % mb)
            socks.append(s)
        for s in socks:
            s.recv(1024)
        time.sleep(3)
        out = subprocess.run(["taskset", "-c", layout.client, "wrk", "-t2", "-c4",
                              "-d%ds" % seconds, "--latency", server.url("/hello.php")],
                             capture_output=True, text=True, timeout=seconds + 60).stdout
        rss = server.rss_kib()
    finally:
        for s in socks:
            s.close()
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        raise zb.Refused("%s: answers outside 2xx/3xx beside the slow clients" % server.name)
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)] if m else None
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return rss, p99, float(rate.group(1)) if rate else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--before", default=None, help="an earlier zorval build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--slow-clients", type=int, default=100)
    ap.add_argument("--slow-mb", type=int, default=30)
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    ap.add_argument("--fpm-cpus")
    args = ap.parse_args()

    layout = zb.Layout(args.server_cpus, args.client_cpus, args.fpm_cpus)
    tmp, docroot = zb.make_docroot("zv-bench-fastcgi-", {"big.php": BIG})
    shutil.copytree(os.path.join(HERE, "app"), os.path.join(docroot, "app"))
    subprocess.run(["chmod", "-R", "a+rX", docroot], check=True)
    count = len(args.servers.split(",")) + (1 if args.before else 0)
    fpm = zb.Fpm(tmp, layout, children=zb.FPM_KEPT * count + 48)
    servers = []
    results, notes = {}, []
    try:
        fpm.start()
        servers = zb.make_servers(args.servers.split(","), tmp, docroot, layout,
                                  os.path.abspath(args.build),
                                  os.path.abspath(args.before) if args.before else None,
                                  php=fpm.sock)
        for s in servers:
            s.start()
            check(s)

        def php(path, extra=()):
            return lambda s: zb.wrk(s, path, args.seconds, layout, args.connections, extra)[0]

        def cpu(s):
            before = s.cpu_seconds()
            _, n = zb.wrk(s, "/hello.php", args.seconds, layout, args.connections)
            return (s.cpu_seconds() - before) * 1e6 / n

        kept = ("nginx",)
        rows = [zb.Row("hello, kept connections to php-fpm (req/s)", php("/hello.php"),
                       only=kept),
                zb.Row("hello, no keep-alive to php-fpm (req/s)", php("/nk/hello.php")),
                zb.Row("hello, a client connection per request (req/s)",
                       php("/nk/hello.php", ["-H", "Connection: close"])),
                zb.Row("100 KiB page (req/s)", php("/100k.php"), only=kept),
                zb.Row("application catalogue page (req/s)", php("/app/"), only=kept),
                zb.Row("us of server CPU per request, kept hello", cpu, lower=True, only=kept)]
        zb.measure(servers, rows, args.rounds, results, notes)

        if args.slow_clients:
            for s in servers:
                if not (s.name.startswith("zorval") or s.name in kept):
                    continue
                try:
                    rss, p99, rate = slow_clients(s, args.slow_clients, args.slow_mb,
                                                  args.seconds, layout)
                except zb.Refused as e:
                    notes.append(str(e))
                    continue
                for label, v in (("resident KiB with %d slow clients" % args.slow_clients, rss),
                                 ("normal client's p99 latency (ms) beside them", p99)):
                    results.setdefault(label, {"lower": True, "rounds": [{}]})
                    results[label]["rounds"][0][s.name] = v
                print("slow clients %-14s RSS %8d KiB, p99 %s ms, %s req/s"
                      % (s.name, rss, p99, rate), flush=True)
                time.sleep(1)
    finally:
        for s in servers:
            s.stop()
        fpm.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print()
    print(zb.table(results, [s.name for s in servers]))
    for n in notes:
        print("note:", n)


if __name__ == "__main__":
    main()
