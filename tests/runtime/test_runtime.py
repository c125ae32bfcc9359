"""End-to-end tests of the server's runtime: start-up banner, pid file and
its lock, thread names, both scheduling modes, the exit signals, the
timeouts of silent, idle and incomplete connections, and a worker that
crashes while the others keep serving."""
import fcntl
import glob
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from zvharness import BUILD, ZORVAL, ZorvalServer, set_keys, free_port, http_raw, write_plugins_load

TEST_PLUGINS = os.path.join(BUILD, "tests", "plugins")
CRASH_PLUGIN = os.path.join(TEST_PLUGINS, "tp_crash.so")


def thread_names(pid):
    names = []
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def wait_for(cond, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def crash_folder(confdir):
    os.makedirs(os.path.join(confdir, "plugins", "crash"), exist_ok=True)


def get(port, path="/"):
    return http_raw(port, ("GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n" % path).encode())


def read_response(sock):
    """One HTTP response with a Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def closed_after(sock, limit):
    """Seconds until the server closed `sock` (None if still open after
    `limit` seconds); bytes the server sent are skipped."""
    start = time.time()
    sock.settimeout(0.2)
    while time.time() - start < limit:
        try:
            data = sock.recv(65536)
            if not data:
                return time.time() - start
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.time() - start
    return None


class StartAndStop(unittest.TestCase):
    def start(self, mode_args, sig):
        srv = ZorvalServer(plugins=["tcp", CRASH_PLUGIN], prepare=crash_folder,
                           args=mode_args)
        srv.start()
        try:
            pidfile = "%s.%d" % (srv.keys["PidFile"], srv.port)
            exitlog = os.path.join(srv.confdir, "plugins", "crash", "exit.log")
            self.assertTrue(wait_for(lambda: len(thread_names(srv.proc.pid)) == 4),
                            thread_names(srv.proc.pid))
            names = thread_names(srv.proc.pid)
            out = srv.output()
            self.assertTrue(get(srv.port).startswith(b"HTTP/1."))

            with open(pidfile) as f:
                self.assertEqual(f.read(), str(srv.proc.pid))
            # The server holds a write lock on the whole file.
            with open(pidfile) as f:
                with self.assertRaises(OSError):
                    fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)

            # A second signal during the exit sequence is ignored.
            srv.proc.send_signal(sig)
            srv.proc.send_signal(sig)
            rc = srv.proc.wait(10)
            out = srv.output()
            self.assertEqual(rc, 0, out)
            self.assertIn("Exiting... >:(", out)
            self.assertFalse(os.path.exists(pidfile))
            with open(exitlog) as f:
                self.assertEqual(f.read(), "exit\n")
            return names, out
        finally:
            srv.stop()

    def test_accept_thread_mode(self):
        names, out = self.start(["--no-reuseport"], signal.SIGTERM)
        self.assertEqual(names, ["zorval: clock", "zorval: server",
                                 "zorval: wrk/0", "zorval: wrk/1"])
        self.assertIn("Process ID is", out)
        self.assertIn("2 threads, ", out)
        self.assertIn("Transport layer by tcp in http mode", out)
        self.assertIn("HTTP Server started", out)

    def test_reuseport_mode(self):
        names, out = self.start([], signal.SIGINT)
        # The main thread only sleeps: it keeps the program's name.
        self.assertEqual(names, ["zorval", "zorval: clock",
                                 "zorval: wrk/0", "zorval: wrk/1"])
        self.assertIn("SO_REUSEPORT", out)
        self.assertNotIn("HTTP Server started", out)

    def test_ipv6_listen_address(self):
        for args in ([], ["--no-reuseport"]):
            with ZorvalServer(plugins=["tcp"], host="::1", args=args) as srv:
                answer = http_raw(srv.port, b"GET / HTTP/1.0\r\n\r\n", host="::1")
                self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])

    def test_sighup_and_environment_switch(self):
        srv = ZorvalServer(plugins=["tcp"], env={"ZORVAL_NO_REUSEPORT": "1"})
        srv.start()
        try:
            # the port listens before the threads are up
            self.assertTrue(wait_for(lambda: "zorval: server" in thread_names(srv.proc.pid)),
                            thread_names(srv.proc.pid))
            self.assertEqual(srv.stop(signal.SIGHUP), 0)
        finally:
            srv.stop()


class ConnectionPaths(unittest.TestCase):
    """A request complete on its read event is answered on that event; a
    client accepted by a worker enters its epoll set only when it has to
    wait. Each way a connection can go, in both scheduling modes."""

    REQ = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
    CLOSE = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"

    def check(self, port, steps, closes):
        """steps: (bytes to send, pause before, answers then expected)."""
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(5)
        buf = b""

        def one_response():
            nonlocal buf
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before the answer")
                buf += chunk
            head, rest = buf.split(b"\r\n\r\n", 1)
            m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
            length = int(m.group(1)) if m else 0
            while len(rest) < length:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed in the body")
                rest += chunk
            buf = rest[length:]
            return head

        try:
            for data, pause, answers in steps:
                time.sleep(pause)
                s.sendall(data)
                for _ in range(answers):
                    self.assertTrue(one_response().startswith(b"HTTP/1.1 200"))
            self.assertEqual(buf, b"")
            if closes:
                self.assertEqual(s.recv(1), b"")
        finally:
            s.close()

    def test_paths(self):
        req = self.REQ
        cases = [
            ("at once", [(req, 0, 1)], False),
            ("after a pause", [(req, 0.2, 1)], False),
            ("in two parts", [(req[:10], 0, 0), (req[10:], 0.2, 1)], False),
            ("keep-alive", [(req, 0, 1), (req, 0.1, 1), (req, 0.1, 1)], False),
            ("pipelined", [(req * 3, 0, 3)], False),
            ("closed", [(self.CLOSE, 0, 1)], True),
            ("closed after a pause", [(self.CLOSE, 0.2, 1)], True),
        ]
        for args in ([], ["--no-reuseport"]):
            srv = ZorvalServer(plugins=["tcp"], args=args)
            srv.start()
            try:
                for name, steps, closes in cases:
                    # twice: slots and descriptor entries are reused
                    for _ in range(2):
                        with self.subTest(mode=args, case=name):
                            self.check(srv.port, steps, closes)
                self.assertTrue(get(srv.port).startswith(b"HTTP/1.1 200"))
            finally:
                srv.stop()


class Timeouts(unittest.TestCase):
    """Timeout 2 s, KeepAliveTimeout 1 s; the worker checks at least every
    3 s, so every close comes within about 5 s."""

    @classmethod
    def setUpClass(cls):
        cls.srv = ZorvalServer(plugins=["tcp"], keys={"Timeout": 2, "KeepAliveTimeout": 1},
                               args=["--no-reuseport"])
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.srv.port))
        self.addCleanup(s.close)
        return s

    def test_silent_idle_and_incomplete_connections_are_closed(self):
        silent = self.connect()
        partial = self.connect()
        partial.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
        idle = self.connect()
        idle.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        idle.settimeout(5)
        self.assertTrue(read_response(idle).startswith(b"HTTP/1.1 200"))

        # None is closed at once ...
        for s in (silent, partial, idle):
            self.assertIsNone(closed_after(s, 0.4))
        # ... and each within the timeout plus one check period.
        for s in (silent, partial, idle):
            self.assertIsNotNone(closed_after(s, 8))

    def test_active_keep_alive_connection_stays(self):
        s = self.connect()
        s.settimeout(5)
        for _ in range(3):
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(read_response(s).startswith(b"HTTP/1.1 200"))
            time.sleep(0.5)

    def test_server_keeps_serving_after_many_timeouts(self):
        socks = [self.connect() for _ in range(20)]
        for s in socks:
            self.assertIsNotNone(closed_after(s, 8))
        self.assertTrue(get(self.srv.port).startswith(b"HTTP/1.1 200"))


def listen_watch_masks(pid, port):
    """The event masks with which the process's epoll sets watch its
    listening socket on `port` (one entry per set that holds it)."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(cols[9])
        except FileNotFoundError:
            pass
    listen_fds, epoll_fds = set(), []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target == "anon_inode:[eventpoll]":
            epoll_fds.append(fd)
        elif target.startswith("socket:[") and target[8:-1] in inodes:
            listen_fds.add(int(fd))
    masks = []
    for fd in epoll_fds:
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                for line in f:
                    m = re.match(r"tfd:\s*(\d+)\s+events:\s*([0-9a-f]+)", line)
                    if m and int(m.group(1)) in listen_fds:
                        masks.append(int(m.group(2), 16))
        except OSError:
            pass
    return masks


class FullWorker(unittest.TestCase):
    """A worker without a free slot makes room by closing its oldest
    connection that holds no byte of a request (idle keep-alive, or silent:
    nothing sent yet), or refuses a new client at once when every slot is
    receiving a request: no client is left waiting in the queue, and the
    worker does not spin on it meanwhile."""

    def start(self, args):
        # a small descriptor limit gives a small worker capacity (the
        # server raises its soft limit to the hard one: both are lowered)
        srv = ZorvalServer(plugins=["tcp"], workers=1, keys={"Timeout": 60}, args=args,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48)))
        srv.start()
        self.addCleanup(srv.stop)
        capacity = int(re.search(r"1 threads, (\d+) client connections", srv.output()).group(1))
        self.assertLess(capacity, 50)
        return srv, capacity

    def closed(self, s, wait=5):
        s.settimeout(wait)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def closed_now(self, socks):
        """How many of `socks` the server has closed by now."""
        n = 0
        for s in socks:
            s.setblocking(False)
            try:
                n += s.recv(1) == b""
            except BlockingIOError:
                pass
            except ConnectionResetError:
                n += 1
            s.setblocking(True)
        return n

    def clients(self, srv):
        """Client connections the server holds open (accepted, established)."""
        held = set()
        for fd in os.listdir("/proc/%d/fd" % srv.proc.pid):
            try:
                held.add(os.readlink("/proc/%d/fd/%s" % (srv.proc.pid, fd)))
            except OSError:
                pass
        n = 0
        with open("/proc/%d/net/tcp" % srv.proc.pid) as f:
            next(f)
            for line in f:
                cols = line.split()
                if (cols[3] == "01" and int(cols[1].rsplit(":", 1)[1], 16) == srv.port and
                        "socket:[%s]" % cols[9] in held):
                    n += 1
        return n

    def connect(self, srv, send=b""):
        s = socket.create_connection(("127.0.0.1", srv.port))
        self.addCleanup(s.close)
        if send:
            s.sendall(send)
        return s

    def test_full_worker_makes_room_or_refuses_at_once(self):
        for args in ([], ["--no-reuseport"]):
            with self.subTest(args=args):
                srv, capacity = self.start(args)
                idle = []
                for _ in range(capacity):
                    s = self.connect(srv, b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    self.assertTrue(read_response(s).startswith(b"HTTP/1.1 200"))
                    idle.append(s)
                # every slot holds an idle keep-alive client: the oldest goes
                self.assertTrue(get(srv.port).startswith(b"HTTP/1.1 200"))
                self.assertTrue(self.closed(idle[0]))
                # clients that sent nothing yet take the places of the idle ones,
                # oldest first
                silent = [self.connect(srv) for _ in range(capacity)]
                self.assertTrue(all(self.closed(s) for s in idle[1:]))
                # the kernel hands a silent client over only once its deferred
                # accept has run out (about a second)
                self.assertTrue(wait_for(lambda: self.clients(srv) == capacity, 20),
                                "%d clients held, %d silent clients closed" %
                                (self.clients(srv), self.closed_now(silent)))
                # with every slot taken by them, a new client is served at once
                # and the oldest silent one makes room
                started = time.time()
                self.assertTrue(get(srv.port).startswith(b"HTTP/1.1 200"))
                self.assertLess(time.time() - started, 5)
                # (which one is oldest is the kernel's order of handing them over)
                self.assertTrue(wait_for(lambda: self.closed_now(silent) == 1))
                time.sleep(0.2)
                self.assertEqual(self.closed_now(silent), 1)
                # clients in the middle of a request are not closed for others:
                # with every slot taken by them, a new client is refused at once
                partial = [self.connect(srv, b"GET / HTTP/1.1\r\nHost: localhost\r\n")
                           for _ in range(capacity)]
                self.assertTrue(all(self.closed(s) for s in silent))
                late = self.connect(srv)
                self.assertTrue(self.closed(late))
                self.assertIn("connection slots are busy", srv.output())
                self.assertFalse(self.closed(partial[0], wait=0.3))
                # a freed slot serves again (once the worker has seen the
                # close: a client before that is still refused)
                partial[0].close()

                def served():
                    try:
                        return get(srv.port).startswith(b"HTTP/1.1 200")
                    except ConnectionResetError:
                        return False
                self.assertTrue(wait_for(served))
                # the requests begun before are served once complete
                partial[1].sendall(b"\r\n")
                partial[1].settimeout(5)
                self.assertTrue(read_response(partial[1]).startswith(b"HTTP/1.1 200"))
                srv.stop()


class CrashingWorker(unittest.TestCase):
    def test_crash_is_reported_and_others_serve(self):
        # The lost worker's memory is unreachable once it is gone; in
        # sanitizer builds that is no leak to report.
        srv = ZorvalServer(plugins=["tcp", CRASH_PLUGIN], prepare=crash_folder,
                           args=["--no-reuseport"], workers=2,
                           env={"ASAN_OPTIONS": "detect_leaks=0"})
        srv.start()
        try:
            with socket.create_connection(("127.0.0.1", srv.port)) as s:
                s.sendall(b"CRASH")
                self.assertTrue(wait_for(lambda: "Segmentation fault (11), code=" in srv.output()),
                                srv.output())
            out = srv.output()
            self.assertIn("sched=0x", out)
            self.assertTrue(wait_for(lambda: len([n for n in thread_names(srv.proc.pid)
                                                  if n.startswith("zorval: wrk/")]) == 1))
            for _ in range(5):
                self.assertTrue(get(srv.port).startswith(b"HTTP/1.1 200"))
            self.assertEqual(srv.stop(), 0)
        finally:
            srv.stop()


class OpenFileTable(unittest.TestCase):
    """Requests of one worker for the same file share one descriptor."""

    BIG = 16 * 1024 * 1024

    def prepare(self, confdir):
        root = os.path.join(os.path.dirname(confdir), "www")
        os.makedirs(root)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(self.BIG)
        site = os.path.join(confdir, "sites", "default")
        with open(site) as f:
            lines = ["    DocumentRoot %s" % root if l.strip().startswith("DocumentRoot") else l
                     for l in f.read().splitlines()]
        with open(site, "w") as f:
            f.write("\n".join(lines) + "\n")

    def open_copies(self, pid, name):
        count = 0
        for link in glob.glob("/proc/%d/fd/*" % pid):
            try:
                if os.readlink(link).endswith(name):
                    count += 1
            except OSError:
                pass
        return count

    def test_two_downloads_share_the_descriptor(self):
        for fdt, copies in (("on", 1), ("off", 2)):
            with ZorvalServer(plugins=["tcp"], workers=1, keys={"FDT": fdt},
                              prepare=self.prepare) as srv:
                socks = []
                for _ in range(2):
                    s = socket.create_connection(("127.0.0.1", srv.port))
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    self.addCleanup(s.close)
                    # Not read: each response stays half sent, its file open.
                    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    socks.append(s)
                self.assertTrue(wait_for(lambda: self.open_copies(srv.proc.pid, "big.bin")
                                         == copies, timeout=3), fdt)
                for s in socks:
                    s.close()


def effective_ids(pid):
    ids = {}
    for line in read_file("/proc/%d/status" % pid).splitlines():
        if line.startswith(("Uid:", "Gid:")):
            ids[line[:3]] = [int(v) for v in line.split()[1:]]
    return ids


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Privileges(unittest.TestCase):
    def test_switch_to_user_and_back_for_the_pid_file(self):
        import pwd
        nobody = pwd.getpwnam("nobody")
        srv = ZorvalServer(plugins=["tcp"], keys={"User": "nobody"})
        srv.start()
        try:
            ids = effective_ids(srv.proc.pid)
            # Real and saved ids stay root; only the effective ones change.
            self.assertEqual(ids["Uid"][:3], [0, nobody.pw_uid, 0])
            self.assertEqual(ids["Gid"][:3], [0, nobody.pw_gid, 0])
            pidfile = "%s.%d" % (srv.keys["PidFile"], srv.port)
            self.assertTrue(os.path.exists(pidfile))
            srv.proc.send_signal(signal.SIGTERM)
            self.assertEqual(srv.proc.wait(10), 0, srv.output())
            self.assertFalse(os.path.exists(pidfile))
            self.assertNotIn("cannot delete pidfile", srv.output())
        finally:
            srv.stop()

    def test_unknown_user_keeps_root(self):
        with ZorvalServer(plugins=["tcp"], keys={"User": "nosuchuser-zv"}) as srv:
            self.assertIn("Invalid user 'nosuchuser-zv'", srv.output())
            self.assertEqual(effective_ids(srv.proc.pid)["Uid"][1], 0)


class CommandLine(unittest.TestCase):
    def run_zorval(self, *args):
        return subprocess.run([ZORVAL] + list(args), capture_output=True, text=True, timeout=10)

    def test_version_help_and_bad_options(self):
        r = self.run_zorval("-v")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^zorval \d+\.\d+\.\d+\n$")
        r = self.run_zorval("--help")
        self.assertEqual(r.returncode, 0)
        for opt in ("--confdir", "--daemon", "--workers", "--no-reuseport",
                    "ZORVAL_NO_REUSEPORT", "--version"):
            self.assertIn(opt, r.stdout)
        for bad in (["-w", "0"], ["-w", "x"], ["--bogus"], ["extra"]):
            r = self.run_zorval(*bad)
            self.assertEqual(r.returncode, 1, bad)

    def test_missing_transport_layer(self):
        srv = ZorvalServer(plugins=["vigilox"])
        with self.assertRaises(RuntimeError) as cm:
            srv.start()
        self.assertIn("TransportLayer 'tcp' not found", str(cm.exception))

    @staticmethod
    def kill_quietly(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass

    def prepared_conf(self, port, plugins=("tcp",)):
        """A private configuration the way the harness prepares one, for
        runs the harness cannot drive (the program returns at once)."""
        tmp = tempfile.mkdtemp(prefix="zorval-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        confdir = os.path.join(tmp, "conf")
        shutil.copytree(os.path.join(BUILD, "conf"), confdir)
        pid_base = os.path.join(tmp, "zorval.pid")
        set_keys(os.path.join(confdir, "zorval.conf"),
                 {"Listen": "127.0.0.1", "Port": port, "PidFile": pid_base, "Workers": 2})
        write_plugins_load(os.path.join(confdir, "plugins.load"), list(plugins))
        return confdir, "%s.%d" % (pid_base, port)

    def test_port_in_use(self):
        for args in ([], ["--no-reuseport"]):
            with socket.socket() as busy:
                busy.bind(("127.0.0.1", 0))
                busy.listen()
                port = busy.getsockname()[1]
                confdir, pidfile = self.prepared_conf(port)
                r = self.run_zorval("-c", confdir, *args)
                self.assertEqual(r.returncode, 1, args)
                self.assertIn("tcp: bind: Address already in use", r.stdout)
                self.assertIn("cannot listen on 127.0.0.1 port %d" % port, r.stdout)
                # A worker that cannot listen ends the process after the
                # pid file was written: no stale pid file is left.
                self.assertFalse(os.path.exists(pidfile), args)

    def test_workers_option_and_background_mode(self):
        port = free_port()
        confdir, pidfile = self.prepared_conf(port)
        r = self.run_zorval("-c", confdir, "-D", "-w", "3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: read_file(pidfile) != ""))
        pid = int(read_file(pidfile))
        self.addCleanup(self.kill_quietly, pid)
        self.assertTrue(wait_for(lambda: len([n for n in thread_names(pid)
                                              if n.startswith("zorval: wrk/")]) == 3))
        self.assertIn(b"HTTP/1.1 200", get(port))
        # The banner names the background process; its output streams stay
        # open, on /dev/null.
        self.assertIn("Process ID is %d\n" % pid, r.stdout)
        self.assertIn("Background mode ON", r.stdout)
        for fd in (1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid)))
        self.assertFalse(os.path.exists(pidfile))


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(os.path.exists(ZORVAL), "zorval not built")
class PausingReader(unittest.TestCase):
    """An answer larger than the socket takes at once goes on after the
    client paused, in both scheduling modes, first request and keep-alive
    one alike (the rest waits for write events that must be asked for)."""

    def test_answer_goes_on_after_a_pause(self):
        data = os.urandom(9 * 1024 * 1024 + 7)

        def prepare(confdir):
            root = os.path.join(confdir, "www")
            with open(os.path.join(confdir, "sites", "default"), "w") as f:
                f.write("[HOST]\n    Servername 127.0.0.1 localhost\n    DocumentRoot %s\n" % root)
            with open(os.path.join(root, "big.bin"), "wb") as f:
                f.write(data)
        for args in ([], ["-n"]):
            with self.subTest(args=args), ZorvalServer(plugins=["tcp"], args=args,
                                                       keys={"Timeout": 10},
                                                       prepare=prepare) as srv:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(5)
                s.connect(("127.0.0.1", srv.port))
                buf = b""
                for n in range(2):
                    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    while b"\r\n\r\n" not in buf:
                        buf += s.recv(65536)
                    head, _, buf = buf.partition(b"\r\n\r\n")
                    self.assertIn(b" 200 ", head)
                    time.sleep(1.2)
                    while len(buf) < len(data):
                        b = s.recv(1 << 20)
                        self.assertTrue(b, "closed after %d bytes" % len(buf))
                        buf += b
                    self.assertEqual(buf[:len(data)], data)
                    buf = buf[len(data):]
                s.close()
