"""scripts/web-conf, which writes the server configuration of the operator's
page for scripts/run and the web tests: HTTPS, login and the access log are
switched on only when asked for and when their plug-ins are built, in the
order their hooks must run, and the host names are the ones given."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webstack import WEB_CONF  # noqa: E402
from zvharness import BUILD  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipIf(not os.path.isfile(os.path.join(BUILD, "conf", "zorval.conf")), "not built")
class WebConfTest(unittest.TestCase):
    def setUp(self):
        # A build of its own, with empty files standing for the plug-ins.
        self.tmp = tempfile.mkdtemp(prefix="tetherix-web-conf-")
        self.build = os.path.join(self.tmp, "build")
        shutil.copytree(os.path.join(BUILD, "conf"), os.path.join(self.build, "conf"))
        os.makedirs(os.path.join(self.build, "plugins"))
        self.plugins(["tcp", "fastcgi", "vigilox"])
        for name in ("cert.pem", "key.pem", "htpasswd"):
            with open(os.path.join(self.tmp, name), "w") as f:
                f.write("x\n")
        self.runs = 0

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def plugins(self, names):
        for n in names:
            open(os.path.join(self.build, "plugins", n + ".so"), "w").close()

    def conf(self, *args):
        self.runs += 1
        out = os.path.join(self.tmp, "conf%d" % self.runs)
        run = subprocess.run([WEB_CONF, "--build", self.build, "--out", out, "--port", "8443"] + list(args),
                             capture_output=True, text=True)
        return run, out

    def loads(self, out):
        return [os.path.basename(l.split()[1]) for l in read(os.path.join(out, "plugins.load")).splitlines()
                if l.strip().startswith("Load ")]

    def test_plain_page_on_loopback(self):
        run, out = self.conf("--fcgi-socket", os.path.join(self.tmp, "php.sock"),
                             "--access-log", os.path.join(self.tmp, "access.log"))
        self.assertEqual(run.returncode, 0, run.stderr)
        # No logger plug-in built: no access log, and no error either.
        self.assertEqual(self.loads(out), ["tcp.so", "vigilox.so", "fastcgi.so"])
        self.assertIn("    TransportLayer tcp", read(os.path.join(out, "zorval.conf")))
        site = read(os.path.join(out, "sites", "default"))
        self.assertIn("    Servername 127.0.0.1 localhost", site)
        # Every answer of the page carries its security headers.
        for line in ("Header Content-Security-Policy: default-src 'self'; frame-ancestors 'none'",
                     "Header X-Content-Type-Options: nosniff", "Header Referrer-Policy: same-origin"):
            self.assertIn("\n    " + line, site)
        self.assertIn("    ServerPath %s/php.sock" % self.tmp, read(os.path.join(out, "plugins", "fastcgi", "fastcgi.conf")))
        logger = os.path.join(out, "plugins", "logger", "logger.conf")
        self.assertFalse(os.path.exists(logger) and "File %s" % os.path.join(self.tmp, "access.log") in read(logger))

    def test_https_with_login_and_access_log(self):
        self.plugins(["tls", "auth", "logger"])
        run, out = self.conf("--fcgi", "127.0.0.1:9000", "--names", "board board.lan 192.168.1.7",
                             "--tls-cert", os.path.join(self.tmp, "cert.pem"),
                             "--tls-key", os.path.join(self.tmp, "key.pem"),
                             "--users", os.path.join(self.tmp, "htpasswd"),
                             "--api-keys", os.path.join(self.tmp, "htpasswd"),
                             "--access-log", os.path.join(self.tmp, "access.log"))
        self.assertEqual(run.returncode, 0, run.stderr)
        # The login runs before the access rules and the gateway.
        self.assertEqual(self.loads(out), ["tls.so", "auth.so", "logger.so", "vigilox.so", "fastcgi.so"])
        self.assertIn("    TransportLayer tls", read(os.path.join(out, "zorval.conf")))
        self.assertIn("    Servername board board.lan 192.168.1.7", read(os.path.join(out, "sites", "default")))
        tls = read(os.path.join(out, "plugins", "tls", "tls.conf"))
        self.assertIn("[TLS]\n    Certificate %s/cert.pem\n    CertificateKey %s/key.pem" % (self.tmp, self.tmp), tls)
        auth = read(os.path.join(out, "plugins", "auth", "auth.conf"))
        for line in ("[AUTH]", "    AllowPlainHTTP off", "[LOCATION]", "    Host *", "    Path /",
                     "    Users %s/htpasswd" % self.tmp, "    ApiKeys %s/htpasswd" % self.tmp):
            self.assertIn(line + "\n", auth)
        self.assertIn("[LOGGER]\n    File %s/access.log" % self.tmp, read(os.path.join(out, "plugins", "logger", "logger.conf")))
        self.assertIn("    ServerAddr 127.0.0.1:9000", read(os.path.join(out, "plugins", "fastcgi", "fastcgi.conf")))

    def test_refusals(self):
        cert = ["--tls-cert", os.path.join(self.tmp, "cert.pem"), "--tls-key", os.path.join(self.tmp, "key.pem")]
        for what, args, status, words in (
                ("tls not built", ["--fcgi", "127.0.0.1:9000"] + cert, 1, "tls.so is missing"),
                ("auth not built", ["--fcgi", "127.0.0.1:9000", "--users", os.path.join(self.tmp, "htpasswd")],
                 1, "auth.so is missing"),
                ("key without certificate", ["--fcgi", "127.0.0.1:9000", "--tls-key", cert[3]], 2, "go together"),
                ("two application servers", ["--fcgi", "127.0.0.1:9000", "--fcgi-socket", "/tmp/x"], 2, "exactly one"),
                ("no application server", [], 2, "exactly one"),
                ("bad host names", ["--fcgi", "127.0.0.1:9000", "--names", "a|b"], 2, "host names")):
            with self.subTest(what):
                run, out = self.conf(*args)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(words, run.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "plugins.load")))


if __name__ == "__main__":
    unittest.main()
