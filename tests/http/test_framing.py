"""End-to-end tests of message framing and connection handling: raw
requests sent in one write and byte by byte, every answer read back with
h11 (a strict HTTP/1.1 parser in client mode), the exact sequence of
answers and whether the connection closes; lingering close, the send
timeout, the keep-alive countdown and a port held by another server."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import h11

from zvharness import BUILD, ZORVAL, ZorvalServer, set_keys, write_plugins_load

TEN = b"0123456789"
HUGE = bytes((i * 7) % 251 for i in range(1 << 20)) * 24


def make_site(confdir):
    root = os.path.join(confdir, "www")
    os.makedirs(root, exist_ok=True)
    for name, data in (("ten.html", TEN), ("index.html", b"<p>welcome</p>"), ("huge.bin", HUGE)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        past = time.time() - 3600
        os.utime(os.path.join(root, name), (past, past))
    with open(os.path.join(confdir, "sites", "default"), "w") as f:
        f.write("[HOST]\n    Servername localhost 127.0.0.1\n    DocumentRoot %s\n" % root)


def req(method=b"GET", path=b"/ten.html", headers=b"", body=b"", proto=b"HTTP/1.1",
        host=b"localhost"):
    out = method + b" " + path + b" " + proto + b"\r\n"
    if host is not None:
        out += b"Host: " + host + b"\r\n"
    return out + headers + b"\r\n" + body


# The last request of every case that keeps the connection: its answer shows
# that nothing of the case was left over to be read as a request.
SENTINEL = req(headers=b"Connection: close\r\n")


class Answer:
    def __init__(self, info, status, headers, body):
        self.info = info            # interim status codes (100)
        self.status = status
        self.headers = headers      # {lower-case name: value}
        self.body = body


def parse_answers(data, methods, closed):
    """The answers to requests of `methods`, read from `data` with h11.
    Raises h11.RemoteProtocolError on any framing fault, EOFError when the
    bytes end before the answers do. Returns (answers, bytes left)."""
    answers = []
    for m in methods:
        conn = h11.Connection(h11.CLIENT)
        conn.send(h11.Request(method=m, target="/", headers=[("Host", "localhost")]))
        conn.send(h11.EndOfMessage())
        conn.receive_data(data)
        if closed:
            conn.receive_data(b"")
        info, status, headers, body = [], None, None, b""
        while True:
            ev = conn.next_event()
            if ev is h11.NEED_DATA:
                raise EOFError("answer %d incomplete" % (len(answers) + 1))
            if isinstance(ev, h11.InformationalResponse):
                info.append(ev.status_code)
            elif isinstance(ev, h11.Response):
                status = ev.status_code
                headers = {k.decode().lower(): v.decode() for k, v in ev.headers}
            elif isinstance(ev, h11.Data):
                body += ev.data
            elif isinstance(ev, h11.EndOfMessage):
                break
            elif isinstance(ev, h11.ConnectionClosed):
                raise EOFError("closed before answer %d" % (len(answers) + 1))
        answers.append(Answer(info, status, headers, body))
        data = conn.trailing_data[0]
    return answers, data


def exchange(port, data, methods, closes, bytewise, timeout=5.0):
    """Sends `data`, reads the answers to `methods`; with `closes`, also
    waits for the end of the stream. Returns (answers, closed, left)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if bytewise:
            for i in range(len(data)):
                s.send(data[i:i + 1])
        else:
            s.sendall(data)
        got, closed = b"", False
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                raise AssertionError("connection reset: answers lost")
            except socket.timeout:
                break
            if not b:
                closed = True
                break
            got += b
            if not closes:
                try:
                    answers, left = parse_answers(got, methods, False)
                    return answers, False, left
                except EOFError:
                    continue
        answers, left = parse_answers(got, methods, closed)
        return answers, closed, left
    finally:
        s.close()


# name, request bytes, expected answers [(method, status, body or None)],
# whether the connection closes after them (else SENTINEL follows)
CASES = [
    # bodies on every method are read as bodies, never as requests
    ("GET with a body", req(headers=b"Content-Length: 5\r\n", body=b"hello"),
     [("GET", 200, TEN)], False),
    ("HEAD with a body", req(b"HEAD", headers=b"Content-Length: 4\r\n", body=b"GET "),
     [("HEAD", 200, b"")], False),
    ("OPTIONS with a body", req(b"OPTIONS", headers=b"Content-Length: 3\r\n", body=b"abc"),
     [("OPTIONS", 200, b"")], False),
    ("DELETE with a body", req(b"DELETE", headers=b"Content-Length: 2\r\n", body=b"\r\n"),
     [("DELETE", 405, None)], False),
    ("POST with a body", req(b"POST", b"/nothing", b"Content-Length: 12\r\n", b"a=1\r\n\r\nb=2\r\n"),
     [("POST", 404, None)], False),
    ("POST with an empty body", req(b"POST", b"/nothing", b"Content-Length: 0\r\n"),
     [("POST", 404, None)], False),
    ("POST without a length", req(b"POST", b"/nothing"), [("POST", 411, b"")], False),
    # chunked bodies
    ("chunked with extensions and trailers",
     req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n",
         b"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: yes\r\n\r\n"),
     [("POST", 404, None)], False),
    ("chunked, coding in upper case", req(b"PUT", headers=b"Transfer-Encoding: Chunked\r\n",
                                          body=b"1\r\nx\r\n0\r\n\r\n"),
     [("PUT", 405, None)], False),
    ("chunked, bad size line", req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n",
                                   b"zz\r\nhello\r\n0\r\n\r\n") + SENTINEL,
     [("POST", 400, None)], True),
    ("chunked, size line ending in bare LF",
     req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n", b"5\nhello\r\n0\r\n\r\n"),
     [("POST", 400, None)], True),
    ("chunked, data longer than its size",
     req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n", b"3\r\nhello\r\n0\r\n\r\n"),
     [("POST", 400, None)], True),
    ("chunked, oversized", req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n",
                               b"100000\r\n" + b"x" * 100),
     [("POST", 413, None)], True),
    ("other transfer coding", req(b"POST", b"/nothing", b"Transfer-Encoding: gzip, chunked\r\n",
                                  b"0\r\n\r\n") + SENTINEL,
     [("POST", 501, None)], True),
    ("chunked not the final coding", req(b"POST", b"/nothing",
                                         b"Transfer-Encoding: chunked, gzip\r\n"),
     [("POST", 400, None)], True),
    # both Transfer-Encoding and Content-Length: the smuggling pair
    ("TE and CL", req(b"POST", b"/nothing",
                      b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n",
                      b"0\r\n\r\nGET /ten.html HTTP/1.1\r\nHost: localhost\r\n\r\n"),
     [("POST", 400, None)], True),
    # faulty framing: the end of the body is unknown, so the connection ends
    ("Transfer-Encoding in HTTP/1.0",
     req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n",
         proto=b"HTTP/1.0") + SENTINEL,
     [("POST", 400, None)], True),
    ("Transfer-Encoding in an HTTP/1.0 GET",
     req(headers=b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", body=b"0\r\n\r\n",
         proto=b"HTTP/1.0") + SENTINEL,
     [("GET", 400, None)], True),
    ("Transfer-Encoding of one empty item",
     req(b"POST", b"/nothing", b"Transfer-Encoding: ,\r\n") + SENTINEL,
     [("POST", 400, None)], True),
    ("Transfer-Encoding of empty items with Content-Length",
     req(b"POST", b"/nothing", b"Content-Length: 5\r\nTransfer-Encoding: , ,\r\n", b"hello")
     + SENTINEL,
     [("POST", 400, None)], True),
    ("empty Transfer-Encoding item beside chunked",
     req(b"POST", b"/nothing", b"Transfer-Encoding: , chunked\r\n", b"0\r\n\r\n"),
     [("POST", 404, None)], False),
    ("differing Content-Length", req(b"POST", b"/nothing",
                                     b"Content-Length: 3\r\nContent-Length: 5\r\n", b"hello"),
     [("POST", 400, None)], True),
    ("repeated equal Content-Length", req(b"POST", b"/nothing",
                                          b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello"),
     [("POST", 404, None)], False),
    ("Content-Length with a sign", req(b"POST", b"/nothing", b"Content-Length: +5\r\n", b"hello"),
     [("POST", 400, None)], True),
    ("declared body past the limit", req(b"POST", b"/nothing", b"Content-Length: 100000\r\n"),
     [("POST", 413, None)], True),
    # header field syntax
    ("field white space", req(headers=b"X-A:v\r\nX-B:  v  \r\nX-C:\tv\r\nX-D:\r\nX-E: \r\n"),
     [("GET", 200, TEN)], False),
    ("white space before the colon", req(headers=b"Content-Length : 5\r\n", body=b"hello"),
     [("GET", 400, None)], True),
    ("obs-fold", req(headers=b"X-A: one\r\n two\r\n"), [("GET", 400, None)], True),
    ("bare LF inside a field", req(headers=b"X-A: a\nContent-Length: 5\r\n", body=b"hello"),
     [("GET", 400, None)], True),
    ("bare CR inside a field", req(headers=b"X-A: a\rb\r\n"), [("GET", 400, None)], True),
    ("name not a token", req(headers=b"X(A): b\r\n"), [("GET", 400, None)], True),
    ("duplicate Host", req(headers=b"Host: other.test\r\n"), [("GET", 400, None)], True),
    ("Host with a space", req(host=b"local host"), [("GET", 400, None)], True),
    ("Host with a slash", req(host=b"a/b"), [("GET", 400, None)], True),
    ("Host as a list", req(host=b"localhost, evil.example"), [("GET", 400, None)], True),
    ("Host with an empty port", req(host=b"localhost:"), [("GET", 200, TEN)], False),
    ("many fields", req(headers=b"".join(b"X-%d: v\r\n" % i for i in range(110)) +
                        b"Connection: close\r\n"),
     [("GET", 200, TEN)], True),
    # request line
    ("absolute form", req(path=b"http://localhost/ten.html", host=b"other.test"),
     [("GET", 200, TEN)], False),
    ("OPTIONS *", req(b"OPTIONS", b"*"), [("OPTIONS", 200, b"")], False),
    ("leading empty line", b"\r\n" + req(), [("GET", 200, TEN)], False),
    ("leading bare LF", b"\n" + req(), [("GET", 200, TEN)], False),
    # a line without a version (HTTP/0.9) is answered as soon as it is complete
    ("HTTP/0.9 request line", b"GET /ten.html\r\n", [("GET", 400, None)], True),
    ("HTTP/0.9 request line, no CR", b"GET /ten.html\n", [("GET", 400, None)], True),
    ("request line without a target", b"GET\r\n", [("GET", 400, None)], True),
    ("HTTP/1.2 as 1.1", req(proto=b"HTTP/1.2"), [("GET", 200, TEN)], False),
    ("space inside the target", req(path=b"/ten .html"), [("GET", 400, None)], True),
    ("HTTP/2.0", req(proto=b"HTTP/2.0"), [("GET", 505, None)], True),
    # Expect
    ("Expect 100-continue", req(b"POST", b"/nothing",
                                b"Expect: 100-continue\r\nContent-Length: 5\r\n", b"hello"),
     [("POST", 404, None)], False),
    ("other expectation", req(headers=b"Expect: magic\r\n"), [("GET", 417, None)], True),
    ("Expect 100-continue, body too large",
     req(b"POST", b"/nothing", b"Expect: 100-continue\r\nContent-Length: 100000\r\n"),
     [("POST", 413, None)], True),
    # Connection options
    ("Connection list with close", req(headers=b"Connection: keep-alive, close\r\n"),
     [("GET", 200, TEN)], True),
    ("Connection token inside a word", req(headers=b"Connection: xclosex\r\n"),
     [("GET", 200, TEN)], False),
    # pipelined batches mixing methods, errors and bodies
    ("GET then OPTIONS", req() + req(b"OPTIONS"), [("GET", 200, TEN), ("OPTIONS", 200, b"")],
     False),
    ("POST then GET", req(b"POST", b"/nothing", b"Content-Length: 5\r\n", b"hello") + req(),
     [("POST", 404, None), ("GET", 200, TEN)], False),
    ("GET then chunked POST then HEAD",
     req() + req(b"POST", b"/nothing", b"Transfer-Encoding: chunked\r\n", b"2\r\nab\r\n0\r\n\r\n")
     + req(b"HEAD"),
     [("GET", 200, TEN), ("POST", 404, None), ("HEAD", 200, b"")], False),
    ("errors in a batch", req(b"GET", b"/nothing") + req(b"DELETE") + req(b"POST", b"/x"),
     [("GET", 404, None), ("DELETE", 405, None), ("POST", 411, b"")], False),
    ("malformed request in a batch", req() + req(headers=b"Bad Field: x\r\n") + req(),
     [("GET", 200, TEN), ("GET", 400, None)], True),
    ("bare LF between requests", req() + b"\n" + req(b"HEAD"),
     [("GET", 200, TEN), ("HEAD", 200, b"")], False),
    ("CRLF and bare LF between requests", req() + b"\r\n\n" + req(),
     [("GET", 200, TEN), ("GET", 200, TEN)], False),
    ("HTTP/0.9 line in a batch", req() + b"GET /ten.html\r\n",
     [("GET", 200, TEN), ("GET", 400, None)], True),
    ("HTTP/1.0 in a batch", req() + req(proto=b"HTTP/1.0"),
     [("GET", 200, TEN), ("GET", 200, TEN)], True),
]


class Framing(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # the cases past the size limit are written for a limit of 32 KiB
        cls.srv = ZorvalServer(plugins=["tcp"], prepare=make_site,
                               keys={"MaxRequestSize": 32}).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def run_case(self, name, data, expected, closes, bytewise):
        if not closes:
            data += SENTINEL
            expected = expected + [("GET", 200, TEN)]
        answers, closed, left = exchange(self.srv.port, data, [m for m, _, _ in expected],
                                         True, bytewise)
        self.assertEqual([a.status for a in answers], [s for _, s, _ in expected])
        for a, (_, _, body) in zip(answers, expected):
            if body is not None:
                self.assertEqual(a.body, body)
            # an interim answer only where one was asked for
            self.assertIn(a.info, ([], [100]) if b"100-continue" in data else ([],))
        self.assertEqual(left, b"", "bytes after the expected answers")
        self.assertTrue(closed, "the connection stayed open")
        if closes:
            self.assertEqual(answers[-1].headers.get("connection", "").lower(), "close")

    def test_cases_in_one_write(self):
        for name, data, expected, closes in CASES:
            with self.subTest(name):
                self.run_case(name, data, expected, closes, False)

    def test_cases_byte_by_byte(self):
        for name, data, expected, closes in CASES:
            with self.subTest(name):
                self.run_case(name, data, expected, closes, True)

    def test_continue_before_the_body(self):
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=5)
        self.addCleanup(s.close)
        s.sendall(req(b"POST", b"/nothing", b"Expect: 100-continue\r\nContent-Length: 5\r\n"))
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(4096)
        self.assertEqual(got, b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"hello" + SENTINEL)
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
        answers, left = parse_answers(got, ["POST", "GET"], True)
        self.assertEqual([(a.info, a.status) for a in answers], [([100], 404), ([], 200)])

    def test_keep_alive_countdown_pipelined(self):
        # MaxKeepAliveRequest 50: a batch of 52 gets exactly 50 answers
        answers, closed, _ = exchange(self.srv.port, req() * 52, ["GET"] * 50, True, False)
        self.assertEqual(len(answers), 50)
        self.assertTrue(closed)
        self.assertNotIn("connection", answers[48].headers)
        self.assertEqual(answers[49].headers["connection"], "Close")

    def transfer(self, requests, methods):
        """Sends a large batch from a thread while the answers are read."""
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        self.addCleanup(s.close)
        sender = threading.Thread(target=lambda: s.sendall(requests))
        sender.start()
        got = b""
        try:
            while True:
                b = s.recv(1 << 20)
                if not b:
                    break
                got += b
        except ConnectionResetError:
            self.fail("connection reset after %d bytes: answers lost" % len(got))
        sender.join(10)
        return parse_answers(got, methods, True)

    def test_batch_behind_a_closing_answer_received_whole(self):
        batch = req(b"GET", b"/nothing") * 3 + req(b"GET", b"/nothing", b"Connection: close\r\n")
        answers, left = self.transfer(batch + req(b"GET", b"/nothing") * 20000, ["GET"] * 4)
        self.assertEqual([a.status for a in answers], [404] * 4)
        self.assertEqual(left, b"")



class LargeBatch(Framing):
    """The same server without a keep-alive limit, for one long batch."""

    @classmethod
    def setUpClass(cls):
        cls.srv = ZorvalServer(plugins=["tcp"], prepare=make_site,
                               keys={"MaxKeepAliveRequest": 1000000}).start()

    test_cases_in_one_write = test_cases_byte_by_byte = None
    test_continue_before_the_body = test_keep_alive_countdown_pipelined = None
    test_batch_behind_a_closing_answer_received_whole = None

    def test_large_batch_of_errors_received_whole(self):
        # about 2 MB of answers to a client that sends everything first
        n = 5000
        batch = req(b"GET", b"/nothing") * n + SENTINEL
        answers, left = self.transfer(batch, ["GET"] * (n + 1))
        self.assertEqual(len(answers), n + 1)
        self.assertEqual(answers[-1].body, TEN)


class SendTimeout(unittest.TestCase):

    def test_client_that_never_reads_is_closed(self):
        srv = ZorvalServer(plugins=["tcp"], prepare=make_site, workers=1,
                           keys={"Timeout": 2}).start()
        self.addCleanup(srv.stop)
        fds = lambda: len(os.listdir("/proc/%d/fd" % srv.proc.pid))
        s = socket.create_connection(("127.0.0.1", srv.port))
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(req(path=b"/huge.bin"))
        time.sleep(0.3)
        busy = fds()
        # the answer stops making progress: the server gives the connection up
        deadline = time.time() + 20
        while time.time() < deadline and fds() >= busy:
            time.sleep(0.2)
        # the socket and the file it was sending
        self.assertLess(fds(), busy)


class HeldPort(unittest.TestCase):

    def test_second_server_on_a_held_port_refused(self):
        first = ZorvalServer(plugins=["tcp"]).start()
        self.addCleanup(first.stop)
        messages = []
        for args in ([], ["-n"]):
            with self.subTest(args=args):
                tmp = tempfile.mkdtemp(prefix="zorval-test-")
                self.addCleanup(shutil.rmtree, tmp, True)
                conf = os.path.join(tmp, "conf")
                shutil.copytree(os.path.join(BUILD, "conf"), conf, symlinks=True)
                set_keys(os.path.join(conf, "zorval.conf"),
                         {"Listen": "127.0.0.1", "Port": first.port, "Workers": 2,
                          "PidFile": os.path.join(tmp, "zorval.pid")})
                write_plugins_load(os.path.join(conf, "plugins.load"), ["tcp"])
                run = subprocess.run([ZORVAL, "-c", conf] + args, capture_output=True, timeout=20)
                out = (run.stdout + run.stderr).decode()
                self.assertEqual(run.returncode, 1, out)
                line = [l for l in out.splitlines() if "cannot listen" in l]
                self.assertTrue(line, out)
                messages.append(line[0].split("]", 1)[-1].strip())
        self.assertEqual(messages[0], messages[1])
        # the first server still serves its clients
        with socket.create_connection(("127.0.0.1", first.port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 "))


if __name__ == "__main__":
    unittest.main()
