"""The server the HTTP/2 tests talk to: zorval with a tls listener (HTTP/2
by ALPN, its default) and a cleartext listener that takes HTTP/2 with prior
knowledge (its Listener line says h2), a fresh certificate and a document
root of known files.

    with H2Server(files={"a.txt": b"..."}) as srv:
        srv.tls_port, srv.h2c_port, srv.cert, srv.root, srv.pid
        srv.connect("tls") / srv.connect("h2c")   # an H2Wire, handshake done
"""
import os
import shutil
import tempfile

from zvharness import BUILD, ZorvalServer, free_port, wait_port
from h2wire import H2Wire, make_certificate

BIG = 5 * 1024 * 1024 + 4321        # not a multiple of a frame or a window step
TEXT = b"".join(b"line %05d of a text that compresses well, zorval over HTTP/2\n" % i
                for i in range(2000))


def default_files():
    return {"small.txt": b"hello over HTTP/2\n" * 50,
            "1k.bin": os.urandom(1024),
            "1m.bin": os.urandom(1 << 20),
            "big.bin": os.urandom(BIG),
            "page.html": b"<html><body><pre>" + TEXT + b"</pre></body></html>\n",
            "index.html": b"<html><body>index</body></html>\n"}


def missing():
    """What this machine or build lacks for the HTTP/2 tests."""
    lacks = [p for p in (os.path.join(BUILD, "bin", "zorval"),
                         os.path.join(BUILD, "plugins", "tls.so"),
                         os.path.join(BUILD, "plugins", "tcp.so")) if not os.path.exists(p)]
    if shutil.which("openssl") is None:
        lacks.append("openssl")
    try:
        import h2  # noqa: F401
        import hpack  # noqa: F401
        import hyperframe  # noqa: F401
    except ImportError:
        lacks.append("python3-h2 (hpack, hyperframe)")
    return lacks


class H2Server:
    def __init__(self, files=None, keys=None, plugins=None, plugin_files=None, site_extra="",
                 prepare=None, workers=2):
        self.files = default_files() if files is None else files
        self.keys = dict(keys or {})
        # tls first: it is the listener whose port the harness waits for
        self.plugins = plugins or ["tls", "tcp"]
        self.plugin_files = plugin_files or {}
        self.site_extra = site_extra
        self.user_prepare = prepare
        self.workers = workers
        self.srv = None

    def start(self):
        self.certdir = tempfile.mkdtemp(prefix="zv-h2-certs-")
        self.cert, self.key = make_certificate(self.certdir)
        self.tls_port = free_port()
        self.h2c_port = free_port()
        keys = {"Port": self.tls_port, "TransportLayer": "tls"}
        keys.update(self.keys)

        def prepare(confdir):
            self.confdir = confdir
            self.root = os.path.join(confdir, "www")
            path = os.path.join(confdir, "zorval.conf")
            with open(path) as f:
                text = f.read()
            text = text.replace("[SERVER]\n", "[SERVER]\n    Listener 127.0.0.1:%d tls\n"
                                "    Listener 127.0.0.1:%d tcp h2\n" % (self.tls_port, self.h2c_port), 1)
            with open(path, "w") as f:
                f.write(text)
            with open(os.path.join(confdir, "plugins", "tls", "tls.conf"), "w") as f:
                f.write("[TLS]\n    Certificate %s\n    CertificateKey %s\n" % (self.cert, self.key))
            with open(os.path.join(confdir, "sites", "default"), "w") as f:
                f.write("[HOST]\n    Servername localhost 127.0.0.1\n    DocumentRoot %s\n%s"
                        % (self.root, self.site_extra))
            for name, data in self.files.items():
                p = os.path.join(self.root, name)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(data)
            for rel, text in self.plugin_files.items():
                p = os.path.join(confdir, "plugins", rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "w") as f:
                    f.write(text)
            if self.user_prepare:
                self.user_prepare(confdir)

        self.srv = ZorvalServer(keys=keys, plugins=self.plugins, prepare=prepare,
                                workers=self.workers)
        try:
            self.srv.start()
            if not wait_port(self.h2c_port, proc=self.srv.proc):
                raise RuntimeError("zorval does not listen on its cleartext port:\n" +
                                   self.srv.output())
        except BaseException:
            shutil.rmtree(self.certdir, ignore_errors=True)
            raise
        self.pid = self.srv.proc.pid
        return self

    def stop(self, **kw):
        rc = self.srv.stop(**kw) if self.srv else None
        shutil.rmtree(self.certdir, ignore_errors=True)
        return rc

    def output(self):
        return self.srv.output()

    def url(self, kind, path):
        if kind == "tls":
            return "https://localhost:%d%s" % (self.tls_port, path)
        return "http://127.0.0.1:%d%s" % (self.h2c_port, path)

    def wire(self, kind, timeout=10):
        """A connected H2Wire, before the preface."""
        if kind == "tls":
            return H2Wire.tls(self.tls_port, self.cert, timeout=timeout)
        return H2Wire.plain(self.h2c_port, timeout=timeout)

    def connect(self, kind, settings=None, timeout=10):
        c = self.wire(kind, timeout)
        if kind == "tls" and c.alpn != "h2":
            c.close()
            raise AssertionError("ALPN chose %r, not h2" % c.alpn)
        return c.handshake(settings)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
