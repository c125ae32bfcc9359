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
  slow clients       50 clients that stall on a 30 MiB answer (zorval and
                     nginx): the server's resident memory and a normal
                     client's p99 and worst latency from the moment their
                     requests are sent, so the run covers the time their
                     answers are taken from php-fpm and buffered (in
                     memory, then in temporary files), not only the quiet
                     time after; --slow-clients 4 --slow-mb 1000: a few very
                     large answers the application sends as fast as it can.
                     SLOW_TRACE=1 (or --slow-trace) sums the server's system
                     calls meanwhile (strace: those numbers are slowed down)
  stop, reload       php-fpm stopped (SIGTERM, as a service stop does) and
                     started again 1 s later, or reloaded (SIGUSR2), two
                     seconds into a run of 10 s on the kept hello page
                     (zorval and nginx): the answers that were errors
                     (statuses outside 2xx/3xx and socket errors) against
                     all answers. These runs count errors by design, so
                     they report counts and are never refused.

    bench/fastcgi/bench.py [--build DIR] [--before DIR] [--seconds 5]
                           [--connections 32] [--rounds 2]
                           [--servers zorval,nginx,lighttpd,h2o]
                           [--slow-clients 50] [--slow-mb 30] [--slow-trace]
                           [--restart stop,reload] [--restart-seconds 10]
                           [--restart-down 1]

--slow-clients 0 or --restart none leaves those rows out.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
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


def trace_summary(path, name):
    """The system calls of a `strace -f -T` file: the eight that took the
    most time (count, seconds, bytes per call where they move data), and
    those over 10 ms that are not waits."""
    calls = {}          # name: [count, seconds, bytes]
    slow = {}
    line_re = re.compile(r"\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*<([\d.]+)>")
    movers = ("pwrite64", "pwritev", "write", "writev", "sendfile", "sendto", "sendmsg",
              "read", "readv", "recvfrom", "recvmsg")
    waits = ("epoll_wait", "epoll_pwait", "nanosleep", "clock_nanosleep", "futex", "accept4")
    with open(path, errors="replace") as f:
        for line in f:
            m = line_re.match(line)
            if not m:
                continue
            call, res, secs = m.group(1), int(m.group(3)), float(m.group(4))
            c = calls.setdefault(call, [0, 0.0, 0])
            c[0] += 1
            c[1] += secs
            if call in movers and res > 0:
                c[2] += res
            if secs > 0.01 and call not in waits:
                slow[call] = slow.get(call, 0) + 1
    top = sorted(calls.items(), key=lambda kv: -kv[1][1])[:8]
    print("trace %s: " % name + ", ".join(
        "%s %d calls %.3f s%s" % (k, v[0], v[1],
                                  " %.0f KiB/call" % (v[2] / v[0] / 1024) if v[2] else "")
        for k, v in top), flush=True)
    print("trace %s: calls over 10 ms (waits left out): %s" % (name, slow or "none"),
          flush=True)


def slow_clients(server, clients, mb, seconds, layout, trace=False):
    """{"rss" KiB, "p99" and "max" ms of a normal client, its "rate"} while
    `clients` connections ask for a big answer, read a little of it and
    stall. The normal client starts as soon as their requests are sent."""
    socks = []
    reader = None
    strace = None
    try:
        for _ in range(clients):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"GET /big.php?mb=%d HTTP/1.1\r\nHost: a\r\n\r\n" % mb)
            socks.append(s)

        def read_a_little():
            for s in socks:
                try:
                    s.recv(1024)
                except OSError:
                    pass
        reader = threading.Thread(target=read_a_little, daemon=True)
        reader.start()
        if trace:
            out = os.path.join(server.dir, "slow.trace")
            cmd = ["strace", "-f", "-T", "-qq", "-o", out]
            for pid in server.pids():
                cmd += ["-p", pid]
            strace = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
        try:
            got = zb.wrk_latency(server, "/hello.php", seconds, layout)
        finally:
            if strace:
                strace.send_signal(signal.SIGINT)
                strace.wait(60)
        got["rss"] = server.rss_kib()
        if strace:
            trace_summary(out, server.name)
    finally:
        for s in socks:
            s.close()
        if reader:
            reader.join(5)
    return got


def restart(server, fpm, how, seconds, down, layout, connections):
    """(errors, answers, error statuses, socket errors) of one wrk run on
    the kept hello page during which php-fpm is stopped and started again
    `down` seconds later ("stop") or reloaded ("reload"), two seconds in."""
    cmd = ["taskset", "-c", layout.client, "wrk", "-t", str(layout.threads),
           "-c", str(max(connections, layout.threads)), "-d", "%ds" % seconds,
           "--timeout", "10s", server.url("/hello.php")]
    run = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(2)
        if how == "reload":
            # the master starts itself anew on the same listening socket and
            # replaces its processes
            os.kill(fpm.proc.pid, signal.SIGUSR2)
        else:
            fpm.stop()
            time.sleep(down)
            fpm.start()
        out, _ = run.communicate(timeout=seconds + 60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    done = re.search(r"(\d+) requests in", out)
    if not done:
        raise zb.Refused("wrk gave no count: %s" % out.strip()[-300:])
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    bad = int(bad.group(1)) if bad else 0
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    sock = sum(int(x) for x in sock.groups()) if sock else 0
    return bad + sock, int(done.group(1)), bad, sock


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--before", default=None, help="an earlier zorval build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--slow-clients", type=int, default=50)
    ap.add_argument("--slow-mb", type=int, default=30)
    ap.add_argument("--slow-trace", action="store_true", default=bool(os.environ.get("SLOW_TRACE")),
                    help="sum the server's system calls beside the slow clients (strace)")
    ap.add_argument("--restart", default="stop,reload",
                    help="php-fpm restarts under load: stop, reload, both or none")
    ap.add_argument("--restart-seconds", type=int, default=10)
    ap.add_argument("--restart-down", type=float, default=1.0,
                    help="seconds php-fpm stays stopped")
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    ap.add_argument("--fpm-cpus")
    args = ap.parse_args()

    layout = zb.Layout(args.server_cpus, args.client_cpus, args.fpm_cpus)
    tmp, docroot = zb.make_docroot("zv-bench-fastcgi-", {"big.php": BIG})
    shutil.copytree(os.path.join(HERE, "app"), os.path.join(docroot, "app"))
    subprocess.run(["chmod", "-R", "a+rX", docroot], check=True)
    count = len(args.servers.split(",")) + (1 if args.before else 0)
    # room for every server's kept connections and for the slow clients
    # beside them
    fpm = zb.Fpm(tmp, layout, children=zb.FPM_KEPT * count + max(48, args.slow_clients + 16))
    hows = [h for h in args.restart.split(",") if h not in ("", "none")]
    for h in hows:
        if h not in ("stop", "reload"):
            ap.error("--restart takes stop, reload, both or none, not %r" % h)
    if hows and args.restart_seconds < 3 + args.restart_down:
        ap.error("--restart-seconds must leave a second of the run after php-fpm is back"
                 " (restarts begin two seconds in): at least %g" % (3 + args.restart_down))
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

        # the rows of zorval against nginx alone, one run per server
        pair = [s for s in servers if s.name.startswith("zorval") or s.name in kept]

        def put(label, name, value, lower=True):
            entry = results.setdefault(label, {"lower": lower, "rounds": [{}]})
            entry["rounds"][0][name] = value

        if args.slow_clients:
            what = "%d slow clients on %d MiB" % (args.slow_clients, args.slow_mb)
            for s in pair:
                try:
                    got = slow_clients(s, args.slow_clients, args.slow_mb, args.seconds,
                                       layout, args.slow_trace)
                except zb.Refused as e:
                    notes.append("slow clients, refused: %s" % e)
                    print("slow clients %-14s refused: %s" % (s.name, e), flush=True)
                    time.sleep(1)
                    continue
                put("resident KiB with %s" % what, s.name, got["rss"])
                put("normal client's p99 latency (ms) beside %s" % what, s.name, got["p99"])
                put("normal client's worst latency (ms) beside %s" % what, s.name, got["max"])
                print("slow clients %-14s RSS %8d KiB, normal client p99 %8.2f ms, max %8.2f ms,"
                      " %8.0f req/s (%s)" % (s.name, got["rss"], got["p99"], got["max"],
                                            got["rate"], what), flush=True)
                time.sleep(1)

        for how in hows:
            what = ("while php-fpm is stopped %g s under load" % args.restart_down
                    if how == "stop" else "while php-fpm is reloaded under load")
            for s in pair:
                try:
                    err, all_, bad, sock = restart(s, fpm, how, args.restart_seconds,
                                                   args.restart_down, layout, args.connections)
                except zb.Refused as e:
                    notes.append("%s: %s" % (what, e))
                    continue
                put("error answers %s" % what, s.name, err)
                put("all answers %s" % what, s.name, all_, lower=False)
                print("%-6s %-14s %8d errors of %8d answers (%d error statuses, %d socket errors)"
                      % (how, s.name, err, all_, bad, sock), flush=True)
                time.sleep(1)
    finally:
        fpm.stop()
        zb.stop_all(servers, tmp)
    zb.report(results, servers, notes)


if __name__ == "__main__":
    main()
