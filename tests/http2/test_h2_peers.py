"""Real HTTP/2 peers against the server: curl (--http2 over TLS,
--http2-prior-knowledge over cleartext) and nghttp, for static files (by
SHA-256), a single and a multipart range, If-None-Match, gzip, the FastCGI
gateway with a POST body (php-cgi), a login (401, then Basic credentials)
and the access log line of an HTTP/2 request."""
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from zvharness import free_port, wait_port
from h2server import H2Server, default_files, missing

HERE = os.path.dirname(os.path.abspath(__file__))
PHP = os.path.join(HERE, "..", "fastcgi", "php")
KINDS = ("tls", "h2c")


def lacks():
    out = missing()
    for tool in ("curl", "nghttp", "php-cgi", "htpasswd"):
        if shutil.which(tool) is None:
            out.append(tool)
    return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


@unittest.skipIf(lacks(), "not built or not installed: %s" % ", ".join(lacks()))
class Peers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zv-h2-peers-")
        cls.users = os.path.join(cls.tmp, "users")
        subprocess.run(["htpasswd", "-b", "-B", "-c", cls.users, "alice", "pw-alice"], check=True,
                       capture_output=True)
        cls.access_log = os.path.join(cls.tmp, "access.log")
        cls.php_port = free_port()
        env = dict(os.environ, PHP_FCGI_CHILDREN="2", PHP_FCGI_MAX_REQUESTS="0")
        cls.php = subprocess.Popen(["php-cgi", "-b", "127.0.0.1:%d" % cls.php_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                   start_new_session=True)
        if not wait_port(cls.php_port, proc=cls.php):
            cls.php.kill()
            raise RuntimeError("php-cgi did not start")
        files = default_files()
        for name in ("echo.php", "env.php", "big.php", "cookies.php", "redirect.php"):
            with open(os.path.join(PHP, name), "rb") as f:
                files[name] = f.read()
        files["private/secret.txt"] = b"for alice only\n"
        files["forbidden/x.txt"] = b"never served\n"
        files["404.html"] = b"<html>our own 404 page</html>\n"
        cls.other_root = os.path.join(cls.tmp, "other")
        os.makedirs(cls.other_root)
        with open(os.path.join(cls.other_root, "small.txt"), "wb") as f:
            f.write(b"the other host\n")

        def prepare(confdir):
            with open(os.path.join(confdir, "sites", "other"), "w") as f:
                f.write("[HOST]\n    Servername other.test\n    DocumentRoot %s\n" % cls.other_root)
        plugin_files = {
            "fastcgi/fastcgi.conf": (
                "[FASTCGI]\n    RequestCapacity 64\n\n"
                "[FASTCGI_SERVER]\n    ServerName php\n    ServerAddr 127.0.0.1:%d\n"
                "    MaxConnections 2\n    MaxRequests 0\n\n"
                "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames php\n"
                "    KeepAlive on\n    Match \\.php$\n" % cls.php_port),
            "auth/auth.conf": ("[AUTH]\n    CacheSeconds 60\n[LOCATION]\n    Host *\n"
                               "    Path /private/\n    Realm Operators\n    Users %s\n"
                               % cls.users),
            "logger/logger.conf": "[LOGGER]\n    File %s\n" % cls.access_log,
            "vigilox/vigilox.conf": "[RULES]\n    URL /forbidden\n",
        }
        try:
            cls.srv = H2Server(files=files,
                               plugins=["tls", "tcp", "auth", "vigilox", "fastcgi", "logger"],
                               plugin_files=plugin_files, keys={"Timeout": 5}, prepare=prepare,
                               site_extra="[ERROR_PAGES]\n    404 404.html\n").start()
        except BaseException:
            os.killpg(cls.php.pid, 9)
            raise
        cls.files = files

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        os.killpg(cls.php.pid, 9)
        cls.php.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # -- curl ----------------------------------------------------------

    def curl(self, kind, path, *args, host="localhost"):
        """(HTTP version, status, header dict, body) of one curl request."""
        body = os.path.join(self.tmp, "body")
        head = os.path.join(self.tmp, "head")
        for p in (body, head):
            # curl makes its output file only once body bytes come
            if os.path.exists(p):
                os.unlink(p)
        cmd = ["curl", "-sS", "-o", body, "-D", head, "-w", "%{http_version} %{http_code}",
               "--max-time", "20"]
        if kind == "tls":
            port = self.srv.tls_port
            cmd += ["--http2", "--cacert", self.srv.cert, "https://%s:%d%s" % (host, port, path)]
            if host != "localhost":
                cmd.append("-k")       # the certificate names localhost only
        else:
            port = self.srv.h2c_port
            cmd += ["--http2-prior-knowledge", "http://%s:%d%s" % (host, port, path)]
        cmd += ["--resolve", "%s:%d:127.0.0.1" % (host, port)]
        out = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, "curl %s: %s" % (path, out.stderr))
        version, code = out.stdout.split()
        headers = {}
        with open(head, "rb") as f:
            for line in f.read().decode("latin-1").split("\r\n")[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
        return version, int(code), headers, data

    def test_curl_static_files_ranges_conditionals_and_gzip(self):
        big = self.files["big.bin"]
        page = self.files["page.html"]
        for kind in KINDS:
            with self.subTest(kind=kind, case="whole files"):
                for name in ("small.txt", "1m.bin", "big.bin"):
                    version, code, headers, data = self.curl(kind, "/" + name)
                    self.assertEqual((version, code), ("2", 200), name)
                    self.assertEqual(sha(data), sha(self.files[name]), name)
                    self.assertEqual(headers.get("content-length"), str(len(self.files[name])))
            with self.subTest(kind=kind, case="one range"):
                version, code, headers, data = self.curl(kind, "/big.bin", "-H",
                                                         "Range: bytes=1000000-1999999")
                self.assertEqual((version, code), ("2", 206))
                self.assertEqual(headers.get("content-range"), "bytes 1000000-1999999/%d" % len(big))
                self.assertEqual(data, big[1000000:2000000])
            with self.subTest(kind=kind, case="multipart range"):
                version, code, headers, data = self.curl(kind, "/big.bin", "-H",
                                                         "Range: bytes=0-9,4000000-4000099")
                self.assertEqual((version, code), ("2", 206))
                m = re.match(r"multipart/byteranges;\s*boundary=(\S+)", headers.get("content-type", ""))
                self.assertTrue(m, headers)
                parts = data.split(b"--" + m.group(1).encode())
                got = []
                for p in parts[1:-1]:
                    head, _, content = p.partition(b"\r\n\r\n")
                    r = re.search(rb"(?i)content-range: bytes (\d+)-(\d+)/", head)
                    got.append((int(r.group(1)), content[:-2]))
                self.assertEqual(got, [(0, big[0:10]), (4000000, big[4000000:4000100])])
            with self.subTest(kind=kind, case="If-None-Match"):
                _, _, headers, _ = self.curl(kind, "/page.html")
                etag = headers.get("etag")
                self.assertTrue(etag, headers)
                version, code, headers, data = self.curl(kind, "/page.html", "-H",
                                                         "If-None-Match: " + etag)
                self.assertEqual((version, code, data), ("2", 304, b""))
                self.assertEqual(headers.get("etag"), etag)
            with self.subTest(kind=kind, case="gzip"):
                version, code, headers, data = self.curl(kind, "/page.html", "-H",
                                                         "Accept-Encoding: gzip")
                self.assertEqual((version, code), ("2", 200))
                self.assertEqual(headers.get("content-encoding"), "gzip")
                self.assertEqual(gzip.decompress(data), page)
                self.assertLess(len(data), len(page) // 4)
            with self.subTest(kind=kind, case="missing file, the host's own error page"):
                version, code, _, data = self.curl(kind, "/nothing-here.html")
                self.assertEqual((version, code, data), ("2", 404, self.files["404.html"]))
            with self.subTest(kind=kind, case="access rule"):
                version, code, _, _ = self.curl(kind, "/forbidden/x.txt")
                self.assertEqual((version, code), ("2", 403))
            with self.subTest(kind=kind, case="the host named by :authority"):
                version, code, _, data = self.curl(kind, "/small.txt", host="other.test")
                self.assertEqual((version, code, data), ("2", 200, b"the other host\n"))
                version, code, _, data = self.curl(kind, "/small.txt")
                self.assertEqual(data, self.files["small.txt"])

    def test_curl_gateway_with_a_post_body(self):
        body = os.urandom(300 * 1024 + 7)          # past every initial window
        path = os.path.join(self.tmp, "post.bin")
        with open(path, "wb") as f:
            f.write(body)
        for kind in KINDS:
            with self.subTest(kind=kind):
                version, code, headers, data = self.curl(
                    kind, "/echo.php", "--data-binary", "@" + path,
                    "-H", "Content-Type: application/octet-stream")
                self.assertEqual((version, code), ("2", 200), data[:300])
                got = json.loads(data)
                self.assertEqual(got["method"], "POST")
                self.assertEqual(got["length"], len(body))
                self.assertEqual(got["md5"], hashlib.md5(body).hexdigest())
                version, code, _, data = self.curl(kind, "/env.php?x=1")
                env = json.loads(data)
                self.assertEqual(env.get("QUERY_STRING"), "x=1")
                self.assertEqual(env.get("SERVER_PROTOCOL"), "HTTP/2.0")
                self.assertEqual(env.get("HTTPS", "off") == "on", kind == "tls", env.get("HTTPS"))
                self.assertEqual(env.get("REQUEST_SCHEME"), "https" if kind == "tls" else "http")

    def test_gateway_answer_with_many_fields(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                version, code, headers, data = self.curl(kind, "/cookies.php")
                with open(os.path.join(self.tmp, "head"), "rb") as f:
                    head = f.read().decode("latin-1").lower()
                self.assertEqual((version, code, data), ("2", 200, b"cookies"))
                # 30 cookies, each its own field, and 100 more lines
                self.assertEqual(len(re.findall(r"^set-cookie: c\d+=v\d+", head, re.M)), 30)
                self.assertEqual(len(re.findall(r"^x-line-\d+: x{40}\r?$", head, re.M)), 100)
                self.assertEqual(headers.get("content-type", "").lower(), "text/html; charset=utf-8")
                self.assertEqual(headers.get("content-length"), "7")

    def test_gateway_answers_large_redirect_and_to_a_slow_reader(self):
        pattern = b"0123456789abcdef" * 4096 * 160           # what big.php writes
        for kind in KINDS:
            with self.subTest(kind=kind, case="10 MiB from the script"):
                version, code, _, data = self.curl(kind, "/big.php")
                self.assertEqual((version, code, len(data)), ("2", 200, len(pattern)))
                self.assertEqual(sha(data), sha(pattern))
            with self.subTest(kind=kind, case="a redirect"):
                version, code, headers, data = self.curl(kind, "/redirect.php")
                self.assertEqual((version, code, data), ("2", 303, b"see other\n"))
                self.assertEqual(headers.get("location"), "/elsewhere?from=redirect")
            with self.subTest(kind=kind, case="a reader that opens its window slowly"):
                from hyperframe.frame import SettingsFrame
                with self.srv.connect(kind, {SettingsFrame.INITIAL_WINDOW_SIZE: 0}) as c:
                    c.auto_window = False
                    sid = c.send_headers(c.request_headers("/big.php"), end_stream=True)
                    st = c.streams[sid]
                    c.window_update(0, len(pattern))
                    given = 0
                    while not st.done:
                        if len(st.body) >= given:
                            c.window_update(sid, 65536)
                            given += 65536
                        c.read_until(lambda: st.done or len(st.body) >= given, 10,
                                     "the script's answer (%d bytes so far)" % len(st.body))
                    self.assertEqual((st.status, st.reset), (200, None), c.summary())
                    self.assertEqual(st.sha256(), sha(pattern))
                    # a second request on the same connection is served
                    c.auto_window = True
                    sid = c.send_headers(c.request_headers("/echo.php"), end_stream=True)
                    c.window_update(sid, 65536)
                    self.assertEqual(c.wait_stream(sid).status, 200)

    def test_request_fields_reach_the_script_as_over_http11(self):
        def fields(n):
            args = []
            for i in range(n):
                args += ["-H", "X-F-%d: v%d" % (i, i)]
            return args
        for kind in KINDS:
            with self.subTest(kind=kind, case="100 fields"):
                version, code, _, data = self.curl(kind, "/env.php", *fields(100))
                env = json.loads(data)
                self.assertEqual(sum(1 for k in env if k.startswith("HTTP_X_F_")), 100)
                self.assertEqual(env.get("HTTP_X_F_99"), "v99")
            with self.subTest(kind=kind, case="too many fields: 431 as over HTTP/1.1"):
                version, code, _, _ = self.curl(kind, "/env.php", *fields(300))
                self.assertEqual((version, code), ("2", 431))
            with self.subTest(kind=kind, case="cookies in several fields"):
                version, code, _, data = self.curl(kind, "/env.php", "-H", "Cookie: a=1",
                                                   "-H", "Cookie: b=2")
                self.assertEqual(json.loads(data).get("HTTP_COOKIE"), "a=1; b=2")

    def test_curl_login(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                version, code, headers, _ = self.curl(kind, "/private/secret.txt")
                self.assertEqual((version, code), ("2", 401))
                self.assertIn("basic", headers.get("www-authenticate", "").lower())
                version, code, _, data = self.curl(kind, "/private/secret.txt", "-u", "alice:nope")
                self.assertEqual(code, 401)
                version, code, _, data = self.curl(kind, "/private/secret.txt", "-u",
                                                   "alice:pw-alice")
                self.assertEqual((version, code, data), ("2", 200, b"for alice only\n"))

    def test_access_log_line_of_an_h2_request(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                tag = "h2-log-%s-%d" % (kind, time.time_ns())
                version, code, _, _ = self.curl(kind, "/private/secret.txt?" + tag, "-A",
                                                "agent-" + tag, "-u", "alice:pw-alice")
                self.assertEqual((version, code), ("2", 200))
                line = None
                deadline = time.time() + 5
                while line is None and time.time() < deadline:
                    time.sleep(0.2)
                    try:
                        with open(self.access_log) as f:
                            line = next((l for l in f if tag in l), None)
                    except FileNotFoundError:
                        pass
                self.assertIsNotNone(line, "no access log line for %s" % tag)
                # the user is the one whose login was checked
                self.assertRegex(line, r'^127\.0\.0\.1 - alice \[[^]]+\] "GET /private/secret\.txt'
                                 r'\?%s HTTP/2\.0" 200 %d "-" "agent-%s" \d+'
                                 % (tag, len(self.files["private/secret.txt"]), tag))

    # -- nghttp --------------------------------------------------------

    def nghttp(self, kind, paths, *args):
        port = self.srv.tls_port if kind == "tls" else self.srv.h2c_port
        scheme = "https" if kind == "tls" else "http"
        urls = ["%s://127.0.0.1:%d%s" % (scheme, port, p) for p in paths]
        out = subprocess.run(["nghttp", "-t", "20"] + list(args) + urls, capture_output=True,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr.decode("utf-8", "replace")[-2000:])
        return out.stdout

    def test_nghttp(self):
        body = os.urandom(100 * 1024)
        post = os.path.join(self.tmp, "nghttp-post.bin")
        with open(post, "wb") as f:
            f.write(body)
        for kind in KINDS:
            with self.subTest(kind=kind, case="frames"):
                text = self.nghttp(kind, ["/small.txt", "/1k.bin", "/page.html"], "-nv").decode()
                self.assertIn("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):128", text)
                self.assertEqual(text.count(":status: 200"), 3, text[-3000:])
                self.assertNotIn("PUSH_PROMISE", text)
                self.assertNotIn("RST_STREAM", text)
            with self.subTest(kind=kind, case="body"):
                self.assertEqual(sha(self.nghttp(kind, ["/big.bin"])), sha(self.files["big.bin"]))
            with self.subTest(kind=kind, case="upload"):
                got = json.loads(self.nghttp(kind, ["/echo.php"], "-d", post))
                self.assertEqual((got["method"], got["length"], got["md5"]),
                                 ("POST", len(body), hashlib.md5(body).hexdigest()))


if __name__ == "__main__":
    unittest.main()
