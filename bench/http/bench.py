#!/usr/bin/env python3
"""Throughput and memory of zorval side by side with nginx, lighttpd and h2o.

Every server runs in one run of this script on the same document root with
the same number of workers, under its own temporary configuration on a free
loopback port, pinned to the same cores; wrk runs pinned to other cores.
The rows are interleaved over the servers for several rounds and the table
shows the medians and the ratio zorval/peer.

    bench/http/bench.py [--build DIR] [--rounds 3] [--seconds 3]
                        [--server-cpus 2,3] [--client-cpus 4,5,6,7]
                        [--servers zorval,nginx,lighttpd,h2o] [--conns 10000]
                        [--rows 1,2,3,4]

--rows picks the throughput rows by number (1 keep-alive, 2 pipelined,
3 1 MiB, 4 connection per request, 5 404 answers kept alive); --conns 0
leaves out the memory row; --baseline DIR adds a second zorval build
(another version) as the peer "zorval-base".
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
from zvharness import free_port, set_keys, wait_port  # noqa: E402

WORKERS = 2
PIPELINE_LUA = """
init = function(args)
   local r = {}
   for i = 1, 16 do
      r[i] = wrk.format(nil, "/1k.bin")
   end
   req = table.concat(r)
end
request = function()
   return req
end
"""


class Server:
    """One server under its own configuration in `tmp`."""
    name = "?"

    def __init__(self, tmp, docroot, cpus):
        self.dir = os.path.join(tmp, self.name)
        os.makedirs(self.dir)
        self.docroot = docroot
        self.cpus = cpus
        self.port = free_port()
        self.proc = None

    def command(self):
        raise NotImplementedError

    def start(self):
        self.configure()
        self.log = open(os.path.join(self.dir, "output.log"), "wb")
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus] + self.command(),
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd=self.dir)
        if not wait_port(self.port, proc=self.proc):
            self.stop()
            with open(os.path.join(self.dir, "output.log")) as f:
                raise RuntimeError("%s did not start:\n%s" % (self.name, f.read()))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def rss_kib(self):
        """Resident memory of every process of the server's session."""
        total = 0
        sid = os.getsid(self.proc.pid)
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.getsid(int(pid)) != sid:
                    continue
                with open("/proc/%s/status" % pid) as f:
                    m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
                if m:
                    total += int(m.group(1))
            except (OSError, ProcessLookupError):
                continue
        return total


class Zorval(Server):
    name = "zorval"

    def __init__(self, tmp, docroot, cpus, build, name="zorval"):
        self.build = build
        self.name = name
        super().__init__(tmp, docroot, cpus)

    def configure(self):
        conf = os.path.join(self.dir, "conf")
        shutil.copytree(os.path.join(self.build, "conf"), conf)
        set_keys(os.path.join(conf, "zorval.conf"), {
            "Listen": "127.0.0.1", "Port": self.port, "Workers": WORKERS,
            "PidFile": os.path.join(self.dir, "zorval.pid"),
            "KeepAlive": "on", "MaxKeepAliveRequest": 1000000, "KeepAliveTimeout": 120,
            "Timeout": 120})
        with open(os.path.join(conf, "plugins.load"), "w") as f:
            f.write("[PLUGINS]\n    Load %s\n" % os.path.join(self.build, "plugins", "tcp.so"))
        with open(os.path.join(conf, "sites", "default"), "w") as f:
            f.write("[HOST]\n    Servername 127.0.0.1 localhost\n    DocumentRoot %s\n"
                    % self.docroot)
        self.conf = conf

    def command(self):
        return [os.path.join(self.build, "bin", "zorval"), "-c", self.conf]


class Nginx(Server):
    name = "nginx"

    def configure(self):
        d = self.dir
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write("""
worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
worker_rlimit_nofile 20000;
events { worker_connections 15000; use epoll; multi_accept on; }
http {
    access_log off;
    sendfile on;
    tcp_nopush off;            # on, it holds pipelined answers back (a third of the rate)
    tcp_nodelay on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    types { text/html html; application/octet-stream bin; }
    client_body_temp_path %s/body;
    proxy_temp_path %s/proxy;
    fastcgi_temp_path %s/fastcgi;
    uwsgi_temp_path %s/uwsgi;
    scgi_temp_path %s/scgi;
    server {
        listen 127.0.0.1:%d;
        root %s;
    }
}
""" % (WORKERS, d, d, d, d, d, d, d, self.port, self.docroot))

    def command(self):
        return ["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                "-c", os.path.join(self.dir, "nginx.conf")]


class Lighttpd(Server):
    name = "lighttpd"

    def configure(self):
        with open(os.path.join(self.dir, "lighttpd.conf"), "w") as f:
            f.write("""
server.document-root = "%s"
server.bind = "127.0.0.1"
server.port = %d
server.errorlog = "%s/error.log"
server.max-worker = %d
server.max-fds = 20000
server.max-connections = 15000
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 120
server.stat-cache-engine = "simple"
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
""" % (self.docroot, self.port, self.dir, WORKERS))

    def command(self):
        return ["lighttpd", "-D", "-f", os.path.join(self.dir, "lighttpd.conf")]


class H2o(Server):
    name = "h2o"

    def configure(self):
        with open(os.path.join(self.dir, "h2o.conf"), "w") as f:
            f.write("""
listen:
  host: 127.0.0.1
  port: %d
num-threads: %d
user: nobody
max-connections: 30000
http1-request-timeout: 120
error-log: %s/error.log
hosts:
  default:
    paths:
      /:
        file.dir: %s
""" % (self.port, WORKERS, self.dir, self.docroot))

    def command(self):
        return ["h2o", "-c", os.path.join(self.dir, "h2o.conf")]


def wrk_threads(cpus):
    """One wrk thread per client CPU ("4,5,6,7" or "4-7"): with fewer, wrk
    itself saturates (two threads at 1 KiB keep-alive use 200 % of CPU and
    cap every server alike), so the table would measure the client."""
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi) - int(lo) + 1 if hi else 1
    return str(max(n, 1))


def wrk(port, path, seconds, cpus, connections=100, extra=None):
    cmd = ["taskset", "-c", cpus, "wrk", "-t", wrk_threads(cpus), "-c", str(connections),
           "-d", "%ds" % seconds] + (extra or []) + ["http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        sys.stderr.write("  (wrk reports: %s)\n" % errors.group(0))
    return float(m.group(1)) if m else 0.0


def idle_memory(server, conns):
    """KiB of resident memory per idle keep-alive connection, each after one
    request."""
    req = b"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    socks = []

    def one():
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(req)
        data = b""
        while not (b"\r\n\r\n" in data and len(data.split(b"\r\n\r\n", 1)[1]) >= 1024):
            b = s.recv(65536)
            if not b:
                raise RuntimeError("%s closed a connection" % server.name)
            data += b
        return s

    for _ in range(50):
        one().close()
    time.sleep(0.5)
    before = server.rss_kib()
    try:
        for _ in range(conns):
            socks.append(one())
        time.sleep(1.0)
        after = server.rss_kib()
    finally:
        for s in socks:
            s.close()
    return (after - before) / conns


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus", default="2,3")
    ap.add_argument("--client-cpus", default="4,5,6,7")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--rows", default="1,2,3,4,5")
    ap.add_argument("--baseline", default=None,
                    help="a second zorval build (for example of the previous version) "
                         "measured as the peer \"zorval-base\"")
    args = ap.parse_args()

    # as many descriptors as this machine allows: 10 000 connections need them
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # zorval gives each worker half its share of descriptors as connections
    # (a file may be open beside each socket): stay within that
    if args.conns > hard // 2 - 1000:
        args.conns = hard // 2 - 1000
        print("descriptor limit %d: memory measured with %d connections" % (hard, args.conns))
    tmp = tempfile.mkdtemp(prefix="zv-bench-")
    os.chmod(tmp, 0o755)
    docroot = os.path.join(tmp, "www")
    os.makedirs(docroot)
    for name, size in (("1k.bin", 1024), ("1m.bin", 1 << 20)):
        path = os.path.join(docroot, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        # a site's files were written before the server serves them
        past = time.time() - 60
        os.utime(path, (past, past))
    lua = os.path.join(tmp, "pipeline.lua")
    with open(lua, "w") as f:
        f.write(PIPELINE_LUA)

    kinds = {"zorval": lambda: Zorval(tmp, docroot, args.server_cpus, os.path.abspath(args.build)),
             "nginx": lambda: Nginx(tmp, docroot, args.server_cpus),
             "lighttpd": lambda: Lighttpd(tmp, docroot, args.server_cpus),
             "h2o": lambda: H2o(tmp, docroot, args.server_cpus)}
    servers = [kinds[n]() for n in args.servers.split(",")]
    if args.baseline:
        base = Zorval(tmp, docroot, args.server_cpus, os.path.abspath(args.baseline),
                      name="zorval-base")
        servers.append(base)
    rows = [
        ("1 KiB keep-alive", "/1k.bin", []),
        ("1 KiB pipelined x16", "/1k.bin", ["-s", lua]),
        ("1 MiB keep-alive", "/1m.bin", []),
        ("1 KiB conn. per request", "/1k.bin", ["-H", "Connection: close"]),
        ("404 keep-alive", "/missing.html", []),
    ]
    rows = [rows[int(i) - 1] for i in args.rows.split(",")]
    results = {(r[0], s.name): [] for r in rows for s in servers}
    memory = {}
    try:
        for s in servers:
            s.start()
        for rnd in range(args.rounds):
            for label, path, extra in rows:
                for s in servers:
                    v = wrk(s.port, path, args.seconds, args.client_cpus, extra=extra)
                    results[(label, s.name)].append(v)
                    print("round %d  %-24s %-9s %10.0f req/s" % (rnd + 1, label, s.name, v),
                          flush=True)
        for s in servers if args.conns > 0 else []:
            memory[s.name] = idle_memory(s, args.conns)
            print("memory   %-9s %.2f KiB per idle connection" % (s.name, memory[s.name]),
                  flush=True)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    names = [s.name for s in servers]
    peers = [n for n in names if n != "zorval"]
    print()
    print("| row | " + " | ".join(names) + " | " +
          " | ".join("zorval/%s" % p for p in peers) + " |")
    print("|---" * (1 + len(names) + len(peers)) + "|")
    for label, _, _ in rows:
        med = {n: statistics.median(results[(label, n)]) for n in names}
        cells = ["%.0f" % med[n] for n in names]
        ratios = ["%.2f" % (med["zorval"] / med[p]) if med.get(p) and "zorval" in med else "-"
                  for p in peers]
        print("| %s (req/s) | %s | %s |" % (label, " | ".join(cells), " | ".join(ratios)))
    if memory:
        cells = ["%.2f" % memory[n] for n in names]
        ratios = ["%.2f" % (memory["zorval"] / memory[p]) if memory.get(p, 0) > 0 and "zorval" in memory
                  else "-" for p in peers]
        print("| KiB per idle connection | %s | %s |" % (" | ".join(cells), " | ".join(ratios)))


if __name__ == "__main__":
    main()
