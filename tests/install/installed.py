"""The system installed with `cmake --install` into a temporary prefix, and
run the way its systemd units run it: each program started with the
ExecStart line and the environment of its unit, the system's directories
(/var/lib/tetherix, /run/tetherix) moved into a private folder. Used by the
install test and by bench/http/bench_conns.py.

    with InstalledSystem(build_dir) as system:
        system.prefix, system.port, system.request("GET", "/")
"""
import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

STATE_DIR = "/var/lib/tetherix"
RUNTIME_DIR = "/run/tetherix"
UNITS = ("tetherix.service", "tetherix-php.service", "zorval.service")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def install(build, prefix, destdir=None):
    """cmake --install into `prefix` (below `destdir` when given)."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + r.stdout.decode("utf-8", "replace"))
    return r.stdout.decode("utf-8", "replace")


def read_unit(path):
    """The [Service] settings of a unit file: key -> list of values."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            if section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def set_conf_key(path, key, value):
    """Rewrites the first `    Key value` line of a configuration file."""
    with open(path) as f:
        text = f.read()
    text, n = re.subn(r"(?m)^(\s+)#?%s [^\n]*$" % re.escape(key), r"\g<1>%s %s" % (key, value),
                      text, count=1)
    if n != 1:
        raise ValueError("%s has no %s line" % (path, key))
    with open(path, "w") as f:
        f.write(text)


class InstalledSystem:
    def __init__(self, build, sim_speed="0"):
        self.build = build
        self.sim_speed = sim_speed
        self.procs = {}
        self.tmp = None

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="tetherix-install-")
        self.prefix = os.path.join(self.tmp, "prefix")
        self.install_output = install(self.build, self.prefix)
        self.unitdir = os.path.join(self.prefix, "lib", "systemd", "system")
        self.confdir = os.path.join(self.prefix, "etc", "zorval")
        self.state = os.path.join(self.tmp, "var-lib-tetherix")
        self.runtime = os.path.join(self.tmp, "run-tetherix")
        os.makedirs(os.path.join(self.state, "backup"))
        os.makedirs(self.runtime)
        self.port = free_port()
        # The installed configuration, on a free port of the loopback and
        # with the PHP side's socket where this run has put it.
        set_conf_key(os.path.join(self.confdir, "zorval.conf"), "Listen", "127.0.0.1")
        set_conf_key(os.path.join(self.confdir, "zorval.conf"), "Port", str(self.port))
        set_conf_key(os.path.join(self.confdir, "plugins", "fastcgi", "fastcgi.conf"),
                     "ServerPath", self.runtime + "/php.sock")
        # The access log where the service's log directory would be.
        self.logs = os.path.join(self.tmp, "var-log-zorval")
        os.makedirs(self.logs)
        set_conf_key(os.path.join(self.confdir, "plugins", "logger", "logger.conf"),
                     "File", self.logs + "/access.log")
        return self

    def moved(self, text):
        return text.replace(STATE_DIR, self.state).replace(RUNTIME_DIR, self.runtime)

    def command(self, unit):
        """The unit's ExecStart argument list and environment, moved."""
        settings = read_unit(os.path.join(self.unitdir, unit))
        env = dict(os.environ)
        for value in settings.get("Environment", []):
            for assignment in shlex.split(value):
                k, v = assignment.split("=", 1)
                env[k] = self.moved(v)
        env["TETHERIX_BOARD"] = "sim"
        env["TETHERIX_SIM_SPEED"] = self.sim_speed
        (exec_start,) = settings["ExecStart"]
        cwd = self.moved(settings.get("WorkingDirectory", ["/"])[0])
        return [self.moved(a) for a in shlex.split(exec_start)], env, cwd, settings

    def launch(self):
        """Starts the three programs at once, as the target does; returns the
        time they were started (time.monotonic())."""
        started = time.monotonic()
        for unit in UNITS:
            args, env, cwd, _ = self.command(unit)
            log = open(os.path.join(self.tmp, unit + ".log"), "wb")
            self.procs[unit] = subprocess.Popen(args, env=env, cwd=cwd, stdout=log,
                                                stderr=subprocess.STDOUT, start_new_session=True)
            log.close()
        return started

    def log(self, unit):
        try:
            with open(os.path.join(self.tmp, unit + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def request(self, method, path, body=None, headers=None, timeout=5):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def wait_answer(self, path="/api/state.php", timeout=30):
        """Polls until `path` is answered 200; returns time.monotonic() then."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for unit, proc in self.procs.items():
                if proc.poll() is not None:
                    raise RuntimeError("%s ended with %s:\n%s" % (unit, proc.returncode, self.log(unit)))
            try:
                status, _, _ = self.request("GET", path, timeout=2)
                if status == 200:
                    return time.monotonic()
            except OSError:
                pass
            time.sleep(0.005)
        raise RuntimeError("no answer to %s within %s s:\n%s" % (
            path, timeout, "\n".join(u + ":\n" + self.log(u) for u in UNITS)))

    def stop(self):
        for unit in reversed(UNITS):
            proc = self.procs.get(unit)
            if proc is None:
                continue
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(10)
                except (OSError, subprocess.TimeoutExpired):
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.procs = {}
        if self.tmp and not os.environ.get("ZV_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
