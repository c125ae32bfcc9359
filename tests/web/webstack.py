"""The operator's page as it runs for real, for the web tests: zorval on a
free loopback port serving htdocs/ with the configuration that scripts/run
uses (scripts/web-conf), php-cgi behind its FastCGI gateway, and optionally
Tetherix2 on the simulated board at full speed, each in a private working
directory that is removed again.

    with WebStack(controller=True) as web:
        web.url, web.workdir, web.sim_state(), web.request("GET", "/api/state.php")
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from zvharness import BUILD, SOURCE, free_port, wait_port

ZORVAL = os.path.join(BUILD, "bin", "zorval")
TETHERIX = os.path.join(BUILD, "bin", "Tetherix2")
WEB_CONF = os.path.join(SOURCE, "scripts", "web-conf")
COMMAND_FILE = "TetherixCommands.txt"
SEQUENCE_FILE = "coordinates.bot"


def missing_programs(controller=False):
    """Names of what the stack needs and this machine or build lacks."""
    needed = [ZORVAL] + [os.path.join(BUILD, "plugins", p + ".so") for p in ("tcp", "fastcgi", "vigilox")]
    if controller:
        needed.append(TETHERIX)
    missing = [p for p in needed if not os.path.exists(p)]
    if shutil.which("php-cgi") is None:
        missing.append("php-cgi")
    return missing


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL; the process runs in a group of its own, and
    whatever of that group outlives it (children it did not take along) is
    killed too. Returns the exit status."""
    if proc is None:
        return None
    status = None
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    return proc.wait() if status is None else status


class WebStack:
    def __init__(self, controller=False, php_children=6):
        self.with_controller = controller
        self.php_children = php_children
        self.procs = []
        self.tmp = None

    # -- start and stop --------------------------------------------------

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="tetherix-web-")
        self.workdir = os.path.join(self.tmp, "robot")
        os.makedirs(os.path.join(self.workdir, "backup"))
        self.sim_state_path = os.path.join(self.workdir, "sim-state.json")
        try:
            if self.with_controller:
                self._start_controller()
            self._start_php()
            self._start_zorval()
        except BaseException:
            self.stop()
            raise
        return self

    def _spawn(self, args, log, env=None, cwd=None):
        out = open(os.path.join(self.tmp, log), "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=full_env,
                                cwd=cwd, start_new_session=True)
        out.close()
        self.procs.append(proc)
        return proc

    def _start_controller(self):
        # The controller's output is its progress report; the page reads it.
        log = os.path.join("robot", "controller.log")
        self.controller = self._spawn([TETHERIX], log, cwd=self.workdir, env={
            "TETHERIX_BOARD": "sim", "TETHERIX_SIM_SPEED": "0",
            "TETHERIX_SIM_STATE": self.sim_state_path})
        # Orders are taken only once the start-up (self-test, timing print,
        # removal of an old command file) is over.
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.controller.poll() is not None:
                raise RuntimeError("Tetherix2 ended at start-up:\n" + self.controller_log())
            if self.controller_log().count("uTimeNow=") >= 2:
                time.sleep(0.2)
                return
            time.sleep(0.05)
        raise RuntimeError("Tetherix2 did not finish its start-up:\n" + self.controller_log())

    def _start_php(self):
        self.php_port = free_port()
        self.php = self._spawn(["php-cgi", "-d", "cgi.fix_pathinfo=0", "-b", "127.0.0.1:%d" % self.php_port], "php-cgi.log", env={
            "TETHERIX_WORKDIR": self.workdir, "TETHERIX_SIM_STATE": self.sim_state_path,
            "PHP_FCGI_CHILDREN": str(self.php_children), "PHP_FCGI_MAX_REQUESTS": "0"})
        if not wait_port(self.php_port, proc=self.php):
            raise RuntimeError("php-cgi did not listen:\n" + self.log("php-cgi.log"))

    def _start_zorval(self):
        self.port = free_port()
        self.confdir = os.path.join(self.tmp, "conf")
        subprocess.run([WEB_CONF, "--build", BUILD, "--out", self.confdir, "--port", str(self.port),
                        "--fcgi", "127.0.0.1:%d" % self.php_port], check=True,
                       stdout=subprocess.DEVNULL)
        self.zorval = self._spawn([ZORVAL, "-c", self.confdir], "zorval.log")
        if not wait_port(self.port, proc=self.zorval):
            raise RuntimeError("zorval did not listen:\n" + self.log("zorval.log"))
        self.url = "http://127.0.0.1:%d/" % self.port

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
        if self.tmp and not os.environ.get("ZV_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- looking at it ---------------------------------------------------

    def log(self, name):
        try:
            with open(os.path.join(self.tmp, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def controller_log(self):
        return self.log(os.path.join("robot", "controller.log"))

    def sim_state(self):
        with open(self.sim_state_path) as f:
            return json.load(f)

    def files(self):
        """Names in the working directory, beside those the stack itself keeps."""
        return sorted(set(os.listdir(self.workdir)) - {"backup", "controller.log", "sim-state.json"})

    def read(self, name):
        with open(os.path.join(self.workdir, name), "rb") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def post_text(self, path, text):
        body = text if isinstance(text, bytes) else text.encode()
        return self.request("POST", path, body, {"Content-Type": "text/plain"})

    def wait_idle(self, timeout=20):
        """Waits until the controller has deleted the command file."""
        deadline = time.time() + timeout
        path = os.path.join(self.workdir, COMMAND_FILE)
        while os.path.exists(path):
            if time.time() > deadline:
                raise AssertionError("the controller did not take the order:\n" + self.controller_log()[-2000:])
            time.sleep(0.02)
