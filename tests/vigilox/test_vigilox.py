"""vigilox loaded by the real server: address rules close connections as
they arrive, URL rules and hot-link rules answer 403, and the shipped
configuration refuses nobody."""
import os
import socket
import unittest

from zvharness import PLUGIN_DIR, ZORVAL, ZorvalServer, set_keys

PLUGINS = ["tcp", "vigilox"]


def rules_file(*rules):
    """A prepare() hook that writes vigilox.conf with the given rule lines
    and serves the documents from a folder of the temporary configuration,
    holding index.html and pic.jpg."""
    def prepare(confdir):
        folder = os.path.join(confdir, "plugins", "vigilox")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "vigilox.conf"), "w") as f:
            f.write("# written by the test\n[RULES]\n")
            for rule in rules:
                f.write("    %s\n" % rule)
        docroot = os.path.join(confdir, "docroot")
        os.makedirs(docroot, exist_ok=True)
        with open(os.path.join(docroot, "index.html"), "w") as f:
            f.write("<html><body>robot</body></html>\n")
        with open(os.path.join(docroot, "pic.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe0not really a picture\xff\xd9")
        set_keys(os.path.join(confdir, "sites", "default"), {"DocumentRoot": docroot})
    return prepare


def request(port, path, headers=(), src=None, dst="127.0.0.1", timeout=5.0):
    """Sends one HTTP/1.0 request and returns the whole answer (the server
    closes after it)."""
    lines = ["GET %s HTTP/1.0" % path] + list(headers)
    data = ("\r\n".join(lines) + "\r\n\r\n").encode()
    fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if src:
            s.bind((src, 0))
        s.connect((dst, port))
        s.sendall(data)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def closed_unread(port, src, dst="127.0.0.1", timeout=5.0):
    """Connects from `src` and waits, sending nothing. True when the server
    closed the connection without sending a byte."""
    fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.bind((src, 0))
        s.connect((dst, port))
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class VigiloxTest(unittest.TestCase):
    def setUp(self):
        for path in (ZORVAL, os.path.join(PLUGIN_DIR, "tcp.so"), os.path.join(PLUGIN_DIR, "vigilox.so")):
            if not os.path.exists(path):
                self.skipTest("%s is not built" % path)

    def test_address_rules_close_before_reading(self):
        prepare = rules_file("IP 127.0.0.2", "IP 127.0.0.8/29", "IP 127.0.0.1/32",
                             "IP 127.0.0.300")
        with ZorvalServer(plugins=PLUGINS, prepare=prepare) as srv:
            self.assertTrue(closed_unread(srv.port, "127.0.0.2"))
            self.assertTrue(closed_unread(srv.port, "127.0.0.9"))
            self.assertTrue(closed_unread(srv.port, "127.0.0.14"))
            # The network and broadcast addresses of the /29 are not hosts.
            for src in ("127.0.0.1", "127.0.0.8", "127.0.0.15", "127.0.0.3"):
                answer = request(srv.port, "/", ["Host: 127.0.0.1"], src=src)
                self.assertEqual(status_of(answer), 200, "%s: %r" % (src, answer[:80]))
            out = srv.output()
        # The malformed rules were dropped with a warning and block nobody.
        self.assertIn("Vigilox: invalid mask value '127.0.0.1/32' in RULES section", out)
        self.assertIn("Vigilox: invalid ip address '127.0.0.300' in RULES section", out)

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback")
    def test_ipv4_clients_of_an_ipv6_listener(self):
        prepare = rules_file("IP 127.0.0.0/8")
        with ZorvalServer(plugins=PLUGINS, prepare=prepare, host="::") as srv:
            try:
                refused = closed_unread(srv.port, "127.0.0.2")
            except ConnectionRefusedError:
                self.skipTest("the listener takes IPv6 clients only")
            # IPv4 clients arrive as ::ffff:127.0.0.x and are refused.
            self.assertTrue(refused)
            self.assertTrue(closed_unread(srv.port, "127.0.0.1"))
            # The rules are IPv4 only: an IPv6 client is served.
            answer = request(srv.port, "/", ["Host: localhost"], dst="::1")
            self.assertEqual(status_of(answer), 200, answer[:80])

    def test_url_rules_answer_403(self):
        with ZorvalServer(plugins=PLUGINS, prepare=rules_file("URL admin")) as srv:
            for path in ("/admin", "/Admin/x.html", "/x/ADMIN", "/%41dmin"):
                answer = request(srv.port, path, ["Host: 127.0.0.1"])
                self.assertEqual(status_of(answer), 403, "%s: %r" % (path, answer[:80]))
                self.assertIn(b"<H1>Forbidden</H1>", answer)
            self.assertIn(b"/Admin/x.html", request(srv.port, "/Admin/x.html", ["Host: 127.0.0.1"]))
            # The query string is not part of the URI the rules look at.
            for path in ("/", "/index.html?admin=1"):
                answer = request(srv.port, path, ["Host: 127.0.0.1"])
                self.assertEqual(status_of(answer), 200, "%s: %r" % (path, answer[:80]))

    def test_hotlink_rules(self):
        with ZorvalServer(plugins=PLUGINS, prepare=rules_file("deny_hotlink .jpg")) as srv:
            port = srv.port
            cases = [
                ("/pic.jpg", "robot.example", "http://evil.example/page.html", 403),
                ("/pic.JPG", "robot.example", "http://evil.example/", 403),
                ("/pic.jpg", "robot.example", "http://evil.example/x@robot.example/", 403),
                ("/pic.jpg", "robot.example", "http://www.robot.example/page.html", 200),
                ("/pic.jpg", "robot.example:%d" % port,
                 "http://robot.example:%d/" % port, 200),
                ("/pic.jpg", "localhost", "http://localhost:%d/" % port, 200),
                ("/pic.jpg", "localhost", "http://evil/", 403),
                ("/pic.jpg", "robot.example", None, 200),
                ("/index.html", "robot.example", "http://evil.example/", 200),
            ]
            for path, host, referer, expected in cases:
                headers = ["Host: %s" % host]
                if referer:
                    headers.append("Referer: %s" % referer)
                answer = request(port, path, headers)
                self.assertEqual(status_of(answer), expected,
                                 "%s %s %s: %r" % (path, host, referer, answer[:80]))
                if expected == 403:
                    self.assertIn(b"<H1>Forbidden</H1>", answer)

    def test_shipped_configuration_refuses_nobody(self):
        with ZorvalServer(plugins=PLUGINS) as srv:
            answer = request(srv.port, "/", ["Host: localhost", "Referer: http://evil.example/"])
            self.assertEqual(status_of(answer), 200, answer[:80])
            out = srv.output()
        self.assertIn("Vigilox: no RULES section in", out)

    def test_missing_rule_file_runs_without_rules(self):
        def prepare(confdir):
            os.remove(os.path.join(confdir, "plugins", "vigilox", "vigilox.conf"))
        with ZorvalServer(plugins=PLUGINS, prepare=prepare) as srv:
            answer = request(srv.port, "/", ["Host: localhost"], src="127.0.0.2")
            self.assertEqual(status_of(answer), 200, answer[:80])
            out = srv.output()
        self.assertIn("Vigilox: cannot read", out)
        self.assertIn("running without rules", out)


if __name__ == "__main__":
    unittest.main()
