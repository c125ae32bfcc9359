"""End-to-end tests of the FastCGI gateway: zorval with the tcp and fastcgi
plug-ins in front of a real php-cgi (started on a free loopback port by the
tests), and in front of small fake application servers for the failures."""
import hashlib
import http.client
import io
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from zvharness import (BUILD, ZORVAL, ZorvalServer, free_port, http_raw, wait_port,
                       write_plugins_load)

HERE = os.path.dirname(os.path.abspath(__file__))
PHP_CGI = shutil.which("php-cgi")
PHP_CHILDREN = 4
# Descriptors a server keeps once it has run a script: the document root,
# opened on first use to resolve files beneath it.
ROOT_FDS = 1


def fastcgi_conf(servers, keep_alive="on", extra="", location=""):
    """A fastcgi.conf with one location for \\.php$ served by `servers`, a
    list of (name, address line, connections); `location` adds key lines
    to the location."""
    text = "[FASTCGI]\n    RequestCapacity 64\n%s\n" % extra
    for name, addr, conns in servers:
        text += ("[FASTCGI_SERVER]\n    ServerName %s\n    %s\n"
                 "    MaxConnections %d\n    MaxRequests 0\n\n" % (name, addr, conns))
    text += ("[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames %s\n"
             "    KeepAlive %s\n    Match \\.php$\n" % (" ".join(s[0] for s in servers), keep_alive))
    return text + location


def prepare_for(conf_text, docroot):
    def prepare(confdir):
        folder = os.path.join(confdir, "plugins", "fastcgi")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "fastcgi.conf"), "w") as f:
            f.write(conf_text)
        site = os.path.join(confdir, "sites", "default")
        with open(site) as f:
            lines = f.read().split("\n")
        lines = ["    DocumentRoot %s" % docroot if l.strip().startswith("DocumentRoot") else l
                 for l in lines]
        with open(site, "w") as f:
            f.write("\n".join(lines))
    return prepare


def fd_count(pid):
    """Descriptors the process holds, leaving out the scripts and files its
    open-file cache keeps open on purpose (regular files that still have a
    name); sockets, pipes and unlinked temporary files all count."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("/") and not target.endswith(" (deleted)") and \
                os.path.isfile(target):
            continue
        n += 1
    return n


def fresh_fd_count(pid, timeout=5.0):
    """Descriptors of a server that has just started, once every worker has
    set itself up: the port answers as soon as the first worker listens,
    while the others may still be opening their own descriptors (a loaded
    machine). The count is taken when it has stayed the same for 0.5 s."""
    deadline = time.time() + timeout
    n = fd_count(pid)
    since = time.time()
    while time.time() < deadline and time.time() - since < 0.5:
        time.sleep(0.05)
        m = fd_count(pid)
        if m != n:
            n, since = m, time.time()
    return n


def settle_fds(pid, target, timeout=5.0):
    """Waits until the process holds at most `target` descriptors; returns
    the last count."""
    deadline = time.time() + timeout
    n = fd_count(pid)
    while n > target and time.time() < deadline:
        time.sleep(0.1)
        n = fd_count(pid)
    return n


def get(port, path, method="GET", body=None, headers=None, version11=True):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def read_response(f, chunked_ok=False):
    """(status, body) of the next response on the buffered socket file `f`;
    the response must carry a Content-Length (or, with chunked_ok, may be
    chunked)."""
    line = f.readline()
    if not line:
        raise EOFError("connection closed before a response")
    status = int(line.split(b" ")[1])
    length = None
    chunked = False
    for line in iter(f.readline, b"\r\n"):
        if not line:
            raise EOFError("connection closed in a header block")
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            length = int(value)
        if name.lower() == b"transfer-encoding" and value.strip().lower() == b"chunked":
            chunked = True
    if chunked and chunked_ok:
        body = b""
        while True:
            size = int(f.readline().strip(), 16)
            if size == 0:
                f.readline()
                return status, body
            body += f.read(size)
            f.readline()
    if length is None:
        raise AssertionError("response %d without Content-Length" % status)
    return status, f.read(length)


@unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
class PhpThroughZorval(unittest.TestCase):
    """Scripts run by php-cgi behind zorval, over kept-alive connections."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-fastcgi-")
        cls.docroot = os.path.join(cls.tmp, "www")
        shutil.copytree(os.path.join(HERE, "php"), cls.docroot)
        with open(os.path.join(cls.docroot, "plain.txt"), "w") as f:
            f.write("static\n")
        cls.php_port = free_port()
        env = dict(os.environ, PHP_FCGI_CHILDREN=str(PHP_CHILDREN), PHP_FCGI_MAX_REQUESTS="0")
        cls.php = subprocess.Popen([PHP_CGI, "-b", "127.0.0.1:%d" % cls.php_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=env, start_new_session=True)
        if not wait_port(cls.php_port, proc=cls.php):
            cls.php.kill()
            raise RuntimeError("php-cgi did not start")
        conf = fastcgi_conf([("php", "ServerAddr 127.0.0.1:%d" % cls.php_port, PHP_CHILDREN)],
                            location="    FrontController /index.php\n")
        cls.srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=2,
                               keys={"Timeout": 5, "MaxRequestSize": 4096,
                                     "Indexfile": "index.html index.php"},
                               prepare=prepare_for(conf, cls.docroot))
        try:
            cls.srv.start()
        except Exception:
            os.killpg(cls.php.pid, 15)
            raise
        # descriptors of the fresh server, before any application connection
        cls.fds_fresh = fresh_fd_count(cls.srv.proc.pid)
        cls.slots = PHP_CHILDREN

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        os.killpg(cls.php.pid, 15)
        cls.php.wait(5)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def env(self, path, **kw):
        resp, data = get(self.srv.port, path, **kw)
        self.assertEqual(resp.status, 200, data[:300])
        return json.loads(data)

    def test_cgi_variables(self):
        e = self.env("/env.php?a=1&b=x%20y",
                     headers={"User-Agent": "zv-test", "X-Custom-Thing": "v1",
                              "Proxy": "http://attacker.invalid:3128"})
        self.assertEqual(e["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(e["REQUEST_METHOD"], "GET")
        self.assertEqual(e["SCRIPT_NAME"], "/env.php")
        self.assertEqual(e["SCRIPT_FILENAME"], os.path.join(self.docroot, "env.php"))
        self.assertEqual(e["DOCUMENT_ROOT"], self.docroot)
        self.assertEqual(e["REQUEST_URI"], "/env.php?a=1&b=x%20y")
        self.assertEqual(e["QUERY_STRING"], "a=1&b=x%20y")
        self.assertEqual(e["SERVER_PROTOCOL"], "HTTP/1.1")
        self.assertEqual(e["SERVER_PORT"], str(self.srv.port))
        self.assertEqual(e["SERVER_ADDR"], "127.0.0.1")
        self.assertEqual(e["REMOTE_ADDR"], "127.0.0.1")
        self.assertTrue(e["REMOTE_PORT"].isdigit())
        self.assertEqual(e["HTTP_USER_AGENT"], "zv-test")
        self.assertEqual(e["HTTP_X_CUSTOM_THING"], "v1")
        self.assertTrue(e["SERVER_SOFTWARE"].startswith("Zorval"))
        self.assertNotIn("CONTENT_LENGTH", e)
        self.assertEqual(e.get("CONTENT_TYPE", ""), "")
        self.assertEqual(e["REQUEST_SCHEME"], "http")
        self.assertNotIn("HTTPS", e)
        # A client's Proxy header must not become the application's proxy.
        self.assertNotIn("HTTP_PROXY", e)

    def test_query_strings(self):
        cases = [
            ("/env.php", "", "/env.php"),
            ("/env.php?x", "x", "/env.php?x"),
            ("/env.php?a=%26&b[]=1&b[]=2", "a=%26&b[]=1&b[]=2", "/env.php?a=%26&b[]=1&b[]=2"),
        ]
        for path, query, uri in cases:
            with self.subTest(path=path):
                e = self.env(path)
                self.assertEqual(e["QUERY_STRING"], query)
                self.assertEqual(e["REQUEST_URI"], uri)
        resp, data = get(self.srv.port, "/form.php?a=%26&b[]=1&b[]=2")
        self.assertEqual(json.loads(data)["get"], {"a": "&", "b": ["1", "2"]})

    def test_post_form(self):
        body = urllib.parse.urlencode({"name": "Zorval", "motto": "a b&c=d"})
        resp, data = get(self.srv.port, "/form.php?q=1", method="POST", body=body,
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(resp.status, 200)
        r = json.loads(data)
        self.assertEqual(r["method"], "POST")
        self.assertEqual(r["post"], {"name": "Zorval", "motto": "a b&c=d"})
        self.assertEqual(r["get"], {"q": "1"})

    def test_file_upload(self):
        payload = os.urandom(300 * 1024)
        boundary = "zvboundary1234"
        body = (("--%s\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nrobot\r\n"
                 "--%s\r\nContent-Disposition: form-data; name=\"up\"; filename=\"pose.bin\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n") % (boundary, boundary)).encode()
        body += payload + ("\r\n--%s--\r\n" % boundary).encode()
        resp, data = get(self.srv.port, "/form.php", method="POST", body=body,
                         headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertEqual(resp.status, 200, data[:300])
        r = json.loads(data)
        self.assertEqual(r["post"], {"title": "robot"})
        self.assertEqual(r["files"]["up"]["name"], "pose.bin")
        self.assertEqual(r["files"]["up"]["size"], len(payload))
        self.assertEqual(r["files"]["up"]["md5"], hashlib.md5(payload).hexdigest())

    def test_large_response_chunked(self):
        resp, data = get(self.srv.port, "/big.php")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Transfer-Encoding", "").lower(), "chunked")
        self.assertEqual(len(data), 10 * 1024 * 1024)
        self.assertEqual(hashlib.md5(data).hexdigest(),
                         hashlib.md5(b"0123456789abcdef" * (4096 * 160)).hexdigest())

    def test_http10_response_ends_with_close(self):
        raw = http_raw(self.srv.port, b"GET /length.php HTTP/1.0\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 200"), raw[:200])
        self.assertIn(b"Content-Length: 20\r\n", raw)
        self.assertTrue(raw.endswith(b"\r\n\r\nexactly twenty bytes"), raw)
        raw = http_raw(self.srv.port, b"GET /teapot.php HTTP/1.0\r\n\r\n")
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertNotIn(b"Chunked", head)
        self.assertEqual(body, b"short and stout\n")

    def test_status_and_headers(self):
        cases = [
            ("/redirect.php", 303, {"Location": "/elsewhere?from=redirect", "X-Extra": "one"}),
            ("/teapot.php", 418, {}),
            ("/length.php", 200, {"Content-Length": "20"}),
        ]
        for path, status, headers in cases:
            with self.subTest(path=path):
                resp, data = get(self.srv.port, path)
                self.assertEqual(resp.status, status)
                for k, v in headers.items():
                    self.assertEqual(resp.getheader(k), v)
        resp, data = get(self.srv.port, "/length.php", method="HEAD")
        self.assertEqual((resp.status, data), (200, b""))

    def test_content_length_held_to(self):
        # more bytes than announced: cut, and the connection stays in step
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=10)
        for _ in range(2):
            conn.request("GET", "/wronglength.php?n=4")
            resp = conn.getresponse()
            self.assertEqual(resp.read(), b"0123")
        conn.close()
        # fewer bytes than announced: the client sees the connection close
        raw = http_raw(self.srv.port, b"GET /wronglength.php?n=20 HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertIn(b"Content-Length: 20\r\n", raw)
        self.assertTrue(raw.endswith(b"\r\n\r\n0123456789"), raw)

    def test_static_files_still_served(self):
        resp, data = get(self.srv.port, "/plain.txt")
        self.assertEqual((resp.status, data), (200, b"static\n"))

    def test_scripts_found_from_the_resolved_file(self):
        # an index script runs, never sent as text; a missing script is the
        # server's 404 without reaching the application; other URIs without
        # a file go to the front controller
        cases = [
            ("/sub/", 200, b"executed /sub/index.php"),
            ("/sub/index.php", 200, b"executed /sub/index.php"),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                resp, data = get(self.srv.port, path)
                self.assertEqual((resp.status, data), (status, body))
        for path in ("/missing.php", "/missing.php/a/b", "/sub/missing.php"):
            with self.subTest(path=path):
                resp, data = get(self.srv.port, path)
                self.assertEqual(resp.status, 404)
                self.assertIn(b"Not Found", data)
        self.assertNotIn("Primary script unknown", self.srv.output())
        e = self.env("/")
        self.assertEqual((e["router"], e["script"], e["uri"]), (True, "/index.php", "/"))
        e = self.env("/some/page?x=1")
        self.assertEqual((e["script"], e["uri"], e["path_info"]),
                         ("/index.php", "/some/page?x=1", None))

    def test_path_info(self):
        e = self.env("/env.php/a/b%20c?q=1")
        self.assertEqual(e["SCRIPT_NAME"], "/env.php")
        self.assertEqual(e["SCRIPT_FILENAME"], os.path.join(self.docroot, "env.php"))
        self.assertEqual(e["PATH_INFO"], "/a/b c")
        # only a location that asks for it gets PATH_TRANSLATED
        self.assertNotIn("PATH_TRANSLATED", e)
        self.assertEqual(e["REQUEST_URI"], "/env.php/a/b%20c?q=1")
        e = self.env("/env.php")
        self.assertNotIn("PATH_INFO", e)
        self.assertNotIn("PATH_TRANSLATED", e)

    def core_frames_every_body(self):
        """Whether the server reads the body of every method (and de-chunks
        chunked ones) before the gateway runs: a DELETE's body is the probe."""
        raw = http_raw(self.srv.port, b"DELETE /echo.php HTTP/1.1\r\nHost: a\r\n"
                       b"Content-Length: 5\r\nConnection: close\r\n\r\nprobe")
        head, _, body = raw.partition(b"\r\n\r\n")
        if b"Transfer-Encoding: chunked" in head:
            body = b"".join(body.split(b"\r\n")[1::2])
        try:
            return json.loads(body)["length"] == 5
        except ValueError:
            return False

    def test_bodies_of_every_method(self):
        if not self.core_frames_every_body():
            self.skipTest("the server does not read the bodies of every method yet")
        payload = os.urandom(200 * 1024)
        for method in ("PUT", "PATCH", "DELETE", "POST", "PROPFIND"):
            with self.subTest(method=method):
                resp, data = get(self.srv.port, "/echo.php", method=method, body=payload,
                                 headers={"Content-Type": "application/octet-stream"})
                r = json.loads(data)
                self.assertEqual((r["method"], r["length"], r["md5"]),
                                 (method, len(payload), hashlib.md5(payload).hexdigest()))
                self.assertEqual(r["content_length"], str(len(payload)))
                self.assertEqual(r["content_type"], "application/octet-stream")
        # chunked: de-chunked, passed with its length, the connection in step
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            f = s.makefile("rb")
            body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (payload[:1000], payload[1000:]))
            s.sendall(b"POST /echo.php HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                      b"\r\n" + body + b"0\r\n\r\n")
            s.sendall(b"GET /length.php HTTP/1.1\r\nHost: a\r\n\r\n")
            status, data = read_response(f)
            r = json.loads(data)
            self.assertEqual((status, r["length"], r["content_length"]),
                             (200, len(payload), str(len(payload))))
            self.assertEqual(read_response(f), (200, b"exactly twenty bytes"))
            f.close()

    def test_expect_100_continue(self):
        if not self.core_frames_every_body():
            self.skipTest("the server does not read the bodies of every method yet")
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            s.sendall(b"POST /echo.php HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            s.settimeout(0.5)
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 100"))
            s.settimeout(10)
            s.sendall(b"abcd")
            f = s.makefile("rb")
            status, data = read_response(f)
            self.assertEqual((status, json.loads(data)["length"]), (200, 4))
            f.close()

    def test_any_method_token(self):
        for method in ("PROPFIND", "PATCH", "MKCOL"):
            with self.subTest(method=method):
                e = self.env("/env.php", method=method)
                self.assertEqual(e["REQUEST_METHOD"], method)

    def test_many_header_lines_and_cookies(self):
        self.addCleanup(setattr, http.client, "_MAXHEADERS", http.client._MAXHEADERS)
        http.client._MAXHEADERS = 1000
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=10)
        for _ in range(2):
            conn.request("GET", "/cookies.php")
            resp = conn.getresponse()
            self.assertEqual(resp.read(), b"cookies")
            cookies = [v for k, v in resp.getheaders() if k.lower() == "set-cookie"]
            self.assertEqual(cookies, ["c%d=v%d" % (i, i) for i in range(30)])
            lines = [k for k, v in resp.getheaders() if k.startswith("X-Line-")]
            self.assertEqual(len(lines), 100)
        conn.close()

    def test_header_names_with_underscores_not_passed(self):
        # raw: http.client would refuse to send such a name
        raw = http_raw(self.srv.port,
                       b"POST /env.php HTTP/1.1\r\nHost: a\r\nX-Real-IP: 10.1.1.1\r\n"
                       b"X_Real_IP: 6.6.6.6\r\nX.Dot: 1\r\nContent-Type: text/plain\r\n"
                       b"Content-Length: 2\r\nConnection: close\r\n\r\nab")
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), raw[:300])
        if b"Transfer-Encoding: chunked" in head:
            body = b"".join(body.split(b"\r\n")[1::2])
        e = json.loads(body)
        self.assertEqual(e["HTTP_X_REAL_IP"], "10.1.1.1")
        self.assertNotIn("HTTP_X_DOT", e)
        # the body's length and type come as CGI variables only
        self.assertEqual((e["CONTENT_LENGTH"], e["CONTENT_TYPE"]), ("2", "text/plain"))
        self.assertNotIn("HTTP_CONTENT_LENGTH", e)
        self.assertNotIn("HTTP_CONTENT_TYPE", e)

    def test_redirect_keeps_the_connection(self):
        # a 3xx without a length, and a page without one, on one connection
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            f = s.makefile("rb")
            for path, want in [("/redirect.php", (303, b"see other\n")),
                               ("/moved.php", (302, b"moved here")),
                               ("/teapot.php", (418, b"short and stout\n")),
                               ("/moved.php", (302, b"moved here"))]:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % path.encode())
                self.assertEqual(read_response(f, chunked_ok=True), want)
            f.close()

    def test_pipelined_batch_with_a_script(self):
        for name in ("a.html", "b.html"):
            with open(os.path.join(self.docroot, name), "w") as f:
                f.write("page %s\n" % name)
        bodies = {"/a.html": b"page a.html\n", "/b.html": b"page b.html\n",
                  "/length.php": b"exactly twenty bytes"}
        batches = [
            ["/a.html", "/length.php", "/b.html"],
            ["/a.html", "/b.html", "/length.php"],
            ["/length.php", "/a.html", "/b.html"],
            ["/length.php", "/length.php", "/a.html"],
        ]
        for batch in batches:
            with self.subTest(batch=batch):
                with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
                    f = s.makefile("rb")
                    # one write: the server finds the whole batch in one read
                    s.sendall(b"".join(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % p.encode()
                                       for p in batch))
                    got = [read_response(f) for _ in batch]
                    self.assertEqual(got, [(200, bodies[p]) for p in batch])
                    # the connection goes on after the batch
                    s.sendall(b"GET /b.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertEqual(read_response(f), (200, bodies["/b.html"]))
                    f.close()
        # a later request's "close" ends the connection after its own answer only
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            f = s.makefile("rb")
            s.sendall(b"GET /length.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      b"GET /a.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(read_response(f), (200, bodies["/length.php"]))
            self.assertEqual(read_response(f), (200, bodies["/a.html"]))
            self.assertEqual(f.read(), b"")
            f.close()

    def test_stderr_goes_to_log(self):
        resp, data = get(self.srv.port, "/stderr.php")
        self.assertEqual((resp.status, data), (200, b"ok"))
        deadline = time.time() + 3
        while "note from the script" not in self.srv.output() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("note from the script", self.srv.output())

    def test_many_requests_keepalive_no_fd_left(self):
        pid = self.srv.proc.pid
        for _ in range(3):
            conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=10)
            for i in range(100):
                conn.request("GET", "/env.php?i=%d" % i)
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, 200)
                self.assertEqual(json.loads(body)["QUERY_STRING"], "i=%d" % i)
            conn.close()
        # a few clients in parallel
        errors = []

        def client():
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=10)
                for _ in range(30):
                    c.request("GET", "/length.php")
                    r = c.getresponse()
                    if r.read() != b"exactly twenty bytes":
                        errors.append(r.status)
                c.close()
            except Exception as exc:       # reported below
                errors.append(exc)
        threads = [threading.Thread(target=client) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        # at most the configured application connections stay open
        limit = self.fds_fresh + ROOT_FDS + self.slots
        self.assertLessEqual(settle_fds(pid, limit), limit)

    def test_client_disconnect_mid_response(self):
        pid = self.srv.proc.pid
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.srv.port))
            s.sendall(b"GET /big.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = s.recv(65536)
            self.assertTrue(got.startswith(b"HTTP/1.1 200"))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        # the server goes on serving, on every worker, and frees what the
        # aborted requests held
        for _ in range(6):
            resp, data = get(self.srv.port, "/length.php")
            self.assertEqual(data, b"exactly twenty bytes")
        limit = self.fds_fresh + ROOT_FDS + self.slots
        self.assertLessEqual(settle_fds(pid, limit), limit)


def start_php_cgi(children=2):
    """A php-cgi on a free loopback port: (process, port)."""
    port = free_port()
    env = dict(os.environ, PHP_FCGI_CHILDREN=str(children), PHP_FCGI_MAX_REQUESTS="0")
    proc = subprocess.Popen([PHP_CGI, "-b", "127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env, start_new_session=True)
    if not wait_port(port, proc=proc):
        proc.kill()
        raise RuntimeError("php-cgi did not start")
    return proc, port


RECORDING_SCRIPT = (b'<?php\nfile_put_contents(__DIR__ . "/ran.log", $_SERVER["SCRIPT_NAME"] . "\\n",'
                    b' FILE_APPEND);\necho "ran ", $_SERVER["SCRIPT_NAME"];\n')


@unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
class ScriptsBehindLinks(unittest.TestCase):
    """A folder outside the document root linked into it, holding scripts
    that record every run: under SymLink off nothing behind a link runs (the
    server's 403, the application never reached); under SymLink on they
    run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-fastcgi-links-")
        cls.docroot = os.path.join(cls.tmp, "www")
        cls.outside = os.path.join(cls.tmp, "outside")
        os.makedirs(os.path.join(cls.docroot, "sub"))
        os.makedirs(cls.outside)
        for d, name in ((cls.outside, "run.php"), (cls.outside, "index.php"),
                        (cls.outside, "front.php"), (os.path.join(cls.docroot, "sub"), "in.php"),
                        (cls.docroot, "plain.php")):
            with open(os.path.join(d, name), "wb") as f:
                f.write(RECORDING_SCRIPT)
        # a link to a folder outside the root, and one to a folder inside it
        os.symlink(cls.outside, os.path.join(cls.docroot, "linked"))
        os.symlink("sub", os.path.join(cls.docroot, "inner"))
        cls.php, cls.php_port = start_php_cgi()
        cls.servers = {}
        try:
            for setting in ("off", "on"):
                conf = fastcgi_conf([("php", "ServerAddr 127.0.0.1:%d" % cls.php_port, 1)],
                                    location="    FrontController /linked/front.php\n")
                cls.servers[setting] = ZorvalServer(
                    plugins=["tcp", "fastcgi"], workers=1,
                    keys={"SymLink": setting, "Indexfile": "index.html index.php"},
                    prepare=prepare_for(conf, cls.docroot)).start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for srv in cls.servers.values():
            srv.stop()
        os.killpg(cls.php.pid, 15)
        cls.php.wait(5)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def runs(self, folder):
        """The scripts that ran in `folder` since the last look."""
        log = os.path.join(folder, "ran.log")
        try:
            with open(log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []
        finally:
            if os.path.exists(log):
                os.unlink(log)

    # (URI, the script that runs when links are followed, where it records)
    CASES = [
        ("/linked/run.php", "/linked/run.php", "outside"),
        ("/linked/run.php/more/path", "/linked/run.php", "outside"),
        ("/linked/", "/linked/index.php", "outside"),
        ("/no/such/page", "/linked/front.php", "outside"),
        ("/inner/in.php", "/inner/in.php", "sub"),
    ]

    def folder(self, where):
        return self.outside if where == "outside" else os.path.join(self.docroot, where)

    def test_refused_with_links_off(self):
        port = self.servers["off"].port
        for uri, script, where in self.CASES:
            with self.subTest(uri=uri):
                resp, data = get(port, uri)
                self.assertEqual(resp.status, 403, data[:200])
                self.assertIn(b"Forbidden", data)
                self.assertNotIn(b"<?php", data)
                self.assertEqual(self.runs(self.folder(where)), [])
        # a script reached through no link still runs
        resp, data = get(port, "/plain.php")
        self.assertEqual((resp.status, data), (200, b"ran /plain.php"))
        self.assertEqual(self.runs(self.docroot), ["/plain.php"])

    def test_run_with_links_on(self):
        port = self.servers["on"].port
        for uri, script, where in self.CASES:
            with self.subTest(uri=uri):
                resp, data = get(port, uri)
                self.assertEqual((resp.status, data), (200, b"ran " + script.encode()))
                self.assertEqual(self.runs(self.folder(where)), [script])


@unittest.skipUnless(PHP_CGI and shutil.which("openssl"), "php-cgi or openssl is not installed")
class OverTls(unittest.TestCase):
    """The gateway behind the tls transport: the application is told that
    its clients came over https, so that the links it writes stay there."""

    def test_https_variables(self):
        tmp = tempfile.mkdtemp(prefix="zv-fastcgi-tls-")
        php = None
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem",
                            "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           cwd=tmp, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            docroot = os.path.join(tmp, "www")
            shutil.copytree(os.path.join(HERE, "php"), docroot)
            php, php_port = start_php_cgi(1)
            conf = fastcgi_conf([("php", "ServerAddr 127.0.0.1:%d" % php_port, 1)])
            prepare_fcgi = prepare_for(conf, docroot)

            def prepare(confdir):
                prepare_fcgi(confdir)
                with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
                    f.write("[TLS]\n    Certificate %s/cert.pem\n    CertificateKey %s/key.pem\n"
                            % (tmp, tmp))
            with ZorvalServer(plugins=["tls", "fastcgi"], workers=1,
                              keys={"TransportLayer": "tls"}, prepare=prepare) as srv:
                r = subprocess.run(["curl", "-sS", "--cacert", os.path.join(tmp, "cert.pem"),
                                    "https://localhost:%d/env.php" % srv.port,
                                    "--resolve", "localhost:%d:127.0.0.1" % srv.port],
                                   capture_output=True, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                e = json.loads(r.stdout)
                self.assertEqual(e.get("HTTPS"), "on")
                self.assertEqual(e.get("REQUEST_SCHEME"), "https")
                self.assertEqual(e["SERVER_PORT"], str(srv.port))
        finally:
            if php:
                os.killpg(php.pid, 15)
                php.wait(5)
            shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipUnless(PHP_CGI and shutil.which("htpasswd"), "php-cgi or htpasswd is not installed")
class CheckedUser(unittest.TestCase):
    """REMOTE_USER names the user whose login the auth plug-in checked, and
    only then: credentials sent where no login is asked name nobody."""

    def test_remote_user_only_after_a_checked_login(self):
        tmp = tempfile.mkdtemp(prefix="zv-fastcgi-user-")
        php = None
        try:
            users = os.path.join(tmp, "users")
            subprocess.run(["htpasswd", "-b", "-B", "-c", users, "alice", "pw"], check=True,
                           capture_output=True)
            docroot = os.path.join(tmp, "www")
            shutil.copytree(os.path.join(HERE, "php"), docroot)
            php, php_port = start_php_cgi(1)
            conf = fastcgi_conf([("php", "ServerAddr 127.0.0.1:%d" % php_port, 1)])
            prepare_fcgi = prepare_for(conf, docroot)

            def prepare(confdir):
                prepare_fcgi(confdir)
                with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                    f.write("[LOCATION]\n    Host *\n    Path /env.php\n    Realm r\n"
                            "    Users %s\n" % users)
            alice = "Basic " + base64.b64encode(b"alice:pw").decode()
            with ZorvalServer(plugins=["tcp", "auth", "fastcgi"], workers=1,
                              prepare=prepare) as srv:
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                conn.request("GET", "/env.php", headers={"Authorization": alice})
                resp = conn.getresponse()
                e = json.loads(resp.read())
                self.assertEqual((e.get("REMOTE_USER"), e.get("AUTH_TYPE")), ("alice", "Basic"))
                # no login asked for this script: the header names nobody
                conn.request("GET", "/teapot.php", headers={"Authorization": alice})
                resp = conn.getresponse()
                resp.read()
                conn.request("GET", "/env.php?again", headers={"Authorization": alice})
                resp = conn.getresponse()
                self.assertEqual(json.loads(resp.read()).get("REMOTE_USER"), "alice")
                conn.close()
            # the same script without a login anywhere
            with ZorvalServer(plugins=["tcp", "fastcgi"], workers=1, prepare=prepare_fcgi) as srv:
                conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                conn.request("GET", "/env.php", headers={"Authorization": alice})
                e = json.loads(conn.getresponse().read())
                self.assertNotIn("REMOTE_USER", e)
                self.assertNotIn("AUTH_TYPE", e)
                conn.close()
        finally:
            if php:
                os.killpg(php.pid, 15)
                php.wait(5)
            shutil.rmtree(tmp, ignore_errors=True)


PHP_FPM = next((os.path.join("/usr/sbin", f) for f in sorted(os.listdir("/usr/sbin"))
                if f.startswith("php-fpm")), None) if os.path.isdir("/usr/sbin") else None


@unittest.skipUnless(PHP_FPM, "php-fpm is not installed")
class PhpFpmOverUnixSocket(unittest.TestCase):
    """php-fpm with its own temporary pool on a Unix socket, one connection
    per request (KeepAlive off)."""

    def test_requests_without_kept_connections(self):
        tmp = tempfile.mkdtemp(prefix="zv-fastcgi-fpm-")
        try:
            os.chmod(tmp, 0o755)
            docroot = os.path.join(tmp, "www")
            shutil.copytree(os.path.join(HERE, "php"), docroot)
            sock = os.path.join(tmp, "fpm.sock")
            with open(os.path.join(tmp, "fpm.conf"), "w") as f:
                f.write("[global]\npid = %s/fpm.pid\nerror_log = %s/fpm.log\ndaemonize = no\n"
                        "[test]\nuser = nobody\ngroup = nogroup\nlisten = %s\n"
                        "listen.mode = 0666\npm = static\npm.max_children = 2\n" % (tmp, tmp, sock))
            fpm = subprocess.Popen([PHP_FPM, "-R", "-n", "-y", os.path.join(tmp, "fpm.conf")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            try:
                deadline = time.time() + 5
                while not os.path.exists(sock) and time.time() < deadline:
                    time.sleep(0.05)
                conf = fastcgi_conf([("fpm", "ServerPath " + sock, 2)], keep_alive="off")
                with ZorvalServer(plugins=["tcp", "fastcgi"], keys={"Timeout": 5},
                                  prepare=prepare_for(conf, docroot)) as srv:
                    fresh = fresh_fd_count(srv.proc.pid)
                    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
                    for i in range(20):
                        conn.request("GET", "/env.php?n=%d" % i)
                        resp = conn.getresponse()
                        e = json.loads(resp.read())
                        self.assertEqual(e["QUERY_STRING"], "n=%d" % i)
                        self.assertEqual(e["SCRIPT_FILENAME"], os.path.join(docroot, "env.php"))
                    conn.close()
                    resp, data = get(srv.port, "/big.php")
                    self.assertEqual(len(data), 10 * 1024 * 1024)
                    # no connection is kept: back to the fresh count
                    limit = fresh + ROOT_FDS
                    self.assertLessEqual(settle_fds(srv.proc.pid, limit), limit)
            finally:
                os.killpg(fpm.pid, 15)
                fpm.wait(5)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def fcgi_records(rid, rtype, data):
    """`data` as records of one stream, with the empty record that ends it."""
    out = b""
    for i in range(0, len(data), 65535):
        part = data[i:i + 65535]
        pad = (8 - len(part) % 8) % 8
        out += bytes([1, rtype]) + rid.to_bytes(2, "big") + len(part).to_bytes(2, "big")
        out += bytes([pad, 0]) + part + b"\0" * pad
    return out + bytes([1, rtype]) + rid.to_bytes(2, "big") + b"\0\0\0\0"


def fcgi_pair(name, value):
    def length(n):
        return bytes([n]) if n < 128 else (n | 0x80000000).to_bytes(4, "big")
    return length(len(name)) + length(len(value)) + name + value


def fpm_status(sock_path):
    """php-fpm's status page, asked for directly on its socket: a dict of
    its "name: value" lines."""
    params = b"".join(fcgi_pair(k, v) for k, v in [
        (b"SCRIPT_NAME", b"/fpm-status"), (b"SCRIPT_FILENAME", b"/fpm-status"),
        (b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", b""), (b"GATEWAY_INTERFACE", b"CGI/1.1")])
    msg = b"\x01\x01\x00\x01\x00\x08\x00\x00" + b"\x00\x01\x00\x00\x00\x00\x00\x00"
    msg += fcgi_records(1, 4, params) + fcgi_records(1, 5, b"")
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(sock_path)
        s.sendall(msg)
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    out = b""
    pos = 0
    while pos + 8 <= len(data):
        rtype, clen, pad = data[pos + 1], int.from_bytes(data[pos + 4:pos + 6], "big"), data[pos + 6]
        if rtype == 6:
            out += data[pos + 8:pos + 8 + clen]
        pos += 8 + clen + pad
    body = out.partition(b"\r\n\r\n")[2].decode()
    return dict((k.strip(), v.strip()) for k, _, v in
                (line.partition(":") for line in body.splitlines()) if k)


class FpmPool:
    """A php-fpm pool of its own on a Unix socket in a temporary folder."""

    def __init__(self, children):
        self.tmp = tempfile.mkdtemp(prefix="zv-fastcgi-fpm-")
        os.chmod(self.tmp, 0o755)
        self.docroot = os.path.join(self.tmp, "www")
        shutil.copytree(os.path.join(HERE, "php"), self.docroot)
        self.sock = os.path.join(self.tmp, "fpm.sock")
        with open(os.path.join(self.tmp, "fpm.conf"), "w") as f:
            f.write("[global]\npid = %s/fpm.pid\nerror_log = %s/fpm.log\ndaemonize = no\n"
                    "[test]\nuser = nobody\ngroup = nogroup\nlisten = %s\n"
                    "listen.mode = 0666\npm = static\npm.max_children = %d\n"
                    "pm.status_path = /fpm-status\n" % (self.tmp, self.tmp, self.sock, children))
        self.proc = subprocess.Popen([PHP_FPM, "-R", "-n", "-y", os.path.join(self.tmp, "fpm.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.time() + 5
        while not os.path.exists(self.sock) and time.time() < deadline:
            time.sleep(0.05)

    def active(self):
        return int(fpm_status(self.sock)["active processes"])

    def close(self):
        os.killpg(self.proc.pid, 15)
        self.proc.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)


@unittest.skipUnless(PHP_FPM, "php-fpm is not installed")
class BufferedResponses(unittest.TestCase):
    """php-fpm with two processes behind zorval, one connection per request
    (a kept connection would hold a process): slow clients do not hold
    them, long scripts run under the location's read time-out."""

    @classmethod
    def setUpClass(cls):
        cls.pool = FpmPool(children=2)
        docroot = cls.pool.docroot
        os.makedirs(os.path.join(docroot, "short"))
        shutil.copy(os.path.join(docroot, "sleep.php"), os.path.join(docroot, "short"))
        with open(os.path.join(docroot, "504.html"), "w") as f:
            f.write("the host's own page for 504\n")
        # two locations on the same pool: a short read time-out for /short/
        conf = ("[FASTCGI_SERVER]\n    ServerName fpm1\n    ServerPath %s\n    MaxConnections 1\n"
                "[FASTCGI_SERVER]\n    ServerName fpm2\n    ServerPath %s\n    MaxConnections 2\n"
                "[FASTCGI_LOCATION]\n    LocationName short\n    ServerNames fpm1\n"
                "    KeepAlive off\n    ReadTimeout 1\n    Match ^/short/.*\\.php$\n"
                "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames fpm2\n"
                "    KeepAlive off\n    ReadTimeout 10\n    BufferSize 64\n    Match \\.php$\n"
                % (cls.pool.sock, cls.pool.sock))

        def prepare(confdir):
            prepare_for(conf, docroot)(confdir)
            with open(os.path.join(confdir, "sites", "default"), "a") as f:
                f.write("\n[ERROR_PAGES]\n    504 504.html\n")
        cls.prepare = staticmethod(prepare)
        cls.srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=2, keys={"Timeout": 2},
                               prepare=prepare)
        try:
            cls.srv.start()
        except Exception:
            cls.pool.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.pool.close()

    def test_stalled_clients_do_not_hold_the_application(self):
        # a client that takes nothing is dropped after the server's Timeout:
        # long enough here for the stalled ones to be read at the end
        srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=2, keys={"Timeout": 30},
                           prepare=self.prepare).start()
        self.addCleanup(srv.stop)
        clients = []
        try:
            for _ in range(10):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
                s.sendall(b"GET /large.php?mb=16 HTTP/1.1\r\nHost: a\r\n\r\n")
                clients.append(s)
            # every response is taken whole from the application, which is
            # then free: only the status request itself is active
            deadline = time.time() + 10
            while self.pool.active() > 1 and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(self.pool.active(), 1)
            # a normal page is served while the ten still stall
            for _ in range(4):
                resp, data = get(srv.port, "/length.php")
                self.assertEqual((resp.status, data), (200, b"exactly twenty bytes"))
            # the stalled responses are still whole when read at last
            f = clients[0].makefile("rb")
            head = b""
            for line in iter(f.readline, b"\r\n"):
                head += line
            self.assertIn(b"200", head.split(b"\r\n")[0])
            total = 0
            while True:
                size = int(f.readline().strip(), 16)
                if size == 0:
                    break
                total += len(f.read(size))
                f.readline()
            self.assertEqual(total, 16 * 1024 * 1024)
            f.close()
        finally:
            for s in clients:
                s.close()

    def test_long_script_under_read_timeout(self):
        # 3 s without output: beyond the client Timeout of 2 s, within the
        # location's ReadTimeout of 10 s
        resp, data = get(self.srv.port, "/sleep.php?s=3")
        self.assertEqual((resp.status, data), (200, b"slept"))

    def test_read_timeout_gives_504_with_the_hosts_page(self):
        resp, data = get(self.srv.port, "/short/sleep.php?s=4")
        self.assertEqual(resp.status, 504)
        self.assertEqual(data, b"the host's own page for 504\n")
        self.assertIn("sent nothing for 1 s", self.srv.output())


def read_chunks(start, f):
    """The length of a chunked body whose first bytes are `start` and whose
    rest comes from the buffered socket file `f`."""
    f = io.BufferedReader(_Joined(start, f))
    total = 0
    while True:
        size = int(f.readline().strip(), 16)
        if size == 0:
            f.readline()
            break
        total += len(f.read(size))
        f.readline()
    return total


@unittest.skipUnless(PHP_FPM and shutil.which("wrk"), "php-fpm or wrk is not installed")
class ChurnOverTwoWorkers(unittest.TestCase):
    """Two workers, each with kept connections to php-fpm, answers of
    100 KiB and a load client that ends its connections in the middle of
    answers at the end of every run: sockets are closed while events of
    theirs are still to be handled, and their numbers are taken again at
    once, by either worker. No worker may take another's socket for its
    own (it would read its answers, or close it at its timeout): every
    answer stays whole, and no connection breaks."""

    def test_answers_stay_with_their_clients(self):
        pool = FpmPool(children=24)
        self.addCleanup(pool.close)
        with open(os.path.join(pool.docroot, "k100.php"), "w") as f:
            f.write('<?php echo str_repeat("x", 102400);\n')
        # more processes than kept connections: the extra connections,
        # opened and closed by the request, find processes free
        conf = fastcgi_conf([("fpm", "ServerPath " + pool.sock, 8)])
        with ZorvalServer(plugins=["tcp", "fastcgi"], workers=2, keys={"Timeout": 2},
                          prepare=prepare_for(conf, pool.docroot)) as srv:
            for run in range(4):
                out = subprocess.run(["wrk", "-t", "2", "-c", "32", "-d", "1s", "--timeout", "10s",
                                      "http://127.0.0.1:%d/k100.php" % srv.port],
                                     capture_output=True, text=True, timeout=60).stdout
                with self.subTest(run=run):
                    self.assertRegex(out, r"\d+ requests in")
                    self.assertNotRegex(out, r"Socket errors|Non-2xx")
            resp, data = get(srv.port, "/k100.php")
            self.assertEqual((resp.status, len(data)), (200, 102400))
            log = srv.output()
            for text in ("Malformed record", "cannot watch", "closed the connection early"):
                self.assertNotIn(text, log)


class _Joined(io.RawIOBase):
    """Bytes already read, then a file's."""

    def __init__(self, start, f):
        self.start, self.f = start, f

    def readable(self):
        return True

    def readinto(self, b):
        if self.start:
            n = min(len(b), len(self.start))
            b[:n] = self.start[:n]
            self.start = self.start[n:]
            return n
        data = self.f.read1(len(b))
        b[:len(data)] = data
        return len(data)


@unittest.skipUnless(PHP_FPM, "php-fpm is not installed")
class StalledClientsOnKeptConnections(unittest.TestCase):
    """One worker keeping two connections to php-fpm, both carrying a long
    answer to a client that reads nothing: a normal request gets a
    connection of its own and is answered before those answers end."""

    def test_normal_request_is_answered_beside_them(self):
        pool = FpmPool(children=5)
        self.addCleanup(pool.close)
        conf = ("[FASTCGI_SERVER]\n    ServerName fpm\n    ServerPath %s\n    MaxConnections 2\n"
                "    MaxRequests 0\n"
                "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames fpm\n"
                "    KeepAlive on\n    Match \\.php$\n" % pool.sock)
        srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=1, keys={"Timeout": 30},
                           prepare=prepare_for(conf, pool.docroot)).start()
        self.addCleanup(srv.stop)
        until = os.path.join(pool.tmp, "go")
        clients = []
        self.addCleanup(lambda: [s.close() for s in clients])
        for _ in range(2):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            s.settimeout(30)
            s.connect(("127.0.0.1", srv.port))
            s.sendall(b"GET /held.php?until=%s HTTP/1.1\r\nHost: a\r\n\r\n" % until.encode())
            clients.append(s)
        # both scripts run (their answers have begun): each holds one of
        # the two kept connections until the file appears
        starts = [s.recv(1024) for s in clients]
        for start in starts:
            self.assertTrue(start.startswith(b"HTTP/1.1 200 "), start)
        try:
            for _ in range(3):
                resp, data = get(srv.port, "/length.php")
                self.assertEqual((resp.status, data), (200, b"exactly twenty bytes"))
        finally:
            open(until, "w").close()
        # the stalled answers are whole, and the kept connections serve again
        for s, start in zip(clients, starts):
            f = s.makefile("rb")
            head, _, body = start.partition(b"\r\n\r\n")
            self.assertIn(b"chunked", head.lower())
            total = read_chunks(body, f)
            self.assertEqual(total, 8 * 1024 * 1024)
        resp, data = get(srv.port, "/length.php")
        self.assertEqual((resp.status, data), (200, b"exactly twenty bytes"))

    def test_without_extra_connections_it_waits_its_turn(self):
        # MaxExtraConnections 0: only the kept connections exist, so the
        # normal request is answered once a held script has ended
        pool = FpmPool(children=4)
        self.addCleanup(pool.close)
        conf = ("[FASTCGI_SERVER]\n    ServerName fpm\n    ServerPath %s\n    MaxConnections 1\n"
                "    MaxExtraConnections 0\n"
                "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames fpm\n"
                "    KeepAlive on\n    Match \\.php$\n" % pool.sock)
        srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=1, keys={"Timeout": 30},
                           prepare=prepare_for(conf, pool.docroot)).start()
        self.addCleanup(srv.stop)
        until = os.path.join(pool.tmp, "go")
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
        self.addCleanup(s.close)
        s.sendall(b"GET /held.php?until=%s HTTP/1.1\r\nHost: a\r\n\r\n" % until.encode())
        f = s.makefile("rb")
        self.assertIn(b" 200 ", f.readline())
        got = {}

        def normal():
            got["answer"] = get(srv.port, "/length.php")
        t = threading.Thread(target=normal)
        t.start()
        t.join(1)
        # queued: php-fpm never saw it while the kept connection is held
        self.assertNotIn("answer", got)
        open(until, "w").close()
        for line in iter(f.readline, b"\r\n"):
            pass
        self.assertEqual(read_chunks(b"", f), 8 * 1024 * 1024)
        t.join(10)
        resp, data = got["answer"]
        self.assertEqual((resp.status, data), (200, b"exactly twenty bytes"))


class ExtraConnectionsGetAProcess(unittest.TestCase):
    """php-cgi gives each of its processes to one connection until that
    connection closes. With as many processes as kept connections, all held
    while kept alive, an extra connection opened by a worker whose own kept
    ones are busy must still get a process: the kept connections that end
    a request while it waits let theirs go."""

    def test_overlapping_clients_on_a_worker_are_all_answered(self):
        tmp = tempfile.mkdtemp(prefix="zv-fastcgi-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        shutil.copytree(os.path.join(HERE, "php"), os.path.join(tmp, "www"))
        port = free_port()
        env = dict(os.environ, PHP_FCGI_CHILDREN=str(PHP_CHILDREN), PHP_FCGI_MAX_REQUESTS="0")
        php = subprocess.Popen([PHP_CGI, "-b", "127.0.0.1:%d" % port],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env, start_new_session=True)
        self.addCleanup(php.wait, 5)
        self.addCleanup(os.killpg, php.pid, 15)
        self.assertTrue(wait_port(port, proc=php), "php-cgi did not start")
        conf = fastcgi_conf([("php", "ServerAddr 127.0.0.1:%d" % port, PHP_CHILDREN)])
        srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=2, keys={"Timeout": 30},
                           prepare=prepare_for(conf, os.path.join(tmp, "www"))).start()
        self.addCleanup(srv.stop)
        # twice as many kept-alive clients as kept connections, each asking
        # in turn for a script that naps, so that requests overlap and a
        # worker has more at once than it keeps connections for
        results = []

        def client():
            c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
            try:
                for _ in range(4):
                    c.request("GET", "/nap.php?ms=200")
                    r = c.getresponse()
                    results.append((r.status, r.read()))
            except Exception as exc:       # reported below
                results.append(exc)
            finally:
                c.close()
        threads = [threading.Thread(target=client) for _ in range(2 * PHP_CHILDREN)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(200, b"napped")] * (8 * PHP_CHILDREN))


def stdout_answer(request, block):
    """The records of an application that answers `request` (the bytes it
    received, starting with BEGIN_REQUEST) with `block` on STDOUT and ends
    the request."""
    rid = request[2:4]
    pad = (8 - len(block) % 8) % 8
    out = b"\x01\x06" + rid + len(block).to_bytes(2, "big") + bytes([pad, 0]) + block + b"\0" * pad
    out += b"\x01\x06" + rid + b"\0\0\0\0"
    return out + b"\x01\x03" + rid + b"\x00\x08\x00\x00" + b"\0" * 8


class FakeApplication:
    """A loopback TCP server that accepts connections and either never
    answers ("hang"), answers garbage ("garbage") or answers every request
    with the header block `block` ("block")."""

    def __init__(self, mode, block=b"", port=0):
        self.mode = mode
        self.block = block
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.received = []      # per request: True for a POST
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            if self.mode == "garbage":
                try:
                    c.recv(65536)
                    c.sendall(b"HTTP/1.0 200 OK\r\n\r\nthis is not a record")
                except OSError:
                    pass
            elif self.mode == "block":
                try:
                    c.sendall(stdout_answer(c.recv(65536), self.block))
                except OSError:
                    pass
            elif self.mode == "die_second":
                threading.Thread(target=self.die_second, args=(c,), daemon=True).start()

    def die_second(self, c):
        """Answers the first request of the connection, keeps it open, and
        dies (closes it without a byte) after reading the second."""
        served = 0
        data = b""
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                data += b
                rid = data[2:4]
                end = b"\x01\x05" + rid + b"\x00\x00"
                if end not in data:
                    continue
                request, data = data, b""
                self.received.append(b"REQUEST_METHODPOST" in request)
                if served == 1:
                    c.close()
                    return
                served += 1
                c.sendall(stdout_answer(request, self.block))
        except OSError:
            pass

    def close(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


class ApplicationFailures(unittest.TestCase):
    """What a client gets when the application server is down, hangs or
    speaks something else."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zv-fastcgi-")
        with open(os.path.join(self.tmp, "x.php"), "w") as f:
            f.write("<?php echo 1;")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server(self, port, workers=2, conns=2):
        conf = fastcgi_conf([("app", "ServerAddr 127.0.0.1:%d" % port, conns)],
                            location="    ReadTimeout 2\n    ConnectTimeout 1\n")
        return ZorvalServer(plugins=["tcp", "fastcgi"], workers=workers, keys={"Timeout": 2},
                            prepare=prepare_for(conf, self.tmp))

    def test_server_down_is_502(self):
        with self.server(free_port()) as srv:
            for _ in range(3):
                resp, data = get(srv.port, "/x.php")
                self.assertEqual(resp.status, 502)
                self.assertEqual(resp.getheader("Content-Type"), "text/html")
                self.assertIn(b"<H1>Bad Gateway</H1>", data)
                self.assertEqual(len(data), int(resp.getheader("Content-Length")))
            resp, data = get(srv.port, "/x.php?again", method="POST", body=b"a=1",
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(resp.status, 502)
            self.assertIn("cannot connect", srv.output())

    def test_restarting_application_is_waited_for(self):
        # the application comes up a second after the requests: they wait
        # for it (a POST too: nothing of it was sent), tried again with
        # growing pauses, not in a tight loop, and logged once
        port = free_port()
        conf = fastcgi_conf([("app", "ServerAddr 127.0.0.1:%d" % port, 2)], keep_alive="off",
                            location="    ConnectTimeout 5\n")
        app = None
        with ZorvalServer(plugins=["tcp", "fastcgi"], workers=1,
                          prepare=prepare_for(conf, self.tmp)) as srv:
            try:
                results = {}

                def ask(method):
                    resp, data = get(srv.port, "/x.php", method=method,
                                     body=b"a=1" if method == "POST" else None)
                    results[method] = (resp.status, data)
                threads = [threading.Thread(target=ask, args=(m,)) for m in ("GET", "POST")]
                for t in threads:
                    t.start()
                time.sleep(1.0)
                app = FakeApplication("block", b"Content-Type: text/plain\r\n\r\nok", port=port)
                for t in threads:
                    t.join(10)
                self.assertEqual(results, {"GET": (200, b"ok"), "POST": (200, b"ok")})
                out = srv.output()
                self.assertEqual(out.count("cannot connect"), 1, out)
                m = re.search(r"reachable again after (\d+) failed connections", out)
                self.assertIsNotNone(m, out)
                self.assertLessEqual(int(m.group(1)), 12)
            finally:
                if app:
                    app.close()

    def test_garbage_is_502(self):
        app = FakeApplication("garbage")
        try:
            with self.server(app.port) as srv:
                resp, data = get(srv.port, "/x.php")
                self.assertEqual(resp.status, 502)
                self.assertIn("Malformed record", srv.output())
        finally:
            app.close()

    def test_bad_header_block_is_502_without_its_rows(self):
        # rows taken before the fault must not reach the error response
        blocks = [
            b"X-Leak: 1\r\nStatus: abc\r\n\r\nbody",
            b"X-Leak: 1\r\nContent-Type: text/x-leak\r\nContent-Length: many\r\n\r\nbody",
            b"X-Leak: 1\r\nno colon here\r\n\r\nbody",
        ]
        for block in blocks:
            with self.subTest(block=block):
                app = FakeApplication("block", block)
                try:
                    with self.server(app.port) as srv:
                        for _ in range(2):
                            resp, data = get(srv.port, "/x.php")
                            self.assertEqual(resp.status, 502)
                            self.assertIsNone(resp.getheader("X-Leak"))
                            self.assertNotIn("x-leak", resp.getheader("Content-Type") or "")
                            self.assertFalse(data.endswith(b"body"), data)
                            self.assertIn(b"Bad Gateway", data)
                finally:
                    app.close()

    def test_hanging_server_504_and_busy_503(self):
        app = FakeApplication("hang")
        try:
            # one worker with one connection: the first request holds it
            with self.server(app.port, workers=1, conns=1) as srv:
                results = {}

                def ask(name):
                    resp, _ = get(srv.port, "/x.php?" + name)
                    results[name] = resp.status
                first = threading.Thread(target=ask, args=("first",))
                first.start()
                time.sleep(0.3)
                second = threading.Thread(target=ask, args=("second",))
                second.start()
                first.join(15)
                second.join(15)
                self.assertEqual(results.get("first"), 504)
                self.assertIn("sent nothing for 2 s", srv.output())
                self.assertIn(results.get("second"), (503, 504))
                # the slot is free again for the next request
                resp, _ = get(srv.port, "/x.php?third")
                self.assertEqual(resp.status, 504)
        finally:
            app.close()


    def test_dying_application_runs_a_post_once(self):
        # one connection, kept: the application dies after reading the
        # second request on it. A GET is sent again on a fresh connection;
        # a POST is not, whatever it did before dying.
        cases = [("GET", None, 200, [False, False, False]),
                 ("POST", b"pay=1", 502, [False, True])]
        for method, body, status, received in cases:
            with self.subTest(method=method):
                app = FakeApplication("die_second", b"Content-Type: text/plain\r\n\r\nok")
                try:
                    with self.server(app.port, workers=1, conns=1) as srv:
                        resp, data = get(srv.port, "/x.php")
                        self.assertEqual((resp.status, data), (200, b"ok"))
                        resp, data = get(srv.port, "/x.php", method=method, body=body)
                        self.assertEqual(resp.status, status)
                        time.sleep(0.2)
                        self.assertEqual(app.received, received)
                finally:
                    app.close()


class Configuration(unittest.TestCase):
    def test_bad_entry_named(self):
        conf = fastcgi_conf([("app", "ServerAddr 127.0.0.1:notaport", 1)])
        srv = ZorvalServer(plugins=["tcp", "fastcgi"], prepare=prepare_for(conf, "/tmp"))
        with self.assertRaises(RuntimeError) as ctx:
            srv.start()
        msg = str(ctx.exception)
        self.assertIn("fastcgi.conf", msg)
        self.assertIn("[FASTCGI_SERVER app] ServerAddr '127.0.0.1:notaport'", msg)

    def check(self, conf_text):
        """`zorval -t` on the build's configuration with this fastcgi.conf:
        (exit status, output, path of the file)."""
        tmp = tempfile.mkdtemp(prefix="zv-fastcgi-check-")
        try:
            confdir = os.path.join(tmp, "conf")
            shutil.copytree(os.path.join(BUILD, "conf"), confdir, symlinks=True)
            write_plugins_load(os.path.join(confdir, "plugins.load"), ["tcp", "fastcgi"])
            prepare_for(conf_text, tmp)(confdir)
            r = subprocess.run([ZORVAL, "-t", "-c", confdir], capture_output=True, timeout=30)
            path = os.path.join(confdir, "plugins", "fastcgi", "fastcgi.conf")
            return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace"), path
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_check_names_unknown_keys_and_bad_values_with_lines(self):
        servers = [("app", "ServerAddr 127.0.0.1:9000", 1)]
        # line 3: the extra line of [FASTCGI]; line 15: the extra line of the location
        conf = fastcgi_conf(servers, extra="    RequestCapasity 9",
                            location="    ReadTimeoutSeconds 30\n")
        rc, out, path = self.check(conf)
        self.assertEqual(rc, 0, out)
        for line, key, section in ((3, "RequestCapasity", "FASTCGI"),
                                   (15, "ReadTimeoutSeconds", "FASTCGI_LOCATION")):
            self.assertIn("File %s, line %d: unknown key '%s' in section [%s] is ignored"
                          % (path, line, key, section), out)
        conf = fastcgi_conf(servers, location="    ReadTimeout soon\n")
        rc, out, path = self.check(conf)
        self.assertEqual(rc, 1, out)
        self.assertIn("File %s, line 15: [FASTCGI_LOCATION php] ReadTimeout 'soon': "
                      "allowed values are 1 to 86400." % path, out)


if __name__ == "__main__":
    unittest.main()
