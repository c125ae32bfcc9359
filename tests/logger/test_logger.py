"""The access-log plug-in loaded by the real server: combined-format lines
with user and duration, per-host files, escaping, reopening on SIGUSR1,
files that cannot be written, and the flush at exit."""
import base64
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from zvharness import ZorvalServer, http_raw

LINE = re.compile(r'^(?P<client>\S+) - (?P<user>\S+) \[(?P<time>[^\]]+)\] '
                  r'"(?P<request>(?:[^"\\]|\\.)*)" (?P<status>\d{3}|-) (?P<bytes>\d+|-) '
                  r'"(?P<referer>(?:[^"\\]|\\.)*)" "(?P<agent>(?:[^"\\]|\\.)*)" (?P<usec>\d+)$')


def get(port, path, headers=(), method="GET"):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    for h in headers:
        head += h + "\r\n"
    return http_raw(port, (head + "\r\n").encode("latin-1"))


def read_lines(path, count, timeout=5.0):
    """The file's lines once it holds at least `count` of them."""
    deadline = time.time() + timeout
    while True:
        lines = []
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.05)


def parse(line):
    m = LINE.match(line)
    if not m:
        raise AssertionError("not a combined log line: %r" % line)
    return m.groupdict()


def logger_conf(text):
    def prepare(confdir):
        with open(os.path.join(confdir, "plugins", "logger", "logger.conf"), "w") as f:
            f.write(text)
    return prepare


class AccessLog(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "access.log")
        self.local = os.path.join(self.tmp.name, "localhost.log")

    def tearDown(self):
        self.tmp.cleanup()

    def test_lines_in_combined_format(self):
        conf = "[LOGGER]\n    File %s\n[HOST]\n    Host other.test\n    File %s\n" % (
            self.log, self.local)

        def prepare(confdir):
            logger_conf(conf)(confdir)
            with open(os.path.join(confdir, "sites", "other"), "w") as f:
                f.write("[HOST]\n    Servername other.test\n    DocumentRoot %s\n"
                        % os.path.join(confdir, "www"))
        with ZorvalServer(plugins=["tcp", "logger"], prepare=prepare) as srv:
            size = len(get(srv.port, "/index.html").partition(b"\r\n\r\n")[2])
            get(srv.port, "/missing.html", ["Referer: http://example.org/a", "User-Agent: tester/1.0"])
            cred = base64.b64encode(b"alice:do-not-log-me").decode()
            get(srv.port, "/index.html", ["Authorization: Basic " + cred], method="HEAD")
            # a control byte makes the request a 400; its line is logged all the same
            get(srv.port, '/quote"and\x01ctl')
            get(srv.port, '/agent', ['User-Agent: evil"\xe9\\agent'])
            lines = [parse(l) for l in read_lines(self.log, 5)]
            # a request for the host with its own file goes there only
            http_raw(srv.port, b"GET / HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n")
            local = [parse(l) for l in read_lines(self.local, 1)]
        self.assertEqual(len(lines), 5, lines)
        # workers write their own lines: the order across workers is not kept
        def by(prefix):
            return next(l for l in lines if l["request"].startswith(prefix))
        first, missing = by("GET /index.html"), by("GET /missing")
        head, evil, agent = by("HEAD "), by("GET /quote"), by("GET /agent")
        self.assertEqual(first["client"], "127.0.0.1")
        self.assertEqual(first["user"], "-")
        self.assertEqual(first["request"], "GET /index.html HTTP/1.1")
        self.assertEqual((first["status"], first["bytes"]), ("200", str(size)))
        self.assertEqual((first["referer"], first["agent"]), ("-", "-"))
        self.assertRegex(first["time"], r"^\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertGreaterEqual(int(first["usec"]), 0)
        self.assertEqual(missing["status"], "404")
        self.assertEqual(missing["referer"], "http://example.org/a")
        self.assertEqual(missing["agent"], "tester/1.0")
        # credentials nobody checked name no user: any client can send them
        self.assertEqual((head["user"], head["bytes"]), ("-", "0"))
        self.assertEqual(evil["request"], 'GET /quote\\"and\\x01ctl HTTP/1.1')
        self.assertEqual(evil["status"], "400")
        self.assertEqual(agent["agent"], 'evil\\"\\xe9\\\\agent')
        self.assertEqual(len(local), 1)
        self.assertEqual(local[0]["request"], "GET / HTTP/1.1")
        with open(self.log) as f:
            text = f.read()
        self.assertNotIn("do-not-log-me", text)
        self.assertNotIn(cred, text)
        self.assertEqual(len(text.splitlines()), 5)

    def test_requests_refused_before_a_host_was_known(self):
        # 400, 408, 413, 414 and 431 come before (or without) a Host: they
        # go to the file of the default host, here one of its own
        conf = "[LOGGER]\n    File %s\n[HOST]\n    Host localhost\n    File %s\n" % (
            self.log, self.local)
        with ZorvalServer(plugins=["tcp", "logger"], prepare=logger_conf(conf),
                          keys={"Timeout": 1, "MaxRequestSize": 16}) as srv:
            cases = [
                (b"GARBAGE\r\n\r\n", "400", "GARBAGE"),
                (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", "414", None),
                (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 20000 + b"\r\n\r\n", "431", None),
                (b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "413",
                 "POST /up HTTP/1.1"),
                (b"GET /slow HTTP/1.1\r\nHost: lo", "408", "GET /slow HTTP/1.1"),
                (b"GET /half", "408", None),
            ]
            for data, status, _ in cases:
                answer = http_raw(srv.port, data, timeout=6)
                if status == "408":
                    # closed at the timeout, unanswered
                    self.assertEqual(answer, b"")
                else:
                    self.assertIn((" %s " % status).encode(), answer.split(b"\r\n")[0])
            lines = [parse(l) for l in read_lines(self.local, len(cases))]
        self.assertFalse(os.path.exists(self.log) and read_lines(self.log, 0))
        self.assertEqual(sorted(l["status"] for l in lines), sorted(c[1] for c in cases))
        for _, status, request in cases:
            if request:
                self.assertIn(request, [l["request"] for l in lines if l["status"] == status])
        for l in lines:
            self.assertEqual(l["client"], "127.0.0.1")
            if l["status"] == "408":
                self.assertEqual(l["bytes"], "0")

    def test_user_of_the_authentication_plug_in(self):
        users = os.path.join(self.tmp.name, "users")
        subprocess.run(["htpasswd", "-b", "-B", "-c", users, "alice", "pw"], check=True,
                       capture_output=True)

        def prepare(confdir):
            logger_conf("[LOGGER]\n    File %s\n" % self.log)(confdir)
            with open(os.path.join(confdir, "plugins", "auth", "auth.conf"), "w") as f:
                f.write("[LOCATION]\n    Host *\n    Path /\n    Realm r\n    Users %s\n" % users)
        with ZorvalServer(plugins=["tcp", "auth", "logger"], prepare=prepare) as srv:
            get(srv.port, "/index.html?anonymous")
            cred = base64.b64encode(b"alice:pw").decode()
            get(srv.port, "/index.html?alice", ["Authorization: Basic " + cred])
            wrong = base64.b64encode(b"alice:wrong").decode()
            get(srv.port, "/index.html?wrong", ["Authorization: Basic " + wrong])
            lines = {parse(l)["request"]: parse(l) for l in read_lines(self.log, 3)}
        anonymous = lines["GET /index.html?anonymous HTTP/1.1"]
        alice = lines["GET /index.html?alice HTTP/1.1"]
        self.assertEqual((anonymous["user"], anonymous["status"]), ("-", "401"))
        self.assertEqual((alice["user"], alice["status"]), ("alice", "200"))
        wrong = lines["GET /index.html?wrong HTTP/1.1"]
        self.assertEqual((wrong["user"], wrong["status"]), ("-", "401"))

    def test_duration_covers_a_slow_request(self):
        conf = "[LOGGER]\n    File %s\n" % self.log
        with ZorvalServer(plugins=["tcp", "logger"], prepare=logger_conf(conf)) as srv:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                time.sleep(0.3)
                s.sendall(b"Connection: close\r\n\r\n")
                while s.recv(65536):
                    pass
            lines = [parse(l) for l in read_lines(self.log, 1)]
        self.assertGreaterEqual(int(lines[0]["usec"]), 250000)

    def test_reopen_on_sigusr1_after_rename_and_flush_on_exit(self):
        conf = "[LOGGER]\n    File %s\n" % self.log
        srv = ZorvalServer(plugins=["tcp", "logger"], prepare=logger_conf(conf)).start()
        try:
            get(srv.port, "/index.html?before")
            self.assertEqual(len(read_lines(self.log, 1)), 1)
            os.rename(self.log, self.log + ".1")
            # the line written after the rename still goes to the old file
            get(srv.port, "/index.html?between")
            self.assertEqual(len(read_lines(self.log + ".1", 2)), 2)
            os.kill(srv.proc.pid, signal.SIGUSR1)
            deadline = time.time() + 5
            while not os.path.exists(self.log) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(self.log), srv.output())
            # many lines right before the stop: all of them are written at exit
            for i in range(30):
                get(srv.port, "/index.html?after%d" % i)
            self.assertEqual(srv.stop(), 0)
        finally:
            srv.stop()
        after = [parse(l) for l in read_lines(self.log, 30, timeout=0)]
        self.assertEqual(len(after), 30)
        self.assertTrue(all(l["status"] == "200" for l in after))
        self.assertEqual(len(read_lines(self.log + ".1", 2, timeout=0)), 2)

    @unittest.skipUnless(os.path.exists("/usr/sbin/logrotate"), "logrotate not installed")
    def test_the_shipped_logrotate_example_rotates(self):
        conf = "[LOGGER]\n    File %s\n" % self.log
        with ZorvalServer(plugins=["tcp", "logger"], prepare=logger_conf(conf)) as srv:
            with open(os.path.join(srv.confdir, "logrotate", "zorval")) as f:
                example = f.read()
            pidfile = os.path.join(srv.tmp, "zorval.pid")
            example = re.sub(r"\S*/zorval\.pid", pidfile, example)
            self.assertIn(pidfile + ".*", example)
            example = example.replace("/var/log/zorval/*.log", self.log)
            example = re.sub(r"create .*", "create 0640", example)
            rot = os.path.join(self.tmp.name, "logrotate.conf")
            with open(rot, "w") as f:
                f.write(example)
            get(srv.port, "/index.html?old")
            self.assertEqual(len(read_lines(self.log, 1)), 1)
            subprocess.run(["/usr/sbin/logrotate", "-f", "-s", os.path.join(self.tmp.name, "state"),
                            rot], check=True, capture_output=True)
            self.assertTrue(os.path.exists(self.log + ".1"))
            # logrotate made the new file itself: wait for the server's word
            deadline = time.time() + 5
            while "files reopened" not in srv.output() and time.time() < deadline:
                time.sleep(0.05)
            get(srv.port, "/index.html?new")
            new = [parse(l)["request"] for l in read_lines(self.log, 1)]
            self.assertIsNone(srv.proc.poll())
        self.assertEqual(new, ["GET /index.html?new HTTP/1.1"])
        with open(self.log + ".1") as f:
            self.assertIn("?old", f.read())

    def test_a_file_that_cannot_be_written_costs_only_its_lines(self):
        for path, reason in (("/dev/full", "No space left"),
                             (os.path.join(self.tmp.name, "no", "such", "dir.log"), "No such file")):
            conf = "[LOGGER]\n    File %s\n" % path
            with ZorvalServer(plugins=["tcp", "logger"], prepare=logger_conf(conf)) as srv:
                for _ in range(2):
                    for _ in range(5):
                        a = get(srv.port, "/index.html")
                        self.assertTrue(a.startswith(b"HTTP/1.1 200 "), a[:100])
                    time.sleep(1.1)
                out = srv.output()
            self.assertEqual(out.count("Logger: cannot"), 1, out)
            self.assertIn(reason, out)

    def test_default_configuration_logs_nothing(self):
        with ZorvalServer() as srv:
            self.assertTrue(get(srv.port, "/").startswith(b"HTTP/1.1 200 "))
            self.assertIn("no access log", srv.output())
            # a rotation script's signal does no harm without a log
            os.kill(srv.proc.pid, signal.SIGUSR1)
            self.assertTrue(get(srv.port, "/").startswith(b"HTTP/1.1 200 "))
            self.assertIsNone(srv.proc.poll())

    def test_bad_configuration_is_refused(self):
        # Every error and unknown key of the file, each with its line.
        cases = (
            ("[LOGGER]\n    File relative.log\n",
             ["Error in line 2: File relative.log: an absolute path is required"]),
            ("[LOGGER]\n    File /tmp/x.log\n    Listener maybe\n",
             ["Error in line 3: Listener maybe: allowed values are on and off"]),
            ("[HOST]\n    Host nosuch.example\n    File /tmp/x.log\n",
             ["Error in line 2: Host nosuch.example: allowed values are a Servername of a "
              "virtual host"]),
            ("[LOGGER]\n    Fille /tmp/x.log\n[HOST]\n    File /tmp/y.log\n[HOSTS]\n    Host a\n",
             ["line 2: unknown key 'Fille' in section [LOGGER] is ignored",
              "Error in line 1: section [LOGGER] needs a File",
              "Error in line 3: section [HOST] needs a Host",
              "line 5: unknown section [HOSTS] is ignored"]),
        )
        for conf, messages in cases:
            srv = ZorvalServer(plugins=["tcp", "logger"], prepare=logger_conf(conf))
            with self.assertRaises(RuntimeError) as ctx:
                srv.start()
            self.assertEqual(srv.proc.returncode, 1)
            out = str(ctx.exception)
            self.assertRegex(out, r"File \S+/plugins/logger/logger.conf\n")
            for message in messages + ["logger.conf has errors"]:
                self.assertIn(message, out, conf)


if __name__ == "__main__":
    unittest.main()
