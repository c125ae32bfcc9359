"""The authentication plug-in loaded by the real server: 401 with its
challenge, 200 with the right credentials from files made by the real
htpasswd, 429 after repeated failures, unprotected paths, and the start-up
refusals (plain-text users file, plain HTTP on a reachable address)."""
import base64
import os
import re
import subprocess
import tempfile
import unittest

from zvharness import ZorvalServer, http_raw, free_port, set_keys

ROOT_PAGE = b"<html>public</html>"
SECRET_PAGE = b"<html>operator only</html>"


def htpasswd(path, user, password, flag="-B", create=False):
    args = ["htpasswd", "-b", flag] + (["-c"] if create else []) + [path, user, password]
    subprocess.run(args, check=True, capture_output=True)


def auth_conf(users, extra="", locations=None):
    locations = locations or [("*", "/private", "Operators of the robot", users)]
    text = "[AUTH]\n    CacheSeconds 60\n" + extra
    for host, path, realm, u in locations:
        text += ("[LOCATION]\n    Host %s\n    Path %s\n    Realm %s\n    Users %s\n"
                 % (host, path, realm, u))
    return text


def request(port, path, cred=None, method="GET"):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    if cred is not None:
        head += "Authorization: Basic %s\r\n" % base64.b64encode(cred.encode()).decode()
    return http_raw(port, (head + "\r\n").encode())


def status(answer):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    if not m:
        raise AssertionError("not an HTTP answer: %r" % answer[:200])
    return int(m.group(1))


def serve_from(confdir, www):
    """Points the default host of a copied configuration at `www`."""
    set_keys(os.path.join(confdir, "sites", "default"), {"DocumentRoot": www})


class AuthServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.users = os.path.join(cls.tmp.name, "users")
        htpasswd(cls.users, "alice", "s3cret pass", "-B", create=True)
        htpasswd(cls.users, "bob", "b0b", "-5")
        # yescrypt, as mkpasswd writes it
        yes = subprocess.run(["mkpasswd", "-m", "yescrypt", "y3s"], check=True,
                             capture_output=True, text=True).stdout.strip()
        with open(cls.users, "a") as f:
            f.write("carol:%s\n" % yes)

        def prepare(confdir):
            www = os.path.join(confdir, "www")
            serve_from(confdir, www)
            os.makedirs(os.path.join(www, "private"), exist_ok=True)
            with open(os.path.join(www, "private", "index.html"), "wb") as f:
                f.write(SECRET_PAGE)
            with open(os.path.join(www, "pub.html"), "wb") as f:
                f.write(ROOT_PAGE)
            with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                f.write(auth_conf(cls.users, "    FailLimit 1000\n"))
        cls.srv = ZorvalServer(plugins=["tcp", "auth", "vigilox"], prepare=prepare).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.tmp.cleanup()

    def test_no_credentials_get_401_with_challenge_and_page(self):
        for method in ("GET", "HEAD"):
            a = request(self.srv.port, "/private/", method=method)
            self.assertEqual(status(a), 401, a)
            self.assertIn(b'\r\nWWW-Authenticate: Basic realm="Operators of the robot"\r\n', a)
            head, _, body = a.partition(b"\r\n\r\n")
            self.assertNotIn(SECRET_PAGE, body)
            if method == "GET":
                self.assertIn(b"<H1>Unauthorized</H1>", body)
                self.assertIn(b"Content-Length: %d\r\n" % len(body), head)
            else:
                self.assertEqual(body, b"")

    def test_right_credentials_of_each_hash_get_the_page(self):
        for cred in ("alice:s3cret pass", "bob:b0b", "carol:y3s"):
            for _ in range(2):          # verified, then from the cache
                a = request(self.srv.port, "/private/index.html", cred)
                self.assertEqual(status(a), 200, (cred, a))
                self.assertTrue(a.endswith(SECRET_PAGE))

    def test_paths_outside_the_prefix_need_no_login(self):
        a = request(self.srv.port, "/pub.html")
        self.assertEqual(status(a), 200)
        self.assertTrue(a.endswith(ROOT_PAGE))

    def test_spellings_of_the_protected_path_are_protected(self):
        for path in ("//private/index.html", "/./private/index.html", "/%70rivate/index.html",
                     "/private//index.html", "/private/no-such-file"):
            a = request(self.srv.port, path)
            self.assertIn(status(a), (401,), (path, a[:200]))

    def test_keep_alive_goes_on_after_401(self):
        cred = base64.b64encode(b"alice:s3cret pass").decode()
        data = ("GET /private/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /private/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                "Connection: close\r\n\r\n" % cred).encode()
        import socket
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=5) as s:
            s.sendall(data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n")
            first = b""
            while b"\r\n\r\n" not in first:
                first += s.recv(65536)
            length = int(re.search(rb"Content-Length: (\d+)", first).group(1))
            while len(first.partition(b"\r\n\r\n")[2]) < length:
                first += s.recv(65536)
            s.sendall(data.split(b"\r\n\r\n", 1)[1])
            rest = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                rest += b
        self.assertEqual(status(first), 401)
        self.assertEqual(status(rest), 200)
        self.assertTrue(rest.endswith(SECRET_PAGE))

    def test_a_bad_authorization_value_is_401(self):
        for value in ("Bearer abc", "Basic", "Basic !!!!", "Basic " + "A" * 3000):
            head = ("GET /private/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
                    "Connection: close\r\n\r\n" % value)
            a = http_raw(self.srv.port, head.encode())
            self.assertEqual(status(a), 401, (value, a[:100]))


class PerHost(unittest.TestCase):
    def test_a_location_protects_its_virtual_host_under_any_of_its_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users")
            htpasswd(users, "alice", "pw", "-B", create=True)

            def prepare(confdir):
                www = os.path.join(confdir, "www")
                serve_from(confdir, www)
                with open(os.path.join(confdir, "sites", "other"), "w") as f:
                    f.write("[HOST]\n    Servername other.test\n    DocumentRoot %s\n" % www)
                with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                    f.write(auth_conf(users, locations=[("localhost", "/", "default host", users)]))
            with ZorvalServer(plugins=["tcp", "auth"], prepare=prepare) as srv:
                def ask(host):
                    return status(http_raw(srv.port, (
                        "GET /index.html HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                        % host).encode()))
                # the default host under its names, and under a name nobody has
                self.assertEqual([ask(h) for h in ("localhost", "127.0.0.1", "unknown.test")],
                                 [401, 401, 401])
                self.assertEqual(ask("other.test"), 200)


class FailureLimit(unittest.TestCase):
    def test_wrong_credentials_then_429_and_no_secret_logged(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users")
            htpasswd(users, "alice", "s3cret pass", "-B", create=True)
            htpasswd(users, "bob", "b0b", "-5")
            htpasswd(users, "carol", "c", "-B")

            def prepare(confdir):
                with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                    f.write(auth_conf(users, "    FailLimit 5\n",
                                      [("*", "/", "r", users)]))
            with ZorvalServer(plugins=["tcp", "auth"], prepare=prepare) as srv:
                self.srv = srv
                self.check_limit()
                out = srv.output()
            self.assertIn("refused for 60 seconds", out)
            for secret in ("s3cret", "wrong", "B0B", base64.b64encode(b"alice:wrong").decode()):
                self.assertNotIn(secret, out)

    def check_limit(self):
        # asking without credentials is no failure: every browser does it first
        for _ in range(12):
            self.assertEqual(status(request(self.srv.port, "/")), 401)
        wrong = ["alice:wrong", "nobody:s3cret pass", "alice", "bob:B0B", "carol:"]
        for cred in wrong:
            a = request(self.srv.port, "/", cred)
            self.assertEqual(status(a), 401, (cred, a))
        # the limit (5) is reached: even the right password waits now
        for cred in ("alice:s3cret pass", "alice:wrong"):
            a = request(self.srv.port, "/", cred)
            self.assertEqual(status(a), 429, a)
            self.assertRegex(a, rb"\r\nRetry-After: \d+\r\n")
            self.assertIn(b"<H1>Too Many Requests</H1>", a)


class StartUp(unittest.TestCase):
    def start_fails(self, conf, keys=None):
        def prepare(confdir):
            with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                f.write(conf)
        srv = ZorvalServer(plugins=["tcp", "auth"], prepare=prepare, keys=keys)
        with self.assertRaises(RuntimeError) as ctx:
            srv.start()
        self.assertEqual(srv.proc.returncode, 1)
        return str(ctx.exception)

    def test_plain_text_and_weak_hashes_are_refused_naming_file_and_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users")
            htpasswd(users, "alice", "good", "-B", create=True)
            for flag in ("-p", "-m", "-s", "-d", "-2"):
                bad = os.path.join(tmp, "bad" + flag)
                with open(users) as src, open(bad, "w") as dst:
                    dst.write(src.read())
                htpasswd(bad, "eve", "topsecretpw", flag)
                out = self.start_fails(auth_conf(bad))
                self.assertIn("%s line 2" % bad, out, flag)
                self.assertIn("eve", out)
                self.assertNotIn("topsecretpw", out)

    def test_plain_http_on_a_reachable_address_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users")
            htpasswd(users, "alice", "good", "-B", create=True)
            out = self.start_fails(auth_conf(users), keys={"Listen": "0.0.0.0"})
            self.assertIn("AllowPlainHTTP", out)
            # allowed when asked for explicitly
            def prepare(confdir):
                with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                    f.write(auth_conf(users, "    AllowPlainHTTP on\n"))
            with ZorvalServer(plugins=["tcp", "auth"], prepare=prepare,
                              keys={"Listen": "0.0.0.0"}) as srv:
                a = request(srv.port, "/private/")
                self.assertEqual(status(a), 401)

    def test_bad_settings_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users")
            htpasswd(users, "alice", "good", "-B", create=True)
            cases = [
                (auth_conf(users, "    AllowPlainHTTP maybe\n"),
                 "Error in line 3: AllowPlainHTTP maybe: allowed values are on and off"),
                (auth_conf(users, "    FailLimit ten\n"),
                 "Error in line 3: FailLimit ten: allowed values are 0 to 100000"),
                (auth_conf(os.path.join(tmp, "missing")),
                 "Error in line 7: Users: cannot read the users file"),
                (auth_conf(users, locations=[("nosuch.example", "/", "r", users)]),
                 "Error in line 4: Host nosuch.example: allowed values are a Servername of a "
                 "virtual host, or *"),
                ("[LOCATION]\n    Host *\n    Path /x\n",
                 "Error in line 1: section [LOCATION] needs Host, Path, Realm and Users; "
                 "missing: Realm, Users"),
            ]
            for conf, message in cases:
                out = self.start_fails(conf)
                self.assertRegex(out, r"File \S+/plugins/auth/auth.conf\n.*" + re.escape(message),
                                 conf)

    def test_every_error_of_the_file_at_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users")
            htpasswd(users, "alice", "good", "-B", create=True)
            conf = auth_conf(users, "    CacheSecs 5\n    CacheEntries 2\n",
                             locations=[("*", "private", "r", users),
                                        ("*", "/x", "r", "relative/users")])
            conf += "[LOGIN]\n    Path /\n"
            out = self.start_fails(conf)
            for message in ("line 3: unknown key 'CacheSecs' in section [AUTH] is ignored",
                            "Error in line 4: CacheEntries 2: allowed values are 4 to 1048576",
                            "Error in line 7: Path private: a path beginning with '/' is required",
                            "Error in line 14: Users relative/users: an absolute path is required",
                            "line 15: unknown section [LOGIN] is ignored",
                            "has errors"):
                self.assertIn(message, out)

    def test_default_configuration_protects_nothing(self):
        with ZorvalServer() as srv:
            a = request(srv.port, "/")
            self.assertEqual(status(a), 200)
            self.assertIn("no path is protected", srv.output())


if __name__ == "__main__":
    unittest.main()
