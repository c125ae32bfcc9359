#!/usr/bin/env python3
"""Static delivery of zorval side by side with nginx, lighttpd and h2o:
compressed text (a precompressed sibling and gzip on the fly, every server at
gzip level 6), 304 answers by entity tag, several ranges in one request,
64 KiB and 1 MiB files, a mix of 100 files of 0.5 to 50 KiB, and system
calls per request counted with strace over a fixed number of requests.

Servers start the way bench.py starts them (same workers, cores and
keep-alive settings), with compression switched on where they have it.
Rows are interleaved over the servers for several rounds; the table shows
medians, bytes per answer and the ratio zorval/peer (higher is better for
req/s, lower for bytes and system calls).

    bench/http/bench_static.py [--build DIR] [--rounds 3] [--seconds 3]
                               [--server-cpus 2,3] [--client-cpus 4,5,6,7]
                               [--servers zorval,nginx,lighttpd,h2o]
                               [--syscall-requests 20000]
"""
import argparse
import gzip
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (peer start-up, wrk, free ports)
from bench import Server, Zorval, wrk, WORKERS  # noqa: E402

LEVEL = 6
TYPES = ("text/html", "text/css", "text/javascript", "application/javascript")

MIX_LUA = """
local paths = {}
for i = 0, 99 do paths[#paths + 1] = string.format("/mix/f%02d.bin", i) end
local n = 0
request = function()
   n = n + 1
   return wrk.format(nil, paths[(n % #paths) + 1])
end
"""


class ZorvalStatic(Zorval):
    def configure(self):
        super().configure()
        bench.set_keys(os.path.join(self.conf, "zorval.conf"), {
            "Compression": "on", "CompressionLevel": LEVEL,
            "CompressionTypes": " ".join(TYPES), "OpenFileCacheValidity": 1})


class NginxStatic(Server):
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
    tcp_nodelay on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    gzip on;
    gzip_static on;
    gzip_comp_level %d;
    gzip_min_length 256;
    gzip_vary on;
    gzip_types %s;
    types { text/html html; text/javascript js; text/css css; application/octet-stream bin; }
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
""" % (WORKERS, d, d, LEVEL, " ".join(TYPES), d, d, d, d, d, self.port, self.docroot))

    def command(self):
        return ["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                "-c", os.path.join(self.dir, "nginx.conf")]


class LighttpdStatic(bench.Lighttpd):
    """lighttpd's own configuration; on-the-fly compression when mod_deflate
    is there."""

    def configure(self):
        super().configure()
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf) as f:
            text = f.read()
        text = text.replace('mimetype.assign = (".html" => "text/html", ".bin" => '
                            '"application/octet-stream")',
                            'mimetype.assign = (".html" => "text/html", ".js" => '
                            '"text/javascript", ".bin" => "application/octet-stream")')
        if os.path.exists("/usr/lib/lighttpd/mod_deflate.so"):
            os.makedirs(os.path.join(self.dir, "deflate"), exist_ok=True)
            text += ('server.modules += ("mod_deflate")\n'
                     'deflate.mimetypes = (%s)\n'
                     'deflate.allowed-encodings = ("gzip")\n'
                     'deflate.compression-level = %d\n'
                     'deflate.cache-dir = "%s/deflate"\n'
                     % (", ".join('"%s"' % t for t in TYPES), LEVEL, self.dir))
        with open(conf, "w") as f:
            f.write(text)


class H2oStatic(Server):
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
file.send-compressed: ON
compress:
  gzip: %d
hosts:
  default:
    paths:
      /:
        file.dir: %s
""" % (self.port, WORKERS, self.dir, LEVEL, self.docroot))

    def command(self):
        return ["h2o", "-c", os.path.join(self.dir, "h2o.conf")]


def curl_head(port, path, headers):
    cmd = ["curl", "-s", "-o", "/dev/null", "-D", "-", "-w", "SIZE=%{size_download}"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + ["http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"(?im)^etag:\s*(\S+)", out)
    size = int(re.search(r"SIZE=(\d+)", out).group(1))
    enc = re.search(r"(?im)^content-encoding:\s*(\S+)", out)
    return (m.group(1) if m else None), size, (enc.group(1) if enc else None)


def session_pids(server):
    sid = os.getsid(server.proc.pid)
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.getsid(int(pid)) == sid:
                    pids.append(pid)
            except (OSError, ProcessLookupError):
                pass
    return pids


def syscalls_per_request(server, path, requests, cpus):
    """System calls of all the server's processes and threads per request,
    over `requests` keep-alive requests from ab."""
    cmd = ["strace", "-c", "-f", "-qq", "-o", os.path.join(server.dir, "strace.txt")]
    for pid in session_pids(server):
        cmd += ["-p", pid]
    st = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    subprocess.run(["taskset", "-c", cpus, "ab", "-q", "-k", "-n", str(requests), "-c", "10",
                    "http://127.0.0.1:%d%s" % (server.port, path)],
                   capture_output=True, timeout=300)
    time.sleep(0.5)
    st.send_signal(2)
    st.wait(30)
    with open(os.path.join(server.dir, "strace.txt")) as f:
        text = f.read()
    m = re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    total = int(m.group(1)) if m else 0
    return total / requests


def make_docroot(prefix, extra=None):
    """A temporary directory and the document root in it that the static
    rows read: compressible text (app.js and its precompressed sibling,
    page.html), 64 KiB and 1 MiB files, the mix of 100 files of 0.5 to
    50 KiB, and `extra` {name: bytes}; all dated a minute ago (the sibling a
    second later). Returns (tmp, docroot)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    docroot = os.path.join(tmp, "www")
    os.makedirs(os.path.join(docroot, "mix"))
    rnd = random.Random(7)
    words = [b"function", b"return", b"var", b"const", b"static", b"files", b"zorval",
             b"div", b"class", b"span", b"<p>", b"</p>", b"{", b"}", b";", b"=>"]
    text = b" ".join(rnd.choice(words) + b"%d" % rnd.randrange(1000) for _ in range(20000))
    files = dict(extra or {})
    files.update({
        "app.js": text[:100 * 1024],
        "page.html": b"<html><body>" + text[:100 * 1024 - 26] + b"</body></html>",
        "64k.bin": os.urandom(64 * 1024),
        "1m.bin": os.urandom(1 << 20),
    })
    for i in range(100):
        files["mix/f%02d.bin" % i] = os.urandom(512 + (i * 50 * 1024 - 512 * i) // 99)
    for name, data in files.items():
        with open(os.path.join(docroot, name), "wb") as f:
            f.write(data)
    # the precompressed sibling of the script, level 6 like the others
    with open(os.path.join(docroot, "app.js.gz"), "wb") as f:
        f.write(gzip.compress(files["app.js"], LEVEL))
    past = time.time() - 60
    for root, _, names in os.walk(docroot):
        for n in names:
            os.utime(os.path.join(root, n), (past, past))
    os.utime(os.path.join(docroot, "app.js.gz"), (past + 1, past + 1))
    return tmp, docroot


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus", default="2,3")
    ap.add_argument("--client-cpus", default="4,5,6,7")
    ap.add_argument("--servers", default="zorval,nginx,lighttpd,h2o")
    ap.add_argument("--syscall-requests", type=int, default=20000)
    ap.add_argument("--rows", default="1,2,3,4,5,6,7",
                    help="throughput rows by number, in the order of the table")
    args = ap.parse_args()

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tmp, docroot = make_docroot("zv-bench-static-")
    lua = os.path.join(tmp, "mix.lua")
    with open(lua, "w") as f:
        f.write(MIX_LUA)

    build = os.path.abspath(args.build)
    kinds = {"zorval": lambda: ZorvalStatic(tmp, docroot, args.server_cpus, build),
             "nginx": lambda: NginxStatic(tmp, docroot, args.server_cpus),
             "lighttpd": lambda: LighttpdStatic(tmp, docroot, args.server_cpus),
             "h2o": lambda: H2oStatic(tmp, docroot, args.server_cpus)}
    servers = [kinds[n]() for n in args.servers.split(",")]
    gz = "Accept-Encoding: gzip"
    multi = "Range: bytes=0-99,200000-200099,700000-700999"
    rows = [
        ("100 KiB JS, precompressed", "/app.js", [gz]),
        ("100 KiB HTML, gzip on the fly", "/page.html", [gz]),
        ("304 by ETag", "/page.html", None),        # If-None-Match filled per server
        ("multi-range (3 parts of 1 MiB)", "/1m.bin", [multi]),
        ("64 KiB file", "/64k.bin", []),
        ("1 MiB file", "/1m.bin", []),
        ("mix of 100 files 0.5-50 KiB", "/mix/f00.bin", "mix"),
    ]
    rows = [rows[int(i) - 1] for i in args.rows.split(",")]
    results = {(r[0], s.name): [] for r in rows for s in servers}
    sizes, syscalls, notes = {}, {}, []
    try:
        for s in servers:
            s.start()
        etags = {}
        for s in servers:
            etag, _, _ = curl_head(s.port, "/page.html", [])
            etags[s.name] = etag
            for label, path, hdrs in [r for r in rows if r[2] == [gz]]:
                _, size, enc = curl_head(s.port, path, hdrs)
                sizes[(label, s.name)] = size
                if enc != "gzip":
                    notes.append("%s sends %s uncompressed" % (s.name, path))
        for r in range(args.rounds):
            for label, path, hdrs in rows:
                for s in servers:
                    extra = []
                    if hdrs == "mix":
                        extra = ["-s", lua]
                    elif hdrs is None:
                        if not etags[s.name]:
                            continue
                        extra = ["-H", "If-None-Match: " + etags[s.name]]
                    else:
                        for h in hdrs:
                            extra += ["-H", h]
                    v = wrk(s.port, path, args.seconds, args.client_cpus, extra=extra)
                    results[(label, s.name)].append(v)
                    print("round %d  %-32s %-9s %10.0f req/s" % (r + 1, label, s.name, v),
                          flush=True)
        for label, path in (("64 KiB file", "/64k.bin"), ("1 MiB file", "/1m.bin"),
                            ("mix (f50, 25 KiB)", "/mix/f50.bin")) if args.syscall_requests else ():
            for s in servers:
                syscalls[(label, s.name)] = syscalls_per_request(
                    s, path, args.syscall_requests, args.client_cpus)
                print("syscalls %-20s %-9s %.2f per request"
                      % (label, s.name, syscalls[(label, s.name)]), flush=True)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    names = [s.name for s in servers]
    peers = [n for n in names if n != "zorval"]

    def table_row(label, values, fmt):
        cells = [fmt % values[n] if values.get(n) else "-" for n in names]
        ratios = ["%.2f" % (values["zorval"] / values[p]) if values.get(p) and values.get("zorval")
                  else "-" for p in peers]
        print("| %s | %s | %s |" % (label, " | ".join(cells), " | ".join(ratios)))

    print()
    print("| row | " + " | ".join(names) + " | " +
          " | ".join("zorval/%s" % p for p in peers) + " |")
    print("|---" * (1 + len(names) + len(peers)) + "|")
    for label, _, _ in rows:
        med = {n: statistics.median(results[(label, n)]) for n in names if results[(label, n)]}
        table_row(label + " (req/s)", med, "%.0f")
        if (label, "zorval") in sizes:
            table_row(label + " (bytes per answer)",
                      {n: sizes.get((label, n)) for n in names}, "%d")
    for label in ("64 KiB file", "1 MiB file", "mix (f50, 25 KiB)"):
        table_row(label + " (system calls per request)",
                  {n: syscalls.get((label, n)) for n in names}, "%.2f")
    for n in notes:
        print("note:", n)


if __name__ == "__main__":
    main()
