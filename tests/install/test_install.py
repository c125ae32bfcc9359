"""End-to-end: `cmake --install` into a temporary prefix gives the programs,
the plug-ins, the page, a configuration whose paths follow the prefix and
valid systemd units; the installed system, started with its units'
commands, serves the page and hands an order to the controller."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from installed import InstalledSystem, UNITS, install, read_unit  # noqa: E402

PLUGINS = ("tcp", "vigilox", "fastcgi", "tls", "auth", "logger")

BUILD = os.path.abspath(os.environ.get("ZV_BUILD") or
                        os.path.join(os.path.dirname(__file__), "..", "..", "build"))
NEEDED = [os.path.join(BUILD, "bin", "zorval"), os.path.join(BUILD, "bin", "Tetherix2")] + \
    [os.path.join(BUILD, "plugins", p + ".so") for p in PLUGINS]


def all_files(root):
    out = []
    for d, _, files in os.walk(root):
        out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(out)


@unittest.skipUnless(all(map(os.path.exists, NEEDED)) and shutil.which("cmake"),
                     "the build is incomplete")
class Layout(unittest.TestCase):
    def test_destdir_install_keeps_the_prefix_in_the_files(self):
        tmp = tempfile.mkdtemp(prefix="tetherix-destdir-")
        self.addCleanup(shutil.rmtree, tmp, True)
        install(BUILD, "/usr/local", destdir=tmp)
        files = all_files(tmp)
        for f in ("usr/local/bin/zorval", "usr/local/bin/Tetherix2",
                  "usr/local/etc/zorval/zorval.conf", "usr/local/etc/zorval/zorval.mime",
                  "usr/local/etc/zorval/plugins.load", "usr/local/etc/zorval/sites/default",
                  "etc/logrotate.d/zorval",
                  "usr/local/share/man/man8/zorval.8", "usr/local/share/man/man1/Tetherix2.1",
                  "usr/local/lib/tmpfiles.d/zorval.conf",
                  "usr/local/etc/tetherix/tetherix.env",
                  "usr/local/share/tetherix/htdocs/index.html",
                  "usr/local/share/tetherix/htdocs/api/order.php",
                  "usr/local/lib/sysusers.d/tetherix.conf") + tuple(
                      "usr/local/lib/systemd/system/" + u for u in UNITS + ("tetherix.target",)) + tuple(
                      "usr/local/lib/zorval/%s.so" % p for p in PLUGINS) + tuple(
                      "usr/local/etc/zorval/plugins/%s/%s.conf" % (p, p) for p in PLUGINS if p != "tcp"):
            self.assertIn(f, files)
        self.assertFalse([f for f in files if "/zorval/logrotate/" in f], files)
        self.assertTrue(os.path.isdir(os.path.join(tmp, "usr/local/var/log/zorval")))
        self.assertTrue(os.access(os.path.join(tmp, "usr/local/bin/zorval"), os.X_OK))
        for d in ("etc", "lib/systemd"):
            for f in all_files(os.path.join(tmp, "usr/local", d)):
                with open(os.path.join(tmp, "usr/local", d, f)) as fh:
                    text = fh.read()
                for stray in (tmp, BUILD, "@ZV_"):
                    self.assertNotIn(stray, text, f)
        with open(os.path.join(tmp, "usr/local/etc/zorval/plugins.load")) as f:
            self.assertEqual(re.findall(r"(?m)^    Load (\S+)$", f.read()),
                             ["/usr/local/lib/zorval/%s.so" % p for p in ("tcp", "auth", "vigilox", "fastcgi", "logger")])
        with open(os.path.join(tmp, "usr/local/etc/zorval/sites/default")) as f:
            self.assertIn("\n    DocumentRoot /usr/local/share/tetherix/htdocs\n", f.read())
        with open(os.path.join(tmp, "usr/local/etc/zorval/plugins/fastcgi/fastcgi.conf")) as f:
            self.assertIn("\n    ServerPath /run/tetherix/php.sock\n", f.read())
        # Answers on the board only, and says how to open it to the network.
        with open(os.path.join(tmp, "usr/local/etc/zorval/zorval.conf")) as f:
            main = f.read()
        self.assertIn("\n    Listen 127.0.0.1\n", main)
        for advice in ("TransportLayer tls", "plugins/tls/tls.conf", "plugins/auth/auth.conf",
                       "htpasswd -B -c /usr/local/etc/zorval/operators.htpasswd"):
            self.assertIn(advice, main)
        # The access log on, rotated by logrotate through the service.
        with open(os.path.join(tmp, "usr/local/etc/zorval/plugins/logger/logger.conf")) as f:
            self.assertIn("\n[LOGGER]\n    File /usr/local/var/log/zorval/access.log\n", f.read())
        with open(os.path.join(tmp, "etc/logrotate.d/zorval")) as f:
            rotate = f.read()
        self.assertIn("/usr/local/var/log/zorval/*.log {", rotate)
        self.assertRegex(rotate, r"postrotate\n\s+systemctl kill --signal=USR1 zorval.service")
        self.assertIn("create 0640 zorval ", rotate)

    def test_directories_follow_the_prefix(self):
        # prefix: configuration, log folder, logrotate file, log line of the unit
        cases = [
            ("/usr", "etc/zorval", "/var/log/zorval", "etc/logrotate.d/zorval",
             "LogsDirectory=zorval"),
            ("/usr/local", "usr/local/etc/zorval", "/usr/local/var/log/zorval",
             "etc/logrotate.d/zorval", "ReadWritePaths=/usr/local/var/log/zorval"),
            ("/opt/tetherix", "etc/opt/tetherix/zorval", "/var/opt/tetherix/log/zorval",
             "etc/opt/tetherix/logrotate.d/zorval", "ReadWritePaths=/var/opt/tetherix/log/zorval"),
            ("/srv/robot", "srv/robot/etc/zorval", "/srv/robot/var/log/zorval",
             "srv/robot/etc/logrotate.d/zorval", "ReadWritePaths=/srv/robot/var/log/zorval"),
        ]
        for prefix, conf, logs, rotate, unit_logs in cases:
            with self.subTest(prefix=prefix):
                tmp = tempfile.mkdtemp(prefix="tetherix-prefix-")
                self.addCleanup(shutil.rmtree, tmp, True)
                out = install(BUILD, prefix, destdir=tmp)
                with open(os.path.join(tmp, conf, "plugins/logger/logger.conf")) as f:
                    self.assertIn("\n    File %s/access.log\n" % logs, f.read())
                with open(os.path.join(tmp, conf, "zorval.conf")) as f:
                    self.assertIn("#PidFile ", f.read())
                with open(os.path.join(tmp, rotate)) as f:
                    text = f.read()
                self.assertIn("%s/*.log {" % logs, text)
                if not rotate.startswith("etc/logrotate.d/"):
                    # logrotate does not read it there: the file and the
                    # installation say how to link it
                    self.assertIn("ln -s /%s /etc/logrotate.d/zorval" % rotate, text)
                    self.assertIn("link /%s there" % rotate, out)
                unit = read_unit(os.path.join(tmp, prefix.lstrip("/"), "lib/systemd/system/zorval.service"))
                key, value = unit_logs.split("=", 1)
                self.assertEqual(unit[key], [value])
                self.assertTrue(os.path.isdir(tmp + logs))
                for page in ("share/man/man8/zorval.8", "share/man/man1/Tetherix2.1"):
                    self.assertTrue(os.path.exists(os.path.join(tmp, prefix.lstrip("/"), page)), page)

    def test_units(self):
        with InstalledSystem(BUILD) as system:
            units = [os.path.join(system.unitdir, u) for u in UNITS + ("tetherix.target",)]
            zorval = read_unit(units[2])
            self.assertEqual(zorval["ReadWritePaths"], [system.prefix + "/var/log/zorval"])
            self.assertEqual(zorval["Type"], ["notify"])
            self.assertEqual(zorval["NotifyAccess"], ["all"])
            self.assertEqual(zorval["Restart"], ["on-failure"])
            self.assertEqual(zorval["ExecReload"],
                             ["%s/bin/zorval -t -c %s" % (system.prefix, system.confdir),
                              "/bin/kill -USR2 $MAINPID"])
            self.assertEqual(zorval["ExecStart"],
                             ["%s/bin/zorval -c %s" % (system.prefix, system.confdir)])
            controller = read_unit(units[0])
            self.assertEqual(controller["WorkingDirectory"], ["/var/lib/tetherix"])
            self.assertIn("tetherix", controller["StateDirectory"][0].split())
            self.assertEqual(controller["Restart"], ["on-failure"])
            php = read_unit(units[1])
            self.assertIn("/run/tetherix/php.sock", php["ExecStart"][0])
            with open(units[3]) as f:
                target = f.read()
            for u in UNITS:
                self.assertRegex(target, r"(?m)^Wants=.*\b%s\b" % re.escape(u))
            if shutil.which("systemd-analyze"):
                r = subprocess.run(["systemd-analyze", "verify"] + units,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                out = r.stdout.decode("utf-8", "replace")
                self.assertEqual(r.returncode, 0, out)
                self.assertEqual(out.strip(), "", out)


@unittest.skipUnless(all(map(os.path.exists, NEEDED)) and shutil.which("cmake")
                     and os.path.exists("/usr/bin/php-cgi"), "the build or php-cgi is missing")
class InstalledSystemRuns(unittest.TestCase):
    def test_serves_the_page_and_hands_on_orders(self):
        with InstalledSystem(BUILD) as system:
            zorval = os.path.join(system.prefix, "bin", "zorval")
            r = subprocess.run([zorval, "-t", "-c", system.confdir], capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("configuration %s is ok" % system.confdir, r.stdout)
            # Without -c the installed program reads the installed configuration,
            # the build's program the build's.
            r = subprocess.run([zorval, "-t"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertIn("configuration %s is ok" % system.confdir, r.stdout)
            r = subprocess.run([os.path.join(BUILD, "bin", "zorval"), "-t"], capture_output=True,
                               text=True, timeout=30)
            self.assertIn("configuration %s is " % os.path.join(BUILD, "conf"), r.stdout)
            version = subprocess.run([zorval, "-v"], capture_output=True, text=True).stdout.split()[1]

            system.launch()
            system.wait_answer("/api/state.php")
            status, headers, body = system.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["server"], "Zorval/" + version)
            self.assertEqual(headers["x-content-type-options"], "nosniff")
            self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
            self.assertIn(b"<html", body.lower())
            # Opened to the network, the page is asked for under the board's
            # host name: the scripts answer to it without being told, and
            # still refuse a name that is not the board's.
            for name, code in ((socket.gethostname(), 200), (socket.gethostname() + ".local", 200),
                               ("rebound.example", 421)):
                status, _, body = system.request("GET", "/api/state.php", headers={"Host": name})
                self.assertEqual(status, code, (name, body[:200]))

            # The controller must be polling before an order is taken.
            deadline = time.time() + 20
            log = os.path.join(system.state, "controller.log")
            while time.time() < deadline:
                if os.path.exists(log):
                    with open(log) as f:
                        if f.read().count("uTimeNow=") >= 2:
                            break
                time.sleep(0.05)
            time.sleep(0.3)
            status, _, body = system.request("POST", "/api/order.php", b'{"order":"INIT"}',
                                             {"Content-Type": "application/json", "X-Tetherix": "1"})
            self.assertEqual(status, 200, body)
            command = os.path.join(system.state, "TetherixCommands.txt")
            deadline = time.time() + 20
            while os.path.exists(command) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists(command), system.log("tetherix.service"))
            # Lines for the journal: no escape codes.
            for unit in UNITS:
                self.assertNotIn("\033", system.log(unit), unit)
            self.assertIn("[+] zorval %s" % version, system.log("zorval.service"))
            # The access log has the order, written within a second.
            access = os.path.join(system.logs, "access.log")
            deadline = time.time() + 5
            text = ""
            while "POST /api/order.php" not in text and time.time() < deadline:
                time.sleep(0.1)
                if os.path.exists(access):
                    with open(access) as f:
                        text = f.read()
            self.assertIn('"POST /api/order.php HTTP/1.1" 200 ', text)


if __name__ == "__main__":
    unittest.main()
