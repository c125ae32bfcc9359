"""End-to-end: a listener with "ProxyProtocol on" behind a load balancer.
The client a PROXY header (version 1 or 2) names is the one of the access
log, of the access rules and of the gateway's REMOTE_ADDR; a connection
without the header, or with a broken one, is closed unanswered. Debian's
haproxy in front of two zorval instances, one sent version 1 and the other
version 2."""
import base64
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from zvharness import PLUGIN_DIR, ZORVAL, ZorvalServer, free_port, wait_port

PHP_CGI = shutil.which("php-cgi")
HAPROXY = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v1(src, dst="127.0.0.1", sport=40000, dport=80):
    fam = "TCP6" if ":" in src else "TCP4"
    return ("PROXY %s %s %s %d %d\r\n" % (fam, src, dst, sport, dport)).encode()


def v2(src, dst="127.0.0.1", sport=40000, dport=80, command=1, tlv=b""):
    if ":" in src:
        body = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, "::1")
        fam = 0x21
    else:
        body = socket.inet_aton(src) + socket.inet_aton(dst)
        fam = 0x11
    body += struct.pack("!HH", sport, dport) + tlv
    return V2_SIG + bytes([0x20 | command, fam]) + struct.pack("!H", len(body)) + body


def exchange(port, *pieces, pause=0.0):
    """Sends the pieces (pausing between them) and reads to the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for i, p in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            s.sendall(p)
        data = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                data += b
        except (ConnectionResetError, socket.timeout):
            pass
        return data


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


GET_ADDR = b"GET /addr.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
GET_PAGE = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


class Site:
    """A document root with a page and a script that prints its client,
    the logger's file and a rule refusing 203.0.113.66."""

    def __init__(self, tmp, name):
        self.root = os.path.join(tmp, name)
        os.makedirs(self.root)
        with open(os.path.join(self.root, "index.html"), "w") as f:
            f.write("page of %s\n" % name)
        with open(os.path.join(self.root, "addr.php"), "w") as f:
            f.write('<?php echo $_SERVER["REMOTE_ADDR"];\n')
        self.log = os.path.join(tmp, name + "-access.log")

    def prepare(self, php_port):
        def prepare(confdir):
            with open(os.path.join(confdir, "sites", "default"), "w") as f:
                f.write("[HOST]\n    Servername 127.0.0.1 localhost\n    DocumentRoot %s\n"
                        % self.root)
            plugins = os.path.join(confdir, "plugins")
            with open(os.path.join(plugins, "logger", "logger.conf"), "w") as f:
                f.write("[LOGGER]\n    File %s\n" % self.log)
            with open(os.path.join(plugins, "vigilox", "vigilox.conf"), "w") as f:
                f.write("[RULES]\n    IP 203.0.113.66\n")
            if php_port:
                with open(os.path.join(plugins, "fastcgi", "fastcgi.conf"), "w") as f:
                    f.write("[FASTCGI]\n    RequestCapacity 16\n\n[FASTCGI_SERVER]\n"
                            "    ServerName php\n    ServerAddr 127.0.0.1:%d\n"
                            "    MaxConnections 2\n    MaxRequests 0\n\n[FASTCGI_LOCATION]\n"
                            "    LocationName php\n    ServerNames php\n    KeepAlive off\n"
                            "    Match \\.php$\n" % php_port)
        return prepare

    def clients(self, count, timeout=5.0):
        """The client fields of the access log once it has `count` lines
        (written within a second; workers' lines may come in any order)."""
        deadline = time.time() + timeout
        while True:
            try:
                with open(self.log) as f:
                    lines = [l.split(" ", 1)[0] for l in f if l.strip()]
            except OSError:
                lines = []
            if len(lines) >= count or time.time() > deadline:
                return sorted(lines)
            time.sleep(0.1)


@unittest.skipUnless(os.path.exists(ZORVAL), "zorval not built")
class ProxyProtocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-proxy-")
        cls.php = None
        php_port = 0
        if PHP_CGI:
            php_port = free_port()
            cls.php = subprocess.Popen([PHP_CGI, "-b", "127.0.0.1:%d" % php_port],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=dict(os.environ, PHP_FCGI_CHILDREN="2",
                                                PHP_FCGI_MAX_REQUESTS="0"),
                                       start_new_session=True)
            if not wait_port(php_port, proc=cls.php):
                cls.php.kill()
                cls.php = None
                php_port = 0
        cls.php_port = php_port
        cls.servers = []

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers:
            s.stop()
        if cls.php:
            os.killpg(cls.php.pid, 15)
            cls.php.wait(5)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def server(self, name, args=()):
        site = Site(self.tmp, name)
        plugins = ["tcp", "vigilox", "logger"] + (["fastcgi"] if self.php_port else [])
        srv = ZorvalServer(keys={"ProxyProtocol": "on", "Timeout": 3}, plugins=plugins,
                           args=list(args), prepare=site.prepare(self.php_port))
        # the harness probes the port with a bare connection, which is
        # refused for want of a header: that is the point
        srv.start()
        self.servers.append(srv)
        return srv, site

    def test_headers_name_the_client(self):
        for args in ([], ["-n"]):
            srv, site = self.server("direct" + "".join(args), args)
            cases = [
                ("v1 IPv4", [v1("203.0.113.7") + GET_PAGE], "203.0.113.7"),
                ("v2 IPv4", [v2("198.51.100.9") + GET_PAGE], "198.51.100.9"),
                ("v2 IPv6 with a TLV", [v2("2001:db8::5", tlv=b"\x04\x00\x02ab") + GET_PAGE],
                 "2001:db8::5"),
                ("v1 in pieces", [v1("192.0.2.44")[:9], v1("192.0.2.44")[9:], GET_PAGE], "192.0.2.44"),
                ("v2 in pieces", [v2("192.0.2.45")[:5], v2("192.0.2.45")[5:20],
                                  v2("192.0.2.45")[20:] + GET_PAGE], "192.0.2.45"),
                ("v2 LOCAL (a health check)", [v2("192.0.2.46", command=0) + GET_PAGE], "127.0.0.1"),
                ("v1 UNKNOWN", [b"PROXY UNKNOWN\r\n" + GET_PAGE], "127.0.0.1"),
            ]
            for name, pieces, client in cases:
                with self.subTest(args=args, case=name):
                    answer = exchange(srv.port, *pieces, pause=0.2)
                    self.assertIn(b" 200 ", answer.split(b"\r\n")[0])
                    self.assertIn(b"page of direct", answer)
            self.assertEqual(site.clients(len(cases)), sorted(c for _, _, c in cases))

    def test_connections_without_a_valid_header_are_refused(self):
        srv, site = self.server("refusing")
        cases = [
            ("no header", [GET_PAGE]),
            ("v1 with a bad address", [b"PROXY TCP4 300.1.1.1 127.0.0.1 1 2\r\n" + GET_PAGE]),
            ("v1 without its end", [b"PROXY TCP4 " + b"1" * 120]),
            ("v1 with a bare LF", [b"PROXY TCP4 1.2.3.4 127.0.0.1 1 2\n" + GET_PAGE]),
            ("v2 of another version", [V2_SIG + b"\x31\x11\x00\x0c" + bytes(12) + GET_PAGE]),
            ("v2 too short for its family", [V2_SIG + b"\x21\x11\x00\x04" + bytes(4) + GET_PAGE]),
            ("a refused client", [v1("203.0.113.66") + GET_PAGE]),
            ("the header twice is HTTP garbage", [v1("192.0.2.1") + v1("192.0.2.2") + GET_PAGE]),
        ]
        for name, pieces in cases:
            with self.subTest(case=name):
                answer = exchange(srv.port, *pieces)
                if name.startswith("the header twice"):
                    self.assertIn(b" 400 ", answer.split(b"\r\n")[0])
                else:
                    self.assertEqual(answer, b"")
        # a header that never comes meets the request timeout
        start = time.time()
        self.assertEqual(exchange(srv.port, b"PROXY TCP4 1.2", pause=0), b"")
        self.assertLess(time.time() - start, 8)
        # the server goes on serving
        answer = exchange(srv.port, v1("192.0.2.3") + GET_PAGE)
        self.assertIn(b" 200 ", answer)

    def test_only_the_listener_marked_proxy_takes_the_header(self):
        # The balancer's port beside a port for clients that come directly.
        site = Site(self.tmp, "mixed")
        base = site.prepare(0)
        direct, behind = free_port(), free_port()

        def prepare(confdir):
            base(confdir)
            path = os.path.join(confdir, "zorval.conf")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("[SERVER]\n", "[SERVER]\n    Listener 127.0.0.1:%d tcp\n"
                                     "    Listener 127.0.0.1:%d tcp proxy\n" % (direct, behind), 1))
        srv = ZorvalServer(keys={"Port": direct, "Timeout": 3}, plugins=["tcp", "vigilox", "logger"],
                           prepare=prepare).start()
        self.servers.append(srv)
        banner = srv.output()
        self.assertIn("Listener 127.0.0.1:%d over tcp (http)\n" % direct, banner)
        self.assertIn("Listener 127.0.0.1:%d over tcp (http, behind a balancer: PROXY header first)"
                      % behind, banner)
        self.assertIn(b" 200 ", exchange(direct, GET_PAGE).split(b"\r\n")[0])
        self.assertIn(b" 200 ", exchange(behind, v1("203.0.113.8") + GET_PAGE).split(b"\r\n")[0])
        # a header where none is taken is no request; none where one is due
        # closes the connection unanswered
        self.assertIn(b" 400 ", exchange(direct, v1("203.0.113.9") + GET_PAGE).split(b"\r\n")[0])
        self.assertEqual(exchange(behind, GET_PAGE), b"")
        self.assertEqual(site.clients(3), sorted(["127.0.0.1", "203.0.113.8", "127.0.0.1"]))

    @unittest.skipUnless(os.path.exists(os.path.join(PLUGIN_DIR, "tls.so")) and shutil.which("openssl"),
                         "tls.so or openssl missing")
    def test_header_before_the_tls_handshake(self):
        certs = os.path.join(self.tmp, "certs")
        os.makedirs(certs)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out",
                        "cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                       cwd=certs, check=True, capture_output=True)
        site = Site(self.tmp, "secure")
        base = site.prepare(0)

        def prepare(confdir):
            base(confdir)
            with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
                f.write("[TLS]\n    Certificate %s/cert.pem\n    CertificateKey %s/key.pem\n"
                        % (certs, certs))
        srv = ZorvalServer(keys={"ProxyProtocol": "on", "TransportLayer": "tls", "Timeout": 3},
                           plugins=["tls", "logger"], prepare=prepare).start()
        self.servers.append(srv)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for header in (v1("203.0.113.21"), v2("203.0.113.22")):
            raw = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            raw.sendall(header)
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(GET_PAGE)
                data = b""
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    data += b
            self.assertIn(b"page of secure", data)
        self.assertEqual(site.clients(2), ["203.0.113.21", "203.0.113.22"])

    @unittest.skipUnless(shutil.which("htpasswd"), "htpasswd is not installed")
    def test_login_limiter_counts_the_named_client(self):
        users = os.path.join(self.tmp, "users")
        subprocess.run(["htpasswd", "-b", "-B", "-c", users, "alice", "pw"], check=True,
                       capture_output=True)
        site = Site(self.tmp, "login")
        base = site.prepare(0)

        def prepare(confdir):
            base(confdir)
            with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                f.write("[AUTH]\n    FailLimit 2\n[LOCATION]\n    Host *\n    Path /\n"
                        "    Realm r\n    Users %s\n" % users)
        srv = ZorvalServer(keys={"ProxyProtocol": "on"}, plugins=["tcp", "auth"],
                           prepare=prepare).start()
        self.servers.append(srv)

        def login(client, password):
            cred = base64.b64encode(b"alice:" + password).decode()
            req = ("GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                   "Authorization: Basic %s\r\n\r\n" % cred).encode()
            return int(exchange(srv.port, v1(client) + req).split(b" ")[1])

        self.assertEqual([login("203.0.113.1", b"bad") for _ in range(3)], [401, 401, 429])
        self.assertEqual(login("203.0.113.1", b"pw"), 429)
        # another client behind the same balancer is not blocked
        self.assertEqual(login("203.0.113.2", b"pw"), 200)

    @unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
    def test_gateway_remote_addr(self):
        srv, _ = self.server("gateway")
        self.assertEqual(body_of(exchange(srv.port, v1("203.0.113.8") + GET_ADDR)), b"203.0.113.8")
        self.assertEqual(body_of(exchange(srv.port, v2("2001:db8::9") + GET_ADDR)), b"2001:db8::9")

    @unittest.skipUnless(HAPROXY, "haproxy is not installed")
    def test_haproxy_in_front_of_two_servers(self):
        a, site_a = self.server("a")
        b, site_b = self.server("b")
        port = free_port()
        cfg = os.path.join(self.tmp, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write("defaults\n    mode http\n    timeout connect 5s\n    timeout client 10s\n"
                    "    timeout server 10s\n\nfrontend fe\n    bind 127.0.0.1:%d\n"
                    "    default_backend be\n\nbackend be\n    balance roundrobin\n"
                    "    server a 127.0.0.1:%d send-proxy\n"
                    "    server b 127.0.0.1:%d send-proxy-v2\n" % (port, a.port, b.port))
        hap = subprocess.Popen([HAPROXY, "-db", "-f", cfg], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: (hap.kill(), hap.wait()))
        self.assertTrue(wait_port(port, proc=hap), hap.stdout.read() if hap.poll() is not None else "")

        # the client comes from an address of its own, haproxy from 127.0.0.1
        pages = []
        for _ in range(6):
            s = socket.socket()
            s.bind(("127.0.0.7", 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(GET_ADDR if PHP_CGI else GET_PAGE)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            self.assertIn(b" 200 ", data.split(b"\r\n")[0])
            pages.append(body_of(data))
        if PHP_CGI:
            self.assertEqual(set(pages), {b"127.0.0.7"})
        self.assertEqual(site_a.clients(3), ["127.0.0.7"] * 3)
        self.assertEqual(site_b.clients(3), ["127.0.0.7"] * 3)


if __name__ == "__main__":
    unittest.main()
