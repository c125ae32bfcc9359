"""Shared fixture of the end-to-end tests: a zorval server on a free loopback
port, started from a private copy of build/conf and stopped again.

    with ZorvalServer(keys={"Workers": 2}, plugins=["tcp"]) as srv:
        srv.port, srv.confdir, srv.output()

`keys` rewrites key lines of the main file (zorval.conf, section SERVER);
`plugins` rewrites the plug-ins load file to load only those plug-ins
(names of build/plugins/<name>.so), in that order. `prepare(confdir)` may
edit the copied configuration before the server starts.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("ZV_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
BUILD = os.path.abspath(BUILD)
SOURCE = os.path.abspath(os.environ.get("ZV_SOURCE") or os.path.join(os.path.dirname(__file__), "..", ".."))
ZORVAL = os.path.join(BUILD, "bin", "zorval")
PLUGIN_DIR = os.path.join(BUILD, "plugins")


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on right now."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def set_keys(path, keys):
    """Rewrites `Key value` lines of a configuration file in place; keys that
    the file does not hold are appended to its first section."""
    with open(path) as f:
        lines = f.read().split("\n")
    todo = dict(keys)
    indent = "    "
    for i, line in enumerate(lines):
        m = re.match(r"^(\s+)(#\s*)?(\S+)(\s.*)?$", line)
        if not m:
            continue
        indent = m.group(1)
        for k in list(todo):
            if m.group(3).lower() == k.lower():
                lines[i] = "%s%s %s" % (m.group(1), k, todo.pop(k))
    if todo:
        first = next((i for i, l in enumerate(lines) if l.startswith("[")), None)
        if first is None:
            raise ValueError("no section in %s" % path)
        for k, v in todo.items():
            lines.insert(first + 1, "%s%s %s" % (indent, k, v))
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_plugins_load(path, plugins):
    with open(path, "w") as f:
        f.write("[PLUGINS]\n")
        for p in plugins:
            so = p if p.startswith("/") else os.path.join(PLUGIN_DIR, p + ".so")
            f.write("    Load %s\n" % so)


def wait_port(port, host="127.0.0.1", timeout=10.0, proc=None):
    deadline = time.time() + timeout
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.socket(fam, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect((host, port))
                return True
        except OSError:
            time.sleep(0.05)
    return False


class ZorvalServer:
    def __init__(self, keys=None, plugins=None, args=None, prepare=None,
                 host="127.0.0.1", workers=2, env=None, preexec_fn=None):
        self.keys = {"Listen": host, "Workers": workers}
        self.keys.update(keys or {})
        self.plugins = plugins
        self.args = args or []
        self.prepare = prepare
        self.host = host
        self.env = env
        self.preexec_fn = preexec_fn
        self.proc = None
        self.tmp = None

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="zorval-test-")
        self.confdir = os.path.join(self.tmp, "conf")
        shutil.copytree(os.path.join(BUILD, "conf"), self.confdir, symlinks=True)
        self.port = self.keys.get("Port") or free_port(self.host if self.host not in ("0.0.0.0", "::") else "127.0.0.1")
        self.keys["Port"] = self.port
        self.keys.setdefault("PidFile", os.path.join(self.tmp, "zorval.pid"))
        set_keys(os.path.join(self.confdir, "zorval.conf"), self.keys)
        if self.plugins is not None:
            write_plugins_load(os.path.join(self.confdir, "plugins.load"), self.plugins)
        if self.prepare:
            self.prepare(self.confdir)
        self.logpath = os.path.join(self.tmp, "zorval.out")
        self.log = open(self.logpath, "wb")
        env = dict(os.environ)
        env.update(self.env or {})
        self.proc = subprocess.Popen([ZORVAL, "-c", self.confdir] + self.args,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True,
                                     preexec_fn=self.preexec_fn)
        probe = "127.0.0.1" if self.host in ("0.0.0.0",) else ("::1" if self.host == "::" else self.host)
        if not wait_port(self.port, probe, proc=self.proc):
            out = self.output()
            self.stop()
            raise RuntimeError("zorval did not start listening on %s:%s\n%s" % (probe, self.port, out))
        return self

    def output(self):
        """Everything the server printed so far (also after stop())."""
        if self.tmp is None:
            return getattr(self, "final_output", "")
        if not self.log.closed:
            self.log.flush()
        with open(self.logpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Stops the server; returns its exit status."""
        rc = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
                try:
                    rc = self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    rc = self.proc.wait()
            else:
                rc = self.proc.returncode
            self.log.close()
        if self.tmp:
            self.final_output = self.output()
        if self.tmp and not os.environ.get("ZV_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
        return rc

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def http_raw(port, data, host="127.0.0.1", timeout=5.0, read_until_close=True):
    """Sends raw bytes and returns what the server answered until it closed
    the connection (or the timeout ran out)."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
                if not read_until_close:
                    break
        except socket.timeout:
            pass
        return b"".join(chunks)
