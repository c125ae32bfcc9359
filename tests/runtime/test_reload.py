"""End-to-end: the graceful reload on SIGUSR2, in both scheduling modes. A
slow download running across the reload completes byte for byte, the host
added to the configuration is served right after it, an idle keep-alive
connection of the old process is closed, the old process ends once its
last connection is done and the new one owns the pid file; a
configuration that does not read is refused and the running one keeps
serving; SIGHUP still ends the server."""
import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from zvharness import PLUGIN_DIR, ZORVAL, ZorvalServer, set_keys

BIG = 24 * 1024 * 1024 + 321


def wait_for(cond, timeout=15.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def get(port, host, path):
    """One HTTP/1.1 request on a connection of its own: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                   % (path, host)).encode())
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def pid_of(srv):
    try:
        with open("%s.%d" % (srv.keys["PidFile"], srv.port)) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def thread_names(pid):
    names = []
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
            names.append(f.read().strip())
    return names


class SlowDownload:
    """A GET of the big file read a little at a time, from a small receive
    buffer, so that the server is still sending when the reload comes."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.sock.settimeout(20)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.data = b""

    def read(self, n):
        while len(self.data) < n:
            b = self.sock.recv(min(65536, n - len(self.data)))
            if not b:
                break
            self.data += b

    def finish(self):
        """Reads the whole answer: (headers, body)."""
        while b"\r\n\r\n" not in self.data:
            self.read(len(self.data) + 1)
        head, _, body = self.data.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
        self.read(len(head) + 4 + length)
        self.sock.close()
        body = self.data[len(head) + 4:]
        return head.decode("latin-1"), body


@unittest.skipUnless(os.path.exists(ZORVAL), "zorval not built")
class Reload(unittest.TestCase):
    def start(self, args):
        self.big = os.urandom(BIG)

        def prepare(confdir):
            root = os.path.join(confdir, "www")
            with open(os.path.join(confdir, "sites", "default"), "w") as f:
                f.write("[HOST]\n    Servername 127.0.0.1 localhost\n    DocumentRoot %s\n" % root)
            with open(os.path.join(root, "big.bin"), "wb") as f:
                f.write(self.big)
        srv = ZorvalServer(keys={"Timeout": 30, "KeepAliveTimeout": 30}, plugins=["tcp"],
                           args=args, prepare=prepare).start()
        self.addCleanup(self.stop_all, srv)
        return srv

    def stop_all(self, srv):
        pid = pid_of(srv)
        if pid and pid != srv.proc.pid and alive(pid):
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not alive(pid), 10)
        srv.stop()

    def add_host(self, srv):
        root = os.path.join(srv.tmp, "newsite")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("served by the new configuration\n")
        with open(os.path.join(srv.confdir, "sites", "newsite"), "w") as f:
            f.write("[HOST]\n    Servername new.test\n    DocumentRoot %s\n" % root)

    def check_reload(self, args):
        srv = self.start(args)
        old = srv.proc.pid
        self.assertEqual(pid_of(srv), old)
        status, body = get(srv.port, "new.test", "/")
        self.assertNotIn(b"new configuration", body)

        idle = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        idle.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b" 200 ", idle.recv(65536))

        dl = SlowDownload(srv.port)
        dl.read(256 * 1024)
        self.add_host(srv)
        os.kill(old, signal.SIGUSR2)
        self.assertTrue(wait_for(lambda: "Reload: serving with the new configuration" in srv.output()),
                        srv.output())
        new = pid_of(srv)
        self.assertNotEqual(new, old)
        self.assertTrue(alive(new))
        # it inherited the listening sockets, nothing else of the old one
        # (the file the old one sends, its epoll sets)
        links = [os.readlink("/proc/%d/fd/%s" % (new, fd)) for fd in os.listdir("/proc/%d/fd" % new)]
        self.assertFalse([l for l in links if l.endswith("big.bin")], links)
        epolls = sum(l == "anon_inode:[eventpoll]" for l in links)
        self.assertLessEqual(epolls, 2 + 1, links)

        # the host added is served at once, several times over
        for _ in range(20):
            status, body = get(srv.port, "new.test", "/")
            self.assertEqual(status, 200)
            self.assertEqual(body, b"served by the new configuration\n")

        # the old process ended the idle keep-alive connection
        idle.settimeout(5)
        self.assertEqual(idle.recv(65536), b"")
        idle.close()

        # the old process still sends the download, then ends
        self.assertIsNone(srv.proc.poll())
        headers, body = dl.finish()
        self.assertIn(" 200 ", headers.split("\r\n")[0])
        self.assertEqual(len(body), BIG)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())
        self.assertEqual(srv.proc.wait(15), 0)
        self.assertIn("Reload: the old process %d ends" % old, srv.output())
        self.assertTrue(alive(new))
        self.assertEqual(pid_of(srv), new)
        status, _ = get(srv.port, "new.test", "/")
        self.assertEqual(status, 200)

        # a second reload from the new process works the same way
        os.kill(new, signal.SIGUSR2)
        self.assertTrue(wait_for(lambda: pid_of(srv) not in (0, new) and
                                 not alive(new)), srv.output())
        status, _ = get(srv.port, "new.test", "/")
        self.assertEqual(status, 200)
        newest = pid_of(srv)
        os.kill(newest, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: not alive(newest)))
        self.assertEqual(pid_of(srv), 0)

    def test_reload_with_workers_accepting(self):
        self.check_reload([])

    def test_reload_with_one_accept_thread(self):
        self.check_reload(["-n"])

    def test_reload_to_more_and_fewer_workers_loses_no_client(self):
        # with workers accepting, each has a listening socket of its own:
        # the sockets a new count leaves over are accepted on all the same
        srv = self.start([])
        pid = srv.proc.pid
        for workers in (3, 1, 2):
            with self.subTest(workers=workers):
                set_keys(os.path.join(srv.confdir, "zorval.conf"), {"Workers": workers})
                os.kill(pid, signal.SIGUSR2)
                self.assertTrue(wait_for(lambda: pid_of(srv) != pid and not alive(pid)),
                                srv.output())
                pid = pid_of(srv)
                self.assertEqual(sum(n.startswith("zorval: wrk/") for n in thread_names(pid)),
                                 workers)
                for _ in range(60):
                    status, _ = get(srv.port, "localhost", "/")
                    self.assertEqual(status, 200)

    def test_bad_configuration_is_refused_and_the_old_one_serves(self):
        srv = self.start([])
        old = srv.proc.pid
        dl = SlowDownload(srv.port)
        dl.read(64 * 1024)
        set_keys(os.path.join(srv.confdir, "zorval.conf"), {"Port": 99999})
        self.add_host(srv)
        os.kill(old, signal.SIGUSR2)
        self.assertTrue(wait_for(lambda: "Reload refused" in srv.output()), srv.output())
        out = srv.output()
        self.assertRegex(out, r"Error in line \d+: Port 99999")
        self.assertIn("the running configuration keeps serving", out)
        self.assertEqual(pid_of(srv), old)
        self.assertIsNone(srv.proc.poll())
        status, body = get(srv.port, "new.test", "/")
        self.assertEqual(status, 200)
        self.assertNotIn(b"new configuration", body)
        _, body = dl.finish()
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())
        self.assertEqual(srv.stop(), 0)


    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_server_started_as_root_reloads_as_it_started(self):
        import pwd
        nobody = pwd.getpwnam("nobody")
        # the pid file's folder (the test's, mode 0700) is root's only
        srv = ZorvalServer(plugins=["tcp"], keys={"User": "nobody"}).start()
        self.addCleanup(self.stop_all, srv)
        os.kill(srv.proc.pid, signal.SIGUSR2)
        self.assertTrue(wait_for(lambda: srv.proc.poll() is not None), srv.output())
        new = pid_of(srv)
        self.assertNotIn(new, (0, srv.proc.pid))
        with open("/proc/%d/status" % new) as f:
            uids = next(l for l in f if l.startswith("Uid:")).split()[1:4]
        self.assertEqual([int(u) for u in uids], [0, nobody.pw_uid, 0])
        self.assertEqual(get(srv.port, "localhost", "/")[0], 200)

    def test_service_manager_is_told_who_serves(self):
        tmp = tempfile.mkdtemp(prefix="zv-notify-")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(15)
        self.addCleanup(sock.close)
        srv = ZorvalServer(plugins=["tcp"], env={"NOTIFY_SOCKET": path}).start()
        self.addCleanup(self.stop_all, srv)
        self.assertEqual(sock.recv(256), b"READY=1")
        os.kill(srv.proc.pid, signal.SIGUSR2)
        msg = sock.recv(256).decode()
        self.assertTrue(wait_for(lambda: pid_of(srv) != srv.proc.pid))
        self.assertEqual(msg, "MAINPID=%d\nREADY=1" % pid_of(srv))


def make_certificate(d, name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + "-key.pem",
                    "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:localhost"],
                   cwd=d, check=True, capture_output=True)


@unittest.skipUnless(os.path.exists(ZORVAL) and os.path.exists(os.path.join(PLUGIN_DIR, "tls.so"))
                     and shutil.which("openssl"), "zorval, tls.so or openssl missing")
class ReloadTls(unittest.TestCase):
    def test_renewed_certificate_is_taken_on_reload(self):
        certs = tempfile.mkdtemp(prefix="zv-reload-certs-")
        self.addCleanup(shutil.rmtree, certs, True)
        make_certificate(certs, "first")
        make_certificate(certs, "renewed")
        live, key = os.path.join(certs, "live.pem"), os.path.join(certs, "live-key.pem")
        shutil.copy(os.path.join(certs, "first.pem"), live)
        shutil.copy(os.path.join(certs, "first-key.pem"), key)

        def prepare(confdir):
            with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
                f.write("[TLS]\n    Certificate %s\n    CertificateKey %s\n" % (live, key))
        srv = ZorvalServer(keys={"TransportLayer": "tls"}, plugins=["tls"], prepare=prepare).start()
        self.addCleanup(Reload.stop_all, None, srv)

        def subject():
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    der = s.getpeercert(binary_form=True)
                    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    self.assertIn(b" 200 ", s.recv(4096))
            pem = ssl.DER_cert_to_PEM_cert(der)
            r = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem.encode(),
                               capture_output=True, check=True)
            return r.stdout.decode()

        self.assertIn("CN = first", subject())
        shutil.copy(os.path.join(certs, "renewed.pem"), live)
        shutil.copy(os.path.join(certs, "renewed-key.pem"), key)
        old = srv.proc.pid
        os.kill(old, signal.SIGUSR2)
        self.assertTrue(wait_for(lambda: pid_of(srv) not in (0, old)), srv.output())
        self.assertIn("CN = renewed", subject())


if __name__ == "__main__":
    unittest.main()
