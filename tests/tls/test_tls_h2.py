"""HTTP/2 over the tls transport, as the server's own settings and life
cycle see it: HTTP2MaxStreams refuses the streams past it with
REFUSED_STREAM and keeps the connection, and a reload (SIGUSR2) ends the
old process's HTTP/2 connections with GOAWAY once their streams are done,
counting each connection once (its streams are slots of their own)."""
import os
import re
import shutil
import signal
import socket
import ssl
import tempfile
import time
import unittest

from zvharness import ZorvalServer
from tls.test_tls import client_context, make_certificates, tls_conf

try:
    import hpack
    from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                                  SettingsFrame)
except ImportError:          # python3-h2 (hpack, hyperframe) is set up by scripts/setup
    hpack = None

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
REFUSED_STREAM = 7
NO_ERROR = 0


class Wire:
    """A raw HTTP/2 client over TLS: frames out, frames in."""

    def __init__(self, port, certs):
        ctx = client_context(certs)
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        assert self.sock.selected_alpn_protocol() == "h2"
        self.enc = hpack.Encoder()
        self.buf = b""
        self.frames = []
        self.closed = False
        self.sock.sendall(PREFACE + SettingsFrame(0).serialize() +
                          SettingsFrame(0, flags=["ACK"]).serialize())

    def request(self, sid, path):
        f = HeadersFrame(sid)
        f.data = self.enc.encode([(":method", "GET"), (":path", path), (":scheme", "https"),
                                  (":authority", "localhost")])
        f.flags.add("END_HEADERS")
        f.flags.add("END_STREAM")
        return f.serialize()

    def read(self, until, timeout=5):
        deadline = time.time() + timeout
        while not until() and time.time() < deadline and not self.closed:
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLError, ConnectionError):
                continue
            if not data:
                self.closed = True
                break
            self.buf += data
            while len(self.buf) >= 9:
                f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) < 9 + length:
                    break
                f.parse_body(memoryview(self.buf[9:9 + length]))
                self.buf = self.buf[9 + length:]
                self.frames.append(f)
        return until()

    def ended(self, sid):
        return any(isinstance(f, RstStreamFrame) and f.stream_id == sid or
                   isinstance(f, DataFrame) and f.stream_id == sid and "END_STREAM" in f.flags
                   for f in self.frames)

    def resets(self):
        return {f.stream_id: f.error_code for f in self.frames if isinstance(f, RstStreamFrame)}

    def goaway(self):
        return next((f for f in self.frames if isinstance(f, GoAwayFrame)), None)


@unittest.skipIf(hpack is None, "python3-h2 (hpack, hyperframe) is not installed")
class Http2OverTls(unittest.TestCase):
    args = []

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="zv-tls-h2-")
        make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def serve(self, keys):
        def prepare(conf):
            tls_conf(conf, os.path.join(self.certs, "cert.pem"), os.path.join(self.certs, "key.pem"))
            root = os.path.join(conf, "www")
            with open(os.path.join(conf, "sites", "default"), "w") as f:
                f.write("[HOST]\n    Servername localhost 127.0.0.1\n    DocumentRoot %s\n" % root)
            with open(os.path.join(root, "a.txt"), "wb") as f:
                f.write(b"a" * 1000)
        k = {"TransportLayer": "tls", "Timeout": 5}
        k.update(keys)
        srv = ZorvalServer(keys=k, plugins=["tls"], prepare=prepare, args=self.args).start()
        self.addCleanup(srv.stop)
        return srv

    def test_streams_past_http2maxstreams_are_refused_and_the_connection_stays(self):
        srv = self.serve({"HTTP2MaxStreams": 3})
        w = Wire(srv.port, self.certs)
        # five at once: three open, two past the limit
        w.sock.sendall(b"".join(w.request(sid, "/a.txt") for sid in (1, 3, 5, 7, 9)))
        self.assertTrue(w.read(lambda: all(w.ended(s) for s in (1, 3, 5, 7, 9))), w.frames)
        self.assertEqual(w.resets(), {7: REFUSED_STREAM, 9: REFUSED_STREAM})
        # the same connection serves the refused ones when sent again
        w.sock.sendall(w.request(11, "/a.txt") + w.request(13, "/a.txt"))
        self.assertTrue(w.read(lambda: w.ended(11) and w.ended(13)), w.frames)
        self.assertNotIn(11, w.resets())
        self.assertNotIn(13, w.resets())
        self.assertIsNone(w.goaway())
        w.sock.close()

    def test_reload_ends_http2_connections_with_goaway(self):
        srv = self.serve({})
        old = srv.proc.pid
        w = Wire(srv.port, self.certs)
        # many streams before: each is a slot of the worker, counted once
        sids = list(range(1, 80, 2))
        w.sock.sendall(b"".join(w.request(sid, "/a.txt") for sid in sids))
        self.assertTrue(w.read(lambda: all(w.ended(s) for s in sids)))
        os.kill(old, signal.SIGUSR2)
        self.assertTrue(w.read(lambda: w.goaway() is not None, 10), w.frames)
        self.assertEqual(w.goaway().error_code, NO_ERROR)
        self.assertEqual(w.goaway().last_stream_id, sids[-1])
        w.sock.close()
        # the old process waits for that one connection, then ends
        deadline = time.time() + 10
        out = ""
        while time.time() < deadline:
            out = srv.output()
            if "old process %d ends" % old in out:
                break
            time.sleep(0.1)
        m = re.search(r"old process %d accepts no more; (\d+) connection" % old, out)
        self.assertTrue(m, out)
        self.assertLessEqual(int(m.group(1)), 2, out)
        self.assertIn("old process %d ends" % old, out)


class Http2OverTlsAcceptThread(Http2OverTls):
    """The same with one accepting thread that hands clients to the workers."""
    args = ["--no-reuseport"]


if __name__ == "__main__":
    unittest.main()
