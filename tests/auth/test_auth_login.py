"""The login form, its sessions, the logout, API keys and the failure
limit as the real server applies them: what a browser and a script see,
header by header."""
import hashlib
import os
import re
import secrets
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zvharness import ZorvalServer, http_raw  # noqa: E402
from test_auth import htpasswd, auth_conf, status, serve_from  # noqa: E402

SECRET_PAGE = b"<html>operator only</html>"
RW_KEY = secrets.token_hex(32)
RO_KEY = secrets.token_hex(32)


def ask(port, method, path, headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    for h in headers:
        head += h + "\r\n"
    if body or method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return http_raw(port, (head + "\r\n").encode() + body)


def header(answer, name):
    head = answer.partition(b"\r\n\r\n")[0] + b"\r\n"
    m = re.search(rb"\r\n" + name.encode() + rb": ([^\r]*)\r\n", head, re.I)
    return m.group(1).decode() if m else None


def form(**fields):
    return urllib.parse.urlencode(fields).encode()


FORM = "Content-Type: application/x-www-form-urlencoded"


def start(tmp, settings=""):
    users = os.path.join(tmp, "users")
    if not os.path.exists(users):
        htpasswd(users, "alice", "s3cret pass", "-B", create=True)

    def prepare(confdir):
        www = os.path.join(confdir, "www")
        serve_from(confdir, www)
        os.makedirs(os.path.join(www, "private"), exist_ok=True)
        with open(os.path.join(www, "private", "index.html"), "wb") as f:
            f.write(SECRET_PAGE)
        auth = os.path.join(confdir, "plugins", "auth")
        with open(os.path.join(auth, "auth.conf"), "w") as f:
            f.write(auth_conf(users, settings))
        with open(os.path.join(auth, "api-keys"), "w") as f:
            f.write("# scripts\nbuild-robot:%s\nviewer:%s:read-only\n"
                    % (hashlib.sha256(RW_KEY.encode()).hexdigest(),
                       hashlib.sha256(RO_KEY.encode()).hexdigest()))
    return ZorvalServer(plugins=["tcp", "auth", "vigilox"], prepare=prepare).start()


def login(port, user="alice", password="s3cret pass", extra=(), nxt="/private/"):
    return ask(port, "POST", "/login", [FORM] + list(extra),
               form(user=user, password=password, next=nxt))


def cookie_of(answer):
    m = re.match(r"zv_session=([0-9a-f]{64});", header(answer, "Set-Cookie") or "")
    return m.group(1) if m else None


class FormLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.srv = start(cls.tmp.name, "    FailLimit 1000\n")
        cls.port = cls.srv.port

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.tmp.cleanup()

    def test_the_form_and_its_stylesheet_need_no_login(self):
        a = ask(self.port, "GET", "/login?next=%2Fprivate%2F")
        self.assertEqual(status(a), 200, a)
        self.assertIn(b'<form method="post" action="/login">', a)
        self.assertIn(b'name="next" value="/private/"', a)
        self.assertIn(b'<link rel="stylesheet" href="/login.css">', a)
        self.assertEqual(header(a, "Content-Security-Policy"), "frame-ancestors 'none'")
        self.assertEqual(header(a, "Cache-Control"), "no-store")
        css = ask(self.port, "GET", "/login.css")
        self.assertEqual((status(css), header(css, "Content-Type")), (200, "text/css"))
        # a next that leads off the site is not carried
        a = ask(self.port, "GET", "/login?next=%2F%2Fevil.test%2F")
        self.assertIn(b'name="next" value="/"', a)

    def test_login_sets_a_strict_session_cookie_and_goes_back(self):
        a = login(self.port)
        self.assertEqual(status(a), 303, a)
        self.assertEqual(header(a, "Location"), "/private/")
        cookie = header(a, "Set-Cookie")
        self.assertRegex(cookie, r"^zv_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; "
                                 r"Max-Age=\d+$")
        self.assertNotIn("Secure", cookie, "plain HTTP on loopback: no Secure flag")
        a = ask(self.port, "GET", "/private/index.html", ["Cookie: a=b; zv_session=%s" % cookie_of(a)])
        self.assertEqual(status(a), 200, a)
        self.assertTrue(a.endswith(SECRET_PAGE))
        # two logins are two sessions
        self.assertNotEqual(cookie_of(login(self.port)), cookie_of(login(self.port)))

    def test_a_wrong_password_shows_the_form_again_keeping_the_user(self):
        for user, password in (("alice", "wrong"), ("nobody", "s3cret pass"), ("al\"ice<", "x")):
            a = login(self.port, user, password)
            self.assertEqual(status(a), 401, a)
            self.assertIn(b"Wrong user name or password.", a)
            self.assertIsNone(header(a, "Set-Cookie"))
            self.assertIn(('value="%s"' % user.replace('"', "&quot;").replace("<", "&lt;")).encode(), a)
        # the page's own login asks for JSON
        a = login(self.port, "alice", "wrong", ["Accept: application/json"])
        self.assertEqual(status(a), 401)
        self.assertTrue(a.endswith(b'{"ok":false,"error":"wrong user name or password"}\n'), a)
        a = login(self.port, extra=["Accept: application/json"])
        self.assertEqual(status(a), 200)
        self.assertTrue(a.endswith(b'{"ok":true,"user":"alice"}\n'), a)
        self.assertIsNotNone(cookie_of(a))

    def test_without_a_login_each_kind_of_client_gets_its_answer(self):
        # a browser navigating goes to the form, the page's own requests get
        # no Basic challenge (the browser would ask in a dialog), scripts do
        cases = [
            (["Sec-Fetch-Mode: navigate"], 303, None),
            (["Sec-Fetch-Mode: cors", "Accept: application/json"], 401, "Bearer"),
            ([], 401, "Basic"),
            (["Cookie: zv_session=" + "0" * 64], 401, "Basic"),
        ]
        for extra, code, scheme in cases:
            a = ask(self.port, "GET", "/private/index.html?x=1", extra)
            self.assertEqual(status(a), code, (extra, a))
            if code == 303:
                self.assertEqual(header(a, "Location"), "/login?next=/private/index.html%3Fx%3D1")
            else:
                self.assertTrue(header(a, "WWW-Authenticate").startswith(scheme + " realm="), a)

    def test_logout_ends_the_session(self):
        sid = cookie_of(login(self.port))
        self.assertEqual(status(ask(self.port, "GET", "/logout", ["Cookie: zv_session=" + sid])), 405)
        a = ask(self.port, "POST", "/logout", ["Cookie: zv_session=" + sid,
                                               "Origin: http://evil.test"])
        self.assertEqual(status(a), 403, "a logout from another site")
        self.assertEqual(status(ask(self.port, "GET", "/private/", ["Cookie: zv_session=" + sid])), 200)
        a = ask(self.port, "POST", "/logout", ["Cookie: zv_session=" + sid])
        self.assertEqual(status(a), 303)
        self.assertEqual(header(a, "Location"), "/login")
        self.assertTrue(header(a, "Set-Cookie").startswith("zv_session=; Path=/;"))
        self.assertIn("Max-Age=0", header(a, "Set-Cookie"))
        self.assertEqual(status(ask(self.port, "GET", "/private/", ["Cookie: zv_session=" + sid])), 401)

    def test_a_login_posted_from_another_site_is_refused(self):
        a = login(self.port, extra=["Origin: http://evil.test"])
        self.assertEqual(status(a), 403)
        self.assertIsNone(header(a, "Set-Cookie"))
        self.assertEqual(status(login(self.port, extra=["Origin: http://127.0.0.1"])), 303)

    def test_api_keys_name_their_user_and_a_read_only_key_only_reads(self):
        cases = [
            (RW_KEY, "GET", 200), (RO_KEY, "GET", 200), (RO_KEY, "HEAD", 200),
            (RO_KEY, "POST", 403), (RW_KEY + "0", "GET", 401), ("", "GET", 401),
        ]
        for key, method, code in cases:
            a = ask(self.port, method, "/private/index.html", ["Authorization: Bearer " + key])
            self.assertEqual(status(a), code, (key[:6], method, a))
        a = ask(self.port, "POST", "/private/index.html", ["Authorization: Bearer " + RW_KEY])
        self.assertNotIn(status(a), (401, 403), "a full key may change things")
        a = ask(self.port, "POST", "/private/index.html", ["Authorization: Bearer " + RO_KEY])
        self.assertIn(b"viewer may only read", a)
        self.assertNotIn(RW_KEY, self.srv.output())


class SessionsAndTheLimit(unittest.TestCase):
    def test_a_session_ends_when_idle(self):
        with tempfile.TemporaryDirectory() as tmp:
            srv = start(tmp, "    SessionIdleSeconds 2\n    SessionMaxSeconds 600\n")
            try:
                sid = cookie_of(login(srv.port))
                for _ in range(3):          # in use, it lives on
                    time.sleep(1)
                    self.assertEqual(status(ask(srv.port, "GET", "/private/",
                                                ["Cookie: zv_session=" + sid])), 200)
                time.sleep(3.1)
                a = ask(srv.port, "GET", "/private/", ["Cookie: zv_session=" + sid,
                                                       "Sec-Fetch-Mode: cors"])
                self.assertEqual(status(a), 401, "idle for longer than allowed")
            finally:
                srv.stop()

    def test_guesses_are_held_back_but_not_a_valid_session_or_key(self):
        with tempfile.TemporaryDirectory() as tmp:
            srv = start(tmp, "    FailLimit 10\n")
            try:
                sid = cookie_of(login(srv.port))
                for _ in range(10):
                    self.assertEqual(status(login(srv.port, "alice", "guess")), 401)
                # the address is blocked: guesses, even a right password, wait
                a = login(srv.port)
                self.assertEqual(status(a), 429, a)
                self.assertIsNone(cookie_of(a))
                self.assertRegex(header(a, "Retry-After"), r"^\d+$")
                self.assertEqual(status(ask(srv.port, "GET", "/private/",
                                            ["Authorization: Basic YWxpY2U6eA=="])), 429)
                # the operator logged in from the same address goes on
                for _ in range(3):
                    a = ask(srv.port, "GET", "/private/", ["Cookie: zv_session=" + sid])
                    self.assertEqual(status(a), 200, a)
                a = ask(srv.port, "GET", "/private/", ["Authorization: Bearer " + RW_KEY])
                self.assertEqual(status(a), 200)
                self.assertIn("refused for 60 seconds", srv.output())
                self.assertNotIn("guess", srv.output())
            finally:
                srv.stop()


class HostHeaders(unittest.TestCase):
    def test_header_lines_of_the_host_go_with_every_answer(self):
        def prepare(confdir):
            path = os.path.join(confdir, "sites", "default")
            with open(path) as f:
                text = f.read()
            text = text.replace("[HOST]\n", "[HOST]\n    Header X-Content-Type-Options: nosniff\n"
                                "    Header Content-Security-Policy: default-src 'self'; "
                                "frame-ancestors 'none'\n", 1)
            with open(path, "w") as f:
                f.write(text)
        with ZorvalServer(plugins=["tcp"], prepare=prepare) as srv:
            for path in ("/", "/missing.html"):
                a = ask(srv.port, "GET", path)
                self.assertEqual(header(a, "X-Content-Type-Options"), "nosniff", a)
                self.assertEqual(header(a, "Content-Security-Policy"),
                                 "default-src 'self'; frame-ancestors 'none'")

    def test_a_header_line_that_is_none_is_refused(self):
        def prepare(confdir):
            path = os.path.join(confdir, "sites", "default")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("[HOST]\n", "[HOST]\n    Header no colon here\n", 1))
        srv = ZorvalServer(plugins=["tcp"], prepare=prepare)
        with self.assertRaises(RuntimeError) as ctx:
            srv.start()
        self.assertIn("Header no colon here", str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
