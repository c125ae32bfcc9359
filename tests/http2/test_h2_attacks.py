"""The known HTTP/2 attacks, each over TLS and over cleartext, each with a
normal client beside it that must get every answer while the attack runs:
rapid reset, CONTINUATION floods (growing and empty), an HPACK bomb,
SETTINGS, PING and empty-DATA floods, and readers that open no window.
Each attack must end its connection (or its streams) without the server's
memory growing with it."""
import threading
import time
import unittest

from hyperframe.frame import (ContinuationFrame, DataFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame)

from h2server import H2Server, missing
from h2wire import CANCEL, ENHANCE_YOUR_CALM, ConnectionEnded, error_name, rss_kib, whole_request

KINDS = ("tls", "h2c")
TIMEOUT = 2            # the server's Timeout and KeepAliveTimeout in these tests
MAX_REQUEST_KIB = 64   # its MaxRequestSize


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix, `first` holding the flag bits."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(text):
    data = text.encode() if isinstance(text, str) else text
    return hpack_int(len(data), 7) + data


def literal(name, value, indexing=False):
    """A literal field with a new name: added to the dynamic table
    (incremental indexing) or not."""
    return (b"\x40" if indexing else b"\x00") + hpack_string(name) + hpack_string(value)


def request_block(c, path="/small.txt"):
    """GET, the scheme and path from the static table and the authority as
    a literal that is not indexed: the decoder's dynamic table stays as the
    caller leaves it."""
    scheme = b"\x87" if c.scheme == "https" else b"\x86"
    return b"\x82" + scheme + b"\x04" + hpack_string(path) + b"\x01" + hpack_string(c.authority)


class NormalClient:
    """A client beside the attack: GETs one after the other on its own
    connections (a new one every ten), each checked whole. Records what
    went wrong."""

    def __init__(self, srv, kind, expect):
        self.srv, self.kind, self.expect = srv, kind, expect
        self.done = 0
        self.errors = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        c = None
        n = 0
        while not self.stop.is_set():
            try:
                if c is None or n % 10 == 0:
                    if c:
                        c.close()
                    c = self.srv.connect(self.kind, timeout=5)
                st = c.get("/small.txt", timeout=5)
                if st.status != 200 or bytes(st.body) != self.expect:
                    self.errors.append("request %d: %r" % (n, st))
                else:
                    self.done += 1
            except (OSError, TimeoutError, ConnectionEnded, AssertionError) as e:
                self.errors.append("request %d: %s: %s" % (n, type(e).__name__, e))
                c = None
            n += 1
            time.sleep(0.02)
        if c:
            c.close()

    def __enter__(self):
        self.thread.start()
        # served before the attack starts
        deadline = time.time() + 5
        while self.done == 0 and not self.errors and time.time() < deadline:
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class Attacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = H2Server(keys={"Timeout": TIMEOUT, "KeepAliveTimeout": TIMEOUT,
                                 "MaxRequestSize": MAX_REQUEST_KIB}).start()
        cls.small = cls.srv.files["small.txt"]

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def attack(self, name, run):
        """Runs `run(connection)` over each transport with a normal client
        beside it; `run` returns once the attack is over, asserting how it
        ended. The server's memory must not grow by more than 64 MiB."""
        for kind in KINDS:
            with self.subTest(attack=name, kind=kind):
                before = rss_kib(self.srv.pid)
                with NormalClient(self.srv, kind, self.small) as normal:
                    served_before = normal.done
                    c = self.srv.connect(kind)
                    c.sock.settimeout(TIMEOUT + 5)
                    try:
                        run(c)
                    finally:
                        c.close()
                    grown = rss_kib(self.srv.pid) - before
                    # the normal client goes on being served after the attack
                    deadline = time.time() + 5
                    served_during = normal.done
                    while normal.done < served_during + 2 and time.time() < deadline:
                        time.sleep(0.02)
                self.assertEqual(normal.errors, [], "the normal client beside %s" % name)
                self.assertGreater(normal.done, served_before,
                                   "the normal client was served during %s" % name)
                self.assertLess(grown, 64 * 1024, "the server grew by %d KiB during %s"
                                % (grown, name))
                self.assertIsNone(self.srv.srv.proc.poll(), "the server ended:\n" +
                                  self.srv.output()[-2000:])

    def flood(self, c, frame_bytes, seconds):
        """Sends the frames again and again, reading nothing, until the
        server ends the connection or `seconds` pass; True if it ended it."""
        batch = frame_bytes * max(1, 65536 // len(frame_bytes))
        deadline = time.time() + seconds
        try:
            while time.time() < deadline:
                c.send_raw(batch)
        except ConnectionEnded:
            return True
        except TimeoutError:
            pass            # the server stopped reading: it must still end it
        except OSError:
            return True
        # the server may have stopped reading: it must end the connection
        return c.wait_end(TIMEOUT + 3)

    def ended(self, c, why):
        """The connection is over: closed by the server, after a GOAWAY or not."""
        self.assertTrue(c.closed or c.wait_end(TIMEOUT + 3),
                        "%s: the connection was not ended; frames: %s" % (why, c.summary()))

    def test_ordinary_use_is_not_taken_for_an_attack(self):
        # what real clients do now and then stays well inside every limit
        def pings(c):
            for i in range(20):
                c.send_frame(PingFrame(0, b"ping%04d" % i))
                c.pump(0.01)

        def settings(c):
            for _ in range(10):
                c.send_frame(SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 65535}))
                c.pump(0.01)

        def cancels(c):
            # a page left while its pictures load: requests sent and cancelled
            out = b""
            for _ in range(20):
                sid = c.new_sid()
                out += whole_request(sid, request_block(c)).serialize()
                out += RstStreamFrame(sid, error_code=CANCEL).serialize()
            c.send_raw(out)
            c.pump(0.2)

        def empty_data(c):
            sid = c.send_headers(c.request_headers("/small.txt", "POST"))
            for _ in range(5):
                c.send_frame(DataFrame(sid, b""))
            c.send_data(sid, b"body", end_stream=True)
            c.wait_stream(sid)

        for kind in KINDS:
            for case in (pings, settings, cancels, empty_data):
                with self.subTest(kind=kind, case=case.__name__), self.srv.connect(kind) as c:
                    case(c)
                    st = c.get("/small.txt")
                    self.assertEqual((st.status, bytes(st.body)), (200, self.small), c.summary())
                    self.assertIsNone(c.goaway, c.summary())

    def test_timeouts_per_connection_and_per_stream(self):
        limit = 2 * TIMEOUT + 3
        for kind in KINDS:
            with self.subTest(kind=kind, case="idle connection"), self.srv.connect(kind) as c:
                self.assertTrue(c.wait_end(limit), "an idle connection was kept; %s" % c.summary())
            with self.subTest(kind=kind, case="request body that never comes"), \
                    self.srv.connect(kind) as c:
                sid = c.send_headers(c.request_headers("/small.txt", "POST") +
                                     [("content-length", "100")])
                c.send_data(sid, b"x" * 10)
                deadline = time.time() + limit
                while time.time() < deadline and not c.closed and not c.streams[sid].done:
                    c.pump(0.2)
                self.assertTrue(c.closed or c.streams[sid].done,
                                "a stream waiting for its body was kept; %s" % c.summary())
            with self.subTest(kind=kind, case="a connection in use"), self.srv.connect(kind) as c:
                # requests spaced below the timeouts, for longer than them
                end = time.time() + TIMEOUT + 1.5
                n = 0
                while time.time() < end:
                    st = c.get("/small.txt")
                    self.assertEqual(st.status, 200, c.summary())
                    n += 1
                    c.pump(TIMEOUT / 3)
                self.assertIsNone(c.goaway, "closed after %d requests; %s" % (n, c.summary()))
                self.assertFalse(c.closed)

    def test_rapid_reset(self):
        def run(c):
            pairs = 0
            try:
                while pairs < 200000 and c.goaway is None and not c.closed:
                    out = b""
                    for _ in range(100):
                        sid = c.new_sid()
                        h = whole_request(sid, request_block(c))
                        out += h.serialize() + RstStreamFrame(sid, error_code=CANCEL).serialize()
                    c.send_raw(out)
                    pairs += 100
                    c.pump(0)
            except (ConnectionEnded, OSError):
                pass
            c.wait_end(TIMEOUT + 3)
            self.assertIsNotNone(c.goaway, "no GOAWAY after %d resets; %s" % (pairs, c.summary()))
            self.assertEqual(error_name(c.goaway[1]), error_name(ENHANCE_YOUR_CALM))
            self.ended(c, "rapid reset")
        self.attack("rapid reset", run)

    def test_continuation_flood_growing_header_block(self):
        # endless header bytes: the block passes the request size limit
        def run(c):
            h = HeadersFrame(c.new_sid(), request_block(c))
            c.send_frame(h)
            piece = literal("x-flood", "a" * 16000)
            frame = ContinuationFrame(h.stream_id, piece).serialize()
            sent = 0
            try:
                while sent < 64 * MAX_REQUEST_KIB * 1024 and not c.closed:
                    c.send_raw(frame * 4)
                    sent += 4 * len(piece)
                    c.pump(0)
            except (ConnectionEnded, OSError):
                pass
            self.ended(c, "%d bytes of header block" % sent)
        self.attack("CONTINUATION flood", run)

    def test_continuation_flood_of_empty_frames(self):
        def run(c):
            h = HeadersFrame(c.new_sid(), request_block(c))
            c.send_frame(h)
            self.assertTrue(self.flood(c, ContinuationFrame(h.stream_id, b"").serialize(),
                                       TIMEOUT * 3 + 5),
                            "endless empty CONTINUATION frames; %s" % c.summary())
        self.attack("empty CONTINUATION flood", run)

    def test_hpack_bomb(self):
        def run(c):
            # one large field into the server's dynamic table (4,096 bytes)
            big = literal("x-bomb", "b" * 4000, indexing=True)
            sid = c.send_headers(None, end_stream=True, block=request_block(c) + big)
            c.wait_stream(sid)
            # then referenced over and over: 30,000 bytes of block that
            # decode to 120 MB of fields
            bomb = request_block(c) + b"\xbe" * 30000
            try:
                sid = c.send_headers(None, end_stream=True, block=bomb, split=2)
                c.read_until(lambda: c.streams[sid].done or c.goaway is not None, TIMEOUT + 3,
                             "the bomb's stream to be refused")
            except (ConnectionEnded, OSError):
                pass
            st = c.streams[sid]
            refused = c.closed or c.goaway is not None or st.reset is not None or \
                (st.status is not None and st.status in (400, 413, 431))
            self.assertTrue(refused, "the bomb was answered: %r; %s" % (st, c.summary()))
        self.attack("HPACK bomb", run)

    def test_settings_flood(self):
        def run(c):
            self.assertTrue(self.flood(c, SettingsFrame(0).serialize(), 20),
                            "SETTINGS flood not ended; %s" % c.summary())
        self.attack("SETTINGS flood", run)

    def test_ping_flood(self):
        def run(c):
            self.assertTrue(self.flood(c, PingFrame(0, b"zorval!!").serialize(), 20),
                            "PING flood not ended; %s" % c.summary())
        self.attack("PING flood", run)

    def test_empty_data_flood(self):
        def run(c):
            sid = c.send_headers(c.request_headers("/small.txt", "POST"))
            self.assertTrue(self.flood(c, DataFrame(sid, b"").serialize(), 20),
                            "empty DATA flood not ended; %s" % c.summary())
        self.attack("empty DATA flood", run)

    def test_readers_that_open_no_window(self):
        # 100 streams of 1 MiB, the stream windows zero; then 100 with the
        # stream windows open but the connection's spent: the send timeout
        # ends them all
        def zero_streams(c):
            c.send_frame(SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}))
            hold(c)

        def spent_connection(c):
            c.send_frame(SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 1 << 24}))
            hold(c)

        def hold(c):
            c.auto_window = False
            sids = []
            out = b""
            for _ in range(100):
                sid = c.new_sid()
                f = whole_request(sid, c.encode(c.request_headers("/1m.bin")))
                out += f.serialize()
                sids.append(sid)
            c.send_raw(out)
            deadline = time.time() + 4 * TIMEOUT + 5
            while time.time() < deadline and not c.closed:
                if all(c.streams.get(s) is not None and c.streams[s].done for s in sids):
                    break
                c.pump(0.2)
            unfinished = [s for s in sids if not (c.streams.get(s) and c.streams[s].done)]
            self.assertTrue(c.closed or not unfinished,
                            "%d streams still held after %d s; %s"
                            % (len(unfinished), 4 * TIMEOUT + 5, c.summary()))
        self.attack("zero stream windows", zero_streams)
        self.attack("spent connection window", spent_connection)


if __name__ == "__main__":
    unittest.main()
