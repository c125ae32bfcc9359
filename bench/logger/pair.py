"""Two zorval servers that differ only in their plug-ins, measured side by
side with wrk: the shared part of the plug-in benchmarks (bench/auth,
bench/logger)."""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
from zvharness import free_port, set_keys, wait_port  # noqa: E402

WORKERS = 2


class Variant:
    """A zorval loading `plugins`, with `files` (path below conf/plugins/ ->
    text) written into its configuration."""

    def __init__(self, name, plugins, files):
        self.name, self.plugins, self.files = name, plugins, files
        self.proc = None

    def start(self, build, tmp, docroot, cpus):
        self.dir = os.path.join(tmp, re.sub(r"\W", "_", self.name))
        conf = os.path.join(self.dir, "conf")
        shutil.copytree(os.path.join(build, "conf"), conf)
        self.port = free_port()
        set_keys(os.path.join(conf, "zorval.conf"), {
            "Listen": "127.0.0.1", "Port": self.port, "Workers": WORKERS,
            "PidFile": os.path.join(self.dir, "zorval.pid"),
            "KeepAlive": "on", "MaxKeepAliveRequest": 1000000, "KeepAliveTimeout": 120,
            "Timeout": 120})
        with open(os.path.join(conf, "plugins.load"), "w") as f:
            f.write("[PLUGINS]\n")
            for p in self.plugins:
                f.write("    Load %s\n" % os.path.join(build, "plugins", p + ".so"))
        with open(os.path.join(conf, "sites", "default"), "w") as f:
            f.write("[HOST]\n    Servername 127.0.0.1 localhost\n    DocumentRoot %s\n"
                    % docroot)
        for rel, text in self.files.items():
            with open(os.path.join(conf, "plugins", rel), "w") as f:
                f.write(text)
        self.log = open(os.path.join(self.dir, "output.log"), "wb")
        self.proc = subprocess.Popen(["taskset", "-c", cpus,
                                      os.path.join(build, "bin", "zorval"), "-c", conf],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if not wait_port(self.port, proc=self.proc):
            self.stop()
            with open(os.path.join(self.dir, "output.log")) as f:
                raise RuntimeError("%s did not start:\n%s" % (self.name, f.read()))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc = None


def cpu_seconds(pid):
    """User and system time of the process and all its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, path, seconds, cpus, extra):
    # one wrk thread per client CPU: fewer saturate wrk before the server
    threads = sum(int(p.partition("-")[2] or p) - int(p.partition("-")[0]) + 1
                  for p in cpus.split(","))
    cmd = ["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", "100",
           "-d", "%ds" % seconds] + \
          extra + ["http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    wrk.last_requests = int(re.search(r"(\d+) requests in", out).group(1)) if m else 0
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if errors:
        sys.stderr.write("  (wrk reports: %s)\n" % errors.group(0))
    return float(m.group(1)) if m else 0.0


def compare(title, setup, target):
    """Runs the two variants of setup(tmp) -> ([measured, reference], wrk
    arguments) in alternating rounds and prints medians and their ratio."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus", default="2,3")
    ap.add_argument("--client-cpus", default="4,5,6,7")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zv-bench-")
    os.chmod(tmp, 0o755)
    docroot = os.path.join(tmp, "www")
    os.makedirs(docroot)
    with open(os.path.join(docroot, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    past = time.time() - 60
    os.utime(os.path.join(docroot, "1k.bin"), (past, past))

    variants, extra = setup(tmp)
    results = {v.name: [] for v in variants}
    cpu = {v.name: [] for v in variants}       # server CPU microseconds per request
    try:
        for v in variants:
            v.start(os.path.abspath(args.build), tmp, docroot, args.server_cpus)
        # wrk arguments that need the servers running (a login's cookie)
        if callable(extra):
            extra = extra(variants)
        for v in variants:                     # warm-up, not counted
            wrk(v.port, "/1k.bin", 1, args.client_cpus, extra)
        for r in range(args.rounds):
            # the order alternates, so that drift of a shared machine falls
            # on both sides alike
            for v in (variants if r % 2 == 0 else variants[::-1]):
                before = cpu_seconds(v.proc.pid)
                results[v.name].append(wrk(v.port, "/1k.bin", args.seconds,
                                           args.client_cpus, extra))
                used = cpu_seconds(v.proc.pid) - before
                if wrk.last_requests:
                    cpu[v.name].append(used * 1e6 / wrk.last_requests)
    finally:
        for v in variants:
            v.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    # the ratio of each round's pair, then their median: one slow round of a
    # busy machine moves it less than a ratio of medians
    ratios = [x / y for x, y in zip(results[variants[0].name], results[variants[1].name]) if y]
    print("%s (%d workers, %d rounds of %d s)" % (title, WORKERS, args.rounds, args.seconds))
    for v in variants:
        print("  %-10s %10.0f req/s   %6.2f us CPU/request   %s" % (
            v.name, statistics.median(results[v.name]), statistics.median(cpu[v.name] or [0]),
            " ".join("%.0f" % x for x in results[v.name])))
    # the server's CPU time per request does not depend on how much of the
    # machine others take: the steadier figure on a shared machine
    ca, cb = (statistics.median(cpu[v.name] or [0]) for v in variants)
    if ca:
        print("  CPU ratio  %10.3f        (CPU per request without / with)" % (cb / ca))
    ratio = statistics.median(ratios) if ratios else 0.0
    print("  ratio      %10.3f        target >= %.2f: %s" % (ratio, target,
                                                           "met" if ratio >= target else "NOT met"))
    return ratio
