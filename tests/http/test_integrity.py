"""Every answer arrives whole on a kept-alive connection: sequences of
answers of sizes around every threshold of the sending paths (the small-file
copy, 64 KiB, 1 MiB, 5 MiB, 12 MiB) and of every kind (whole files, single
and multipart ranges, gzip, PHP output held in memory and in the gateway's
temporary file), each fetched over one connection by a fast client, a
rate-limited client (both curl) and a pipelining client (h11 reading all
answers of one write), over tcp and over tls. Every body is compared byte
for byte (by hash) with what it must be.
"""
import gzip
import hashlib
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import h11

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from zvharness import ZorvalServer, free_port, wait_port  # noqa: E402

PHP_CGI = shutil.which("php-cgi")
KIB = 1024
MIB = 1024 * 1024
SMALL_LIMIT = 16 * KIB      # largest file answered from the per-worker copy

SIZES = {
    "tiny": 10,
    "page": 7000,
    "under": SMALL_LIMIT - 1,
    "at": SMALL_LIMIT,
    "over": SMALL_LIMIT + 1,
    "64k": 64 * KIB,
    "1m": MIB,
    "5m": 5 * MIB + 114,
    "12m": 12 * MIB,
}

# Text that compresses, served gzipped on the fly (below the size limit of
# on-the-fly compression) and in full.
TEXT = b"".join(b"<p>line %d of a page that compresses well</p>\n" % i for i in range(6000))

PHP_OUT = """<?php
// n bytes of a pattern that depends on the position, so a lost or
// repeated piece shows.
$n = (int) ($_GET['n'] ?? 0);
header('Content-Type: application/octet-stream');
$block = '';
for ($i = 0; $i < 4096; $i++) { $block .= chr(($i * 7 + 3) & 0xff); }
$blocks = intdiv($n, 4096);
for ($i = 0; $i < $blocks; $i++) { echo $block; if ($i % 64 == 0) flush(); }
echo substr($block, 0, $n % 4096);
"""


def php_expected(n):
    block = bytes(((i * 7 + 3) & 0xff) for i in range(4096))
    return block * (n // 4096) + block[:n % 4096]


def dechunk(data):
    """The body of a chunked transfer coding (no trailers)."""
    out = []
    while True:
        line, _, data = data.partition(b"\r\n")
        n = int(line.split(b";")[0], 16)
        if n == 0:
            return b"".join(out)
        out.append(data[:n])
        data = data[n + 2:]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Req:
    """One request of a sequence and the body it must get."""

    def __init__(self, path, expect, headers=(), status=200, decode=None, parts=None):
        self.path = path
        self.expect = expect          # bytes of the (decoded) body
        self.headers = list(headers)
        self.status = status
        self.decode = decode          # "gzip" when the body is compressed
        self.parts = parts            # multipart: the list of expected part bodies


def multipart_bodies(body, content_type):
    """The bodies of a multipart/byteranges answer."""
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    out = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, rest = chunk.partition(b"\r\n\r\n")
        out.append(rest[:-2] if rest.endswith(b"\r\n") else rest)
    return out


class IntegrityBase:
    """The server and its document root; subclasses choose the transport."""
    transport = "tcp"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-integrity-")
        cls.root = os.path.join(cls.tmp, "www")
        os.makedirs(cls.root)
        rnd = random.Random(7)
        cls.files = {}
        for name, size in SIZES.items():
            data = rnd.randbytes(size)
            cls.files[name] = data
            with open(os.path.join(cls.root, name + ".bin"), "wb") as f:
                f.write(data)
        with open(os.path.join(cls.root, "text.html"), "wb") as f:
            f.write(TEXT)
        with open(os.path.join(cls.root, "out.php"), "w") as f:
            f.write(PHP_OUT)
        cls.php = None
        plugins = [cls.transport]
        fastcgi_text = None
        if PHP_CGI:
            cls.php_port = free_port()
            env = dict(os.environ, PHP_FCGI_CHILDREN="4", PHP_FCGI_MAX_REQUESTS="0")
            cls.php = subprocess.Popen([PHP_CGI, "-b", "127.0.0.1:%d" % cls.php_port],
                                       env=env, start_new_session=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_port(cls.php_port, proc=cls.php):
                raise RuntimeError("php-cgi did not start")
            plugins.append("fastcgi")
            fastcgi_text = ("[FASTCGI]\n    RequestCapacity 64\n\n"
                            "[FASTCGI_SERVER]\n    ServerName php\n"
                            "    ServerAddr 127.0.0.1:%d\n    MaxConnections 4\n"
                            "    MaxRequests 0\n\n"
                            "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames php\n"
                            "    KeepAlive on\n    Match \\.php$\n" % cls.php_port)
        if cls.transport == "tls":
            cls.certs = os.path.join(cls.tmp, "certs")
            os.makedirs(cls.certs)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem",
                            "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           cwd=cls.certs, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        def prepare(confdir):
            site = os.path.join(confdir, "sites", "default")
            with open(site) as f:
                lines = f.read().split("\n")
            lines = ["    DocumentRoot %s" % cls.root if l.strip().startswith("DocumentRoot")
                     else l for l in lines]
            with open(site, "w") as f:
                f.write("\n".join(lines))
            if fastcgi_text:
                folder = os.path.join(confdir, "plugins", "fastcgi")
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "fastcgi.conf"), "w") as f:
                    f.write(fastcgi_text)
            if cls.transport == "tls":
                with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
                    f.write("[TLS]\n    Certificate %s\n    CertificateKey %s\n" % (
                        os.path.join(cls.certs, "cert.pem"), os.path.join(cls.certs, "key.pem")))

        # The Timeout is far longer than any sequence takes: an answer that
        # stalls shows as a body cut short, not as a slow pass.
        cls.srv = ZorvalServer(keys={"TransportLayer": cls.transport, "Timeout": 30,
                                     "KeepAliveTimeout": 30, "MaxKeepAliveRequest": 100,
                                     "Compression": "on"},
                               plugins=plugins, prepare=prepare, workers=2).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        if cls.php:
            os.killpg(cls.php.pid, 15)
            cls.php.wait(5)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ------------------------------------------------------------ sequences

    def sequences(self):
        f = self.files
        big = f["5m"]
        seqs = {
            "tiny then 5 MiB": [Req("/tiny.bin", f["tiny"]), Req("/5m.bin", big)],
            "page then 5 MiB": [Req("/page.bin", f["page"]), Req("/5m.bin", big)],
            "under limit then 12 MiB": [Req("/under.bin", f["under"]), Req("/12m.bin", f["12m"])],
            "at and over limit then 1 MiB": [Req("/at.bin", f["at"]), Req("/over.bin", f["over"]),
                                             Req("/1m.bin", f["1m"])],
            "64 KiB, 5 MiB, tiny": [Req("/64k.bin", f["64k"]), Req("/5m.bin", big),
                                    Req("/tiny.bin", f["tiny"])],
            "ranges after a page": [
                Req("/page.bin", f["page"]),
                Req("/5m.bin", big[1000:4000001], [("Range", "bytes=1000-4000000")], 206),
                Req("/1m.bin", None, [("Range", "bytes=0-99,70000-600000,-5000")], 206,
                    parts=[f["1m"][0:100], f["1m"][70000:600001], f["1m"][-5000:]]),
                Req("/under.bin", f["under"][5:], [("Range", "bytes=5-")], 206),
            ],
            "gzip among files": [
                Req("/page.bin", f["page"]),
                Req("/text.html", TEXT, [("Accept-Encoding", "gzip")], decode="gzip"),
                Req("/5m.bin", big),
                Req("/text.html", TEXT),
            ],
        }
        if PHP_CGI:
            seqs["php output among files"] = [
                Req("/page.bin", f["page"]),
                Req("/out.php?n=%d" % (1 * MIB + 3), php_expected(1 * MIB + 3)),
                Req("/5m.bin", big),
                Req("/out.php?n=%d" % (6 * MIB), php_expected(6 * MIB)),
                Req("/out.php?n=7000", php_expected(7000)),
                Req("/over.bin", f["over"]),
            ]
        return seqs

    def check_body(self, name, req, body, content_type=""):
        if req.parts is not None:
            got = multipart_bodies(body, content_type)
            self.assertEqual([sha(p) for p in got], [sha(p) for p in req.parts],
                             "%s %s: parts differ" % (name, req.path))
            return
        if req.decode == "gzip":
            body = gzip.decompress(body)
        self.assertEqual(len(body), len(req.expect), "%s %s: length" % (name, req.path))
        self.assertEqual(sha(body), sha(req.expect), "%s %s: bytes differ" % (name, req.path))

    # ------------------------------------------------------------ clients

    def curl(self, name, seq, rate=None):
        """One curl run over one connection (--next keeps it)."""
        scheme = "https" if self.transport == "tls" else "http"
        out = os.path.join(self.tmp, "out")
        os.makedirs(out, exist_ok=True)
        cmd = ["curl", "-s", "--max-time", "60"]
        for i, req in enumerate(seq):
            if i:
                cmd.append("--next")
            if self.transport == "tls":
                cmd += ["--cacert", os.path.join(self.certs, "cert.pem")]
            if rate:
                cmd += ["--limit-rate", rate]
            for k, v in req.headers:
                cmd += ["-H", "%s: %s" % (k, v)]
            cmd += ["-o", os.path.join(out, "%d.body" % i), "-D", os.path.join(out, "%d.head" % i),
                    "-w", "%{http_code} %{num_connects}\\n",
                    "%s://127.0.0.1:%d%s" % (scheme, self.srv.port, req.path)]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, "%s: curl exit %d (%s)" % (name, r.returncode, r.stdout))
        lines = r.stdout.split()
        codes, connects = lines[0::2], lines[1::2]
        self.assertEqual([int(c) for c in codes], [q.status for q in seq], name)
        self.assertEqual(sum(int(c) for c in connects), 1, "%s: one connection" % name)
        for i, req in enumerate(seq):
            with open(os.path.join(out, "%d.body" % i), "rb") as f:
                body = f.read()
            with open(os.path.join(out, "%d.head" % i)) as f:
                ctype = next((l.split(":", 1)[1].strip() for l in f
                              if l.lower().startswith("content-type:")), "")
            self.check_body(name, req, body, ctype)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=30)
        if self.transport == "tls":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(os.path.join(self.certs, "cert.pem"))
            s = ctx.wrap_socket(s, server_hostname="localhost")
        return s

    def pipelined(self, name, seq):
        """All requests in one write; the answers read by h11 after a pause,
        so the server meets a full socket buffer at once."""
        conn = h11.Connection(h11.CLIENT)
        data = b""
        for req in seq:
            headers = [("Host", "127.0.0.1")] + req.headers
            data += conn.send(h11.Request(method="GET", target=req.path, headers=headers))
            data += conn.send(h11.EndOfMessage())
            if req is not seq[-1]:
                # h11 sends one request per cycle: build the next one anew
                conn = h11.Connection(h11.CLIENT)
        s = self.connect()
        try:
            s.sendall(data)
            time.sleep(0.3)
            conn = h11.Connection(h11.CLIENT)
            for req in seq:
                conn.send(h11.Request(method="GET", target=req.path,
                                      headers=[("Host", "127.0.0.1")] + req.headers))
                conn.send(h11.EndOfMessage())
                status, ctype, body = None, "", []
                while True:
                    ev = conn.next_event()
                    if ev is h11.NEED_DATA:
                        chunk = s.recv(256 * KIB)
                        conn.receive_data(chunk)
                        if not chunk:
                            self.fail("%s %s: connection closed after %d bytes" %
                                      (name, req.path, sum(map(len, body))))
                        continue
                    if isinstance(ev, h11.Response):
                        status = ev.status_code
                        ctype = dict(ev.headers).get(b"content-type", b"").decode()
                    elif isinstance(ev, h11.Data):
                        body.append(ev.data)
                    elif isinstance(ev, h11.EndOfMessage):
                        break
                self.assertEqual(status, req.status, "%s %s" % (name, req.path))
                self.check_body(name, req, b"".join(body), ctype)
                conn.start_next_cycle()
        finally:
            s.close()

    def half_closed(self, path):
        """One GET whose client shuts its sending side right after the
        request (no close alert over tls) and then reads slowly through a
        small receive buffer until the server closes: every byte it got."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * KIB)
        raw.settimeout(30)
        raw.connect(("127.0.0.1", self.srv.port))
        request = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode()
        tls = None
        try:
            if self.transport == "tls":
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.load_verify_locations(os.path.join(self.certs, "cert.pem"))
                inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = ctx.wrap_bio(inc, out, server_hostname="localhost")
                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        raw.sendall(out.read())
                        chunk = raw.recv(64 * KIB)
                        if not chunk:
                            self.fail("closed in the handshake")
                        inc.write(chunk)
                raw.sendall(out.read())
                tls.write(request)
                request = out.read()
            raw.sendall(request)
            raw.shutdown(socket.SHUT_WR)
            time.sleep(0.2)
            got = []
            while True:
                chunk = raw.recv(16 * KIB)
                if tls is None:
                    if not chunk:
                        break
                    got.append(chunk)
                else:
                    if chunk:
                        inc.write(chunk)
                    else:
                        inc.write_eof()
                    ended = not chunk
                    try:
                        while not ended:
                            piece = tls.read(64 * KIB)
                            ended = not piece
                            got.append(piece)
                    except ssl.SSLWantReadError:
                        pass
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                        ended = True
                    if ended:
                        break
                if len(got) % 8 == 0:
                    time.sleep(0.002)
            return b"".join(got)
        finally:
            raw.close()

    # ------------------------------------------------------------ tests

    def test_half_closing_slow_reader(self):
        """The client has sent all it will: the answer still arrives whole
        before the server closes, through every sending path (the last
        bytes of a tls answer wait in the transport when the server is
        done with the request)."""
        cases = [("/%s.bin" % n, self.files[n]) for n in ("over", "64k", "1m", "5m")]
        if self.php:
            cases.append(("/out.php?n=300001", php_expected(300001)))
        for path, expect in cases:
            with self.subTest(path):
                data = self.half_closed(path)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertIn(b" 200 ", head.split(b"\r\n")[0], path)
                if b"chunked" in head.lower():
                    body = dechunk(body)
                self.assertEqual(len(body), len(expect), path)
                self.assertEqual(sha(body), sha(expect), path)

    def test_fast_client(self):
        for name, seq in self.sequences().items():
            with self.subTest(name):
                self.curl(name, seq)

    def test_rate_limited_client(self):
        for name, seq in self.sequences().items():
            with self.subTest(name):
                self.curl(name, seq, rate="40M")

    def test_pipelining_client(self):
        for name, seq in self.sequences().items():
            with self.subTest(name):
                self.pipelined(name, seq)


class TestIntegrityTcp(IntegrityBase, unittest.TestCase):
    transport = "tcp"


class TestIntegrityTls(IntegrityBase, unittest.TestCase):
    transport = "tls"


if __name__ == "__main__":
    unittest.main()
