#!/usr/bin/env python3
"""TLS throughput of zorval side by side with nginx, lighttpd and h2o.

All servers run in one run of this script with 2 workers each, on the same
document root and the same ECDSA P-256 certificate (made for the run),
under their own temporary configuration on free loopback ports, pinned to
the same cores; the clients run pinned to other cores. Rows:

  full handshakes/s     TLS 1.3, a new session per connection, one request
                        of 1 KiB per connection ("Connection: close")
  resumed handshakes/s  TLS 1.3, the session resumed from a ticket, one
                        request per connection
                        (both with handshakes.c, built for the run: 16
                        client threads, each one connection at a time)
  1 KiB keep-alive      requests per second over TLS (wrk, 100 connections)

Each row runs for every server in turn, for several rounds; the table shows
the medians and the ratio zorval/peer.

    bench/tls/bench.py [--build DIR] [--rounds 3] [--seconds 4]
                       [--server-cpus 2,3] [--client-cpus 4,5,6,7]
                       [--servers zorval,nginx,lighttpd,h2o]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "bench", "http"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import bench as http_bench  # noqa: E402
from zvharness import set_keys  # noqa: E402

WORKERS = http_bench.WORKERS


class Zorval(http_bench.Zorval):
    def configure(self):
        super().configure()
        set_keys(os.path.join(self.conf, "zorval.conf"), {"TransportLayer": "tls"})
        with open(os.path.join(self.conf, "plugins.load"), "w") as f:
            f.write("[PLUGINS]\n    Load %s\n" % os.path.join(self.build, "plugins", "tls.so"))
        with open(os.path.join(self.conf, "plugins", "tls", "tls.conf"), "w") as f:
            f.write("[TLS]\n    Certificate %s\n    CertificateKey %s\n" % (CERT, KEY))


class Nginx(http_bench.Nginx):
    def configure(self):
        super().configure()
        path = os.path.join(self.dir, "nginx.conf")
        with open(path) as f:
            text = f.read()
        text = text.replace("listen 127.0.0.1:%d;" % self.port, """listen 127.0.0.1:%d ssl;
        ssl_certificate %s;
        ssl_certificate_key %s;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:SSL:10m;
        ssl_session_tickets on;""" % (self.port, CERT, KEY))
        with open(path, "w") as f:
            f.write(text)


class Lighttpd(http_bench.Lighttpd):
    def configure(self):
        super().configure()
        with open(os.path.join(self.dir, "lighttpd.conf"), "a") as f:
            f.write("""
server.modules += ("mod_openssl")
ssl.engine = "enable"
ssl.pemfile = "%s"
ssl.privkey = "%s"
ssl.openssl.ssl-conf-cmd = ("MinProtocol" => "TLSv1.2")
""" % (CERT, KEY))


class H2o(http_bench.H2o):
    def configure(self):
        super().configure()
        path = os.path.join(self.dir, "h2o.conf")
        with open(path) as f:
            text = f.read()
        text = text.replace("  port: %d\n" % self.port, """  port: %d
  ssl:
    certificate-file: %s
    key-file: %s
    minimum-version: TLSv1.2
""" % (self.port, CERT, KEY))
        with open(path, "w") as f:
            f.write(text)


CERT = KEY = CLIENT = None


def handshakes(port, mode, seconds, cpus):
    """Connections per second of the handshake client (16 threads)."""
    cmd = ["taskset", "-c", cpus, CLIENT, str(port), "/1k.bin", str(seconds), "16", mode]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.match(r"(\d+) ([\d.]+)", out)
    if not m:
        sys.stderr.write("  (handshake client: %s)\n" % out.strip()[-200:])
        return 0.0
    return int(m.group(1)) / float(m.group(2))


def wrk_https(port, seconds, cpus):
    cmd = ["taskset", "-c", cpus, "wrk", "-t", http_bench.wrk_threads(cpus), "-c", "100",
           "-d", "%ds" % seconds, "https://127.0.0.1:%d/1k.bin" % port]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        sys.stderr.write("  (wrk reports: %s)\n" % errors.group(0))
    return float(m.group(1)) if m else 0.0


def main():
    global CERT, KEY, CLIENT
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--server-cpus", default="2,3")
    ap.add_argument("--client-cpus", default="4,5,6,7")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zv-bench-tls-")
    os.chmod(tmp, 0o755)
    CERT, KEY = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", KEY, "-out", CERT,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(KEY, 0o644)   # h2o reads it after dropping to nobody
    CLIENT = os.path.join(tmp, "handshakes")
    subprocess.run(["cc", "-O2", "-o", CLIENT, os.path.join(HERE, "handshakes.c"),
                    "-lssl", "-lcrypto", "-lpthread"], check=True)
    docroot = os.path.join(tmp, "www")
    os.makedirs(docroot)
    for name, size in (("1k.bin", 1024), ("1m.bin", 1 << 20)):
        path = os.path.join(docroot, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        past = time.time() - 60
        os.utime(path, (past, past))

    kinds = {"zorval": lambda: Zorval(tmp, docroot, args.server_cpus, os.path.abspath(args.build)),
             "nginx": lambda: Nginx(tmp, docroot, args.server_cpus),
             "lighttpd": lambda: Lighttpd(tmp, docroot, args.server_cpus),
             "h2o": lambda: H2o(tmp, docroot, args.server_cpus)}
    servers = [kinds[n]() for n in args.servers.split(",")]
    rows = [
        ("full handshakes/s", lambda s: handshakes(s.port, "new", args.seconds, args.client_cpus)),
        ("resumed handshakes/s", lambda s: handshakes(s.port, "reuse", args.seconds,
                                                      args.client_cpus)),
        ("1 KiB keep-alive req/s", lambda s: wrk_https(s.port, args.seconds, args.client_cpus)),
    ]
    results = {(r[0], s.name): [] for r in rows for s in servers}
    try:
        for s in servers:
            s.start()
        for rnd in range(args.rounds):
            for label, run in rows:
                for s in servers:
                    v = run(s)
                    results[(label, s.name)].append(v)
                    print("round %d  %-24s %-9s %10.0f" % (rnd + 1, label, s.name, v), flush=True)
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
    for label, _ in rows:
        med = {n: statistics.median(results[(label, n)]) for n in names}
        cells = ["%.0f" % med[n] for n in names]
        ratios = ["%.2f" % (med["zorval"] / med[p]) if med.get(p) and "zorval" in med else "-"
                  for p in peers]
        print("| %s | %s | %s |" % (label, " | ".join(cells), " | ".join(ratios)))


if __name__ == "__main__":
    main()
