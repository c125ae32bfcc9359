"""End-to-end tests of hosting PHP applications through the gateway: the
URL shapes of real applications (PATH_INFO URLs, pretty URLs through a
front controller, internal scripts and data folders that must never be
reached), locations limited to hosts, deny rules of a location and of a
host. Small PHP fixtures stand in for the applications; the application
servers are real: php-fpm with cgi.fix_pathinfo 0 and 1, and php-cgi as
scripts/run starts it."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from zvharness import ZorvalServer, wait_port

PHP_CGI = shutil.which("php-cgi")
PHP_FPM = next((os.path.join("/usr/sbin", f) for f in sorted(os.listdir("/usr/sbin"))
                if f.startswith("php-fpm")), None) if os.path.isdir("/usr/sbin") else None

# Every fixture script: notes its run in the run log, then shows what the
# application was told.
SCRIPT = b"""<?php
file_put_contents(getenv("RUN_LOG") ?: "/nonexistent", $_SERVER["SCRIPT_NAME"] . "\\n", FILE_APPEND);
header("Content-Type: application/json");
echo json_encode(["script" => $_SERVER["SCRIPT_NAME"],
                  "filename" => $_SERVER["SCRIPT_FILENAME"],
                  "path_info" => $_SERVER["PATH_INFO"] ?? null,
                  "path_translated" => $_SERVER["PATH_TRANSLATED"] ?? null,
                    "uri" => $_SERVER["REQUEST_URI"],
                  "query" => $_SERVER["QUERY_STRING"],
                  "get" => (object) $_GET]);
"""

# The scripts and files of the fixtures, in the shapes of the applications
# they stand for (DokuWiki, MediaWiki, WordPress), and a static site.
WIKI_SCRIPTS = ["doku.php", "install.php", "bin/indexer.php", "inc/init.php", "conf/local.php",
                "w/index.php", "w/includes/WebStart.php", "index.php"]
WIKI_FILES = {"data/pages/start.txt": b"====== start ======\n", "lib/tpl/style.css": b"a{}\n"}
SITE_FILES = {"index.html": b"static site\n", "private/notes.txt": b"private\n",
              "public/notes.txt": b"public\n"}


def make_tree(root, scripts, files):
    for name in scripts:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(SCRIPT)
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class AppServer:
    """php-fpm (one pool on a Unix socket, cgi.fix_pathinfo as given) or
    php-cgi as scripts/run starts it (-d cgi.fix_pathinfo=0 -b on a Unix
    socket), in a temporary folder with a run log every script writes."""

    def __init__(self, kind, fix_pathinfo=0, children=2):
        self.tmp = tempfile.mkdtemp(prefix="zv-fastcgi-hosting-")
        os.chmod(self.tmp, 0o755)
        self.sock = os.path.join(self.tmp, "app.sock")
        self.run_log = os.path.join(self.tmp, "ran.log")
        open(self.run_log, "w").close()
        os.chmod(self.run_log, 0o666)
        env = dict(os.environ, RUN_LOG=self.run_log)
        if kind == "fpm":
            conf = os.path.join(self.tmp, "fpm.conf")
            with open(conf, "w") as f:
                f.write("[global]\npid = %s/fpm.pid\nerror_log = %s/fpm.log\ndaemonize = no\n"
                        "[test]\nuser = nobody\ngroup = nogroup\nlisten = %s\n"
                        "listen.mode = 0666\npm = static\npm.max_children = %d\n"
                        "clear_env = no\n" % (self.tmp, self.tmp, self.sock, children))
            cmd = [PHP_FPM, "-R", "-n", "-d", "cgi.fix_pathinfo=%d" % fix_pathinfo, "-y", conf]
        else:
            env.update(PHP_FCGI_CHILDREN=str(children), PHP_FCGI_MAX_REQUESTS="0")
            cmd = [PHP_CGI, "-d", "cgi.fix_pathinfo=%d" % fix_pathinfo, "-b", self.sock]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        deadline = time.time() + 5
        while not os.path.exists(self.sock) and time.time() < deadline:
            time.sleep(0.05)
        if not os.path.exists(self.sock):
            self.close()
            raise RuntimeError("%s did not open its socket" % kind)

    def runs(self):
        """The scripts run since the last look."""
        with open(self.run_log) as f:
            ran = f.read().split()
        open(self.run_log, "w").close()
        return ran

    def close(self):
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        self.proc.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)


def site(name, docroot, extra=""):
    return "[HOST]\n    Servername %s\n    DocumentRoot %s\n%s" % (name, docroot, extra)


def prepare(fastcgi_conf, sites):
    """Writes fastcgi.conf and the host files `sites` (file name -> text)."""
    def run(confdir):
        folder = os.path.join(confdir, "plugins", "fastcgi")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "fastcgi.conf"), "w") as f:
            f.write(fastcgi_conf)
        for name, text in sites.items():
            with open(os.path.join(confdir, "sites", name), "w") as f:
                f.write(text)
    return run


def get(port, path, host="wiki.test"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path, headers={"Host": host})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


# (URI, SCRIPT_NAME, PATH_INFO, GET arguments) of PATH_INFO URLs as the
# applications write them
PATH_INFO_CASES = [
    ("/doku.php/start", "/doku.php", "/start", {}),
    ("/doku.php/wiki:syntax?do=edit", "/doku.php", "/wiki:syntax", {"do": "edit"}),
    ("/w/index.php/Main_Page", "/w/index.php", "/Main_Page", {}),
    ("/index.php/2026/12/hello-world/", "/index.php", "/2026/12/hello-world/", {}),
    ("/index.php/a%20b", "/index.php", "/a b", {}),
]


class PathInfoUnderEveryPhpSetting(unittest.TestCase):
    """PATH_INFO URLs run their script whatever the application server's
    cgi.fix_pathinfo: the gateway sends SCRIPT_FILENAME, SCRIPT_NAME and
    PATH_INFO and no PATH_TRANSLATED unless the location asks for it."""

    def check_backend(self, kind, fix_pathinfo):
        app = AppServer(kind, fix_pathinfo)
        self.addCleanup(app.close)
        docroot = os.path.join(app.tmp, "www")
        make_tree(docroot, WIKI_SCRIPTS, WIKI_FILES)
        os.system("chmod -R a+rX " + docroot)
        conf = ("[FASTCGI_SERVER]\n    ServerName app\n    ServerPath %s\n    MaxConnections 2\n"
                "[FASTCGI_LOCATION]\n    LocationName php\n    ServerNames app\n"
                "    KeepAlive on\n    Match \\.php$\n" % app.sock)
        srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=1,
                           prepare=prepare(conf, {"default": site("wiki.test", docroot)}))
        srv.start()
        self.addCleanup(srv.stop)
        for uri, script, info, args in PATH_INFO_CASES:
            with self.subTest(kind=kind, fix_pathinfo=fix_pathinfo, uri=uri):
                app.runs()
                status, data = get(srv.port, uri)
                self.assertEqual(status, 200, data[:300])
                e = json.loads(data)
                self.assertEqual(e["script"], script)
                self.assertEqual(e["filename"], docroot + script)
                self.assertEqual(e["path_info"], info)
                self.assertEqual(e["uri"], uri)
                self.assertEqual(e["get"], args)
                self.assertEqual(app.runs(), [script])
        # a script without PATH_INFO is told of none
        status, data = get(srv.port, "/doku.php?id=start")
        e = json.loads(data)
        self.assertEqual((status, e["script"], e["path_info"]), (200, "/doku.php", None))

    @unittest.skipUnless(PHP_FPM, "php-fpm is not installed")
    def test_php_fpm_fix_pathinfo_0(self):
        self.check_backend("fpm", 0)

    @unittest.skipUnless(PHP_FPM, "php-fpm is not installed")
    def test_php_fpm_fix_pathinfo_1(self):
        self.check_backend("fpm", 1)

    @unittest.skipUnless(PHP_CGI, "php-cgi is not installed")
    def test_php_cgi_as_scripts_run_starts_it(self):
        self.check_backend("cgi", 0)


@unittest.skipUnless(PHP_FPM, "php-fpm is not installed")
class HostsAndDenyRules(unittest.TestCase):
    """One php-fpm pool (cgi.fix_pathinfo=0) and one zorval with two hosts:
    wiki.test runs the wiki through a location limited to it, with the
    deny rules and the front controller the wiki documents; static.test
    is a static site where no .php file runs, with a deny rule of its own.
    The run log shows the application is never reached for what is
    refused."""

    @classmethod
    def setUpClass(cls):
        cls.app = AppServer("fpm", 0)
        cls.wiki = os.path.join(cls.app.tmp, "wiki")
        cls.static = os.path.join(cls.app.tmp, "static")
        make_tree(cls.wiki, WIKI_SCRIPTS, WIKI_FILES)
        make_tree(cls.static, ["x.php", "blog/index.php"], SITE_FILES)
        os.system("chmod -R a+rX " + cls.app.tmp)
        conf = ("[FASTCGI_SERVER]\n    ServerName fpm\n    ServerPath %s\n    MaxConnections 2\n"
                "[FASTCGI_LOCATION]\n    LocationName wiki\n    ServerNames fpm\n"
                "    Hosts wiki.test wikki.test\n    KeepAlive on\n    Match \\.php$\n"
                "    FrontController /doku.php?id=$uri&$args\n"
                "    Deny ^/(install\\.php|bin/|inc/|conf/)\n"
                "    Deny ^/data/\n"
                "    Deny ^/w/includes/\n" % cls.app.sock)
        sites = {"default": site("wiki.test localhost", cls.wiki),
                 "static": site("static.test", cls.static,
                                "    Deny ^/private/\n    DenyStatus 404\n")}
        cls.srv = ZorvalServer(plugins=["tcp", "fastcgi"], workers=1,
                               keys={"Indexfile": "index.html index.php"},
                               prepare=prepare(conf, sites))
        try:
            cls.srv.start()
        except Exception:
            cls.app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.app.close()

    def test_internal_scripts_and_data_refused_before_anything_runs(self):
        cases = ["/install.php", "/bin/indexer.php", "/inc/init.php", "/conf/local.php",
                 "/conf/local.php/x", "/w/includes/WebStart.php", "/data/pages/start.txt",
                 "/data/pages/", "/data/missing.txt", "/inc/"]
        for uri in cases:
            with self.subTest(uri=uri):
                status, data = get(self.srv.port, uri)
                self.assertEqual(status, 403, data[:200])
                self.assertIn(b"Forbidden", data)
                self.assertNotIn(b"====", data)
                self.assertEqual(self.app.runs(), [])
        # what the rules leave alone is served
        self.assertEqual(get(self.srv.port, "/lib/tpl/style.css"), (200, b"a{}\n"))
        status, data = get(self.srv.port, "/w/index.php/Main_Page")
        self.assertEqual((status, json.loads(data)["path_info"]), (200, "/Main_Page"))
        self.assertEqual(self.app.runs(), ["/w/index.php"])

    def test_front_controller_with_uri_and_args(self):
        # (request, QUERY_STRING the front controller gets, its $_GET)
        cases = [
            ("/wiki:syntax", "id=/wiki:syntax", {"id": "/wiki:syntax"}),
            ("/wiki:syntax?do=edit&rev=3", "id=/wiki:syntax&do=edit&rev=3",
             {"id": "/wiki:syntax", "do": "edit", "rev": "3"}),
            ("/a%20b%26c", "id=/a%20b%26c", {"id": "/a b&c"}),
        ]
        for uri, query, args in cases:
            with self.subTest(uri=uri):
                status, data = get(self.srv.port, uri)
                self.assertEqual(status, 200, data[:200])
                e = json.loads(data)
                self.assertEqual((e["script"], e["query"], e["get"], e["uri"]),
                                 ("/doku.php", query, args, uri))
                self.assertEqual(self.app.runs(), ["/doku.php"])

    def test_static_host_runs_no_script(self):
        # the wiki's location serves wiki.test (and its other name) only
        for uri in ("/x.php", "/blog/", "/blog/index.php"):
            with self.subTest(uri=uri):
                status, data = get(self.srv.port, uri, host="static.test")
                self.assertEqual(status, 403, data[:200])
                self.assertNotIn(b"<?php", data)
                self.assertEqual(self.app.runs(), [])
        # a missing script and a URI without a file are plain 404s there:
        # no front controller of the other host
        for uri in ("/missing.php", "/x.php/a", "/wiki:syntax"):
            with self.subTest(uri=uri):
                status, data = get(self.srv.port, uri, host="static.test")
                self.assertEqual(status, 404, data[:200])
        self.assertEqual(self.app.runs(), [])
        self.assertEqual(get(self.srv.port, "/", host="static.test"), (200, b"static site\n"))
        # the host's own rule, answered 404 as it asks
        self.assertEqual(get(self.srv.port, "/public/notes.txt", host="static.test"),
                         (200, b"public\n"))
        status, data = get(self.srv.port, "/private/notes.txt", host="static.test")
        self.assertEqual(status, 404)
        self.assertNotIn(b"private\n", data)
        # a host name in Hosts that no host has is warned of at start-up
        self.assertIn("[FASTCGI_LOCATION wiki] Hosts 'wikki.test' is the name of no host",
                      self.srv.output())
        self.assertNotIn("Hosts 'wiki.test'", self.srv.output())
        # the wiki under its other name is the same location
        status, data = get(self.srv.port, "/doku.php/start", host="localhost")
        self.assertEqual((status, json.loads(data)["path_info"]), (200, "/start"))
        self.assertEqual(self.app.runs(), ["/doku.php"])


class HostDenyWithoutTheGateway(unittest.TestCase):
    """A host's Deny rules in the core alone (no FastCGI plug-in loaded)."""

    def test_refused_with_the_hosts_status(self):
        tmp = tempfile.mkdtemp(prefix="zv-host-deny-")
        self.addCleanup(shutil.rmtree, tmp, True)
        make_tree(tmp, [], {"index.html": b"home\n", ".git/config": b"secret\n",
                            "backup/db.sql": b"secret\n", "a.txt": b"a\n"})
        for status_key, status in (("", 403), ("    DenyStatus 404\n", 404)):
            with self.subTest(status=status):
                text = site("localhost 127.0.0.1", tmp,
                            "    Deny /\\.git(/|$)\n    Deny ^/backup/\n" + status_key)
                with ZorvalServer(plugins=["tcp"], workers=1,
                                  prepare=prepare("", {"default": text})) as srv:
                    for uri in ("/.git/config", "/.git", "/sub/.git/x", "/backup/db.sql",
                                "/backup/", "/%62ackup/db.sql"):
                        code, data = get(srv.port, uri, host="localhost")
                        self.assertEqual(code, status, uri)
                        self.assertNotIn(b"secret", data)
                    self.assertEqual(get(srv.port, "/a.txt", host="localhost"), (200, b"a\n"))

    def test_bad_rule_stops_the_start(self):
        tmp = tempfile.mkdtemp(prefix="zv-host-deny-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for extra, message in (("    Deny ^(/x\n", "Deny '^(/x'"),
                               ("    DenyStatus 410\n", "DenyStatus '410': allowed values are 403 and 404")):
            with self.subTest(extra=extra):
                srv = ZorvalServer(plugins=["tcp"], workers=1,
                                   prepare=prepare("", {"default": site("localhost", tmp, extra)}))
                with self.assertRaises(RuntimeError) as ctx:
                    srv.start()
                self.assertIn(message, str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
