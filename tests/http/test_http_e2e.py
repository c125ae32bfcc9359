"""End-to-end tests of the HTTP layer: a real zorval on a free loopback
port, driven with raw sockets (exact bytes), curl and http.client."""
import email.utils
import http.client
import os
import socket
import subprocess
import time
import unittest

from zvharness import ZorvalServer

SIGNATURE = "Zorval/1.5.4"
PAGE = ("<HTML><HEAD><STYLE type=\"text/css\"> body {font-size: 12px;} </STYLE></HEAD>"
        "<BODY><H1>%s</H1>%s<BR><HR><ADDRESS>Powered by %s</ADDRESS></BODY></HTML>")
BIG = bytes((i * 7) % 251 for i in range(1000))
LARGE = bytes((i * 13) % 253 for i in range(100000))
HUGE = LARGE * 160


def page(title, message):
    return (PAGE % (title, message, SIGNATURE)).encode()


def make_site(confdir):
    """Document roots and host files of the test configuration."""
    root = os.path.join(confdir, "www")
    other = os.path.join(confdir, "www-other")
    # names that must be escaped in a redirect's Location
    odd = ["sp ace", "p%41?", "cr\r\nSet-Cookie: x=1"]
    for d in [root, other, os.path.join(root, "docs"), os.path.join(root, "noindex")] + \
            [os.path.join(root, n) for n in odd]:
        os.makedirs(d, exist_ok=True)
    files = {
        "index.html": b"<p>welcome</p>",
        "ten.html": b"0123456789",
        "big.bin": BIG,
        "large.bin": LARGE,
        "empty.txt": b"",
        "docs/index.html": b"docs index",
        "noindex/a.txt": b"a",
        "secret.txt": b"secret",
        "missing.html": b"custom missing page",
        "sp ace/index.html": b"spaced",
        "p%41?/index.html": b"percent",
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    # old enough for the server to keep small files in memory from the start
    hour_ago = time.time() - 3600
    for name in files:
        os.utime(os.path.join(root, name), (hour_ago, hour_ago))
    os.chmod(os.path.join(root, "secret.txt"), 0)
    # larger than the socket buffers: sent over several write events
    with open(os.path.join(root, "huge.bin"), "wb") as f:
        f.write(HUGE)
    os.symlink("ten.html", os.path.join(root, "link.html"))
    # a hole of 3 GiB: larger than one answer can send, no disk space used
    with open(os.path.join(root, "sparse.bin"), "wb") as f:
        f.truncate(3 << 30)
    with open(os.path.join(other, "index.html"), "wb") as f:
        f.write(b"other host")

    sites = os.path.join(confdir, "sites")
    with open(os.path.join(sites, "default"), "w") as f:
        f.write("[HOST]\n    Servername localhost 127.0.0.1\n    DocumentRoot %s\n" % root)
    with open(os.path.join(sites, "other"), "w") as f:
        f.write("[HOST]\n    Servername other.test\n    DocumentRoot %s\n" % other)
    with open(os.path.join(sites, "moved"), "w") as f:
        f.write("[HOST]\n    Servername moved.test\n    DocumentRoot %s\n"
                "    Redirect http://elsewhere.test/\n" % other)
    with open(os.path.join(sites, "custom"), "w") as f:
        f.write("[HOST]\n    Servername custom.test\n    DocumentRoot %s\n"
                "[ERROR_PAGES]\n    404 missing.html\n" % root)


class Response:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers              # [(name, value)] in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k for k, _ in self.headers]


class Client:
    """A raw connection that reads responses one by one."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        b = self.sock.recv(65536)
        if not b:
            raise EOFError("connection closed")
        self.buf += b

    def response(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        block, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = block.split(b"\r\n")
        headers = []
        for line in lines[1:]:
            k, v = line.split(b": ", 1)
            headers.append((k.decode(), v.decode()))
        resp = Response(lines[0], headers, b"")
        length = resp.header("Content-Length")
        n = 0 if head or length is None else int(length)
        while len(self.buf) < n:
            self._fill()
        resp.body, self.buf = self.buf[:n], self.buf[n:]
        return resp

    def closed(self, timeout=2.0):
        """True when the server closed the connection with nothing more sent."""
        self.sock.settimeout(timeout)
        try:
            return self.buf == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def get(path, host="localhost", extra=b"", method=b"GET", proto=b"HTTP/1.1"):
    req = method + b" " + path + b" " + proto + b"\r\n"
    if host is not None:
        req += b"Host: " + host.encode() + b"\r\n"
    return req + extra + b"\r\n"


class ServerCase(unittest.TestCase):
    keys = {}

    @classmethod
    def setUpClass(cls):
        cls.srv = ZorvalServer(keys=cls.keys, plugins=["tcp"], prepare=make_site).start()
        cls.root = os.path.join(cls.srv.confdir, "www")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def client(self):
        c = Client(self.srv.port)
        self.addCleanup(c.close)
        return c

    def one(self, data, head=False):
        c = self.client()
        c.send(data)
        return c.response(head=head), c

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "5"] + list(args),
                             capture_output=True, check=True)
        return out.stdout

    def url(self, path):
        return "http://localhost:%d%s" % (self.srv.port, path)


class TestResponses(ServerCase):
    keys = {"MaxRequestSize": 32}   # the 413 cases below cross this limit

    def test_file_headers_in_order(self):
        mtime = os.stat(os.path.join(self.root, "ten.html")).st_mtime
        r, c = self.one(get(b"/ten.html"))
        self.assertEqual(r.status_line, b"HTTP/1.1 200 OK")
        # an HTML file may be compressed for other clients: Vary says so
        self.assertEqual(r.names(), ["Server", "Date", "Last-Modified", "Content-Type",
                                     "Vary", "ETag", "Accept-Ranges", "Content-Length"])
        self.assertEqual(r.header("Server"), SIGNATURE)
        self.assertEqual(r.header("Last-Modified"), email.utils.formatdate(mtime, usegmt=True))
        self.assertEqual(r.header("Content-Type"), "text/html")
        self.assertEqual(r.header("Content-Length"), "10")
        self.assertEqual(r.body, b"0123456789")
        self.assertFalse(c.closed(0.2))

    def test_keep_alive_lines(self):
        r, _ = self.one(get(b"/ten.html", extra=b"Connection: keep-alive\r\n"))
        self.assertEqual(r.names(), ["Server", "Date", "Last-Modified", "Keep-Alive",
                                     "Connection", "Content-Type", "Vary", "ETag",
                                     "Accept-Ranges", "Content-Length"])
        # the requests still allowed after this one
        self.assertEqual(r.header("Keep-Alive"), "timeout=15, max=49")
        self.assertEqual(r.header("Connection"), "Keep-Alive")

    def test_http10_closes(self):
        r, c = self.one(b"GET /ten.html HTTP/1.0\r\n\r\n")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Connection"), "Close")
        self.assertTrue(c.closed())

    def test_errors(self):
        missing = page("Not Found", "The requested URL was not found on this server.")
        # request, status, exact body (None: not checked), connection closed
        cases = [
            (b"GET /\r\n\r\n", 400, page("Bad Request", ""), True),
            # no white space after the colon, an empty value, an empty port: valid
            (get(b"/ten.html", extra=b"X:y\r\n"), 200, b"0123456789", False),
            (get(b"/ten.html", extra=b"X: \r\n"), 200, b"0123456789", False),
            (get(b"/ten.html", host="a:"), 200, b"0123456789", False),
            (get(b"/ten.html", host="a:123456"), 400, None, True),
            (get(b"/ten.html", host="a:8x"), 400, None, True),
            # a line break inside a field value is no header line
            (get(b"/docs", host="localhost\nX-Evil"), 400, None, True),
            (get(b"/ten.html", host=None), 400, page("Bad Request", "/ten.html"), False),
            (get(b"ten.html"), 400, page("Bad Request", "ten.html"), False),
            (get(b"/ten.html%00.txt"), 400, page("Bad Request", "/ten.html%00.txt"), False),
            # dot segments are removed first; only climbing above the root is refused
            (get(b"/docs/../ten.html"), 200, b"0123456789", False),
            (get(b"/docs%2f%2e%2e/ten.html"), 200, b"0123456789", False),
            (get(b"/docs/../../ten.html"), 403, page("Forbidden", "/docs/../../ten.html"), False),
            (get(b"/../<b>\"'&"), 403,
             page("Forbidden", "/../&lt;b&gt;&quot;&#39;&amp;"), False),
            (get(b"/secret.txt"), 403, None, False),
            (get(b"/link.html"), 403, None, False),
            (get(b"/noindex/"), 403, None, False),
            (get(b"/nothing.html"), 404, missing, False),
            (get(b"/ten.html", method=b"POST"), 411, b"", False),
            (get(b"/ten.html", method=b"POST", extra=b"Content-Length: 0\r\n"), 405, None, False),
            # the unread body must not be taken for further requests
            (get(b"/ten.html", method=b"POST", extra=b"Content-Length: 100000\r\n"), 413,
             page("Entity too large", "The request is larger than the server limit of 32 KiB."), True),
            (get(b"/big.bin", extra=b"Range: bytes=1000-\r\n"), 416, b"", False),
            # a last position past the end means the end, however large
            (get(b"/big.bin", extra=b"Range: bytes=0-9223372036854775807\r\n"), 206, BIG, False),
            (get(b"/big.bin", extra=b"Range: bytes=0-99999999999999999999\r\n"), 206, BIG, False),
            # offsets past 2 GiB and 3 GiB of a sparse file are served exactly
            (get(b"/sparse.bin", extra=b"Range: bytes=2147483640-2147483659\r\n"), 206,
             bytes(20), False),
            (get(b"/sparse.bin", extra=b"Range: bytes=3221225400-\r\n"), 206, bytes(72), False),
            # files are only read: other known methods are not allowed
            (get(b"/ten.html", method=b"DELETE"), 405,
             page("Method Not Allowed", "/ten.html"), False),
            (get(b"/ten.html", method=b"PUT", extra=b"Content-Length: 2\r\n") + b"ab", 405,
             page("Method Not Allowed", "/ten.html"), False),
            (get(b"/ten.html", method=b"POST", extra=b"Content-Length: 2\r\n") + b"ab", 405,
             page("Method Not Allowed", "/ten.html"), False),
            (get(b"/ten.html", method=b"BREW"), 501, None, False),
            (b"GET /ten.html HTTP/2.0\r\nHost: localhost\r\n\r\n", 505,
             page("HTTP Version Not Supported", ""), True),
        ]
        for req, status, body, closed in cases:
            with self.subTest(req=req):
                r, c = self.one(req)
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(r.body, body)
                if body and r.status >= 400:
                    self.assertEqual(r.header("Content-Type"), "text/html")
                if r.status == 405:
                    self.assertEqual(r.header("Allow"), "GET, HEAD, OPTIONS")
                self.assertEqual(c.closed(0.3 if not closed else 2), closed)

    def test_head_error_has_no_body(self):
        c = self.client()
        c.send(get(b"/nothing.html", method=b"HEAD") + get(b"/ten.html"))
        r = c.response(head=True)
        self.assertEqual(r.status, 404)
        self.assertEqual(int(r.header("Content-Length")),
                         len(page("Not Found", "The requested URL was not found on this server.")))
        # the next answer follows at once: no page bytes in between
        self.assertEqual(c.response().body, b"0123456789")

    def test_oversized_header_block_and_target(self):
        # MaxRequestSize 32 KiB for the header block, 8 KiB for the request line
        cases = [
            (b"GET / HTTP/1.1\r\nX-Fill: " + b"a" * 33000, 431,
             page("Request Header Fields Too Large", "The request header fields are too large.")),
            (b"GET /" + b"a" * 9000, 414,
             page("Request-URI Too Long", "The requested URL is too long.")),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n", 414, None),
        ]
        for req, status, body in cases:
            with self.subTest(status=status, size=len(req)):
                c = self.client()
                c.send(req)
                r = c.response()
                self.assertEqual(r.status, status)
                if body:
                    self.assertEqual(r.body, body)
                self.assertEqual(r.header("Connection"), "Close")
                self.assertTrue(c.closed())

    def test_empty_query_options(self):
        cases = [
            (get(b"/empty.txt"), 200, "0", b""),
            (get(b"/ten.html?x=1&y"), 200, "10", b"0123456789"),
            (get(b"/ten%2ehtml"), 200, "10", b"0123456789"),
            (get(b"/docs/"), 200, "10", b"docs index"),
            (get(b"/ten.html", method=b"OPTIONS"), 200, "0", b""),
            # the colons of an IPv6 address are no port separator
            (get(b"/ten.html", host="[::1]"), 200, "10", b"0123456789"),
            (get(b"/ten.html", host="[::1]:8080"), 200, "10", b"0123456789"),
        ]
        for req, status, length, body in cases:
            with self.subTest(req=req):
                r, _ = self.one(req)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Length"), length)
                self.assertEqual(r.body, body)
        r, _ = self.one(get(b"/ten.html", method=b"OPTIONS"))
        self.assertEqual(r.header("Allow"), "GET, HEAD, OPTIONS")
        r, _ = self.one(get(b"/nothing", method=b"OPTIONS"))
        self.assertEqual(r.status, 404)

    def test_directory_redirect(self):
        r, _ = self.one(get(b"/docs", host="localhost:%d" % self.srv.port))
        self.assertEqual(r.status_line, b"HTTP/1.1 301 Moved Permanently")
        self.assertEqual(r.header("Location"), "http://localhost:%d/docs/" % self.srv.port)
        self.assertEqual(r.header("Content-Length"), "0")
        r, _ = self.one(get(b"/docs", host="localhost"))
        self.assertEqual(r.header("Location"), "http://localhost/docs/")
        # the query goes on with the redirect
        r, _ = self.one(get(b"/docs?page=2&q=a%20b", host="localhost"))
        self.assertEqual(r.header("Location"), "http://localhost/docs/?page=2&q=a%20b")
        self.assertEqual(self.curl("-L", self.url("/docs")), b"docs index")

    def test_directory_redirect_escapes_location(self):
        # path, Host value, Location
        cases = [
            (b"/cr%0d%0aSet-Cookie:%20x=1", "localhost",
             "http://localhost/cr%0D%0ASet-Cookie:%20x=1/"),
            (b"/sp%20ace", "localhost", "http://localhost/sp%20ace/"),
            (b"/p%2541%3f", "localhost", "http://localhost/p%2541%3F/"),
        ]
        for path, host, location in cases:
            with self.subTest(path=path, host=host):
                r, _ = self.one(get(path, host=host))
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                self.assertIsNone(r.header("Set-Cookie"))
        # the escaped Location leads back to the same directory
        self.assertEqual(self.curl("-L", self.url("/sp%20ace")), b"spaced")
        self.assertEqual(self.curl("-L", self.url("/p%2541%3f")), b"percent")

    def test_virtual_hosts(self):
        r, _ = self.one(get(b"/", host="other.test"))
        self.assertEqual(r.body, b"other host")
        r, _ = self.one(get(b"/", host="unknown.test"))
        self.assertEqual(r.body, b"<p>welcome</p>")
        r, _ = self.one(get(b"/", host="moved.test"))
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), "http://elsewhere.test/")
        r, _ = self.one(get(b"/none.html", host="custom.test"))
        self.assertEqual(r.status, 404)
        self.assertEqual(r.body, b"custom missing page")


class TestPipelining(ServerCase):

    def test_batch_on_first_and_later_requests(self):
        c = self.client()
        for _ in range(2):
            c.send(get(b"/ten.html") + get(b"/index.html", method=b"HEAD") +
                   get(b"/docs/", extra=b"Connection: keep-alive\r\n"))
            r = c.response()
            self.assertEqual(r.body, b"0123456789")
            # each answer is decided by its own request, not by a later one
            self.assertIsNone(r.header("Connection"))
            r = c.response(head=True)
            self.assertEqual((r.status, r.header("Content-Length")), (200, "14"))
            r = c.response()
            self.assertEqual(r.body, b"docs index")
            self.assertEqual(r.header("Connection"), "Keep-Alive")
        self.assertFalse(c.closed(0.2))

    def test_bytes_after_a_batch_are_kept(self):
        c = self.client()
        second = get(b"/index.html")
        c.send(get(b"/ten.html") + second[:10])
        self.assertEqual(c.response().body, b"0123456789")
        time.sleep(0.2)
        c.send(second[10:])
        self.assertEqual(c.response().body, b"<p>welcome</p>")

    def test_batch_and_partial_on_a_later_request(self):
        c = self.client()
        c.send(get(b"/ten.html"))
        self.assertEqual(c.response().body, b"0123456789")
        third = get(b"/empty.txt")
        c.send(get(b"/large.bin") + get(b"/ten.html") + third[:5])
        self.assertEqual(c.response().body, LARGE)
        self.assertEqual(c.response().body, b"0123456789")
        time.sleep(0.2)
        c.send(third[5:])
        r = c.response()
        self.assertEqual((r.status, r.header("Content-Length")), (200, "0"))

    def test_answered_request_not_answered_again(self):
        c = self.client()
        c.send(get(b"/nothing") + get(b"/huge.bin") + get(b"/ten.html"))
        time.sleep(0.3)
        self.assertEqual(c.response().status, 404)
        self.assertEqual(c.response().body, HUGE)
        self.assertEqual(c.response().body, b"0123456789")
        self.assertFalse(c.closed(0.3))

    def test_batch_with_other_method_answered_in_order(self):
        c = self.client()
        c.send(get(b"/ten.html") + get(b"/ten.html", method=b"DELETE"))
        self.assertEqual(c.response().body, b"0123456789")
        self.assertEqual(c.response().status, 405)
        self.assertFalse(c.closed(0.3))

    def test_keep_alive_countdown(self):
        # MaxKeepAliveRequest 50: the 50th answer ends the connection
        c = self.client()
        for left in range(49, 0, -1):
            c.send(get(b"/ten.html", extra=b"Connection: keep-alive\r\n"))
            r = c.response()
            self.assertEqual(r.header("Keep-Alive"), "timeout=15, max=%d" % left)
        c.send(get(b"/ten.html", extra=b"Connection: keep-alive\r\n"))
        r = c.response()
        self.assertEqual(r.header("Connection"), "Close")
        self.assertIsNone(r.header("Keep-Alive"))
        self.assertTrue(c.closed())

    def test_http_client_reuses_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=5)
        self.addCleanup(conn.close)
        socks = set()
        for path in ("/ten.html", "/index.html", "/nothing", "/ten.html"):
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            socks.add(id(conn.sock))
        self.assertEqual(len(socks), 1)
        self.assertEqual(resp.status, 200)


class TestCurl(ServerCase):

    def test_ranges(self):
        cases = [
            ("0-99", BIG[:100], "bytes 0-99/1000"),
            ("990-", BIG[990:], "bytes 990-999/1000"),
            ("-10", BIG[-10:], "bytes 990-999/1000"),
        ]
        for rng, body, content_range in cases:
            with self.subTest(rng=rng):
                out = self.curl("-i", "-r", rng, self.url("/big.bin"))
                head, data = out.split(b"\r\n\r\n", 1)
                self.assertIn(b"HTTP/1.1 206 Partial Content", head)
                self.assertIn(b"Content-Range: " + content_range.encode(), head)
                self.assertEqual(data, body)
        for rng, status in (("5-2", b"200"), ("0-1000", b"206"), ("1000-", b"416")):
            out = self.curl("-o", "/dev/null", "-w", "%{http_code}", "-r", rng,
                            self.url("/big.bin"))
            self.assertEqual(out, status)
        # an unknown range unit is ignored: the whole file
        out = self.curl("-w", "|%{http_code}", "-H", "Range: items=0-5", self.url("/big.bin"))
        self.assertEqual(out, BIG + b"|200")

    def test_head_and_large_file(self):
        self.assertEqual(self.curl(self.url("/large.bin")), LARGE)
        out = self.curl("-I", self.url("/big.bin"))
        self.assertIn(b"HTTP/1.1 200 OK", out)
        self.assertIn(b"Content-Length: 1000", out)
        self.assertTrue(out.endswith(b"\r\n\r\n"))

    def test_if_modified_since(self):
        mtime = os.stat(os.path.join(self.root, "ten.html")).st_mtime
        date = "If-Modified-Since: " + email.utils.formatdate(mtime, usegmt=True)
        older = "If-Modified-Since: " + email.utils.formatdate(mtime - 60, usegmt=True)
        for args, code, body in ((["-H", date], b"304", b""),
                                 (["-H", older], b"200", b"0123456789"),
                                 (["-H", "If-Modified-Since: yesterday"], b"200", b"0123456789"),
                                 (["-I", "-H", date], b"304", None)):
            with self.subTest(args=args):
                out = self.curl("-w", "|%{http_code}", *args, self.url("/ten.html"))
                data, got = out.rsplit(b"|", 1)
                self.assertEqual(got, code)
                if body is not None:
                    self.assertEqual(data, body)


class TestIdleTimeout(ServerCase):
    keys = {"KeepAliveTimeout": 1, "Timeout": 1}

    def test_idle_connection_closed_after_keep_alive_timeout(self):
        c = self.client()
        for _ in range(2):
            c.send(get(b"/ten.html"))
            self.assertEqual(c.response().body, b"0123456789")
        self.assertTrue(c.closed(timeout=6))


class TestUserDir(ServerCase):
    keys = {"UserDir": "public_html"}

    def test_unknown_user(self):
        r, c = self.one(get(b"/~nosuchuser-zv/index.html"))
        self.assertEqual(r.status, 404)
        self.assertTrue(c.closed())
        r, _ = self.one(get(b"/ten.html"))
        self.assertEqual(r.body, b"0123456789")


class TestResumeOff(ServerCase):
    keys = {"Resume": "off"}

    def test_range_ignored(self):
        r, _ = self.one(get(b"/big.bin", extra=b"Range: bytes=0-9\r\n"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, BIG)
        self.assertIsNone(r.header("Content-Range"))


if __name__ == "__main__":
    unittest.main()
