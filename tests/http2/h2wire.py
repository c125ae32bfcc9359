"""A raw HTTP/2 client for the tests: frames built with hyperframe and header
blocks with hpack, sent exactly as written (also the malformed ones a real
client library would refuse to send), and the server's frames read back one
by one.

    c = H2Wire.plain(port)             # cleartext, prior knowledge
    c = H2Wire.tls(port, cafile)       # TLS, ALPN h2
    c.handshake()                      # preface, SETTINGS, the server's SETTINGS acked
    sid = c.send_headers(c.request_headers("/index.html"), end_stream=True)
    answer = c.wait_stream(sid)        # .status, .headers, .body, .reset
    c.goaway                           # (last stream id, error code) once received

The client acknowledges the server's SETTINGS and PINGs as it reads them,
and gives back the window of each DATA frame as it reads it, unless
`auto_window` is cleared (then only when told: `window_update`).
"""
import hashlib
import os
import select
import socket
import ssl
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Error codes (RFC 9113, section 7).
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
INTERNAL_ERROR = 0x2
FLOW_CONTROL_ERROR = 0x3
SETTINGS_TIMEOUT = 0x4
STREAM_CLOSED = 0x5
FRAME_SIZE_ERROR = 0x6
REFUSED_STREAM = 0x7
CANCEL = 0x8
COMPRESSION_ERROR = 0x9
ENHANCE_YOUR_CALM = 0xB

ERROR_NAMES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
               4: "SETTINGS_TIMEOUT", 5: "STREAM_CLOSED", 6: "FRAME_SIZE_ERROR",
               7: "REFUSED_STREAM", 8: "CANCEL", 9: "COMPRESSION_ERROR", 0xA: "CONNECT_ERROR",
               0xB: "ENHANCE_YOUR_CALM", 0xC: "INADEQUATE_SECURITY", 0xD: "HTTP_1_1_REQUIRED"}


def error_name(code):
    return ERROR_NAMES.get(code, "0x%x" % code) if code is not None else "none"


class Stream:
    def __init__(self, sid):
        self.sid = sid
        self.headers = None       # the first header block: [(name, value)] as text
        self.trailers = None
        self.body = bytearray()
        self.ended = False        # END_STREAM seen from the server
        self.reset = None         # the server's RST_STREAM error code

    @property
    def status(self):
        for k, v in self.headers or ():
            if k == ":status":
                return int(v)
        return None

    def header(self, name):
        for k, v in self.headers or ():
            if k == name:
                return v
        return None

    @property
    def done(self):
        return self.ended or self.reset is not None

    def sha256(self):
        return hashlib.sha256(bytes(self.body)).hexdigest()

    def __repr__(self):
        return "<stream %d status %s, %d body bytes, %s%s>" % (
            self.sid, self.status, len(self.body), "ended" if self.ended else "open",
            ", reset %s" % error_name(self.reset) if self.reset is not None else "")


class ConnectionEnded(Exception):
    pass


class H2Wire:
    def __init__(self, sock, authority):
        self.sock = sock
        self.authority = authority
        self.scheme = "https" if isinstance(sock, ssl.SSLSocket) else "http"
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buf = b""
        self.streams = {}
        self.next_sid = 1
        self.server_settings = {}
        self.settings_acked = False
        self.goaway = None        # (last stream id, error code, debug data)
        self.closed = False       # the server closed the connection (or reset it)
        self.frames = []          # every frame read, in order
        self.auto_window = True   # give back the window of every DATA frame at once
        self.block = None         # (stream id, bytes) of a header block being read
        self.max_frame = 16384

    # -- connecting ----------------------------------------------------

    @classmethod
    def plain(cls, port, host="127.0.0.1", timeout=10):
        s = socket.create_connection((host, port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(s, "%s:%d" % (host, port))

    @classmethod
    def tls(cls, port, cafile, host="127.0.0.1", timeout=10, alpn=("h2", "http/1.1")):
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(list(alpn))
        raw = socket.create_connection((host, port), timeout=timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        conn = cls(s, "localhost:%d" % port)
        conn.alpn = s.selected_alpn_protocol()
        return conn

    def handshake(self, settings=None, timeout=5):
        """Sends the preface and SETTINGS (e.g. {SettingsFrame.INITIAL_WINDOW_SIZE:
        0}); waits for the server's SETTINGS and the ack of ours."""
        f = SettingsFrame(0)
        for k, v in (settings or {}).items():
            f.settings[k] = v
        self.send_raw(PREFACE + f.serialize())
        self.read_until(lambda: self.server_settings and self.settings_acked, timeout,
                        "the server's SETTINGS and the ack of ours")
        return self

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- sending -------------------------------------------------------

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError) as e:
            self.closed = True
            raise ConnectionEnded(str(e))

    def send_frame(self, frame):
        self.send_raw(frame.serialize())

    def new_sid(self):
        sid = self.next_sid
        self.next_sid += 2
        return sid

    def request_headers(self, path, method="GET", extra=()):
        return [(":method", method), (":scheme", self.scheme), (":authority", self.authority),
                (":path", path)] + list(extra)

    def encode(self, headers):
        return self.encoder.encode(headers)

    def send_headers(self, headers, end_stream=False, sid=None, block=None, split=0):
        """Sends a header block (encoded from `headers`, or the raw bytes of
        `block`) on a new stream (or on `sid`), cut into a HEADERS frame and
        `split` CONTINUATION frames. Returns the stream id."""
        if sid is None:
            sid = self.new_sid()
        self.streams.setdefault(sid, Stream(sid))
        data = block if block is not None else self.encode(headers)
        pieces = [data]
        if split:
            n = max(1, len(data) // (split + 1))
            pieces = [data[i * n:(i + 1) * n] for i in range(split)] + [data[split * n:]]
        out = b""
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            if i == 0:
                f = HeadersFrame(sid, piece)
                if end_stream:
                    f.flags.add("END_STREAM")
            else:
                f = ContinuationFrame(sid, piece)
            if last:
                f.flags.add("END_HEADERS")
            out += f.serialize()
        self.send_raw(out)
        return sid

    def send_data(self, sid, data, end_stream=False):
        out = b""
        for i in range(0, max(len(data), 1), self.max_frame):
            f = DataFrame(sid, data[i:i + self.max_frame])
            if end_stream and i + self.max_frame >= len(data):
                f.flags.add("END_STREAM")
            out += f.serialize()
        self.send_raw(out)

    def send_rst(self, sid, code=CANCEL):
        self.send_frame(RstStreamFrame(sid, error_code=code))

    def window_update(self, sid, n):
        self.send_frame(WindowUpdateFrame(sid, window_increment=n))

    def open_windows(self, sid, n):
        """Gives the server n more bytes on the connection and on stream sid."""
        self.send_raw(WindowUpdateFrame(0, window_increment=n).serialize() +
                      WindowUpdateFrame(sid, window_increment=n).serialize())

    # -- reading -------------------------------------------------------

    def _recv(self, timeout):
        """Reads what is there within `timeout` seconds; False when nothing came."""
        if self.closed:
            raise ConnectionEnded("the server closed the connection")
        pending = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()
        if not pending:
            r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
            if not r:
                return False
        try:
            data = self.sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError) as e:
            self.closed = True
            raise ConnectionEnded(str(e))
        except ssl.SSLWantReadError:
            return False
        except ssl.SSLError as e:
            self.closed = True
            raise ConnectionEnded(str(e))
        except socket.timeout:
            return False
        if not data:
            self.closed = True
            raise ConnectionEnded("the server closed the connection")
        self.buf += data
        while len(self.buf) >= 9:
            f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
            if len(self.buf) < 9 + length:
                break
            f.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            self._on_frame(f)
        return True

    def _on_frame(self, f):
        self.frames.append(f)
        if isinstance(f, SettingsFrame):
            if "ACK" in f.flags:
                self.settings_acked = True
            else:
                self.server_settings.update(f.settings)
                ack = SettingsFrame(0)
                ack.flags.add("ACK")
                self._send_quiet(ack.serialize())
        elif isinstance(f, PingFrame):
            if "ACK" not in f.flags:
                pong = PingFrame(0, f.opaque_data)
                pong.flags.add("ACK")
                self._send_quiet(pong.serialize())
        elif isinstance(f, GoAwayFrame):
            self.goaway = (f.last_stream_id, f.error_code, f.additional_data)
        elif isinstance(f, (HeadersFrame, ContinuationFrame)):
            if isinstance(f, HeadersFrame):
                self.block = (f.stream_id, bytes(f.data), "END_STREAM" in f.flags)
            else:
                sid, data, end = self.block
                self.block = (sid, data + bytes(f.data), end)
            if "END_HEADERS" in f.flags:
                sid, data, end = self.block
                self.block = None
                st = self.streams.setdefault(sid, Stream(sid))
                fields = [(k.decode() if isinstance(k, bytes) else k,
                           v.decode("latin-1") if isinstance(v, bytes) else v)
                          for k, v in self.decoder.decode(data, raw=True)]
                if st.headers is None or (st.status is not None and st.status < 200):
                    st.headers = fields
                else:
                    st.trailers = fields
                if end:
                    st.ended = True
        elif isinstance(f, DataFrame):
            st = self.streams.setdefault(f.stream_id, Stream(f.stream_id))
            st.body += f.data
            if "END_STREAM" in f.flags:
                st.ended = True
            if self.auto_window and f.flow_controlled_length:
                self._send_quiet(
                    WindowUpdateFrame(0, window_increment=f.flow_controlled_length).serialize() +
                    (WindowUpdateFrame(f.stream_id, window_increment=f.flow_controlled_length)
                     .serialize() if not st.ended else b""))
        elif isinstance(f, RstStreamFrame):
            st = self.streams.setdefault(f.stream_id, Stream(f.stream_id))
            st.reset = f.error_code

    def _send_quiet(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            pass

    def pump(self, timeout=0.0):
        """Reads whatever arrives within `timeout`; False once the
        connection has ended."""
        try:
            self._recv(timeout)
            while self._recv(0):
                pass
            return True
        except ConnectionEnded:
            return False

    def read_until(self, cond, timeout=5, what="the condition"):
        deadline = time.time() + timeout
        while not cond():
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("timed out waiting for %s; frames: %s" % (what, self.summary()))
            self._recv(min(left, 0.5))
        return True

    def wait_stream(self, sid, timeout=10):
        st = self.streams.setdefault(sid, Stream(sid))
        self.read_until(lambda: st.done, timeout, "stream %d to end" % sid)
        return st

    def wait_end(self, timeout=10):
        """Reads until the server closes the connection; True if it did."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                self._recv(min(0.5, deadline - time.time()))
            except ConnectionEnded:
                return True
        return False

    def summary(self, last=12):
        out = []
        for f in self.frames[-last:]:
            name = type(f).__name__.replace("Frame", "")
            extra = ""
            if isinstance(f, RstStreamFrame):
                extra = " " + error_name(f.error_code)
            elif isinstance(f, GoAwayFrame):
                extra = " last=%d %s %r" % (f.last_stream_id, error_name(f.error_code),
                                            bytes(f.additional_data)[:80])
            elif isinstance(f, DataFrame):
                extra = " %d bytes" % len(f.data)
            out.append("%s(%d%s)" % (name, f.stream_id, extra))
        return ", ".join(out) + (" [closed]" if self.closed else "")

    def get(self, path, extra=(), timeout=10):
        """One whole GET on this connection; the stream."""
        sid = self.send_headers(self.request_headers(path, extra=extra), end_stream=True)
        return self.wait_stream(sid, timeout)


def whole_request(sid, block):
    """A HEADERS frame that is a whole request: END_HEADERS and END_STREAM."""
    f = HeadersFrame(sid, block)
    f.flags.add("END_HEADERS")
    f.flags.add("END_STREAM")
    return f


def rss_kib(pid):
    """Resident memory of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_certificate(d):
    """A P-256 certificate for localhost and 127.0.0.1 in d: (cert, key)."""
    import subprocess
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key
