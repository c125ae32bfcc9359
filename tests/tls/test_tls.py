"""End-to-end tests of the TLS transport with real clients (curl, Python's
ssl module): both protocol versions, ALPN, resumed sessions, large files
byte for byte and ranges, keep-alive and pipelining, clients that speak
plain HTTP or stall their handshake, and the start-up failures of bad
certificate settings. The certificates are made fresh for each run."""
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from zvharness import BUILD, ZORVAL, ZorvalServer, free_port, set_keys, write_plugins_load

BIG = 5 * 1024 * 1024 + 12345          # above 2 MiB, not a multiple of a record
MEDIUM = 3 * 1024 * 1024


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    """A P-256 certificate for localhost/127.0.0.1 with its key, a second
    key that matches nothing, and a file that is not a certificate."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2",
            "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=d)
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", "other-key.pem", cwd=d)
    with open(os.path.join(d, "broken.pem"), "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")


def tls_conf(confdir, cert, key, extra=""):
    with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
        f.write("[TLS]\n    Certificate %s\n    CertificateKey %s\n%s" % (cert, key, extra))


def client_context(certdir, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(os.path.join(certdir, "cert.pem"))
    if version:
        ctx.minimum_version = version
        ctx.maximum_version = version
    return ctx


def read_response(sock, buf=b""):
    """One response from a TLS socket: (status line, headers, body, rest)."""
    while b"\r\n\r\n" not in buf:
        b = sock.recv(65536)
        if not b:
            raise EOFError("closed before the headers: %r" % buf)
        buf += b
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(buf) < length:
        b = sock.recv(1 << 20)
        if not b:
            raise EOFError("closed after %d of %d body bytes" % (len(buf), length))
        buf += b
    return lines[0], headers, buf[:length], buf[length:]


class TlsServer(unittest.TestCase):
    """One server with the tls transport and a document root of known files;
    the workers accept their own clients (SO_REUSEPORT)."""
    args = []

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="zv-tls-certs-")
        make_certificates(cls.certs)
        cls.files = {"big.bin": os.urandom(BIG), "medium.bin": os.urandom(MEDIUM),
                     "small.txt": b"hello over tls\n" * 100}

        def prepare(confdir):
            tls_conf(confdir, os.path.join(cls.certs, "cert.pem"),
                     os.path.join(cls.certs, "key.pem"))
            root = os.path.join(confdir, "www")
            with open(os.path.join(confdir, "sites", "default"), "w") as f:
                f.write("[HOST]\n    Servername localhost 127.0.0.1\n    DocumentRoot %s\n" % root)
            for name, data in cls.files.items():
                with open(os.path.join(root, name), "wb") as f:
                    f.write(data)
            os.makedirs(os.path.join(root, "folder"))
        cls.srv = ZorvalServer(keys={"TransportLayer": "tls", "Timeout": 2,
                                     "MaxKeepAliveRequest": 1000},
                               plugins=["tls"], prepare=prepare, args=cls.args).start()
        cls.ctx = client_context(cls.certs)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def connect(self, ctx=None, session=None):
        raw = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        return (ctx or self.ctx).wrap_socket(raw, server_hostname="localhost", session=session)

    def get(self, sock, path, extra=""):
        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path, extra)).encode())
        return read_response(sock)

    def test_both_protocol_versions_with_python_and_curl(self):
        for version, name in ((ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
                              (ssl.TLSVersion.TLSv1_3, "TLSv1.3")):
            with self.subTest(version=name):
                with self.connect(client_context(self.certs, version)) as s:
                    self.assertEqual(s.version(), name)
                    status, _, body, _ = self.get(s, "/small.txt")
                    self.assertIn(" 200 ", status)
                    self.assertEqual(body, self.files["small.txt"])
                flag = "--tlsv1.2" if name == "TLSv1.2" else "--tlsv1.3"
                r = subprocess.run(["curl", "-sS", "--cacert", os.path.join(self.certs, "cert.pem"),
                                    flag, "--tls-max", name[4:], "-w", "\\n%{http_code}",
                                    "https://localhost:%d/small.txt" % self.srv.port,
                                    "--resolve", "localhost:%d:127.0.0.1" % self.srv.port],
                                   capture_output=True, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.endswith(b"\n200"), r.stdout[-50:])
                self.assertEqual(r.stdout[:-4], self.files["small.txt"])

    def test_redirects_name_the_https_scheme(self):
        with self.connect() as s:
            status, headers, _, _ = self.get(s, "/folder")
        self.assertIn(" 301 ", status)
        self.assertTrue(headers["location"].startswith("https://localhost"), headers)

    def test_older_protocols_are_refused(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        try:
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.set_ciphers("ALL:@SECLEVEL=0")
        except (ValueError, ssl.SSLError):
            self.skipTest("this OpenSSL cannot offer TLS 1.1 at all")
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            with self.connect(ctx):
                pass

    def test_alpn_agrees_on_h2_then_http11(self):
        # HTTP/2 is on by default for tls listeners (off: see tests/http2)
        for offered, agreed in ((["h2", "http/1.1"], "h2"),
                                (["http/1.1", "h2"], "h2"),
                                (["h2"], "h2"),
                                (["http/1.0", "http/1.1"], "http/1.1"),
                                (["http/1.0"], "http/1.0")):
            ctx = client_context(self.certs)
            ctx.set_alpn_protocols(offered)
            with self.connect(ctx) as s:
                self.assertEqual(s.selected_alpn_protocol(), agreed, offered)
        ctx = client_context(self.certs)
        ctx.set_alpn_protocols(["spdy/3", "http/2"])
        with self.assertRaises(ssl.SSLError):
            with self.connect(ctx):
                pass

    def test_sessions_resume_in_both_versions(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = client_context(self.certs, version)
                with self.connect(ctx) as s:
                    # TLS 1.3 tickets arrive after the handshake, with the answer
                    self.get(s, "/small.txt")
                    session = s.session
                    self.assertFalse(s.session_reused)
                # the workers share the ticket keys: every connection resumes,
                # whichever worker takes it
                for _ in range(4):
                    with self.connect(ctx, session=session) as s:
                        self.assertTrue(s.session_reused)
                        status, _, body, _ = self.get(s, "/small.txt")
                        self.assertIn(" 200 ", status)

    def test_large_files_and_ranges_byte_exact(self):
        with self.connect() as s:
            for name in ("big.bin", "medium.bin"):
                status, headers, body, rest = self.get(s, "/" + name)
                self.assertIn(" 200 ", status)
                self.assertEqual(len(body), len(self.files[name]))
                self.assertEqual(hashlib.sha256(body).digest(),
                                 hashlib.sha256(self.files[name]).digest())
                self.assertEqual(rest, b"")
            lo, hi = 2 * 1024 * 1024 - 7, 4 * 1024 * 1024 + 3
            status, headers, body, _ = self.get(s, "/big.bin", "Range: bytes=%d-%d\r\n" % (lo, hi))
            self.assertIn(" 206 ", status)
            self.assertEqual(body, self.files["big.bin"][lo:hi + 1])
        r = subprocess.run(["curl", "-sS", "--cacert", os.path.join(self.certs, "cert.pem"),
                            "--resolve", "localhost:%d:127.0.0.1" % self.srv.port,
                            "https://localhost:%d/big.bin" % self.srv.port],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.files["big.bin"])

    def test_slow_reader_gets_every_byte(self):
        """The socket fills up and the answer waits in the transport: it
        must resume where it stopped, and the last bytes must come even
        though the server closes the connection after sending them."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        raw.settimeout(10)
        raw.connect(("127.0.0.1", self.srv.port))
        with self.ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            time.sleep(0.3)
            data = b""
            while True:
                b = s.recv(16384)
                if not b:
                    break
                data += b
                if len(data) < 512 * 1024:
                    time.sleep(0.001)
            head, body = data.split(b"\r\n\r\n", 1)
            self.assertIn(b" 200 ", head)
            self.assertEqual(body, self.files["big.bin"])

    def test_keep_alive_and_pipelining(self):
        with self.connect() as s:
            for _ in range(20):
                status, _, body, rest = self.get(s, "/small.txt")
                self.assertIn(" 200 ", status)
                self.assertEqual(body, self.files["small.txt"])
                self.assertEqual(rest, b"")
            # many requests in one write: more than the server reads at once
            one = b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
            n = 300
            s.sendall(one * n)
            buf = b""
            for _ in range(n):
                status, _, body, buf = read_response(s, buf)
                self.assertIn(" 200 ", status)
                self.assertEqual(body, self.files["small.txt"])
            # a large answer in the middle of a pipeline longer than one
            # read: the rest of it waits in the transport meanwhile
            s.sendall(one + b"GET /medium.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" + one * 200)
            sizes = []
            for _ in range(202):
                status, _, body, buf = read_response(s, buf)
                sizes.append(len(body))
            self.assertEqual(sizes, [1500, MEDIUM] + [1500] * 200)

    def test_many_clients_at_once(self):
        """Handshakes, resumptions and downloads of many clients at the same
        time, spread over the workers."""
        errors = []

        def client(n):
            try:
                session = None
                for i in range(4):
                    with self.connect(session=session) as s:
                        name = "medium.bin" if (n + i) % 16 == 0 else "small.txt"
                        status, _, body, _ = self.get(s, "/" + name)
                        if " 200 " not in status or body != self.files[name]:
                            errors.append((n, i, status, len(body)))
                        session = s.session
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append((n, repr(e)))
        threads = [threading.Thread(target=client, args=(n,)) for n in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])

    def test_request_body_larger_than_a_read(self):
        """A request of several KiB in one record is read whole, though no
        new bytes reach the socket after it."""
        with self.connect() as s:
            filler = "X-Filler: %s\r\n" % ("f" * 7000)
            s.sendall(("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % filler).encode())
            status, _, body, _ = read_response(s)
            self.assertIn(" 200 ", status)

    def test_plain_http_and_failed_handshakes_leave_others_alone(self):
        with self.connect() as keep:
            self.get(keep, "/small.txt")
            with socket.create_connection(("127.0.0.1", self.srv.port), timeout=5) as plain:
                plain.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                got = b""
                try:
                    while True:
                        b = plain.recv(4096)
                        if not b:
                            break
                        got += b
                except ConnectionResetError:
                    pass
                self.assertNotIn(b"HTTP/1.1 200", got)
            with socket.create_connection(("127.0.0.1", self.srv.port), timeout=5) as junk:
                junk.sendall(b"\x16\x03\x01\x00\x05hello" + os.urandom(200))
                try:
                    self.assertEqual(junk.recv(4096)[:1] in (b"", b"\x15"), True)
                except ConnectionResetError:
                    pass
            # the untrusting client refuses the server: the server goes on
            with self.assertRaises(ssl.SSLCertVerificationError):
                with self.connect(ssl.create_default_context()):
                    pass
            status, _, _, _ = self.get(keep, "/small.txt")
            self.assertIn(" 200 ", status)

    def test_stalled_handshake_is_closed_after_the_timeout(self):
        with self.connect() as other:
            # a connection that has been answered waits on keep-alive terms
            self.get(other, "/small.txt")
            started = time.time()
            stalled = socket.create_connection(("127.0.0.1", self.srv.port), timeout=15)
            half = socket.create_connection(("127.0.0.1", self.srv.port), timeout=15)
            # a ClientHello cut short: the handshake waits for the rest
            ctx = client_context(self.certs)
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            hello = out.read()
            half.sendall(hello[:len(hello) // 2])
            for s in (stalled, half):
                self.assertEqual(s.recv(100), b"")
            self.assertLess(time.time() - started, 12)
            stalled.close()
            half.close()
            status, _, _, _ = self.get(other, "/small.txt")
            self.assertIn(" 200 ", status)


class TlsServerAcceptThread(TlsServer):
    """The same with one accepting thread that hands clients to the workers."""
    args = ["--no-reuseport"]


class StartUpFailures(unittest.TestCase):
    """Bad certificate settings end start-up with a message naming the
    file and the reason, and status 1."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="zv-tls-certs-")
        make_certificates(cls.certs)
        unreadable = os.path.join(cls.certs, "unreadable.pem")
        shutil.copy(os.path.join(cls.certs, "key.pem"), unreadable)
        os.chmod(unreadable, 0)
        open(os.path.join(cls.certs, "empty.pem"), "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def run_server(self, write_conf, transport="tls", plugins=("tls",)):
        tmp = tempfile.mkdtemp(prefix="zv-tls-start-")
        try:
            conf = os.path.join(tmp, "conf")
            shutil.copytree(os.path.join(BUILD, "conf"), conf)
            set_keys(os.path.join(conf, "zorval.conf"), {
                "Listen": "127.0.0.1", "Port": free_port(), "TransportLayer": transport,
                "PidFile": os.path.join(tmp, "zorval.pid")})
            write_plugins_load(os.path.join(conf, "plugins.load"), list(plugins))
            write_conf(conf)
            r = subprocess.run([ZORVAL, "-c", conf], capture_output=True, timeout=20)
            return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_bad_settings(self):
        c = lambda name: os.path.join(self.certs, name)
        cases = [
            ("missing certificate", c("absent.pem"), c("key.pem"), "absent.pem",
             "No such file"),
            ("missing key", c("cert.pem"), c("absent-key.pem"), "absent-key.pem",
             "No such file"),
            ("broken certificate", c("broken.pem"), c("key.pem"), "broken.pem",
             "no certificate chain"),
            ("key of another certificate", c("cert.pem"), c("other-key.pem"),
             "other-key.pem", "does not match"),
            ("key that is a certificate", c("cert.pem"), c("cert.pem"), "cert.pem",
             "no private key"),
            ("key that is a folder", c("cert.pem"), self.certs, self.certs, "Is a directory"),
            ("empty certificate", c("empty.pem"), c("key.pem"), "empty.pem", "empty file"),
        ]
        if os.geteuid() != 0:
            cases.append(("unreadable key", c("cert.pem"), c("unreadable.pem"),
                          "unreadable.pem", "Permission denied"))
        for label, cert, key, named, reason in cases:
            with self.subTest(label):
                rc, out = self.run_server(lambda conf: tls_conf(conf, cert, key))
                self.assertEqual(rc, 1, out)
                self.assertIn(named, out)
                self.assertIn(reason, out)

    def test_bad_values_and_missing_file(self):
        cert, key = os.path.join(self.certs, "cert.pem"), os.path.join(self.certs, "key.pem")
        for label, extra, says in (
                ("old protocol", "    Protocols TLSv1.1 TLSv1.2\n", "TLSv1.1"),
                ("bad switch", "    SessionTickets maybe\n", "SessionTickets"),
                ("no cipher", "    Ciphers NO-SUCH-CIPHER\n", "NO-SUCH-CIPHER")):
            with self.subTest(label):
                rc, out = self.run_server(lambda conf: tls_conf(conf, cert, key, extra))
                self.assertEqual(rc, 1, out)
                self.assertIn("tls.conf", out)
                self.assertIn(says, out)
        rc, out = self.run_server(
            lambda conf: os.remove(os.path.join(conf, "plugins", "tls", "tls.conf")))
        self.assertEqual(rc, 1, out)
        self.assertIn("tls.conf", out)

    def test_loaded_but_not_chosen_stays_inert(self):
        """With tcp chosen, tls.so loads without any tls.conf and the
        server answers plain HTTP."""
        def prepare(conf):
            os.remove(os.path.join(conf, "plugins", "tls", "tls.conf"))
        with ZorvalServer(plugins=["tcp", "tls"], prepare=prepare) as srv:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))


class Http2Settings(unittest.TestCase):
    """Where HTTP/2 is offered: by default on tls listeners only (ALPN h2);
    "HTTP2 on" also on cleartext ones (the preface); "HTTP2 off" nowhere;
    h2 and noh2 on a Listener line for that listener whatever HTTP2 says."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="zv-tls-h2-")
        make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def serve(self, http2, lines):
        """A server with the listeners `lines` ("tls", "tcp h2", ...), each on a
        port of its own; returns it with its ports in the order given."""
        ports = [free_port() for _ in lines]
        keys = {"Port": ports[0], "TransportLayer": "tls"}
        if http2 is not None:
            keys["HTTP2"] = http2

        def prepare(conf):
            tls_conf(conf, os.path.join(self.certs, "cert.pem"), os.path.join(self.certs, "key.pem"))
            path = os.path.join(conf, "zorval.conf")
            with open(path) as f:
                text = f.read()
            listeners = "".join("    Listener 127.0.0.1:%d %s\n" % (p, l) for p, l in zip(ports, lines))
            with open(path, "w") as f:
                f.write(text.replace("[SERVER]\n", "[SERVER]\n" + listeners, 1))
        srv = ZorvalServer(keys=keys, plugins=["tls", "tcp"], prepare=prepare).start()
        self.addCleanup(srv.stop)
        return srv, ports

    def alpn(self, port):
        ctx = client_context(self.certs)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            return s.selected_alpn_protocol()

    def preface(self, port):
        """What a cleartext listener answers to the HTTP/2 preface: "h2" (its
        SETTINGS frame) or "http/1.1" (an HTTP/1.1 error page)."""
        settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings)
            head = s.recv(9)
        if head.startswith(b"HTTP/1.1 "):
            return "http/1.1"
        return "h2" if len(head) == 9 and head[3] == 4 else repr(head)

    def test_where_http2_is_offered(self):
        for http2, lines, expect in (
                (None, ["tls", "tls noh2", "tcp", "tcp h2"], ["h2", "http/1.1", "http/1.1", "h2"]),
                ("on", ["tls", "tcp", "tcp noh2"], ["h2", "h2", "http/1.1"]),
                ("off", ["tls", "tcp", "tls h2"], ["http/1.1", "http/1.1", "h2"])):
            with self.subTest(http2=http2, lines=lines):
                srv, ports = self.serve(http2, lines)
                got = [self.alpn(p) if l.startswith("tls") else self.preface(p)
                       for p, l in zip(ports, lines)]
                self.assertEqual(got, expect)
                # the banner names the listeners that offer HTTP/2
                banner = srv.output()
                for p, e in zip(ports, expect):
                    self.assertEqual(":%d over" % p in banner and
                                     (", HTTP/2" in banner.split(":%d over" % p)[1].split("\n")[0]),
                                     e == "h2", banner)
                # HTTP/1.1 is still served on every listener
                for p, l in zip(ports, lines):
                    if l.startswith("tcp"):
                        with socket.create_connection(("127.0.0.1", p), timeout=5) as s:
                            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"), l)


if __name__ == "__main__":
    unittest.main()
