"""End-to-end: the configuration check (zorval -t) on the shipped
configuration and on broken copies of it, the fatal start-up errors it
announces, one version everywhere, messages without escape codes off a
terminal, usage errors, the worker count of Workers 0 and the open-file
limit."""
import os
import pty
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from zvharness import BUILD, PLUGIN_DIR, ZORVAL, ZorvalServer, free_port, http_raw, set_keys

CONF = os.path.join(BUILD, "conf")


def have(*plugins):
    return all(os.path.exists(os.path.join(PLUGIN_DIR, p + ".so")) for p in plugins)


def line_of(path, text):
    with open(path) as f:
        for i, line in enumerate(f, 1):
            if line.rstrip("\n") == text:
                return i
    raise AssertionError("%s has no line %r" % (path, text))


def rewrite(path, old_prefix, new):
    """Replaces the first line starting with old_prefix; returns its number."""
    with open(path) as f:
        lines = f.read().split("\n")
    i = next(i for i, l in enumerate(lines) if l.startswith(old_prefix))
    lines[i] = new
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return i + 1


def insert_after(path, prefix, new):
    with open(path) as f:
        lines = f.read().split("\n")
    i = next(i for i, l in enumerate(lines) if l.startswith(prefix))
    lines.insert(i + 1, new)
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return i + 2


# Each breakage: (name, function(conf dir) -> list of expected patterns,
# fatal at start-up). The function edits the copy and returns regular
# expressions that must all be found in the check's output.
def unknown_key(conf):
    path = os.path.join(conf, "zorval.conf")
    line = insert_after(path, "    Port ", "    Portt 80")
    return [r"File %s, line %d: unknown key 'Portt' in section \[SERVER\]" % (re.escape(path), line)]


def port_out_of_range(conf):
    path = os.path.join(conf, "zorval.conf")
    line = rewrite(path, "    Port ", "    Port 99999")
    return [r"Error in Port variable under %s" % re.escape(path),
            r"Error in line %d: Port 99999: allowed values are 2 to 65534" % line]


def timeout_with_text(conf):
    line = rewrite(os.path.join(conf, "zorval.conf"), "    Timeout ", "    Timeout 5s")
    return [r"Error in line %d: Timeout 5s: seconds, allowed values are 1 to 2147483647" % line]


def workers_with_text(conf):
    line = rewrite(os.path.join(conf, "zorval.conf"), "    Workers ", "    Workers 2abc")
    return [r"Error in line %d: Workers 2abc: allowed values are 1 to 32767" % line]


def keepalive_maybe(conf):
    path = os.path.join(conf, "zorval.conf")
    line = rewrite(path, "    KeepAlive ", "    KeepAlive maybe")
    return [r"Error in KeepAlive variable under %s" % re.escape(path),
            r"Error in line %d: KeepAlive maybe: allowed values are on and off" % line]


def bad_indentation(conf):
    path = os.path.join(conf, "zorval.conf")
    line = rewrite(path, "    Indexfile ", "  Indexfile index.html")
    return [r"File %s\n.*Error in line %d: Invalid indentation level: expected 4 spaces"
            % (re.escape(path), line)]


def missing_document_root(conf):
    path = os.path.join(conf, "sites", "default")
    line = rewrite(path, "    DocumentRoot", "    DocumentRoot /nonexistent/zorval-www")
    return [r"File %s\n.*Error in line %d: DocumentRoot /nonexistent/zorval-www is not an "
            r"existing directory" % (re.escape(path), line)]


def missing_plugin_file(conf):
    path = os.path.join(conf, "plugins.load")
    line = insert_after(path, "[PLUGINS]", "    Load /nonexistent/zorval-gone.so")
    return [r"File %s\n.*Error in line %d: Load /nonexistent/zorval-gone.so: No such file"
            % (re.escape(path), line)]


def unknown_transport(conf):
    path = os.path.join(conf, "zorval.conf")
    line = rewrite(path, "    TransportLayer ", "    TransportLayer tls")
    return [r"File %s\n.*Error in line %d: TransportLayer 'tls' not found" % (re.escape(path), line)]


def plugin_file_format(conf):
    path = os.path.join(conf, "plugins", "fastcgi", "fastcgi.conf")
    with open(path, "a") as f:
        f.write("\n[FASTCGI_LOCATION]\n  LocationName two\n")
    line = line_of(path, "  LocationName two")
    return [r"File %s\n.*Error in line %d: Invalid indentation level" % (re.escape(path), line),
            r"Plug-in fastcgi: its configuration in .* has errors"]


def mime_type_twice(conf):
    path = os.path.join(conf, "zorval.mime")
    first = line_of(path, "    css         text/css")
    line = insert_after(path, "    js ", "    CSS text/plain")
    return [r"Error loading Mime Types",
            r"File %s\n.*Error in line %d: extension css is listed already on line %d"
            % (re.escape(path), line, first)]


def host_without_servername(conf):
    path = os.path.join(conf, "sites", "other")
    with open(path, "w") as f:
        f.write("# a second host\n\n[HOST]\n    DocumentRoot /\n")
    return [r"File %s\n.*Error in line 3: Hostname does not contain a Servername"
            % re.escape(path)]


def plugin_conf(conf, name, text):
    path = os.path.join(conf, "plugins", name, name + ".conf")
    with open(path, "a") as f:
        f.write("\n" + text)
    return path


def auth_bad_value(conf):
    path = plugin_conf(conf, "auth", "[AUTH]\n    FailLimit ten\n    CacheSecs 5\n")
    return [r"Plug-in auth: its configuration in .* has errors",
            r"File %s, line %d: unknown key 'CacheSecs' in section \[AUTH\]"
            % (re.escape(path), line_of(path, "    CacheSecs 5")),
            r"File %s\n.*Error in line %d: FailLimit ten: allowed values are 0 to 100000"
            % (re.escape(path), line_of(path, "    FailLimit ten"))]


def logger_bad_value(conf):
    path = plugin_conf(conf, "logger", "[LOGGER]\n    File access.log\n")
    return [r"Plug-in logger: its configuration in .* has errors",
            r"File %s\n.*Error in line %d: File access.log: an absolute path is required"
            % (re.escape(path), line_of(path, "    File access.log"))]


def vigilox_bad_rule(conf):
    path = plugin_conf(conf, "vigilox", "[RULES]\n    IP 10.0.0.0/33\n    Adress 10.0.0.1\n")
    return [r"File %s, line %d: IP 10.0.0.0/33: allowed values are an IPv4 address"
            % (re.escape(path), line_of(path, "    IP 10.0.0.0/33")),
            r"File %s, line %d: unknown key 'Adress' in section \[RULES\]"
            % (re.escape(path), line_of(path, "    Adress 10.0.0.1"))]


BREAKAGES = [
    ("auth value", auth_bad_value, True),
    ("logger value", logger_bad_value, True),
    ("vigilox rule", vigilox_bad_rule, False),
    ("MIME type twice", mime_type_twice, True),
    ("host without Servername", host_without_servername, True),
    ("unknown key", unknown_key, False),
    ("Port 99999", port_out_of_range, True),
    ("KeepAlive maybe", keepalive_maybe, True),
    ("Timeout 5s", timeout_with_text, True),
    ("Workers 2abc", workers_with_text, True),
    ("bad indentation", bad_indentation, True),
    ("missing DocumentRoot", missing_document_root, True),
    ("missing plug-in file", missing_plugin_file, True),
    ("unknown transport layer", unknown_transport, True),
]


@unittest.skipUnless(os.path.exists(ZORVAL) and have("tcp", "vigilox", "fastcgi"),
                     "zorval or its plug-ins not built")
class ConfigurationCheck(unittest.TestCase):
    def copy(self):
        tmp = tempfile.mkdtemp(prefix="zorval-check-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "conf")
        shutil.copytree(CONF, conf, symlinks=True)
        pid = os.path.join(tmp, "zorval.pid")
        set_keys(os.path.join(conf, "zorval.conf"),
                 {"Listen": "127.0.0.1", "Port": free_port(), "PidFile": pid, "Workers": 1})
        return tmp, conf

    def run_zorval(self, *args, timeout=20):
        r = subprocess.run([ZORVAL] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def test_shipped_configuration_is_ok(self):
        tmp, conf = self.copy()
        rc, out = self.run_zorval("-t", "-c", conf)
        self.assertEqual(rc, 0, out)
        self.assertIn("configuration %s is ok\n" % conf, out)
        self.assertNotIn("Error", out)
        self.assertNotIn("unknown key", out)
        # Nothing was started: no pid file, nobody listens.
        self.assertEqual(os.listdir(tmp), ["conf"])

    def test_each_breakage(self):
        for name, breakage, fatal in BREAKAGES:
            with self.subTest(name):
                tmp, conf = self.copy()
                patterns = breakage(conf)
                rc, out = self.run_zorval("-t", "-c", conf)
                self.assertEqual(rc, 1 if fatal else 0, out)
                for p in patterns:
                    self.assertRegex(out, re.compile(p, re.S))
                self.assertIn("configuration %s %s" % (conf, "has 1 error" if fatal else "is ok"), out)
                self.assertEqual(os.listdir(tmp), ["conf"], out)
                if fatal:
                    # Start-up stops on the same error, with status 1.
                    rc, out = self.run_zorval("-c", conf)
                    self.assertEqual(rc, 1, out)
                    self.assertRegex(out, re.compile(patterns[-1], re.S))

    def test_errors_plug_ins_only_print_are_counted(self):
        # The logger goes on without a file it cannot open when serving;
        # the check fails on it.
        tmp, conf = self.copy()
        missing = os.path.join(tmp, "no-such-dir", "access.log")
        plugin_conf(conf, "logger", "[LOGGER]\n    File %s\n" % missing)
        rc, out = self.run_zorval("-t", "-c", conf)
        self.assertEqual(rc, 1, out)
        self.assertIn("Logger: cannot open %s" % missing, out)
        self.assertIn("configuration %s has 1 error\n" % conf, out)
        self.assertNotIn("is ok", out)

    @unittest.skipUnless(have("tls"), "tls.so not built")
    def test_section_appended_to_an_empty_one(self):
        tmp, conf = self.copy()
        insert_after(os.path.join(conf, "plugins.load"), "[PLUGINS]",
                     "    Load %s" % os.path.join(PLUGIN_DIR, "tls.so"))
        rewrite(os.path.join(conf, "zorval.conf"), "    TransportLayer ", "    TransportLayer tls")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem",
                        "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                       cwd=tmp, check=True, capture_output=True)
        # the shipped file has an empty [TLS]; the keys are appended below it
        path = plugin_conf(conf, "tls", "[TLS]\n    Certificate %s\n    CertificateKey %s\n"
                           % (os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")))
        first = line_of(path, "[TLS]")
        with open(path) as f:
            second = [i for i, l in enumerate(f, 1) if l == "[TLS]\n"][-1]
        rc, out = self.run_zorval("-t", "-c", conf)
        self.assertEqual(rc, 1, out)
        self.assertIn("Error in line %d: section [TLS] again: the one of line %d has no keys"
                      % (second, first), out)
        self.assertNotIn("Previous section", out)
        self.assertIn("configuration %s has 1 error\n" % conf, out)

    def test_every_error_is_reported_at_once(self):
        tmp, conf = self.copy()
        patterns = []
        breakages = BREAKAGES + [("plug-in file", plugin_file_format, True)]
        for _, breakage, fatal in breakages:
            patterns += breakage(conf)
        rc, out = self.run_zorval("-t", "-c", conf)
        self.assertEqual(rc, 1, out)
        for p in patterns:
            self.assertRegex(out, re.compile(p, re.S))
        errors = sum(1 for _, _, fatal in breakages if fatal)
        self.assertIn("configuration %s has %d errors" % (conf, errors), out)


@unittest.skipUnless(os.path.exists(ZORVAL) and have("tcp"), "zorval or tcp.so not built")
class Messages(unittest.TestCase):
    def test_one_version_everywhere(self):
        r = subprocess.run([ZORVAL, "-v"], capture_output=True, text=True, timeout=10)
        m = re.match(r"^zorval (\d+\.\d+\.\d+)\n$", r.stdout)
        self.assertTrue(m, r.stdout)
        version = m.group(1)
        with ZorvalServer(plugins=["tcp"]) as srv:
            answer = http_raw(srv.port, b"GET / HTTP/1.0\r\n\r\n")
            out = srv.output()
        self.assertIn(b"\r\nServer: Zorval/%s\r\n" % version.encode(), answer)
        self.assertIn("[+] zorval %s\n" % version, out)

    def test_no_escape_codes_off_a_terminal(self):
        # Banner and log lines into a pipe: plain text, every line.
        r = subprocess.run([ZORVAL, "-t", "-c", CONF], stdout=subprocess.PIPE, timeout=20)
        with ZorvalServer(plugins=["tcp"], args=["--no-reuseport"]) as srv:
            # the socket listens before the workers are up and the line
            # that says so is printed
            deadline = time.time() + 5
            while "HTTP Server started" not in srv.output() and time.time() < deadline:
                time.sleep(0.05)
            out = srv.output()
        for text in (r.stdout.decode(), out):
            self.assertNotIn("\033", text)
        self.assertIn("[+] Process ID is", out)
        self.assertIn("[   Info] HTTP Server started", out)

    def test_escape_codes_on_a_terminal(self):
        tmp = tempfile.mkdtemp(prefix="zorval-tty-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "conf")
        shutil.copytree(CONF, conf)
        unknown_key(conf)
        master, slave = pty.openpty()
        proc = subprocess.Popen([ZORVAL, "-t", "-c", conf], stdout=slave, stderr=slave)
        os.close(slave)
        text = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:     # EIO once the program has closed the terminal
                break
            if not chunk:
                break
            text += chunk
        proc.wait(10)
        os.close(master)
        self.assertIn(b"\033[33mWarning\033[37m]\033[0m File ", text)

    def test_usage_error_goes_to_standard_error(self):
        for bad in (["--bogus"], ["-w", "x"], ["extra"]):
            r = subprocess.run([ZORVAL] + bad, capture_output=True, text=True, timeout=10)
            self.assertNotEqual(r.returncode, 0, bad)
            self.assertEqual(r.stdout, "", bad)
            self.assertIn("zorval", r.stderr, bad)
        r = subprocess.run([ZORVAL, "--bogus"], capture_output=True, text=True, timeout=10)
        self.assertIn("Usage: zorval", r.stderr)
        self.assertIn("--test", r.stderr)


def worker_threads(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith("zorval: wrk/")]


def nofile_limits(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-file limit in /proc/%d/limits" % pid)


@unittest.skipUnless(os.path.exists(ZORVAL) and have("tcp"), "zorval or tcp.so not built")
class Resources(unittest.TestCase):
    def test_workers_0_counts_the_cpus_the_process_may_use(self):
        # what `taskset -c 0` does to the process
        with ZorvalServer(plugins=["tcp"], workers=0,
                          preexec_fn=lambda: os.sched_setaffinity(0, {0})) as srv:
            self.assertIn("1 threads, ", srv.output())
            self.assertEqual(worker_threads(srv.proc.pid), ["zorval: wrk/0"])
            self.assertTrue(http_raw(srv.port, b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 200"))

    def test_open_file_limit_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard <= 256:
            self.skipTest("hard open-file limit %s" % hard)
        # the server raises itself to at most 65536
        want = min(hard, 65536)
        with ZorvalServer(plugins=["tcp"], workers=1,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))) as srv:
            self.assertEqual(nofile_limits(srv.proc.pid), (want, hard))
            capacity = int(re.search(r"1 threads, (\d+) client connections", srv.output()).group(1))
            # one descriptor per client, most of what the limit leaves
            self.assertGreater(capacity, want // 2)


if __name__ == "__main__":
    unittest.main()
