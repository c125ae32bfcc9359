"""What every benchmark shares: where servers and clients run, how zorval and
its peers (nginx, lighttpd, h2o, and php-fpm behind them) start under a
temporary configuration on free loopback ports, and the clients that refuse
to report a rate when an answer went wrong.

Like for like: every server has the same number of workers on the same
cores, the same open-file cache validity (VALIDITY seconds, missing paths
included where the server has a setting for it), gzip at LEVEL for the same
types, and keep-alive for a million requests.

Features of a server (keyword arguments of every server class):
  gzip=None | "fly" | "cache"   compress text on the fly; "cache" keeps
                                compressed copies where the server can
                                (zorval, lighttpd), "fly" compresses every
                                request
  tls=(cert, key)               HTTPS instead of HTTP
  php=SOCKET                    .php through FastCGI to the php-fpm pool at
                                SOCKET: kept-alive connections to it, and
                                under /nk/ one connection per request
  h2=True                       HTTP/2 as well: by ALPN with tls, with prior
                                knowledge on a cleartext port
"""
import gzip as gziplib
import os
import random
import re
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
from zvharness import free_port, set_keys, wait_port  # noqa: E402,F401

VALIDITY = 1          # seconds: lighttpd's stat cache has no other
FPM_KEPT = 16         # connections to php-fpm a server keeps at most
LEVEL = 6
TYPES = ("text/html", "text/css", "text/javascript", "application/javascript")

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

MIX_LUA = """
local paths = {}
for i = 0, 99 do paths[#paths + 1] = string.format("/mix/f%02d.bin", i) end
local n = 0
request = function()
   n = n + 1
   return wrk.format(nil, paths[(n % #paths) + 1])
end
"""

PACED_LUA = """
local ms = tonumber(os.getenv("ZV_BENCH_DELAY_MS") or "10")
delay = function()
   return ms
end
"""


# ---------------------------------------------------------------- cores

def cpu_list(cpus):
    """[2, 3, 4] from "2-4" or "2,3,4"."""
    out = []
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi) + 1)) if hi else [int(lo)]
    return out


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def stop_session(proc):
    """Ends a program started in a session of its own, and what it started:
    SIGTERM, then SIGKILL after 10 s."""
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class Layout:
    """Which cores the servers, the clients and php-fpm run on. Servers get
    two cores (one on a machine of fewer than four), clients up to four of
    the others, php-fpm up to four more (or the clients' when there are
    none left). The first two cores stay free for the rest of the machine
    when there are enough."""

    def __init__(self, server=None, client=None, fpm=None):
        cores = sorted(os.sched_getaffinity(0))
        n = len(cores)
        if n >= 12:
            s, c, f = cores[2:4], cores[4:8], cores[8:12]
        elif n >= 4:
            s = cores[0:2]
            c = cores[2:2 + max(1, min(4, (n - 2 + 1) // 2))]
            f = cores[2 + len(c):] or c
        elif n >= 2:
            s, c, f = cores[0:1], cores[1:], cores[1:]
        else:
            s = c = f = cores
        self.server = server or cpu_text(s)
        self.client = client or cpu_text(c)
        self.fpm = fpm or cpu_text(f)
        self.workers = len(cpu_list(self.server))
        self.threads = len(cpu_list(self.client))

    def __str__(self):
        return "servers on cores %s (%d workers each), clients on %s, php-fpm on %s" % (
            self.server, self.workers, self.client, self.fpm)


# ---------------------------------------------------------------- servers

class Server:
    """One server under its own configuration in a directory of `tmp`."""
    name = "?"

    def __init__(self, tmp, docroot, layout, name=None, gzip=None, tls=None, php=None, h2=False):
        if name:
            self.name = name
        self.dir = os.path.join(tmp, self.name)
        os.makedirs(self.dir)
        self.docroot = docroot
        self.layout = layout
        self.cpus = layout.server
        self.workers = layout.workers
        self.gzip = gzip
        self.tls = tls
        self.php = php
        self.h2 = h2
        self.port = free_port()
        self.proc = None
        self.scheme = "https" if tls else "http"

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def configure(self):
        raise NotImplementedError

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
        stop_session(self.proc)

    def pids(self):
        """Every process of the server's session."""
        sid = os.getsid(self.proc.pid)
        pids = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.getsid(int(pid)) == sid:
                        pids.append(pid)
                except (OSError, ProcessLookupError):
                    pass
        return pids

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%s/status" % pid) as f:
                    m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
                if m:
                    total += int(m.group(1))
            except OSError:
                continue
        return total

    def cpu_seconds(self):
        """User plus system CPU seconds of the server's processes."""
        tick = os.sysconf("SC_CLK_TCK")
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                continue
        return total / tick


class Zorval(Server):
    name = "zorval"

    def __init__(self, tmp, docroot, layout, build, plugins=(), files=None, keys=None, **kw):
        self.build = build
        self.plugins = list(plugins)     # more plug-ins to load
        self.files = files or {}         # path below conf/plugins/ -> text
        self.keys = keys or {}           # more zorval.conf settings
        super().__init__(tmp, docroot, layout, **kw)

    def configure(self):
        conf = os.path.join(self.dir, "conf")
        shutil.copytree(os.path.join(self.build, "conf"), conf)
        keys = {
            "Listen": "127.0.0.1", "Port": self.port, "Workers": self.workers,
            "PidFile": os.path.join(self.dir, "zorval.pid"),
            "KeepAlive": "on", "MaxKeepAliveRequest": 1000000, "KeepAliveTimeout": 120,
            "Timeout": 120, "OpenFileCacheValidity": VALIDITY,
            "Indexfile": "index.html index.php",
            "Compression": "on" if self.gzip else "off", "CompressionLevel": LEVEL,
            "CompressionTypes": " ".join(TYPES),
            "CompressionCache": 16384 if self.gzip == "cache" else 0,
            "TransportLayer": "tls" if self.tls else "tcp"}
        if self.h2 and not self.tls:
            # tls listeners offer h2 by default; a cleartext one is told to
            keys["Listener"] = "127.0.0.1:%d tcp h2" % self.port
        keys.update(self.keys)
        set_keys(os.path.join(conf, "zorval.conf"), keys)
        plugins = ["tls" if self.tls else "tcp"] + (["fastcgi"] if self.php else []) + \
            self.plugins
        with open(os.path.join(conf, "plugins.load"), "w") as f:
            f.write("[PLUGINS]\n")
            for p in plugins:
                f.write("    Load %s\n" % os.path.join(self.build, "plugins", p + ".so"))
        with open(os.path.join(conf, "sites", "default"), "w") as f:
            f.write("[HOST]\n    Servername 127.0.0.1 localhost\n    DocumentRoot %s\n"
                    % self.docroot)
        for rel, text in self.files.items():
            with open(os.path.join(conf, "plugins", rel), "w") as f:
                f.write(text)
        if self.tls:
            with open(os.path.join(conf, "plugins", "tls", "tls.conf"), "w") as f:
                f.write("[TLS]\n    Certificate %s\n    CertificateKey %s\n" % self.tls)
        if self.php:
            # at most FPM_KEPT kept connections to the pool, as nginx; as
            # many at once as the clients ask for where none is kept
            with open(os.path.join(conf, "plugins", "fastcgi", "fastcgi.conf"), "w") as f:
                f.write("""[FASTCGI]
    RequestCapacity 256
    TempDir %s

[FASTCGI_SERVER]
    ServerName fpm
    ServerPath %s
    MaxConnections %d
    MaxRequests 0

[FASTCGI_SERVER]
    ServerName fpm-nk
    ServerPath %s
    MaxConnections %d
    MaxRequests 0

[FASTCGI_LOCATION]
    LocationName nk
    ServerNames fpm-nk
    KeepAlive off
    Match ^/nk/.*\\.php$

[FASTCGI_LOCATION]
    LocationName php
    ServerNames fpm
    KeepAlive on
    Match \\.php$
""" % (self.dir, self.php, FPM_KEPT, self.php, 4 * FPM_KEPT))
        self.conf = conf

    def command(self):
        return [os.path.join(self.build, "bin", "zorval"), "-c", self.conf]


NGINX_FASTCGI = """
        location ~ ^/nk/.*\\.php$ {
            fastcgi_pass unix:%(sock)s;
            include %(dir)s/fastcgi.params;
        }
        location ~ \\.php$ {
            fastcgi_pass fpm;
            fastcgi_keep_conn on;
            include %(dir)s/fastcgi.params;
        }"""

FASTCGI_PARAMS = """fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
fastcgi_param SCRIPT_NAME $fastcgi_script_name;
fastcgi_param REQUEST_URI $request_uri;
fastcgi_param DOCUMENT_ROOT $document_root;
fastcgi_param QUERY_STRING $query_string;
fastcgi_param REQUEST_METHOD $request_method;
fastcgi_param CONTENT_TYPE $content_type;
fastcgi_param CONTENT_LENGTH $content_length;
fastcgi_param SERVER_PROTOCOL $server_protocol;
fastcgi_param REMOTE_ADDR $remote_addr;
fastcgi_param REMOTE_PORT $remote_port;
fastcgi_param SERVER_ADDR $server_addr;
fastcgi_param SERVER_NAME $server_name;
fastcgi_param SERVER_PORT $server_port;
fastcgi_param GATEWAY_INTERFACE CGI/1.1;
"""


class Nginx(Server):
    name = "nginx"

    def configure(self):
        d = self.dir
        v = {"workers": self.workers, "dir": d, "port": self.port, "root": self.docroot,
             "validity": VALIDITY, "level": LEVEL, "types": " ".join(TYPES),
             "sock": self.php, "ssl": "", "listen_ssl": "", "gzip": "", "php": "",
             "upstream": ""}
        if self.tls:
            v["listen_ssl"] = " ssl"
        if self.h2:
            v["listen_ssl"] += " http2"
        if self.tls:
            v["ssl"] = """
        ssl_certificate %s;
        ssl_certificate_key %s;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:SSL:10m;
        ssl_session_tickets on;""" % self.tls
        if self.gzip:
            v["gzip"] = """
    gzip on;
    gzip_static on;
    gzip_comp_level %d;
    gzip_min_length 256;
    gzip_vary on;
    gzip_types %s;""" % (LEVEL, " ".join(TYPES))
        if self.php:
            with open(os.path.join(d, "fastcgi.params"), "w") as f:
                f.write(FASTCGI_PARAMS)
            v["upstream"] = "upstream fpm { server unix:%s; keepalive %d; }" % (
                self.php, FPM_KEPT // self.workers)
            v["php"] = NGINX_FASTCGI % v
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write("""
worker_processes %(workers)d;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
worker_rlimit_nofile 20000;
events { worker_connections 15000; use epoll; multi_accept on; }
http {
    access_log off;
    sendfile on;
    tcp_nopush off;            # on, it holds pipelined answers back (a third of the rate)
    tcp_nodelay on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid %(validity)ds;
    open_file_cache_errors on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;%(gzip)s
    types { text/html html; text/javascript js; text/css css; application/octet-stream bin; }
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    %(upstream)s
    server {
        listen 127.0.0.1:%(port)d%(listen_ssl)s;%(ssl)s
        root %(root)s;
        index index.html index.php;%(php)s
    }
}
""" % v)

    def command(self):
        return ["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                "-c", os.path.join(self.dir, "nginx.conf")]


class Lighttpd(Server):
    name = "lighttpd"

    def configure(self):
        text = """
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
index-file.names = ("index.html", "index.php")
mimetype.assign = (".html" => "text/html", ".js" => "text/javascript",
                   ".css" => "text/css", ".bin" => "application/octet-stream")
""" % (self.docroot, self.port, self.dir, self.workers)
        if self.gzip:
            if not os.path.exists("/usr/lib/lighttpd/mod_deflate.so"):
                raise RuntimeError("lighttpd has no mod_deflate (scripts/setup installs it)")
            text += ('server.modules += ("mod_deflate")\n'
                     'deflate.mimetypes = (%s)\n'
                     'deflate.allowed-encodings = ("gzip")\n'
                     'deflate.compression-level = %d\n'
                     % (", ".join('"%s"' % t for t in TYPES), LEVEL))
            if self.gzip == "cache":
                os.makedirs(os.path.join(self.dir, "deflate"), exist_ok=True)
                text += 'deflate.cache-dir = "%s/deflate"\n' % self.dir
        if self.tls:
            text += """
server.modules += ("mod_openssl")
ssl.engine = "enable"
ssl.pemfile = "%s"
ssl.privkey = "%s"
ssl.openssl.ssl-conf-cmd = ("MinProtocol" => "TLSv1.2")
""" % self.tls
        if self.php:
            text += """
server.modules += ("mod_fastcgi")
fastcgi.server = (".php" => (("socket" => "%s", "check-local" => "disable")))
""" % self.php
        with open(os.path.join(self.dir, "lighttpd.conf"), "w") as f:
            f.write(text)

    def command(self):
        return ["lighttpd", "-D", "-f", os.path.join(self.dir, "lighttpd.conf")]


class H2o(Server):
    name = "h2o"

    def configure(self):
        ssl = ""
        if self.tls:
            ssl = """  ssl:
    certificate-file: %s
    key-file: %s
    minimum-version: TLSv1.2
""" % self.tls
        gz = ""
        if self.gzip:
            gz = "file.send-compressed: ON\ncompress:\n  gzip: %d\n" % LEVEL
        php = ""
        if self.php:
            php = """file.custom-handler:
  extension: .php
  fastcgi.connect:
    port: %s
    type: unix
""" % self.php
        with open(os.path.join(self.dir, "h2o.conf"), "w") as f:
            f.write("""
listen:
  host: 127.0.0.1
  port: %d
%snum-threads: %d
user: nobody
max-connections: 30000
http1-request-timeout: 120
error-log: %s/error.log
%s%shosts:
  default:
    paths:
      /:
        file.dir: %s
        file.index: [ 'index.html', 'index.php' ]
""" % (self.port, ssl, self.workers, self.dir, gz, php, self.docroot))

    def command(self):
        return ["h2o", "-c", os.path.join(self.dir, "h2o.conf")]


PEERS = {"nginx": Nginx, "lighttpd": Lighttpd, "h2o": H2o}


def make_servers(names, tmp, docroot, layout, build, before=None, **features):
    """The servers named (zorval, zorval-again: the same build a second time,
    nginx, lighttpd, h2o), and "zorval-before" of the build `before`."""
    out = []
    for n in names:
        if n.startswith("zorval"):
            out.append(Zorval(tmp, docroot, layout, build, name=n, **features))
        else:
            out.append(PEERS[n](tmp, docroot, layout, **features))
    if before:
        out.insert(1, Zorval(tmp, docroot, layout, before, name="zorval-before", **features))
    return out


class Fpm:
    """A php-fpm pool on a Unix socket of `tmp`, pinned to the layout's cores."""

    def __init__(self, tmp, layout, children=64):
        # a kept connection holds one process: `children` must cover every
        # server's kept connections (FPM_KEPT each) and some more
        self.tmp = tmp
        self.sock = os.path.join(tmp, "fpm.sock")
        self.cpus = layout.fpm
        self.children = children
        self.proc = None

    def start(self):
        fpm = sorted(p for p in os.listdir("/usr/sbin") if p.startswith("php-fpm"))
        if not fpm:
            raise RuntimeError("no php-fpm in /usr/sbin")
        conf = os.path.join(self.tmp, "fpm.conf")
        with open(conf, "w") as f:
            f.write("""[global]
pid = %(t)s/fpm.pid
error_log = %(t)s/fpm.log
daemonize = no
[bench]
user = nobody
group = nogroup
listen = %(s)s
listen.mode = 0666
listen.backlog = 4096
pm = static
pm.max_children = %(n)d
pm.max_requests = 0
""" % {"t": self.tmp, "s": self.sock, "n": self.children})
        if getattr(self, "log", None):
            self.log.close()
        self.log = open(os.path.join(self.tmp, "fpm.out"), "ab")   # a restart appends
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, "/usr/sbin/" + fpm[-1],
                                      "-R", "-n", "-y", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(200):
            if os.path.exists(self.sock):
                return
            time.sleep(0.05)
        raise RuntimeError("php-fpm did not start")

    def stop(self):
        stop_session(self.proc)


# ---------------------------------------------------------------- content

def age(path, seconds=60):
    past = time.time() - seconds
    os.utime(path, (past, past))


def make_docroot(prefix, extra=None):
    """A temporary directory and the document root in it: 1 KiB, 64 KiB and
    1 MiB files, the mix of 100 files of 0.5 to 50 KiB, compressible text
    (app.js with its precompressed sibling, page.html), PHP pages (hello,
    100 KiB, the same under /nk/), and `extra` {name: bytes}; all dated a
    minute ago (the sibling a second later). Returns (tmp, docroot)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    docroot = os.path.join(tmp, "www")
    os.makedirs(os.path.join(docroot, "mix"))
    os.makedirs(os.path.join(docroot, "nk"))
    rnd = random.Random(7)
    words = [b"function", b"return", b"var", b"const", b"static", b"files", b"zorval",
             b"div", b"class", b"span", b"<p>", b"</p>", b"{", b"}", b";", b"=>"]
    text = b" ".join(rnd.choice(words) + b"%d" % rnd.randrange(1000) for _ in range(20000))
    hello = (b'<?php\nheader("Content-Type: text/plain");\n'
             b'echo "Hello from PHP, request ", $_SERVER["REQUEST_URI"], "\\n";\n')
    big = b'<?php\nheader("Content-Type: text/plain");\necho str_repeat("0123456789abcdef", 6400);\n'
    files = {
        "1k.bin": os.urandom(1024),
        "app.js": text[:100 * 1024],
        "page.html": b"<html><body>" + text[:100 * 1024 - 26] + b"</body></html>",
        "64k.bin": os.urandom(64 * 1024),
        "1m.bin": os.urandom(1 << 20),
        "hello.php": hello, "nk/hello.php": hello, "100k.php": big, "nk/100k.php": big,
    }
    files.update(extra or {})
    for i in range(100):
        files["mix/f%02d.bin" % i] = os.urandom(512 + (i * 50 * 1024 - 512 * i) // 99)
    for name, data in files.items():
        with open(os.path.join(docroot, name), "wb") as f:
            f.write(data)
    with open(os.path.join(docroot, "app.js.gz"), "wb") as f:
        f.write(gziplib.compress(files["app.js"], LEVEL))
    for root, _, names in os.walk(docroot):
        for n in names:
            age(os.path.join(root, n))
    age(os.path.join(docroot, "app.js.gz"), 59)
    return tmp, docroot


def make_certificate(tmp):
    """An ECDSA P-256 certificate for localhost: (cert, key)."""
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o644)   # h2o reads it after dropping to nobody
    return cert, key


def build_client(tmp, source, name, libs=()):
    """Compiles one of the C clients of bench/ into tmp; its path."""
    out = os.path.join(tmp, name)
    subprocess.run(["cc", "-O2", "-o", out, source] + list(libs) + ["-lpthread"], check=True)
    return out


# ---------------------------------------------------------------- clients

class Refused(Exception):
    """A run whose answers were not all what was asked for: no rate."""


def status_of(server, path, headers=()):
    cmd = ["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [server.url(path)], capture_output=True, text=True,
                         timeout=20).stdout
    return int(out) if out.isdigit() else 0


def wrk(server, path, seconds, layout, connections=100, extra=(), expect=None, env=None):
    """(requests per second, requests) of one wrk run. Raises Refused when
    any answer was outside 2xx/3xx or a socket failed; with expect=404,
    every answer must be a 404 instead (checked by status beforehand, and
    then by count: wrk counts them all as non-2xx/3xx)."""
    cmd = ["taskset", "-c", layout.client, "wrk", "-t", str(layout.threads),
           "-c", str(max(connections, layout.threads)), "-d", "%ds" % seconds,
           "--timeout", "10s"] + list(extra) + [server.url(path)]
    if expect:
        got = status_of(server, path)
        if got != expect:
            raise Refused("%s answers %s with %d, not %d" % (server.name, path, got, expect))
    full_env = dict(os.environ)
    full_env.update(env or {})
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60,
                         env=full_env).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    done = re.search(r"(\d+) requests in", out)
    if not rate or not done:
        raise Refused("wrk gave no rate: %s" % out.strip()[-300:])
    requests = int(done.group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    bad = int(bad.group(1)) if bad else 0
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sock and any(int(x) for x in sock.groups()):
        raise Refused("%s: socket errors: %s" % (server.name, sock.group(0)))
    if expect and bad != requests:
        raise Refused("%s: %d of %d answers were not %d" % (server.name, requests - bad,
                                                            requests, expect))
    if not expect and bad:
        raise Refused("%s: %d of %d answers outside 2xx/3xx" % (server.name, bad, requests))
    if requests == 0:
        raise Refused("%s: no answer" % server.name)
    return float(rate.group(1)), requests


def h2load_once(server, path, requests, layout, clients, streams, timeout):
    """(requests per second, requests) of one h2load run of a fixed number
    of requests; raises Refused as h2load() says."""
    threads = min(layout.threads, clients)
    cmd = ["taskset", "-c", layout.client, "h2load", "-t", str(threads), "-c", str(clients),
           "-m", str(streams), "-n", str(requests), server.url(path)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        raise Refused("%s: h2load's %d requests were not done within %d s"
                      % (server.name, requests, timeout))
    rate = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s", out)
    req = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                    r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    proto = re.search(r"Application protocol: (\S+)", out)
    if not (rate and req and codes):
        raise Refused("h2load gave no rate: %s" % out.strip()[-300:])
    if not proto or proto.group(1) not in ("h2", "h2c"):
        raise Refused("%s: the connections spoke %s, not HTTP/2"
                      % (server.name, proto.group(1) if proto else "nothing"))
    done, ok, failed, errored, timedout = (int(req.group(i)) for i in (3, 4, 5, 6, 7))
    if failed or errored or timedout or ok != requests:
        raise Refused("%s: %d of %d requests succeeded (%d failed, %d errored, %d timed out)"
                      % (server.name, ok, requests, failed, errored, timedout))
    bad = sum(int(codes.group(i)) for i in (2, 3, 4))
    if bad:
        raise Refused("%s: %d of %d answers outside 2xx" % (server.name, bad, done))
    return float(rate.group(1)), ok


def h2load(server, path, seconds, layout, clients=100, streams=10):
    """Requests per second over HTTP/2 with h2load (TLS with ALPN h2 for an
    https server, prior knowledge otherwise): `clients` connections with
    `streams` streams each. A short run first (also the warm-up) gives the
    number of requests that lasts about `seconds`; the rate is that of the
    second run. Fixed counts rather than h2load's timed mode: every request
    started must be answered, none is left open at the end. Raises Refused when any request failed, errored or timed
    out, any answer was outside 2xx, or a connection spoke no HTTP/2."""
    first = clients * streams * 20
    rate, _ = h2load_once(server, path, first, layout, clients, streams, 60)
    n = max(clients * streams * 10, int(rate * seconds))
    return h2load_once(server, path, n, layout, clients, streams, 5 * seconds + 60)[0]


WRK_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def wrk_latency(server, path, seconds, layout, connections=4, threads=2):
    """A light client's latency: {"rate", "requests", "p99", "max" (ms)} of
    one wrk run of `connections` connections on `threads` threads. Raises
    Refused when any answer was outside 2xx/3xx or a socket failed (a
    request left without an answer for 10 s included)."""
    cmd = ["taskset", "-c", layout.client, "wrk", "-t", str(threads), "-c", str(connections),
           "-d", "%ds" % seconds, "--timeout", "10s", "--latency", server.url(path)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    done = re.search(r"(\d+) requests in", out)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m|h)\s*$", out, re.M)
    top = re.search(r"^\s*Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s|m|h)\s", out, re.M)
    if not (rate and done and p99 and top):
        raise Refused("wrk gave no latency: %s" % out.strip()[-300:])
    requests = int(done.group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise Refused("%s: %s of %d answers outside 2xx/3xx" % (server.name, bad.group(1),
                                                                requests))
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sock and any(int(x) for x in sock.groups()):
        raise Refused("%s: socket errors: %s" % (server.name, sock.group(0)))
    if requests == 0:
        raise Refused("%s: no answer" % server.name)
    return {"rate": float(rate.group(1)), "requests": requests,
            "p99": float(p99.group(1)) * WRK_UNITS[p99.group(2)],
            "max": float(top.group(1)) * WRK_UNITS[top.group(2)]}


def handshakes(client, server, mode, seconds, layout, groups="default", threads=16):
    """TLS 1.3 connections per second of the handshake client. Raises Refused
    when a connection failed or an answer was outside 2xx/3xx."""
    cmd = ["taskset", "-c", layout.client, client, str(server.port), "/1k.bin", str(seconds),
           str(threads), mode, groups]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.match(r"(\d+) ([\d.]+) (\d+)", out)
    if not m:
        raise Refused("handshake client: %s" % out.strip()[-200:])
    if int(m.group(3)):
        raise Refused("%s: %s of %s connections failed" % (server.name, m.group(3),
                                                           int(m.group(1)) + int(m.group(3))))
    return int(m.group(1)) / float(m.group(2))


def paced(client, server, path, rate, seconds, layout, connections=100):
    """Latency at a fixed rate: {"p50", "p99", "p999", "max" (microseconds),
    "rate", "requests"}. Raises Refused on any error."""
    threads = min(layout.threads, connections)
    cmd = ["taskset", "-c", layout.client, client, str(server.port), path, str(rate),
           str(seconds), str(connections), str(threads)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.match(r"requests (\d+) errors (\d+) p50 (\d+) p99 (\d+) p999 (\d+) max (\d+) "
                 r"rate (\d+)", out)
    if not m:
        raise Refused("paced client: %s" % out.strip()[-200:])
    v = [int(x) for x in m.groups()]
    if v[1]:
        raise Refused("%s: %d errors at a fixed rate" % (server.name, v[1]))
    return {"requests": v[0], "p50": v[2], "p99": v[3], "p999": v[4], "max": v[5],
            "rate": v[6]}


def idle_memory(server, conns, path="/1k.bin"):
    """KiB of resident memory per idle keep-alive connection, each after one
    request."""
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    socks = []

    def one():
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        s.sendall(req)
        data = b""
        while not (b"\r\n\r\n" in data and len(data.split(b"\r\n\r\n", 1)[1]) >= 1024):
            b = s.recv(65536)
            if not b:
                raise Refused("%s closed a connection" % server.name)
            data += b
        if not re.match(rb"HTTP/1\.[01] 2", data):
            raise Refused("%s answered %r" % (server.name, data[:40]))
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


def raise_nofile():
    """As many descriptors as the machine allows, for this process and every
    server it starts: 10,000 connections need them."""
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---------------------------------------------------------------- rows and the table

class Row:
    """One row: run(server) gives its value, or a dict {label: value} for
    several rows measured by one run; Refused gives none."""

    def __init__(self, label, run, lower=False, only=None):
        self.label = label
        self.run = run
        self.lower = lower      # lower is better (latency, CPU, memory)
        self.only = only        # the peers that take part (None: all); zorval always


def measure(servers, rows, rounds, results, notes):
    """Every row on every server in turn, round after round (the order of
    the servers reversed every other round, so that drift of the machine
    falls on all alike). Fills results[label] = {"lower": bool, "rounds":
    [{name: value or None}]} and adds a note per refused run."""
    for rnd in range(rounds):
        order = servers if rnd % 2 == 0 else servers[::-1]
        for row in rows:
            got = {}
            for s in order:
                if row.only and not s.name.startswith("zorval") and s.name not in row.only:
                    continue
                try:
                    v = row.run(s)
                except Refused as e:
                    notes.append("round %d, %s: refused: %s" % (rnd + 1, row.label, e))
                    print("round %d  %-52s %-14s refused: %s" % (rnd + 1, row.label, s.name, e),
                          flush=True)
                    v = None
                values = v if isinstance(v, dict) else {row.label: v}
                for label, x in values.items():
                    got.setdefault(label, {})[s.name] = x
                    if x is not None:
                        print("round %d  %-52s %-14s %12.2f" % (rnd + 1, label, s.name, x),
                              flush=True)
            for label, per in got.items():
                entry = results.setdefault(label, {"lower": row.lower, "rounds": []})
                entry["rounds"].append(per)


def stop_all(servers, tmp):
    """Stops every server and removes the run's temporary folder."""
    for s in servers:
        s.stop()
    shutil.rmtree(tmp, ignore_errors=True)


def report(results, servers, notes):
    """Prints the table of the results and the notes below it."""
    print()
    print(table(results, [s.name for s in servers]))
    for n in notes:
        print("note:", n)


def table(results, names):
    """The markdown table of the results: medians per server, then per
    round zorval / the best peer (peers: every name not starting with
    "zorval"), zorval / zorval-again (the noise, with its spread) and
    zorval / zorval-before when those servers ran; medians of the rounds."""
    peers = [n for n in names if not n.startswith("zorval")]
    again = "zorval-again" in names
    before = "zorval-before" in names

    def med(xs):
        xs = [x for x in xs if x is not None]
        return statistics.median(xs) if xs else None

    def fmt(x):
        if x is None:
            return "refused"
        if isinstance(x, int):
            return "%d" % x     # a count
        return "%.3f" % x if abs(x) < 100 else "%.0f" % x

    cols = names + ["zorval ÷ best peer"]
    if again:
        cols.append("noise: zorval ÷ zorval-again (min-max)")
    if before:
        cols.append("zorval ÷ zorval-before")
    lines = ["| row | " + " | ".join(cols) + " |", "|---" * (1 + len(cols)) + "|"]
    for label, entry in results.items():
        rounds, lower = entry["rounds"], entry["lower"]
        cells = [fmt(med([r.get(n) for r in rounds])) if any(n in r for r in rounds)
                 else "-" for n in names]
        to_peer, noise, to_before = [], [], []
        for r in rounds:
            z = r.get("zorval")
            if not z:
                continue
            vals = [r[p] for p in peers if r.get(p)]
            if vals:
                to_peer.append(z / (min(vals) if lower else max(vals)))
            if r.get("zorval-again"):
                noise.append(z / r["zorval-again"])
            if r.get("zorval-before"):
                to_before.append(z / r["zorval-before"])
        cells.append("%.2f" % med(to_peer) if to_peer else "-")
        if again:
            cells.append("%.2f (%.2f-%.2f)" % (med(noise), min(noise), max(noise))
                         if noise else "-")
        if before:
            cells.append("%.2f" % med(to_before) if to_before else "-")
        lines.append("| %s%s | %s |" % (label, " (lower is better)" if lower else "",
                                         " | ".join(cells)))
    return "\n".join(lines)


def syscalls_per_request(server, path, requests, layout, expect=None):
    """System calls of all the server's processes and threads per request,
    over `requests` keep-alive requests from ab (strace slows the server:
    never in a timed row); with expect=404 every answer must be one."""
    out = os.path.join(server.dir, "strace.txt")
    cmd = ["strace", "-c", "-f", "-qq", "-o", out]
    for pid in server.pids():
        cmd += ["-p", pid]
    st = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    ab = subprocess.run(["taskset", "-c", layout.client, "ab", "-q", "-k", "-n", str(requests),
                         "-c", "10", server.url(path)], capture_output=True, text=True,
                        timeout=300).stdout
    time.sleep(0.5)
    st.send_signal(signal.SIGINT)
    st.wait(30)
    bad = re.search(r"Non-2xx responses:\s+(\d+)", ab)
    bad = int(bad.group(1)) if bad else 0
    failed = re.search(r"Failed requests:\s+(\d+)", ab)
    if (failed and int(failed.group(1))) or bad != (requests if expect else 0) or \
            (expect and status_of(server, path) != expect):
        raise Refused("%s: ab reports %d answers outside 2xx and %s failed on %s"
                      % (server.name, bad, failed.group(1) if failed else "?", path))
    with open(out) as f:
        text = f.read()
    m = re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    return (int(m.group(1)) if m else 0) / requests
