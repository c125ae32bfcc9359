"""HTTP/2 at the frame level, over TLS (ALPN h2) and over cleartext with
prior knowledge, with a raw client that sends exactly the frames written
here: malformed requests are stream errors that leave the connection
usable, flow control holds a large file to the client's window without the
server buffering it, stream-state and header-block faults end the
connection with the right code, the concurrency limit refuses streams past
it, and a shutdown lets the answer in flight finish after a GOAWAY."""
import hashlib
import signal
import struct
import time
import unittest

from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame,
                              SettingsFrame)

from h2server import BIG, H2Server, missing
from zvharness import http_raw
from h2wire import (COMPRESSION_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, PROTOCOL_ERROR,
                    STREAM_CLOSED, ConnectionEnded, H2Wire,
                    Stream, error_name, rss_kib, whole_request)

KINDS = ("tls", "h2c")


def base(c, path="/small.txt", method="GET"):
    return [(":method", method), (":scheme", c.scheme), (":authority", c.authority),
            (":path", path)]


# Requests that are malformed (RFC 9113, 8.1.1 and 8.2): each is answered by
# RST_STREAM PROTOCOL_ERROR on its stream, and the connection goes on.
# Each entry: (name, function of the connection giving the header list, DATA
# to send after the headers or None for END_STREAM on the headers).
MALFORMED = [
    ("missing :path", lambda c: [h for h in base(c) if h[0] != ":path"], None),
    ("missing :method", lambda c: [h for h in base(c) if h[0] != ":method"], None),
    ("missing :scheme", lambda c: [h for h in base(c) if h[0] != ":scheme"], None),
    ("empty :path", lambda c: [(k, "" if k == ":path" else v) for k, v in base(c)], None),
    ("duplicate :path", lambda c: base(c) + [(":path", "/index.html")], None),
    ("duplicate :method", lambda c: base(c)[:1] + base(c), None),
    ("pseudo-header after a regular field",
     lambda c: base(c)[:3] + [("accept", "*/*"), (":path", "/small.txt")], None),
    ("unknown pseudo-header", lambda c: base(c) + [(":flavour", "vanilla")], None),
    ("response pseudo-header in a request", lambda c: base(c) + [(":status", "200")], None),
    ("uppercase field name", lambda c: base(c) + [("User-Agent", "h2wire")], None),
    ("Connection field", lambda c: base(c) + [("connection", "keep-alive")], None),
    ("Keep-Alive field", lambda c: base(c) + [("keep-alive", "timeout=5")], None),
    ("Proxy-Connection field", lambda c: base(c) + [("proxy-connection", "keep-alive")], None),
    ("Transfer-Encoding field", lambda c: base(c) + [("transfer-encoding", "chunked")], None),
    ("Upgrade field", lambda c: base(c) + [("upgrade", "websocket")], None),
    ("TE other than trailers", lambda c: base(c) + [("te", "gzip")], None),
    ("content-length above the DATA sent",
     lambda c: base(c, "/small.txt", "POST") + [("content-length", "10")], b"12345"),
    ("content-length below the DATA sent",
     lambda c: base(c, "/small.txt", "POST") + [("content-length", "2")], b"12345"),
]


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class FrameLevel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = H2Server(keys={"Timeout": 5}).start()
        cls.files = cls.srv.files

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def good_request(self, c, why):
        """A normal request on the same connection is answered whole (its
        stream given a window, should the client's initial one be zero)."""
        sid = c.send_headers(base(c), end_stream=True)
        c.window_update(sid, 65536)
        st = c.wait_stream(sid)
        self.assertEqual(st.status, 200, "%s: %r; frames: %s" % (why, st, c.summary()))
        self.assertEqual(bytes(st.body), self.files["small.txt"], why)
        self.assertIsNone(c.goaway, why)

    def connection_error(self, c, code, why, timeout=5):
        """The server ends the connection with GOAWAY carrying `code`."""
        c.wait_end(timeout)
        self.assertIsNotNone(c.goaway, "%s: no GOAWAY; frames: %s" % (why, c.summary()))
        self.assertEqual(error_name(c.goaway[1]), error_name(code),
                         "%s: frames: %s" % (why, c.summary()))
        self.assertTrue(c.closed, "%s: the server kept the connection open" % why)

    def test_alpn_offers_h2_first_and_http11(self):
        c = H2Wire.tls(self.srv.tls_port, self.srv.cert)
        self.assertEqual(c.alpn, "h2")
        c.close()
        c = H2Wire.tls(self.srv.tls_port, self.srv.cert, alpn=("http/1.1",))
        self.assertEqual(c.alpn, "http/1.1")
        c.send_raw(b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            try:
                b = c.sock.recv(65536)
            except OSError:
                break
            if not b:
                break
            data += b
        c.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:200])
        self.assertTrue(data.endswith(self.files["small.txt"]))

    def test_server_settings(self):
        for kind in KINDS:
            with self.subTest(kind=kind), self.srv.connect(kind) as c:
                self.assertEqual(c.server_settings.get(SettingsFrame.MAX_CONCURRENT_STREAMS), 128,
                                 c.server_settings)
                # no server push: the server never sends PUSH_PROMISE,
                # whatever the client allows
                self.good_request(c, "first request")

    def test_http11_stays_on_the_cleartext_listener(self):
        # without the preface a connection is HTTP/1.1; Upgrade: h2c is not
        # taken up
        for extra in ("", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                          "HTTP2-Settings: AAMAAABkAAQAAP__\r\n"):
            with self.subTest(upgrade=bool(extra)):
                answer = http_raw(self.srv.h2c_port, ("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n"
                                                      "%sConnection: close\r\n\r\n" % extra).encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
                self.assertTrue(answer.endswith(self.files["small.txt"]))

    def test_many_streams_at_once_each_answered_whole(self):
        # 100 streams on one connection, files of every size and ranges
        # mixed: every answer must be its own, byte for byte
        names = ("small.txt", "1k.bin", "1m.bin", "page.html", "index.html")
        cases = [(names[i % 5], i % 20 if i % 7 == 3 else None) for i in range(100)]
        for kind in KINDS:
            with self.subTest(kind=kind), self.srv.connect(kind) as c:
                sids = [c.send_headers(base(c, "/" + name) + (
                    [("range", "bytes=%d-%d" % (start, start + 9))] if start is not None else []),
                    end_stream=True) for name, start in cases]
                for sid, (name, start) in zip(sids, cases):
                    st = c.wait_stream(sid, 20)
                    want = self.files[name]
                    if start is not None:
                        want = want[start:start + 10]
                    self.assertEqual(st.status, 200 if start is None else 206, "stream %d" % sid)
                    self.assertEqual(st.sha256(), hashlib.sha256(want).hexdigest(),
                                     "stream %d (%s)" % (sid, name))
                self.assertIsNone(c.goaway, c.summary())

    def test_answers_match_http11_but_for_connection_fields(self):
        import http.client
        import ssl
        ctx = ssl.create_default_context(cafile=self.srv.cert)
        h1 = http.client.HTTPSConnection("localhost", self.srv.tls_port, context=ctx, timeout=10)
        h1.request("GET", "/page.html")
        r1 = h1.getresponse()
        body1 = r1.read()
        fields1 = {k.lower(): v for k, v in r1.getheaders()}
        h1.close()
        for kind in KINDS:
            with self.subTest(kind=kind), self.srv.connect(kind) as c:
                st = c.get("/page.html")
                self.assertEqual(st.status, r1.status)
                self.assertEqual(bytes(st.body), body1)
                names = [k for k, _ in st.headers]
                for banned in ("connection", "keep-alive", "transfer-encoding", "upgrade",
                               "proxy-connection"):
                    self.assertNotIn(banned, names)
                self.assertEqual(names, [k.lower() for k in names], "field names in lower case")
                for k in ("content-type", "content-length", "etag", "last-modified",
                          "accept-ranges"):
                    if k in fields1:
                        self.assertEqual(st.header(k), fields1[k], k)
                head = c.wait_stream(c.send_headers(base(c, "/page.html", "HEAD"), end_stream=True))
                self.assertEqual((head.status, bytes(head.body)), (200, b""))
                self.assertEqual(head.header("content-length"), fields1.get("content-length"))

    def test_malformed_requests_are_stream_errors(self):
        for kind in KINDS:
            with self.srv.connect(kind) as c:
                for name, headers, data in MALFORMED:
                    with self.subTest(kind=kind, case=name):
                        if c.closed or c.goaway:
                            self.fail("the connection ended before this case: %s" % c.summary())
                        sid = c.send_headers(headers(c), end_stream=data is None)
                        if data is not None:
                            c.send_data(sid, data, end_stream=True)
                        try:
                            st = c.wait_stream(sid, 5)
                        except (TimeoutError, ConnectionEnded):
                            self.fail("%s: no answer; frames: %s" % (name, c.summary()))
                        self.assertEqual(error_name(st.reset), "PROTOCOL_ERROR",
                                         "%s: %r; frames: %s" % (name, st, c.summary()))
                        self.good_request(c, name)

    def test_te_trailers_and_pseudo_headers_in_any_order_are_accepted(self):
        cases = [
            ("TE: trailers", lambda c: base(c) + [("te", "trailers")]),
            ("pseudo-headers reordered", lambda c: list(reversed(base(c)))),
            ("no :authority, a host field", lambda c: [h for h in base(c) if h[0] != ":authority"] +
             [("host", c.authority)]),
        ]
        for kind in KINDS:
            with self.srv.connect(kind) as c:
                for name, headers in cases:
                    with self.subTest(kind=kind, case=name):
                        st = c.wait_stream(c.send_headers(headers(c), end_stream=True))
                        self.assertEqual(st.status, 200, "%s: %r %s" % (name, st, c.summary()))
                        self.assertEqual(bytes(st.body), self.files["small.txt"])

    def test_flow_control_holds_a_large_file_to_the_window(self):
        # The client opens its window a little at a time: the file must
        # arrive whole and the server must not hold it in memory meanwhile.
        want = hashlib.sha256(self.files["big.bin"]).hexdigest()
        for kind in KINDS:
            for window in (1024, 0):
                with self.subTest(kind=kind, window=window), \
                        self.srv.connect(kind, {SettingsFrame.INITIAL_WINDOW_SIZE: window}) as c:
                    c.auto_window = False
                    before = rss_kib(self.srv.pid)
                    sid = c.send_headers(base(c, "/big.bin"), end_stream=True)
                    st = c.streams[sid]
                    # the head comes, then no more DATA than the window allows
                    c.read_until(lambda: st.headers is not None, 5, "the answer's head")
                    self.assertEqual(st.status, 200)
                    c.pump(0.3)
                    self.assertLessEqual(len(st.body), window)
                    # the connection window (65535) is opened once, then
                    # the stream's window by 16 KiB for every 16 KiB read
                    c.window_update(0, BIG)
                    peak = 0
                    given = window
                    while not st.done:
                        if len(st.body) >= given:
                            c.window_update(sid, 16384)
                            given += 16384
                        c.read_until(lambda: st.done or len(st.body) >= given, 10,
                                     "DATA up to the window (%d of %d)" % (len(st.body), BIG))
                        if given % (1 << 20) < 16384:
                            peak = max(peak, rss_kib(self.srv.pid) - before)
                        self.assertLessEqual(len(st.body), given, "DATA beyond the window")
                    self.assertIsNone(st.reset, c.summary())
                    self.assertEqual(len(st.body), BIG)
                    self.assertEqual(st.sha256(), want)
                    self.assertLess(peak * 1024, BIG // 2,
                                    "the server's memory grew by %d KiB while sending" % peak)
                    c.auto_window = True
                    self.good_request(c, "after the large file")

    def test_stream_state_faults(self):
        # Each fault ends the connection with its code (RFC 9113, 5.1).
        def data_after_end_stream(c):
            # the answer is held by a zero window: the stream is open on
            # the server's side, half-closed on the client's
            sid = c.send_headers(base(c, "/big.bin"), end_stream=True)
            c.read_until(lambda: c.streams[sid].headers is not None, 5, "the head")
            c.send_frame(DataFrame(sid, b"late"))
            return STREAM_CLOSED

        def data_on_idle_stream(c):
            c.send_frame(DataFrame(c.new_sid() + 20, b"nobody asked"))
            return PROTOCOL_ERROR

        def headers_on_even_stream(c):
            f = whole_request(2, c.encode(base(c)))
            c.send_frame(f)
            return PROTOCOL_ERROR

        def headers_after_end_stream(c):
            sid = c.send_headers(base(c, "/big.bin"), end_stream=True)
            c.read_until(lambda: c.streams[sid].headers is not None, 5, "the head")
            c.send_headers([("x-trailer", "late")], end_stream=True, sid=sid)
            return STREAM_CLOSED

        def continuation_without_headers(c):
            f = ContinuationFrame(c.new_sid(), c.encode(base(c)))
            f.flags.add("END_HEADERS")
            c.send_frame(f)
            return PROTOCOL_ERROR

        def frame_inside_a_header_block(c):
            sid = c.new_sid()
            block = c.encode(base(c))
            c.send_raw(HeadersFrame(sid, block[:5]).serialize() + PingFrame(0, b"12345678").serialize())
            return PROTOCOL_ERROR

        def continuation_of_another_stream(c):
            sid = c.new_sid()
            block = c.encode(base(c))
            f = ContinuationFrame(sid + 2, block[5:])
            f.flags.add("END_HEADERS")
            c.send_raw(HeadersFrame(sid, block[:5]).serialize() + f.serialize())
            return PROTOCOL_ERROR

        cases = [data_after_end_stream, data_on_idle_stream, headers_on_even_stream,
                 headers_after_end_stream, continuation_without_headers, frame_inside_a_header_block,
                 continuation_of_another_stream]
        for kind in KINDS:
            for case in cases:
                with self.subTest(kind=kind, case=case.__name__), \
                        self.srv.connect(kind, {SettingsFrame.INITIAL_WINDOW_SIZE: 0}) as c:
                    code = case(c)
                    self.connection_error(c, code, case.__name__)
        with self.srv.connect("h2c") as c:
            self.good_request(c, "a new connection after the faults")

    def test_answers_in_flight_finish_after_the_clients_goaway(self):
        # the client's GOAWAY only says it opens no more streams and takes
        # no pushed ones; its own streams go on
        for kind in KINDS:
            with self.subTest(kind=kind), \
                    self.srv.connect(kind, {SettingsFrame.INITIAL_WINDOW_SIZE: 0}) as c:
                c.auto_window = False
                sids = [c.send_headers(base(c, "/1m.bin"), end_stream=True) for _ in range(4)]
                c.read_until(lambda: all(c.streams[s].headers for s in sids), 5, "the heads")
                c.send_frame(GoAwayFrame(0, last_stream_id=0, error_code=0))
                c.auto_window = True
                try:
                    c.window_update(0, 4 << 20)
                    for s in sids:
                        c.window_update(s, 1 << 20)
                    for s in sids:
                        c.wait_stream(s)
                except ConnectionEnded:
                    self.fail("closed with %s of 1 MiB each sent" %
                              [len(c.streams[s].body) for s in sids])
                for s in sids:
                    self.assertEqual(c.streams[s].sha256(),
                                     hashlib.sha256(self.files["1m.bin"]).hexdigest())

    def test_frame_faults_end_the_connection(self):
        def raw(ftype, flags, sid, payload):
            return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
                struct.pack(">I", sid) + payload

        def setting(ident, value):
            return raw(0x4, 0, 0, struct.pack(">HI", ident, value))

        cases = [
            ("DATA above the frame size", lambda c: raw(0x0, 0, c.send_headers(
                base(c, "/small.txt", "POST")), b"x" * 20000), FRAME_SIZE_ERROR),
            ("SETTINGS_ENABLE_PUSH 2", lambda c: setting(0x2, 2), PROTOCOL_ERROR),
            ("SETTINGS_INITIAL_WINDOW_SIZE 2^31", lambda c: setting(0x4, 1 << 31),
             FLOW_CONTROL_ERROR),
            ("SETTINGS_MAX_FRAME_SIZE below 16384", lambda c: setting(0x5, 1000), PROTOCOL_ERROR),
            ("SETTINGS on a stream", lambda c: raw(0x4, 0, 1, b""), PROTOCOL_ERROR),
            ("SETTINGS of 5 bytes", lambda c: raw(0x4, 0, 0, b"\x00\x01\x00\x00\x10"),
             FRAME_SIZE_ERROR),
            ("PING of 7 bytes", lambda c: raw(0x6, 0, 0, b"1234567"), FRAME_SIZE_ERROR),
            ("PING on a stream", lambda c: raw(0x6, 0, 1, b"12345678"), PROTOCOL_ERROR),
            ("WINDOW_UPDATE of 0 on the connection", lambda c: raw(0x8, 0, 0, b"\0\0\0\0"),
             PROTOCOL_ERROR),
            ("connection window past 2^31-1",
             lambda c: raw(0x8, 0, 0, struct.pack(">I", (1 << 31) - 1)), FLOW_CONTROL_ERROR),
            ("GOAWAY on a stream", lambda c: raw(0x7, 0, 1, b"\0\0\0\0\0\0\0\0"), PROTOCOL_ERROR),
        ]
        for kind in KINDS:
            for name, frame, code in cases:
                with self.subTest(kind=kind, case=name), self.srv.connect(kind) as c:
                    c.send_raw(frame(c))
                    self.connection_error(c, code, name)

    def test_headers_split_over_continuation_frames(self):
        for kind in KINDS:
            for split in (1, 3):
                with self.subTest(kind=kind, continuations=split), self.srv.connect(kind) as c:
                    extra = [("x-filler-%d" % i, "v" * 200) for i in range(40)]
                    sid = c.send_headers(base(c) + extra, end_stream=True, split=split)
                    st = c.wait_stream(sid)
                    self.assertEqual(st.status, 200, c.summary())
                    self.assertEqual(bytes(st.body), self.files["small.txt"])

    def test_hpack_errors_end_the_connection(self):
        cases = [
            # an indexed field past the static and the (empty) dynamic table
            ("index past the tables", b"\x82\x87\x84\xff\x80\x01"),
            ("index 0", b"\x82\x87\x84\x80"),
            # a table size update above SETTINGS_HEADER_TABLE_SIZE (4096)
            ("table size above the limit", b"\x3f\xe1\x3f\x82\x87\x84"),
            # a Huffman string ending in a padding of more than 7 bits
            ("Huffman padding too long", b"\x82\x87\x84\x41\x84\xff\xff\xff\xff"),
            # a literal whose length runs past the block
            ("string longer than the block", b"\x82\x87\x84\x41\x7f\x10ab"),
        ]
        for kind in KINDS:
            for name, block in cases:
                with self.subTest(kind=kind, case=name), self.srv.connect(kind) as c:
                    c.send_headers(None, end_stream=True, block=block)
                    self.connection_error(c, COMPRESSION_ERROR, name)
        with self.srv.connect("tls") as c:
            self.good_request(c, "a new connection after the HPACK errors")

    def test_streams_past_the_concurrency_limit_are_refused(self):
        for kind in KINDS:
            with self.subTest(kind=kind), \
                    self.srv.connect(kind, {SettingsFrame.INITIAL_WINDOW_SIZE: 0}) as c:
                c.auto_window = False
                limit = c.server_settings.get(SettingsFrame.MAX_CONCURRENT_STREAMS)
                self.assertEqual(limit, 128)
                # every answer held by the zero window: the streams stay open
                sids = []
                out = b""
                for _ in range(limit + 8):
                    sid = c.new_sid()
                    c.streams.setdefault(sid, Stream(sid))
                    f = whole_request(sid, c.encode(base(c, "/1k.bin")))
                    out += f.serialize()
                    sids.append(sid)
                c.send_raw(out)
                late = sids[limit:]
                c.read_until(lambda: all(c.streams[s].reset is not None for s in late) or c.goaway,
                             5, "the streams past the limit to be refused")
                self.assertIsNone(c.goaway, c.summary())
                for s in late:
                    self.assertEqual(error_name(c.streams[s].reset), "REFUSED_STREAM")
                for s in sids[:limit]:
                    self.assertIsNone(c.streams[s].reset, "stream %d within the limit" % s)
                # the window opened, every stream within the limit is answered
                c.auto_window = True
                c.window_update(0, 1 << 20)
                for s in sids[:limit]:
                    c.window_update(s, 4096)
                for s in sids[:limit]:
                    st = c.wait_stream(s)
                    self.assertEqual(bytes(st.body), self.files["1k.bin"], "stream %d" % s)
                # room again: a new stream is served
                self.good_request(c, "after the refused streams")


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class Settings(unittest.TestCase):
    def test_max_streams_setting(self):
        with H2Server(keys={"HTTP2MaxStreams": 10}) as srv, \
                srv.connect("h2c", {SettingsFrame.INITIAL_WINDOW_SIZE: 0}) as c:
            c.auto_window = False
            self.assertEqual(c.server_settings.get(SettingsFrame.MAX_CONCURRENT_STREAMS), 10)
            sids = [c.new_sid() for _ in range(12)]
            c.send_raw(b"".join(whole_request(s, c.encode(base(c, "/1k.bin"))).serialize()
                                for s in sids))
            for s in sids:
                c.streams.setdefault(s, Stream(s))
            c.read_until(lambda: all(c.streams[s].reset is not None for s in sids[10:]), 5,
                         "the two streams past 10 to be refused")
            self.assertEqual([error_name(c.streams[s].reset) for s in sids[10:]],
                             ["REFUSED_STREAM"] * 2)
            self.assertEqual([c.streams[s].reset for s in sids[:10]], [None] * 10)

    def test_http2_off_keeps_tls_on_http11(self):
        with H2Server(keys={"HTTP2": "off"}) as srv:
            c = H2Wire.tls(srv.tls_port, srv.cert)
            self.assertEqual(c.alpn, "http/1.1")
            c.close()
            # the cleartext listener's own h2 still holds
            with srv.connect("h2c") as c:
                self.assertEqual(c.get("/small.txt").status, 200)


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class Shutdown(unittest.TestCase):
    def goaway_on_sigterm(self, kind, late_stream):
        """SIGTERM while an answer of 5 MiB waits for a slow reader's window:
        GOAWAY names its stream, the answer still comes whole, then the
        connection ends and the server exits 0. With `late_stream` the
        client opens a stream after the GOAWAY (as one does that sent it
        before the GOAWAY reached it): it is not served, and it does not cut
        the answer in flight."""
        srv = H2Server(keys={"Timeout": 4}).start()
        try:
            c = srv.connect(kind, {SettingsFrame.INITIAL_WINDOW_SIZE: 0})
            c.auto_window = False
            sid = c.send_headers(base(c, "/big.bin"), end_stream=True)
            st = c.streams[sid]
            c.read_until(lambda: st.headers is not None, 5, "the head")
            srv.srv.proc.send_signal(signal.SIGTERM)
            c.read_until(lambda: c.goaway is not None, 5, "GOAWAY")
            self.assertGreaterEqual(c.goaway[0], sid, "GOAWAY's last stream id")
            self.assertEqual(error_name(c.goaway[1]), "NO_ERROR")
            late = c.send_headers(base(c, "/small.txt"), end_stream=True) if late_stream else None
            # a slow reader: the server waits for it (up to Timeout)
            c.pump(1.0)
            c.auto_window = True
            c.window_update(0, BIG)
            c.window_update(sid, BIG)
            try:
                c.wait_stream(sid, 20)
            except ConnectionEnded:
                self.fail("closed after %d of %d bytes of the answer in flight"
                          % (len(st.body), BIG))
            self.assertIsNone(st.reset, c.summary())
            self.assertEqual(st.sha256(), hashlib.sha256(srv.files["big.bin"]).hexdigest())
            self.assertTrue(c.wait_end(4 + 3), "the connection ended after the answer")
            if late:
                self.assertEqual(c.streams[late].status, None, "no answer after GOAWAY")
            rc = srv.srv.proc.wait(10)
            self.assertEqual(rc, 0, srv.output())
            c.close()
        finally:
            srv.stop()

    def test_goaway_on_sigterm_then_the_answer_in_flight_finishes(self):
        for kind in KINDS:
            for late_stream in (False, True):
                with self.subTest(kind=kind, late_stream=late_stream):
                    self.goaway_on_sigterm(kind, late_stream)

    def test_connections_end_soon_after_their_last_stream_at_shutdown(self):
        for kind in KINDS:
            for in_flight in (False, True):
                with self.subTest(kind=kind, in_flight=in_flight):
                    srv = H2Server(keys={"Timeout": 6}).start()
                    try:
                        c = srv.connect(kind)
                        self.assertEqual(c.get("/small.txt").status, 200)
                        sid = None
                        if in_flight:
                            sid = c.send_headers(base(c, "/1m.bin"), end_stream=True)
                        srv.srv.proc.send_signal(signal.SIGTERM)
                        c.read_until(lambda: c.goaway is not None, 3, "GOAWAY")
                        if sid:
                            self.assertEqual(len(c.wait_stream(sid).body), 1 << 20)
                        start = time.time()
                        self.assertTrue(c.wait_end(3), "the connection is still open 3 s after "
                                        "its last stream")
                        self.assertEqual(srv.srv.proc.wait(3), 0)
                        self.assertLess(time.time() - start, 3)
                        c.close()
                    finally:
                        srv.stop()


if __name__ == "__main__":
    unittest.main()
