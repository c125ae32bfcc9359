"""End-to-end tests of several listeners in one server: plain and TLS
listeners on IPv4 and IPv6 at once (curl and Python clients, both
scheduling modes), the gateway's variables per listener, RedirectHTTPS,
plain HTTP sent to a TLS listener, and the start-up errors of bad Listener
lines."""
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from zvharness import BUILD, ZORVAL, ZorvalServer, free_port, set_keys, wait_port

HERE = os.path.dirname(os.path.abspath(__file__))
PHP_CGI = shutil.which("php-cgi")
SMALL = b"small file over every listener\n" * 40


def make_certificate(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"],
                   cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_listeners(confdir, listeners):
    """Puts `Listener` lines for (address, port, transport) into [SERVER]."""
    path = os.path.join(confdir, "zorval.conf")
    with open(path) as f:
        text = f.read()
    lines = "".join("    Listener %s:%d %s\n" % (("[%s]" % a) if ":" in a else a, p, t)
                    for a, p, t in listeners)
    with open(path, "w") as f:
        f.write(text.replace("[SERVER]\n", "[SERVER]\n" + lines, 1))


def prepare_for(certs, listeners, docroot, host_keys="", fastcgi=None):
    def prepare(confdir):
        write_listeners(confdir, listeners)
        with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
            f.write("[TLS]\n    Certificate %s/cert.pem\n    CertificateKey %s/key.pem\n"
                    % (certs, certs))
        with open(os.path.join(confdir, "sites", "default"), "w") as f:
            f.write("[HOST]\n    Servername localhost 127.0.0.1 ::1\n    DocumentRoot %s\n%s"
                    % (docroot, host_keys))
        if fastcgi:
            folder = os.path.join(confdir, "plugins", "fastcgi")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "fastcgi.conf"), "w") as f:
                f.write(fastcgi)
    return prepare


def raw(host, port, data, timeout=5.0):
    """Sends plain bytes; everything answered until the server closes (and
    whether it closed)."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        s.sendall(data)
        got = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    return got, True
                got += b
        except socket.timeout:
            return got, False
        except ConnectionResetError:
            return got, True


def head_of(answer):
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    fields = {}
    for line in head[1:]:
        k, v = line.split(":", 1)
        fields[k.strip().lower()] = v.strip()
    return head[0], fields


def curl(*args):
    r = subprocess.run(["curl", "-s", "-g", "--max-time", "10"] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout


def url(scheme, host, port, path):
    return "%s://%s:%d%s" % (scheme, ("[%s]" % host) if ":" in host else host, port, path)


class ListenerServer(unittest.TestCase):
    """Base: certificates, a document root and the four listeners of a
    server (plain and TLS, on 127.0.0.1 and ::1)."""
    host_keys = ""
    fastcgi = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-listeners-")
        make_certificate(cls.tmp)
        cls.docroot = os.path.join(cls.tmp, "www")
        shutil.copytree(os.path.join(HERE, "..", "fastcgi", "php"), cls.docroot)
        os.makedirs(os.path.join(cls.docroot, "folder"))
        with open(os.path.join(cls.docroot, "small.txt"), "wb") as f:
            f.write(SMALL)
        cls.listeners = [("127.0.0.1", free_port(), "tcp"), ("127.0.0.1", free_port(), "tls"),
                         ("::1", free_port("::1"), "tls"), ("::1", free_port("::1"), "tcp")]
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.tmp, "cert.pem"))
        cls.extra_setup()

    @classmethod
    def extra_setup(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, args=(), host_keys=None, fastcgi=None, plugins=("tcp", "tls")):
        srv = ZorvalServer(keys={"Port": self.listeners[0][1], "Timeout": 3},
                           plugins=list(plugins), args=list(args),
                           prepare=prepare_for(self.tmp, self.listeners, self.docroot,
                                               self.host_keys if host_keys is None else host_keys,
                                               fastcgi))
        srv.start()
        self.addCleanup(srv.stop)
        for host, port, _ in self.listeners:
            self.assertTrue(wait_port(port, host, proc=srv.proc), (host, port, srv.output()))
        return srv

    def tls_get(self, host, port, path, extra=""):
        """One GET over TLS (Python's ssl module): (status line, fields, body)."""
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(fam, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect((host, port))
            with self.ctx.wrap_socket(s, server_hostname="localhost") as t:
                t.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n%s\r\n"
                           % (path, extra)).encode())
                got = b""
                while True:
                    b = t.recv(65536)
                    if not b:
                        break
                    got += b
        status, fields = head_of(got)
        return status, fields, got.split(b"\r\n\r\n", 1)[1]


class Listeners(ListenerServer):
    def test_every_listener_serves_over_its_transport(self):
        for args in ([], ["--no-reuseport"]):
            with self.subTest(args=args):
                srv = self.start(args)
                out = srv.output()
                for host, port, transport in self.listeners:
                    shown = ("[%s]" % host) if ":" in host else host
                    self.assertIn("Listener %s:%d over %s" % (shown, port, transport), out)
                    scheme = "https" if transport == "tls" else "http"
                    rc, body = curl("--cacert", os.path.join(self.tmp, "cert.pem"),
                                    "--resolve", "localhost:%d:%s" % (port, host),
                                    url(scheme, "localhost", port, "/small.txt"))
                    self.assertEqual((rc, body), (0, SMALL), (host, port, transport))
                    if transport == "tls":
                        status, _, body = self.tls_get(host, port, "/small.txt")
                        self.assertEqual((status, body), ("HTTP/1.1 200 OK", SMALL))
                    else:
                        got, _ = raw(host, port, b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n"
                                     b"Connection: close\r\n\r\n")
                        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:200])
                        self.assertTrue(got.endswith(SMALL))
                srv.stop()

    def test_plain_http_on_a_tls_listener_gets_a_400_naming_https(self):
        srv = self.start()
        for host, port, transport in self.listeners:
            if transport != "tls":
                continue
            with self.subTest(host=host):
                for method in (b"GET", b"HEAD"):
                    got, closed = raw(host, port, method + b" /small.txt HTTP/1.1\r\n"
                                      b"Host: localhost\r\n\r\n")
                    status, fields = head_of(got)
                    self.assertEqual(status, "HTTP/1.1 400 Bad Request")
                    self.assertEqual(fields.get("connection", "").lower(), "close")
                    self.assertTrue(closed)
                    self.assertNotIn(SMALL[:20], got)
                    if method == b"GET":
                        self.assertIn(b"https://", got.split(b"\r\n\r\n", 1)[1])
                # the listener goes on with TLS clients
                status, _, body = self.tls_get(host, port, "/small.txt")
                self.assertEqual((status, body), ("HTTP/1.1 200 OK", SMALL))

    def test_ipv4_and_ipv6_wildcards_share_a_port(self):
        port = free_port()
        both = [("0.0.0.0", port, "tcp"), ("::", port, "tcp")]
        srv = ZorvalServer(keys={"Port": port}, plugins=["tcp"],
                           prepare=prepare_for(self.tmp, both, self.docroot))
        srv.start()
        self.addCleanup(srv.stop)
        for host in ("127.0.0.1", "::1"):
            self.assertTrue(wait_port(port, host, proc=srv.proc), srv.output())
            got, _ = raw(host, port, b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n"
                         b"Connection: close\r\n\r\n")
            self.assertTrue(got.endswith(SMALL), (host, got[:200]))

    def test_directory_redirects_name_the_scheme_of_the_listener(self):
        srv = self.start()
        got, _ = raw("127.0.0.1", self.listeners[0][1],
                     b"GET /folder HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertTrue(head_of(got)[1]["location"].startswith("http://localhost/folder/"))
        _, fields, _ = self.tls_get("127.0.0.1", self.listeners[1][1], "/folder")
        self.assertTrue(fields["location"].startswith("https://localhost/folder/"), fields)


@unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
class GatewayPerListener(ListenerServer):
    @classmethod
    def extra_setup(cls):
        cls.php_port = free_port()
        env = dict(os.environ, PHP_FCGI_CHILDREN="2", PHP_FCGI_MAX_REQUESTS="0")
        cls.php = subprocess.Popen([PHP_CGI, "-b", "127.0.0.1:%d" % cls.php_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=env, start_new_session=True)
        if not wait_port(cls.php_port, proc=cls.php):
            cls.php.kill()
            raise RuntimeError("php-cgi did not start")
        cls.fastcgi = ("[FASTCGI]\n    RequestCapacity 16\n\n[FASTCGI_SERVER]\n"
                       "    ServerName php\n    ServerAddr 127.0.0.1:%d\n    MaxConnections 2\n"
                       "    MaxRequests 0\n\n[FASTCGI_LOCATION]\n    LocationName php\n"
                       "    ServerNames php\n    KeepAlive on\n    Match \\.php$\n" % cls.php_port)

    @classmethod
    def tearDownClass(cls):
        os.killpg(cls.php.pid, 15)
        cls.php.wait(5)
        super().tearDownClass()

    def test_https_scheme_and_port_follow_the_listener(self):
        self.start(fastcgi=self.fastcgi, plugins=("tcp", "tls", "fastcgi"))
        for host, port, transport in self.listeners:
            with self.subTest(host=host, transport=transport):
                if transport == "tls":
                    status, _, body = self.tls_get(host, port, "/env.php")
                else:
                    got, _ = raw(host, port, b"GET /env.php HTTP/1.1\r\nHost: localhost\r\n"
                                 b"Connection: close\r\n\r\n")
                    status, body = head_of(got)[0], got.split(b"\r\n\r\n", 1)[1]
                    if b"\r\n" in body[:8]:           # chunked
                        body = body.split(b"\r\n", 1)[1].rsplit(b"\r\n0\r\n", 1)[0]
                self.assertEqual(status, "HTTP/1.1 200 OK", body[:300])
                env = json.loads(body)
                self.assertEqual(env["SERVER_PORT"], str(port))
                self.assertEqual(env["SERVER_ADDR"], host)
                if transport == "tls":
                    self.assertEqual((env["REQUEST_SCHEME"], env.get("HTTPS")), ("https", "on"))
                else:
                    self.assertEqual(env["REQUEST_SCHEME"], "http")
                    self.assertNotIn("HTTPS", env)


class AccessLogPerListener(ListenerServer):
    def test_lines_name_the_listener_when_asked(self):
        log = os.path.join(self.tmp, "access.log")
        extra = "[LOGGER]\n    File %s\n    Listener on\n" % log

        def logger(confdir):
            with open(os.path.join(confdir, "plugins", "logger", "logger.conf"), "w") as f:
                f.write(extra)
        srv = ZorvalServer(keys={"Port": self.listeners[0][1]}, plugins=["tcp", "tls", "logger"],
                           prepare=lambda d: (prepare_for(self.tmp, self.listeners,
                                                          self.docroot)(d), logger(d)))
        srv.start()
        self.addCleanup(srv.stop)
        plain, tls = self.listeners[0][1], self.listeners[1][1]
        raw("127.0.0.1", plain, b"GET /small.txt?plain HTTP/1.1\r\nHost: localhost\r\n"
            b"Connection: close\r\n\r\n")
        self.tls_get("127.0.0.1", tls, "/small.txt?tls")
        raw("127.0.0.1", tls, b"GET /small.txt?clear HTTP/1.1\r\nHost: localhost\r\n\r\n")
        srv.stop()
        with open(log) as f:
            lines = f.read().splitlines()
        ends = {re.search(r"\?(\w+) HTTP", l).group(1): l.rsplit(" ", 1)[1] for l in lines}
        self.assertEqual(ends, {"plain": "http:%d" % plain, "tls": "https:%d" % tls,
                                "clear": "http:%d" % tls}, lines)


class RedirectHttps(ListenerServer):
    host_keys = "    RedirectHTTPS on\n"

    def test_a_redirect_is_the_whole_answer_of_its_request(self):
        # each request of a pipelined pair gets its 308 and nothing more
        # (no answer of the resource after the redirect)
        srv = self.start()
        plain = self.listeners[0][1]
        got, closed = raw("127.0.0.1", plain, (b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                               b"GET /none HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                          timeout=1)
        self.assertEqual(got.count(b"HTTP/1.1 "), 2, got)
        self.assertEqual(got.count(b"HTTP/1.1 308 Permanent Redirect\r\n"), 2, got)
        self.assertNotIn(SMALL[:20], got)
        self.assertFalse(closed)

    def test_plain_requests_are_sent_to_the_first_tls_listener(self):
        srv = self.start()
        plain, tls = self.listeners[0][1], self.listeners[1][1]
        cases = [
            # request, expected Location
            (b"GET /a/b.txt?x=1&y=%%20 HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % plain,
             "https://localhost:%d/a/b.txt?x=1&y=%%20" % tls),
            (b"POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc",
             "https://127.0.0.1:%d/form" % tls),
            (b"GET /x HTTP/1.0\r\n\r\n", "https://localhost:%d/x" % tls),
        ]
        for request, location in cases:
            with self.subTest(request=request):
                got, _ = raw("127.0.0.1", plain, request, timeout=1)
                status, fields = head_of(got)
                self.assertEqual(status, "HTTP/1.1 308 Permanent Redirect")
                self.assertEqual(fields["location"], location)
                self.assertNotIn(SMALL[:20], got)
        # a plain client is kept alive over its redirects
        got, closed = raw("127.0.0.1", plain, (b"GET /1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                               b"GET /2 HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                          timeout=1)
        self.assertEqual(got.count(b"HTTP/1.1 308"), 2)
        self.assertFalse(closed)
        # a browser that follows lands on the file over TLS
        rc, body = curl("-L", "--cacert", os.path.join(self.tmp, "cert.pem"),
                        url("http", "localhost", plain, "/small.txt"))
        self.assertEqual((rc, body), (0, SMALL))
        # the TLS listeners serve as always
        status, _, body = self.tls_get("::1", self.listeners[2][1], "/small.txt")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", SMALL))

    def test_plain_http_on_a_tls_listener_is_sent_to_https_on_it(self):
        srv = self.start()
        tls6 = self.listeners[2][1]
        got, closed = raw("::1", tls6, b"GET /small.txt?q HTTP/1.1\r\nHost: [::1]:%d\r\n\r\n"
                          % tls6)
        status, fields = head_of(got)
        self.assertEqual(status, "HTTP/1.1 308 Permanent Redirect")
        self.assertEqual(fields["location"], "https://[::1]:%d/small.txt?q" % tls6)
        self.assertEqual(fields["connection"].lower(), "close")
        self.assertTrue(closed)
        rc, body = curl("-L", "--cacert", os.path.join(self.tmp, "cert.pem"),
                        "--resolve", "localhost:%d:127.0.0.1" % self.listeners[1][1],
                        url("http", "localhost", self.listeners[1][1], "/small.txt"))
        self.assertEqual((rc, body), (0, SMALL))


class ListenerConfiguration(unittest.TestCase):
    """Bad Listener lines and RedirectHTTPS without a TLS listener stop the
    start (and the check) with a message that names the line."""

    def check(self, lines, host_keys="", modes=(["-t"], []), plugins=("tcp",), files=None):
        tmp = tempfile.mkdtemp(prefix="zv-listeners-conf-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "conf")
        shutil.copytree(os.path.join(BUILD, "conf"), conf, symlinks=True)
        set_keys(os.path.join(conf, "zorval.conf"), {"PidFile": os.path.join(tmp, "pid")})
        with open(os.path.join(conf, "zorval.conf")) as f:
            text = f.read()
        text = re.sub(r"\n    (Listen|Port) [^\n]*", "", text)
        with open(os.path.join(conf, "zorval.conf"), "w") as f:
            f.write(text.replace("[SERVER]\n", "[SERVER]\n" + "".join(
                "    Listener %s\n" % l for l in lines), 1))
        with open(os.path.join(conf, "sites", "default"), "a") as f:
            f.write(host_keys)
        with open(os.path.join(conf, "plugins.load"), "w") as f:
            f.write("[PLUGINS]\n" + "".join("    Load %s/plugins/%s.so\n" % (BUILD, p)
                                             for p in plugins))
        for name, text in (files or {}).items():
            with open(os.path.join(conf, name), "w") as f:
                f.write(text)
        results = []
        for args in modes:
            r = subprocess.run([ZORVAL, "-c", conf] + args, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=20)
            results.append((r.returncode, r.stdout.decode("utf-8", "replace")))
        return results

    def test_bad_lines_are_refused(self):
        port = free_port()
        cases = [
            (["127.0.0.1 tcp"], "the port is missing"),
            (["::1:%d tcp" % port], "an IPv6 address is written in brackets"),
            (["[::1:%d tcp" % port], "an IPv6 address is written in brackets"),
            (["127.0.0.1:1 tcp"], "the port must be 2 to 65534"),
            (["127.0.0.1:65535 tcp"], "the port must be 2 to 65534"),
            (["127.0.0.1:20x1 tcp"], "the port must be 2 to 65534"),
            ([":%d tcp" % port], "the address is missing"),
            (["127.0.0.1:%d" % port], "a listener is ADDRESS:PORT TRANSPORT"),
            (["127.0.0.1:%d tcp extra" % port], "a listener is ADDRESS:PORT TRANSPORT"),
            (["127.0.0.1:%d tcp" % port, "127.0.0.1:%d tls" % port], "listed twice"),
            (["127.0.0.1:%d quic" % port], "TransportLayer 'quic' not found"),
        ]
        for lines, message in cases:
            with self.subTest(lines=lines):
                for rc, out in self.check(lines):
                    self.assertEqual(rc, 1, out)
                    self.assertIn(message, out)

    @unittest.skipUnless(shutil.which("htpasswd"), "htpasswd is not installed")
    def test_logins_over_a_reachable_plain_listener_are_refused(self):
        tmp = tempfile.mkdtemp(prefix="zv-listeners-auth-")
        self.addCleanup(shutil.rmtree, tmp, True)
        make_certificate(tmp)
        users = os.path.join(tmp, "users")
        subprocess.run(["htpasswd", "-b", "-B", "-c", users, "alice", "pw"], check=True,
                       capture_output=True)
        files = {"plugins/auth/auth.conf": "[AUTH]\n    CacheSeconds 60\n[LOCATION]\n    Host *\n    Path /\n"
                 "    Realm Operators\n    Users %s\n" % users,
                 "plugins/tls/tls.conf": "[TLS]\n    Certificate %s/cert.pem\n"
                 "    CertificateKey %s/key.pem\n" % (tmp, tmp)}
        p1, p2 = free_port(), free_port()
        cases = [
            # listeners, host keys, refused
            (["0.0.0.0:%d tcp" % p1, "0.0.0.0:%d tls" % p2], "", True),
            (["127.0.0.1:%d tcp" % p1, "0.0.0.0:%d tls" % p2], "", False),
            (["0.0.0.0:%d tcp" % p1, "0.0.0.0:%d tls" % p2], "    RedirectHTTPS on\n", False),
        ]
        for lines, host_keys, refused in cases:
            with self.subTest(lines=lines, host_keys=host_keys):
                rc, out = self.check(lines, host_keys, modes=(["-t"],),
                                     plugins=("tcp", "tls", "auth"), files=files)[0]
                self.assertEqual(rc, 1 if refused else 0, out)
                if refused:
                    self.assertIn("the listener 0.0.0.0:%d is plain 'tcp'" % p1, out)

    def test_redirect_https_needs_a_tls_listener(self):
        lines = ["127.0.0.1:%d tcp" % free_port()]
        for rc, out in self.check(lines, "    RedirectHTTPS on\n"):
            self.assertEqual(rc, 1, out)
            self.assertIn("RedirectHTTPS on needs a listener over tls", out)
        for rc, out in self.check(lines, "    RedirectHTTPS sometimes\n"):
            self.assertEqual(rc, 1, out)
            self.assertIn("RedirectHTTPS sometimes: allowed values are on and off", out)
        rc, out = self.check(lines, "    RedirectHTTPS off\n", modes=(["-t"],))[0]
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
