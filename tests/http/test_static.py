"""End-to-end tests of static delivery: ranges and conditional requests
checked byte by byte against RFC 9110's rules, files replaced while a client
still reads them, symbolic links under both link settings, a 4 GiB file,
and compressed representations decoded by curl and by Python's gzip."""
import email.utils
import gzip
import os
import socket
import subprocess
import time
import unittest

from zvharness import ZorvalServer

DATA = bytes((i * 7) % 251 for i in range(10000))
BIGDATA = os.urandom(3 << 20)
TEXT = b"".join(b"line %05d: static files, ranges and compression\n" % i for i in range(2100))
SCRIPT = b"".join(b"function f%d(a, b) { return a * %d + b; }\n" % (i, i) for i in range(2500))
NOISE = bytes(os.urandom(30000))
HOUR = 3600


def write(path, data, age=HOUR):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    t = time.time() - age
    os.utime(path, (t, t))


def site(confdir):
    root = os.path.join(confdir, "www")
    write(os.path.join(root, "r.bin"), DATA)
    write(os.path.join(root, "m.bin"), BIGDATA)
    write(os.path.join(root, "page.html"), TEXT)
    # a precompressed sibling, newer than its file
    write(os.path.join(root, "page.html.gz"), gzip.compress(TEXT, 9), age=HOUR - 10)
    write(os.path.join(root, "other.html"), TEXT)
    write(os.path.join(root, "other.html.br"), b"pretend brotli bytes", age=HOUR - 10)
    write(os.path.join(root, "app.js"), SCRIPT)
    write(os.path.join(root, "noise.txt"), NOISE)
    # a sibling left from an older version: older than the file, other content
    write(os.path.join(root, "stale.css"), b"body { color: red; }\n" * 400)
    write(os.path.join(root, "stale.css.gz"), gzip.compress(b"old\n" * 400), age=2 * HOUR)
    write(os.path.join(root, "sub", "inner.txt"), b"inner")
    write(os.path.join(root, "sub", "run.php"), b"<?php echo 1;")
    write(os.path.join(confdir, "outside", "secret.txt"), b"outside the root")
    os.symlink(os.path.join(confdir, "outside"), os.path.join(root, "linked"))
    os.symlink("sub", os.path.join(root, "inlink"))
    os.makedirs(os.path.join(root, "dossier-\u00e9"), exist_ok=True)
    write(os.path.join(root, "a..b"), b"two dots inside a name")
    with open(os.path.join(confdir, "sites", "default"), "w") as f:
        f.write("[HOST]\n    Servername localhost\n    DocumentRoot %s\n" % root)


class Resp:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def h(self, name):
        return self.headers.get(name.lower())


def request(port, path, headers=(), method="GET", timeout=10, body=b""):
    """One request on a new connection, read to the server's close."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    req = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % (method, path)
    req += "".join("%s: %s\r\n" % kv for kv in headers) + "\r\n"
    s.sendall(req.encode() + body)
    buf = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        buf += b
    s.close()
    head, body = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        k, v = line.split(": ", 1)
        hdrs[k.lower()] = v
    return Resp(int(lines[0].split(" ")[1]), hdrs, body)


def multipart(resp):
    """The (Content-Range, bytes) of each part of a multipart/byteranges body."""
    ctype = resp.h("Content-Type")
    assert ctype.startswith("multipart/byteranges; boundary="), ctype
    boundary = ctype.split("=", 1)[1].encode()
    chunks = resp.body.split(b"--" + boundary)
    assert chunks[-1] == b"--\r\n", chunks[-1]
    parts = []
    for c in chunks[1:-1]:
        head, data = c[2:].split(b"\r\n\r\n", 1)
        assert data.endswith(b"\r\n")
        fields = dict(l.split(": ", 1) for l in head.decode().split("\r\n"))
        parts.append((fields["Content-Range"], data[:-2]))
    return parts


class StaticCase(unittest.TestCase):
    keys = {}
    maxDiff = 2000

    @classmethod
    def setUpClass(cls):
        cls.srv = ZorvalServer(keys=cls.keys, plugins=["tcp"], prepare=site).start()
        cls.root = os.path.join(cls.srv.confdir, "www")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def get(self, path, headers=(), method="GET", body=b""):
        return request(self.srv.port, path, headers, method, body=body)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.srv.port, path)


class TestRangesAndConditions(StaticCase):

    def test_ranges(self):
        n = len(DATA)
        # Range value, status, body, Content-Range
        cases = [
            ("bytes=0-99", 206, DATA[:100], "bytes 0-99/10000"),
            ("bytes=0-99999", 206, DATA, "bytes 0-9999/10000"),        # last clamped to the end
            ("bytes=-20000", 206, DATA, "bytes 0-9999/10000"),         # suffix longer than the file
            ("bytes=-100", 206, DATA[-100:], "bytes 9900-9999/10000"),
            ("bytes=9990-", 206, DATA[9990:], "bytes 9990-9999/10000"),
            ("Bytes = 5-9", 200, DATA, None),                          # not the bytes unit
            ("bytes=5-9", 206, DATA[5:10], "bytes 5-9/10000"),
            ("bytes=10000-", 416, b"", "bytes */10000"),
            ("bytes=-0", 416, b"", "bytes */10000"),
            ("bytes=20000-30000, 0-9", 206, DATA[:10], "bytes 0-9/10000"),  # the satisfiable one
            ("items=0-99", 200, DATA, None),                           # unknown unit ignored
            ("bytes=5-2", 200, DATA, None),     # an invalid range is ignored
            ("bytes=abc", 200, DATA, None),
            ("bytes=0-9,5-15", 206, DATA[:16], "bytes 0-15/10000"),    # overlapping: one part
            ("bytes=0-9,30-39", 206, DATA[:40], "bytes 0-39/10000"),   # nearly touching
            # many ranges, or parts that cost more than the file: the whole file
            (",".join("bytes=%d-%d" % (i * 500, i * 500) if i == 0 else "%d-%d" % (i * 500, i * 500)
                      for i in range(17)), 200, DATA, None),
            ("bytes=0-5000,0-5000,0-5000,9000-9999", 200, DATA, None),
        ]
        for value, status, body, content_range in cases:
            with self.subTest(range=value):
                r = self.get("/r.bin", [("Range", value)])
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(r.body, body)
                    self.assertEqual(int(r.h("Content-Length")), len(body))
                self.assertEqual(r.h("Content-Range"), content_range)
        # HEAD ignores Range: GET is the only method with ranges
        r = self.get("/r.bin", [("Range", "bytes=0-9")], method="HEAD")
        self.assertEqual((r.status, r.h("Content-Length"), r.body), (200, str(n), b""))

    def test_multipart(self):
        r = self.get("/r.bin", [("Range", "bytes=9000-9099, 0-9, 5000-5099, 9050-9199")])
        self.assertEqual(r.status, 206)
        self.assertEqual(int(r.h("Content-Length")), len(r.body))
        # in the client's order, the overlapping last range merged into the first
        self.assertEqual(multipart(r), [("bytes 9000-9199/10000", DATA[9000:9200]),
                                        ("bytes 0-9/10000", DATA[:10]),
                                        ("bytes 5000-5099/10000", DATA[5000:5100])])
        # parts too large to be gathered in memory go out one by one
        r = self.get("/m.bin", [("Range", "bytes=2000000-2999999,0-99999")])
        self.assertEqual(int(r.h("Content-Length")), len(r.body))
        self.assertEqual(multipart(r), [("bytes 2000000-2999999/3145728", BIGDATA[2000000:3000000]),
                                        ("bytes 0-99999/3145728", BIGDATA[:100000])])
        # curl splits the parts the same way
        out = subprocess.run(["curl", "-s", "-r", "0-1,100-101", self.url("/r.bin")],
                             capture_output=True, check=True).stdout
        self.assertIn(DATA[:2], out)
        self.assertIn(DATA[100:102], out)

    def test_conditionals(self):
        first = self.get("/r.bin")
        etag, lm = first.h("ETag"), first.h("Last-Modified")
        self.assertTrue(etag.startswith('"') and etag.endswith('"'), etag)
        t = email.utils.parsedate_to_datetime(lm).timestamp()
        rfc850 = time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(t))
        asctime = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(t))
        older = email.utils.formatdate(t - 60, usegmt=True)
        newer = email.utils.formatdate(t + 60, usegmt=True)
        # a date past the server's clock tells nothing: the file may change before it
        future = email.utils.formatdate(time.time() + 86400, usegmt=True)
        # headers, status; RFC 9110 §13.2.2 fixes the order of evaluation
        cases = [
            ([("If-None-Match", etag)], 304),
            ([("If-None-Match", "W/" + etag)], 304),                  # weak comparison
            ([("If-None-Match", '"x", ' + etag)], 304),
            ([("If-None-Match", '"other"')], 200),
            ([("If-None-Match", "*")], 304),
            # with If-None-Match present, If-Modified-Since is not used
            ([("If-None-Match", '"other"'), ("If-Modified-Since", newer)], 200),
            ([("If-Modified-Since", lm)], 304),
            ([("If-Modified-Since", rfc850)], 304),
            ([("If-Modified-Since", asctime)], 304),
            ([("If-Modified-Since", older)], 200),
            ([("If-Modified-Since", "yesterday")], 200),
            ([("If-Modified-Since", future)], 200),
            ([("If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT")], 200),
            ([("If-Match", etag)], 200),
            ([("If-Match", "*")], 200),
            ([("If-Match", '"other"')], 412),
            ([("If-Match", "W/" + etag)], 412),                       # strong comparison
            ([("If-Unmodified-Since", older)], 412),
            ([("If-Unmodified-Since", lm)], 200),
            # If-Match decides; If-Unmodified-Since is then not looked at
            ([("If-Match", etag), ("If-Unmodified-Since", older)], 200),
            ([("If-Match", '"other"'), ("If-None-Match", etag)], 412),
            # If-Range: a matching validator keeps the range, another one the whole file
            ([("If-Range", etag), ("Range", "bytes=0-9")], 206),
            ([("If-Range", '"other"'), ("Range", "bytes=0-9")], 200),
            ([("If-Range", lm), ("Range", "bytes=0-9")], 206),
            ([("If-Range", older), ("Range", "bytes=0-9")], 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get("/r.bin", headers)
                self.assertEqual(r.status, status)
                if status == 304:
                    self.assertEqual(r.body, b"")
                    self.assertIsNone(r.h("Content-Length"))
                    self.assertEqual(r.h("ETag"), etag)
                elif status == 200:
                    self.assertEqual(r.body, DATA)
                elif status == 206:
                    self.assertEqual(r.body, DATA[:10])
        # HEAD answers as GET does
        for headers in ([("If-None-Match", etag)], [("If-Modified-Since", lm)]):
            self.assertEqual(self.get("/r.bin", headers, method="HEAD").status, 304)
        self.assertEqual(self.get("/r.bin", [("If-Modified-Since", future)], method="HEAD").status,
                         200)
        # another file has another tag
        self.assertNotEqual(self.get("/page.html").h("ETag"), etag)

    def test_paths_and_methods(self):
        cases = [
            ("/sub/../r.bin", 200),
            ("/sub/./inner.txt", 200),
            ("/a..b", 200),
            ("/sub/..", 200),                  # the root's index page
            ("/../r.bin", 403),
            ("/sub/../../r.bin", 403),
            ("/sub/%2e%2e/%2e%2e/r.bin", 403),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual(self.get(path).status, status)
        r = self.get("/r.bin", [("Content-Length", "3")], method="POST", body=b"abc")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.h("Allow"), "GET, HEAD, OPTIONS")
        # a redirect's Location holds no raw UTF-8
        r = self.get("/dossier-%C3%A9")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.h("Location"), "http://localhost/dossier-%C3%A9/")


class TestCompression(StaticCase):

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-S", "--max-time", "10"] + list(args),
                              capture_output=True, check=True).stdout

    def test_decoded_answers_are_the_file(self):
        gz_size = os.path.getsize(os.path.join(self.root, "page.html.gz"))
        for path, original in (("/page.html", TEXT), ("/app.js", SCRIPT),
                               ("/stale.css", b"body { color: red; }\n" * 400)):
            with self.subTest(path=path):
                self.assertEqual(self.curl("--compressed", self.url(path)), original)
                r = self.get(path, [("Accept-Encoding", "gzip, deflate")])
                self.assertEqual(r.status, 200)
                self.assertEqual(r.h("Content-Encoding"), "gzip")
                self.assertEqual(r.h("Vary"), "Accept-Encoding")
                self.assertEqual(gzip.decompress(r.body), original)
                self.assertLess(len(r.body), len(original))
                plain = self.get(path)
                self.assertIsNone(plain.h("Content-Encoding"))
                self.assertEqual(plain.body, original)
                self.assertEqual(plain.h("Vary"), "Accept-Encoding")
                self.assertNotEqual(plain.h("ETag"), r.h("ETag"))
                if path == "/page.html":
                    # the precompressed sibling itself
                    self.assertEqual(int(r.h("Content-Length")), gz_size)
                if path == "/stale.css":
                    # the older sibling holds other bytes: it must not be used
                    self.assertNotEqual(int(r.h("Content-Length")),
                                        os.path.getsize(os.path.join(self.root, "stale.css.gz")))
        # a compressed answer made once is the same answer the next time
        a = self.get("/app.js", [("Accept-Encoding", "gzip")])
        b = self.get("/app.js", [("Accept-Encoding", "gzip")])
        self.assertEqual((a.body, a.h("ETag")), (b.body, b.h("ETag")))

    def test_negotiation_ranges_and_conditions(self):
        self.assertIsNone(self.get("/app.js", [("Accept-Encoding", "gzip;q=0")]).h("Content-Encoding"))
        self.assertIsNone(self.get("/app.js", [("Accept-Encoding", "identity")]).h("Content-Encoding"))
        self.assertEqual(self.get("/app.js", [("Accept-Encoding", "*")]).h("Content-Encoding"), "gzip")
        r = self.get("/other.html", [("Accept-Encoding", "br, gzip")])
        self.assertEqual((r.h("Content-Encoding"), r.body), ("br", b"pretend brotli bytes"))
        # text that does not get smaller is sent as it is, every time
        for _ in range(2):
            r = self.get("/noise.txt", [("Accept-Encoding", "gzip")])
            self.assertEqual((r.h("Content-Encoding"), r.body), (None, NOISE))
            self.assertEqual(r.h("Vary"), "Accept-Encoding")
        # not compressed: a type outside the list
        self.assertIsNone(self.get("/r.bin", [("Accept-Encoding", "gzip")]).h("Vary"))
        # ranges and validators apply to the representation sent
        whole = self.get("/app.js", [("Accept-Encoding", "gzip")])
        part = self.get("/app.js", [("Accept-Encoding", "gzip"), ("Range", "bytes=0-99")])
        self.assertEqual(part.status, 206)
        self.assertEqual(part.body, whole.body[:100])
        self.assertEqual(part.h("Content-Range"), "bytes 0-99/%d" % len(whole.body))
        r = self.get("/app.js", [("Accept-Encoding", "gzip"), ("If-None-Match", whole.h("ETag"))])
        self.assertEqual(r.status, 304)
        self.assertEqual(r.h("Vary"), "Accept-Encoding")
        r = self.get("/app.js", [("If-None-Match", whole.h("ETag"))])
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, SCRIPT)


class TestLinksOff(StaticCase):
    keys = {"SymLink": "off"}

    def test_no_link_beneath_the_root(self):
        cases = [("/linked/secret.txt", 403), ("/inlink/inner.txt", 403),
                 ("/sub/inner.txt", 200)]
        for path, status in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(path=path, method=method):
                    self.assertEqual(self.get(path, method=method).status, status)
        # the refusal holds for a conditional request too
        self.assertEqual(self.get("/linked/secret.txt",
                                  [("If-None-Match", "*")]).status, 403)


class TestLinksOn(StaticCase):
    keys = {"SymLink": "on"}

    def test_links_followed(self):
        self.assertEqual(self.get("/linked/secret.txt").body, b"outside the root")
        self.assertEqual(self.get("/inlink/inner.txt").body, b"inner")


class ReplaceCase(StaticCase):
    """A file replaced by rename while a slow client still reads the old one."""

    def replace(self, name, data):
        path = os.path.join(self.root, name)
        write(path + ".new", data, age=0)
        os.rename(path + ".new", path)

    def slow_client(self, path):
        # a small window set before connecting: the server stays mid-file
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.srv.port))
        self.addCleanup(s.close)
        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
        first = s.recv(1024)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"))
        return s, first

    def finish(self, s, first):
        buf = first
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, body = buf.partition(b"\r\n\r\n")
        length = int(dict(l.split(": ", 1) for l in head.decode().split("\r\n")[1:])["Content-Length"])
        while len(body) < length:
            b = s.recv(1 << 20)
            if not b:
                break
            body += b
        s.close()
        return body


class TestReplacedAtOnce(ReplaceCase):
    keys = {"OpenFileCacheValidity": 0}

    def test_next_client_gets_new_bytes(self):
        large_old = os.urandom(8 << 20)
        large_new = os.urandom(8 << 20)
        write(os.path.join(self.root, "big.dat"), large_old)
        write(os.path.join(self.root, "small.txt"), b"old small file")
        for name, old, new in (("big.dat", large_old, large_new),
                               ("small.txt", b"old small file", b"new small FILE")):
            with self.subTest(name=name):
                self.assertEqual(self.get("/" + name).body, old)   # cached now
                s, first = self.slow_client("/" + name)
                self.replace(name, new)
                self.assertEqual(self.get("/" + name).body, new)
                self.assertEqual(self.get("/" + name).body, new)
                # the slow client gets the old file complete
                self.assertEqual(self.finish(s, first), old)
                self.assertEqual(self.get("/" + name).body, new)

    def test_file_created_after_a_404_is_served_at_once(self):
        self.assertEqual(self.get("/later.txt").status, 404)
        write(os.path.join(self.root, "later.txt"), b"here now")
        self.assertEqual(self.get("/later.txt").body, b"here now")


class TestReplacedAfterValidity(ReplaceCase):
    keys = {"OpenFileCacheValidity": 1}

    def test_new_bytes_once_the_validity_passed(self):
        write(os.path.join(self.root, "v.txt"), b"version one")
        self.assertEqual(self.get("/v.txt").body, b"version one")
        self.replace("v.txt", b"version two")
        # a precompressed sibling that appears later is found as well
        gz = [("Accept-Encoding", "gzip")]
        self.assertEqual(gzip.decompress(self.get("/app.js", gz).body), SCRIPT)
        sibling = gzip.compress(SCRIPT, 1)
        write(os.path.join(self.root, "app.js.gz"), sibling, age=0)
        # a missing file is remembered as missing for as long
        self.assertEqual(self.get("/later.txt").status, 404)
        write(os.path.join(self.root, "later.txt"), b"here now")
        # a second of validity, measured by the server's one-second clock
        time.sleep(2.2)
        self.assertEqual(self.get("/v.txt").body, b"version two")
        self.assertEqual(self.get("/app.js", gz).body, sibling)
        self.assertEqual(self.get("/later.txt").body, b"here now")
        # a name deleted after it was served is 404 once the validity passed
        os.unlink(os.path.join(self.root, "later.txt"))
        time.sleep(2.2)
        self.assertEqual(self.get("/later.txt").status, 404)


class TestFourGiB(StaticCase):

    def test_sparse_4gib_download(self):
        size = (4 << 30) + 4096
        tail = b"the end of a file past 4 GiB\n"
        path = os.path.join(self.root, "huge.img")
        with open(path, "wb") as f:
            f.truncate(size - len(tail))
            f.seek(size - len(tail))
            f.write(tail)
        self.addCleanup(os.unlink, path)
        curl = subprocess.Popen(["curl", "-s", "-S", "--max-time", "60", self.url("/huge.img")],
                                stdout=subprocess.PIPE)
        total, last = 0, b""
        while True:
            chunk = curl.stdout.read(8 << 20)
            if not chunk:
                break
            total += len(chunk)
            last = (last + chunk)[-65536:]
        curl.stdout.close()
        self.assertEqual(curl.wait(), 0)
        self.assertEqual(total, size)
        self.assertEqual(last, bytes(65536 - len(tail)) + tail)
        r = self.get("/huge.img", [("Range", "bytes=-%d" % len(tail))])
        self.assertEqual(r.h("Content-Range"), "bytes %d-%d/%d" % (size - len(tail), size - 1, size))
        self.assertEqual(r.body, tail)


if __name__ == "__main__":
    unittest.main()
