"""The operator's page as it runs for real, for the web tests: zorval on a
free loopback port serving htdocs/ with the configuration that scripts/run
uses (scripts/web-conf), php-cgi on a Unix socket behind its FastCGI
gateway, and optionally Tetherix2 on the simulated board (at full speed, or
at the speed given), each in a private working directory that is removed
again. With tls=True the page is served over HTTPS with a fresh self-signed
certificate and asks for a login (user "operator", password web.password).

    with WebStack(controller=True) as web:
        web.url, web.workdir, web.sim_state(), web.request("GET", "/api/state.php")
        web.order("X,10")
"""
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

from zvharness import BUILD, SOURCE, free_port, wait_port

ZORVAL = os.path.join(BUILD, "bin", "zorval")
TETHERIX = os.path.join(BUILD, "bin", "Tetherix2")
WEB_CONF = os.path.join(SOURCE, "scripts", "web-conf")
API_KEY = os.path.join(SOURCE, "scripts", "api-key")
COMMAND_FILE = "TetherixCommands.txt"
SEQUENCE_FILE = "coordinates.bot"
STATE_FILE = "TetherixState.json"
ORDER_LOG = "orders.log"
# What the page sends with every changing request.
PAGE_HEADERS = {"Content-Type": "application/json", "X-Tetherix": "1"}


def missing_programs(controller=False, tls=False):
    """Names of what the stack needs and this machine or build lacks."""
    plugins = ["tcp", "fastcgi", "vigilox"] + (["tls", "auth"] if tls else [])
    needed = [ZORVAL] + [os.path.join(BUILD, "plugins", p + ".so") for p in plugins]
    if controller:
        needed.append(TETHERIX)
    missing = [p for p in needed if not os.path.exists(p)]
    for tool in ["php-cgi"] + (["openssl", "htpasswd"] if tls else []):
        if shutil.which(tool) is None:
            missing.append(tool)
    return missing


def missing_browser(controller=False, tls=False):
    """As missing_programs, and what a test driving headless Chromium with
    Playwright needs beside: node, chromium and playwright-core."""
    lacks = missing_programs(controller=controller, tls=tls)
    if shutil.which("node") is None:
        lacks.append("node")
    if shutil.which("chromium") is None and not os.path.exists("/usr/bin/chromium"):
        lacks.append("chromium")
    web = os.path.dirname(os.path.abspath(__file__))
    if not os.path.isdir(os.path.join(web, "node_modules", "playwright-core")):
        lacks.append("tests/web/node_modules/playwright-core (scripts/setup installs it)")
    return lacks


def wait_unix_socket(path, proc, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                return True
        except OSError:
            time.sleep(0.02)
    return False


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
    def __init__(self, controller=False, php_children=6, sim_speed="0", tls=False, env=None,
                 state_before=None, machine=None):
        # state_before: the text of a state file the controller finds at its
        # start, as if an earlier run had left it
        self.state_before = state_before
        self.with_controller = controller
        # Machine settings for the controller (its inputs file is then
        # sim-inputs.txt in its working directory, all inputs released).
        self.machine = machine
        self.php_children = php_children
        self.sim_speed = sim_speed
        self.tls = tls
        self.php_env = env or {}
        self.procs = []
        self.tmp = None
        self.password = None

    # -- start and stop --------------------------------------------------

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="tetherix-web-")
        self.workdir = os.path.join(self.tmp, "robot")
        os.makedirs(os.path.join(self.workdir, "backup"))
        self.sim_state_path = os.path.join(self.workdir, "sim-state.json")
        if self.state_before is not None:
            with open(os.path.join(self.workdir, STATE_FILE), "w") as f:
                f.write(self.state_before)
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
        env = {"TETHERIX_BOARD": "sim", "TETHERIX_SIM_SPEED": self.sim_speed,
               "TETHERIX_SIM_STATE": self.sim_state_path}
        if self.machine is not None:
            self.sim_inputs_path = os.path.join(self.workdir, "sim-inputs.txt")
            with open(self.sim_inputs_path, "w") as f:
                f.write("estop 0\n")
            with open(os.path.join(self.workdir, "TetherixMachine.conf"), "w") as f:
                f.write(self.machine)
            env["TETHERIX_SIM_INPUTS"] = self.sim_inputs_path
        self.controller = self._spawn([TETHERIX], log, cwd=self.workdir, env=env)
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
        # The socket's directory is open to its user only: no other local
        # user can hand php-cgi a script to run.
        sockdir = os.path.join(self.tmp, "php")
        os.mkdir(sockdir, 0o700)
        self.php_socket = os.path.join(sockdir, "php-cgi.sock")
        env = {"TETHERIX_WORKDIR": self.workdir, "TETHERIX_SIM_STATE": self.sim_state_path,
               "TETHERIX_SERVER_NAMES": "127.0.0.1 localhost",
               "PHP_FCGI_CHILDREN": str(self.php_children), "PHP_FCGI_MAX_REQUESTS": "0"}
        if self.tls:
            env.update({"TETHERIX_SCHEME": "https", "TETHERIX_AUTH": "1"})
        env.update(self.php_env)
        self.php = self._spawn(["php-cgi", "-d", "cgi.fix_pathinfo=0", "-b", self.php_socket], "php-cgi.log", env=env)
        if not wait_unix_socket(self.php_socket, self.php):
            raise RuntimeError("php-cgi did not listen:\n" + self.log("php-cgi.log"))

    def _make_tls(self):
        """A self-signed ECDSA P-256 certificate for localhost and an
        htpasswd file with one operator made by the real htpasswd."""
        d = os.path.join(self.tmp, "tls")
        os.mkdir(d, 0o700)
        self.cert = os.path.join(d, "cert.pem")
        self.tls_key = os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.tls_key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.user = "operator"
        self.password = "pw-" + os.urandom(6).hex()
        self.users = os.path.join(d, "htpasswd")
        subprocess.run(["htpasswd", "-B", "-c", "-i", self.users, self.user], input=self.password.encode(),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Two API keys made by scripts/api-key: one that may order, one
        # that may only read.
        self.api_keys = os.path.join(d, "api-keys")
        self.key = {}
        for name, extra in (("robot-script", []), ("viewer", ["--read-only"])):
            self.key[name] = subprocess.run([API_KEY, self.api_keys, "add", name] + extra, check=True,
                                            capture_output=True, text=True).stdout.strip()

    def _start_zorval(self):
        self.port = free_port()
        self.confdir = os.path.join(self.tmp, "conf")
        args = [WEB_CONF, "--build", BUILD, "--out", self.confdir, "--port", str(self.port),
                "--fcgi-socket", self.php_socket]
        if self.tls:
            self._make_tls()
            args += ["--tls-cert", self.cert, "--tls-key", self.tls_key, "--users", self.users,
                     "--api-keys", self.api_keys]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        self.zorval = self._spawn([ZORVAL, "-c", self.confdir], "zorval.log")
        if not wait_port(self.port, proc=self.zorval):
            raise RuntimeError("zorval did not listen:\n" + self.log("zorval.log"))
        self.url = "%s://127.0.0.1:%d/" % ("https" if self.tls else "http", self.port)
        self.origin = self.url.rstrip("/")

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
        return sorted(set(os.listdir(self.workdir)) - {"backup", "controller.log", "sim-state.json", ORDER_LOG})

    def read(self, name):
        with open(os.path.join(self.workdir, name), "rb") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.cert)
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=ctx)
        else:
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

    def post_json(self, path, data, headers=None):
        """POSTs as the page does: a JSON body and the page's header."""
        body = data if isinstance(data, bytes) else json.dumps(data).encode()
        return self.request("POST", path, body, dict(PAGE_HEADERS, **(headers or {})))

    def order(self, text, headers=None):
        return self.post_json("/api/order.php", {"order": text}, headers)

    def order_log(self):
        try:
            with open(os.path.join(self.workdir, ORDER_LOG)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_idle(self, timeout=20):
        """Waits until the controller has deleted the command file."""
        deadline = time.time() + timeout
        path = os.path.join(self.workdir, COMMAND_FILE)
        while os.path.exists(path):
            if time.time() > deadline:
                raise AssertionError("the controller did not take the order:\n" + self.controller_log()[-2000:])
            time.sleep(0.02)
