#!/usr/bin/env python3
"""Benchmarks of the robot controller on the simulated board.

1. Tick timing: the same moves at speed 1 (real time) and at speed 0, where
   the simulated time is exactly the sum of the commanded pauses and pulses;
   the ratio of a move's span in the two traces is its timing overrun. From
   the same traces: step pulses shorter than 50 us and step intervals
   shorter than commanded (each winch's i-th interval at speed 1 against
   the same interval at speed 0). Once on a quiet machine, once with every
   core busy (one spinning process per core, for the run only). Beside
   each, the machine's own gaps without the controller: gap_probe.c (built
   for the run) times ticks the way the stepping thread does (SCHED_FIFO,
   memory locked, a quarter of each tick slept to an absolute time, the
   rest awake up to its deadline) and as a plain busy loop, under the same
   load, and the hypervisor's steal
   time over the controller's run. With --stepping-cpu N the stepping
   thread is pinned to CPU N (its settings file says so), the load spares
   that CPU and the probe runs on it.
2. Idle CPU: the share of one core the controller uses while it waits for a
   command file.
3. Reaction: time from a command file's appearance (rename into place) to
   the controller's echo line on its standard output.
4. STOP latency: a STOP file renamed into place during a long move at speed
   1, to the last step pin change of that move (trace time brought onto the
   monotonic clock through the simulator's t0_monotonic_us), quiet and busy.
5. SIGTERM latency: the signal sent during a long move, to the last step pin
   change and to the controller's exit.
6. Emergency-stop input latency: the simulated inputs file renamed into
   place with the button pressed during a long move at speed 1, to the last
   step pin change of that move, quiet and busy.

Usage: bench_tetherix.py [BUILD_DIR] [--rounds N] [--stepping-cpu N] [--timing-only]
   BUILD_DIR       default: build/ of the checkout
   --rounds N      rounds of row 1 (quiet and busy each round), default 1
   --stepping-cpu  CPU for the stepping thread; the load spares it
   --timing-only   row 1 only
"""
import argparse
import json
import multiprocessing
import os
import random
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("ZV_BUILD") or os.path.join(HERE, "..", "..", "build"))
TETHERIX = os.path.join(BUILD, "bin", "Tetherix2")
STEPPING_CPU = None  # --stepping-cpu: the stepping thread's CPU, spared by the load
PROBE = None  # the gap probe, built at the start of row 1
PROBE_TICK_US = 300  # about the commanded interval of the moves
PROBE_SLEEP_US = 75  # a quarter of it slept, as the stepping thread's pauses do
COMMAND = "TetherixCommands.txt"
MOVES = ["X,1000", "Z,-1000", "INIT", "M1,300", "Servo3,60", "Z,-8000", "X,5000", "INIT"]
STEP_PINS = (2, 7, 9)
PULSE_MIN_US = 50


class Bot:
    def __init__(self, speed, estop=False):
        self.tmp = tempfile.TemporaryDirectory(prefix="tetherix-bench-")
        self.dir = self.tmp.name
        self.trace_path = os.path.join(self.dir, "trace")
        self.state_path = os.path.join(self.dir, "state.json")
        env = dict(os.environ, TETHERIX_BOARD="sim", TETHERIX_SIM_SPEED=speed,
                   TETHERIX_SIM_TRACE=self.trace_path, TETHERIX_SIM_STATE=self.state_path)
        if STEPPING_CPU is not None:
            with open(os.path.join(self.dir, "TetherixEnvelope.conf"), "w") as f:
                f.write("stepping_cpu %d\n" % STEPPING_CPU)
        if estop:
            # An emergency-stop input on the simulated board's pin 20.
            with open(os.path.join(self.dir, "TetherixMachine.conf"), "w") as f:
                f.write("estop_pin 20\n")
            self.set_estop(False)
            env["TETHERIX_SIM_INPUTS"] = os.path.join(self.dir, "inputs")
        self.proc = subprocess.Popen([TETHERIX], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.buf = b""
        self.wait_line(b"uTimeNow=")
        self.wait_line(b"uTimeNow=")
        time.sleep(0.2)  # stale command file removal, then the loop

    def wait_line(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if line.startswith(prefix):
                    return time.monotonic()
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no line %r" % prefix)
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("controller ended")
                self.buf += chunk

    def set_estop(self, pressed):
        tmp = os.path.join(self.dir, ".inputs")
        with open(tmp, "w") as f:
            f.write("estop %d\n" % pressed)
        t = time.monotonic()
        os.rename(tmp, os.path.join(self.dir, "inputs"))
        return t

    def put(self, text):
        tmp = os.path.join(self.dir, ".cmd")
        with open(tmp, "w") as f:
            f.write(text)
        t = time.monotonic()
        os.rename(tmp, os.path.join(self.dir, COMMAND))
        return t

    def command(self, text):
        self.put(text)
        while os.path.exists(os.path.join(self.dir, COMMAND)):
            time.sleep(0.001)

    def trace_len(self):
        with open(self.trace_path) as f:
            return sum(1 for _ in f)

    def trace_from(self, n):
        with open(self.trace_path) as f:
            return [int(line.split()[0]) for line in list(f)[n:]]

    def events_from(self, n):
        """(time us, pin, value) of the trace from line n on."""
        with open(self.trace_path) as f:
            return [tuple(int(v) for v in line.split()) for line in list(f)[n:]]

    def sim_state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.tmp.cleanup()


def move_traces(speed):
    """The pin changes of each move of MOVES, one controller at the speed."""
    bot = Bot(speed)
    traces = []
    try:
        for m in MOVES:
            n = bot.trace_len()
            bot.command(m)
            traces.append(bot.events_from(n))
    finally:
        bot.close()
    return traces


def _spin(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


def _spin_on(cpus, seconds):
    os.sched_setaffinity(0, cpus)
    _spin(seconds)


def hog_cpus():
    """The CPUs the load spins on: all but the stepping thread's."""
    return sorted(set(os.sched_getaffinity(0)) - {STEPPING_CPU})


class CpuHog:
    """One spinning process per core (but the stepping thread's when it is
    pinned), ended at exit (and after a cap)."""

    def __init__(self, cap_s=120):
        cpus = hog_cpus()
        self.procs = [multiprocessing.Process(target=_spin_on, args=(cpus, cap_s), daemon=True)
                      for _ in cpus]

    def __enter__(self):
        for p in self.procs:
            p.start()
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.join()


def rises(trace, pin):
    return [t for t, p, v in trace if p == pin and v == 1]


def pulse_widths(trace, pin):
    widths, up = [], None
    for t, p, v in trace:
        if p != pin:
            continue
        if v == 1:
            up = t
        elif up is not None:
            widths.append(t - up)
            up = None
    return widths


def steal_ms():
    """Hypervisor steal time so far, of the stepping CPU when pinned, else of
    all CPUs, milliseconds."""
    name = "cpu%d" % STEPPING_CPU if STEPPING_CPU is not None else "cpu"
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] == name:
                return int(fields[8]) * 1000 / os.sysconf("SC_CLK_TCK")
    return 0.0


def timed_move_traces(speed):
    """move_traces, with the wall time and the steal time of the run."""
    s0, t0 = steal_ms(), time.monotonic()
    traces = move_traces(speed)
    return traces, time.monotonic() - t0, steal_ms() - s0


def build_probe(tmp):
    out = os.path.join(tmp, "gap_probe")
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(HERE, "gap_probe.c")], check=True)
    return out


def run_probe(seconds, sleep_us):
    """The probe's numbers as a dict (key=value line)."""
    cmd = [PROBE, "%.1f" % seconds, str(PROBE_TICK_US), str(sleep_us)]
    if STEPPING_CPU is not None:
        cmd.append(str(STEPPING_CPU))
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in (kv.split("=") for kv in out.split())}


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def timing_report(title, commanded, run, target, probe_s=8):
    """Prints row 1 for one run; returns (ratio, largest gap ms, p99.9 ms)."""
    real, wall_s, steal = run
    print("\n1%s. Tick timing at speed 1, %s" % (title[0], title[1:]))
    short_pulses = short_intervals = pulses = intervals = 0
    min_pulse = None
    late = []  # every real step interval's excess over the commanded one, us
    for m, c, r in zip(MOVES, commanded, real):
        span_c = c[-1][0] - c[0][0]
        span_r = r[-1][0] - r[0][0]
        for pin in STEP_PINS:
            w = pulse_widths(r, pin)
            pulses += len(w)
            short_pulses += sum(1 for x in w if x < PULSE_MIN_US)
            if w:
                min_pulse = min(w) if min_pulse is None else min(min_pulse, min(w))
            rc, rr = rises(c, pin), rises(r, pin)
            ic = [b - a for a, b in zip(rc, rc[1:])]
            ir = [b - a for a, b in zip(rr, rr[1:])]
            intervals += len(ir)
            short_intervals += sum(1 for a, b in zip(ir, ic) if a < b)
            late += [a - b for a, b in zip(ir, ic)]
        print("   %-10s commanded %9d us  real %9d us  ratio %.4f" % (m, span_c, span_r, span_r / span_c))
    total_c = sum(c[-1][0] - c[0][0] for c in commanded)
    total_r = sum(r[-1][0] - r[0][0] for r in real)
    late.sort()
    late_max = max(0, late[-1]) / 1000 if late else 0.0
    late_p999 = max(0, percentile(late, 0.999)) / 1000 if late else 0.0
    ratio = total_r / total_c
    print("   duration / commanded %.4f (target <= %.2f)" % (ratio, target))
    print("   largest gap between two ticks beyond the commanded one: %.3f ms (target < 0.5 ms)" % late_max)
    print("   gap p99.9 %.3f ms, p99 %.3f ms; intervals more than 0.5 ms late: %d"
          % (late_p999, max(0, percentile(late, 0.99)) / 1000 if late else 0.0,
             sum(1 for x in late if x > 500)))
    print("   step pulses %d, under %d us: %d (target 0), shortest %s us"
          % (pulses, PULSE_MIN_US, short_pulses, min_pulse))
    print("   step intervals %d, under the commanded interval: %d (target 0)" % (intervals, short_intervals))
    print("   steal time of %s over the %.1f s run: %.0f ms"
          % ("CPU %d" % STEPPING_CPU if STEPPING_CPU is not None else "all CPUs", wall_s, steal))
    # The machine alone, under the same load: what no code of ours causes.
    where = "on CPU %d" % STEPPING_CPU if STEPPING_CPU is not None else "unpinned"
    for what, sleep in (("%d us slept a tick" % PROBE_SLEEP_US, PROBE_SLEEP_US), ("a plain busy loop", 0)):
        p = run_probe(probe_s, sleep)
        print("   machine alone, %s (%d us ticks, %s, %.0f s): largest gap %.3f ms, p99.9 %.3f ms, "
              "longest stall %.3f ms, stalls > 0.5 ms: %d, steal %.0f ms"
              % (what, PROBE_TICK_US, where, probe_s, p["late_max_us"] / 1000, p["late_p999_us"] / 1000,
                 p["stall_max_us"] / 1000, p["stalls_500us"], p["steal_ms"]))
    return ratio, late_max, late_p999


def timing_rows(rounds):
    commanded = move_traces("0")
    busy = "every core busy (%d spinning processes%s)" % (
        len(hog_cpus()), ", CPU %d spared" % STEPPING_CPU if STEPPING_CPU is not None else "")
    rows = {"quiet": [], "busy": []}
    for r in range(rounds):
        if rounds > 1:
            print("\n-- round %d of %d" % (r + 1, rounds))
        rows["quiet"].append(timing_report("aquiet machine", commanded, timed_move_traces("1"), 1.02))
        with CpuHog():
            rows["busy"].append(timing_report("b" + busy, commanded, timed_move_traces("1"), 1.05))
    if rounds > 1:
        print("\n   rounds   duration ratio       largest gap ms        gap p99.9 ms")
        for k, v in rows.items():
            print("   %-6s %s   %s   %s" % (k, *("/".join("%.3f" % x[i] for x in v) for i in range(3))))


def stop_latencies(count, estop=False):
    """Milliseconds from a STOP's rename (or the emergency-stop input's) to
    the last step of the stopped move (0 when that step came before the
    rename: the controller was not running then), and to the stop line on
    the controller's output."""
    bot = Bot("1", estop)
    lat, line_lat = [], []
    try:
        t0 = bot.sim_state()["t0_monotonic_us"] / 1e6
        for _ in range(count):
            bot.put("Z,-8000")
            bot.wait_line(b"length1New")
            time.sleep(random.uniform(0.1, 0.4))
            n = bot.trace_len()
            t_put = bot.set_estop(True) if estop else bot.put("STOP")
            line_lat.append((bot.wait_line(b"Stopped at") - t_put) * 1000)
            steps = [t for t, p, v in bot.events_from(n) if p in STEP_PINS]
            if steps:
                lat.append(max(0.0, (t0 + steps[-1] / 1e6 - t_put) * 1000))
            while os.path.exists(os.path.join(bot.dir, COMMAND)):
                time.sleep(0.001)
            if estop:
                bot.set_estop(False)
                time.sleep(0.05)  # seen between orders within the idle wait
            bot.command("INIT")
    finally:
        bot.close()
    return sorted(lat), sorted(line_lat)


def sigterm_latencies(count):
    """Milliseconds from SIGTERM during a move to its last step, and to exit."""
    lat, exit_lat = [], []
    for _ in range(count):
        bot = Bot("1")
        try:
            t0 = bot.sim_state()["t0_monotonic_us"] / 1e6
            bot.put("Z,-8000")
            bot.wait_line(b"length1New")
            time.sleep(random.uniform(0.1, 0.4))
            n = bot.trace_len()
            sent = time.monotonic()
            bot.proc.send_signal(signal.SIGTERM)
            bot.proc.wait()  # a blocking wait: with a time-out it would poll
            exit_lat.append((time.monotonic() - sent) * 1000)
            steps = [t for t, p, v in bot.events_from(n) if p in STEP_PINS]
            if steps:
                lat.append(max(0.0, (t0 + steps[-1] / 1e6 - sent) * 1000))
        finally:
            bot.tmp.cleanup()
    return sorted(lat), sorted(exit_lat)


def print_latencies(title, lats, whats=("motion end", "stop line")):
    for what, lat in zip(whats, lats):
        print("   %-6s %-10s %d stops: median %.3f ms  p90 %.3f ms  max %.3f ms%s"
              % (title, what, len(lat), statistics.median(lat), lat[int(len(lat) * 0.9)], lat[-1],
                 " (target < 20 ms)" if what == "motion end" else ""))


def main():
    global BUILD, TETHERIX, STEPPING_CPU, PROBE
    ap = argparse.ArgumentParser(description="Tetherix2 benchmarks on the simulated board")
    ap.add_argument("build", nargs="?", default=BUILD, help="build directory (default: build/ of the checkout)")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of the tick timing row")
    ap.add_argument("--stepping-cpu", type=int, default=None,
                    help="pin the stepping thread to this CPU; the load spares it")
    ap.add_argument("--timing-only", action="store_true", help="the tick timing row only")
    args = ap.parse_args()
    BUILD = os.path.abspath(args.build)
    TETHERIX = os.path.join(BUILD, "bin", "Tetherix2")
    STEPPING_CPU = args.stepping_cpu
    print("Tetherix2 benchmarks (%s), load average %s" % (TETHERIX, " ".join(open("/proc/loadavg").read().split()[:3])))
    with tempfile.TemporaryDirectory(prefix="tetherix-probe-") as tmp:
        PROBE = build_probe(tmp)
        timing_rows(max(1, args.rounds))
    if args.timing_only:
        return

    bot = Bot("0")
    try:
        c0, t0 = bot.cpu_seconds(), time.monotonic()
        time.sleep(5)
        c1, t1 = bot.cpu_seconds(), time.monotonic()
        print("\n2. Idle CPU while waiting for a command (target < 1%% of a core): %.3f%% over %.1f s"
              % (100 * (c1 - c0) / (t1 - t0), t1 - t0))

        delays = []
        for i in range(40):
            t = bot.put("nothing %d" % i)
            echoed = bot.wait_line(b"commandsLine=")
            delays.append((echoed - t) * 1000)
            while os.path.exists(os.path.join(bot.dir, COMMAND)):
                time.sleep(0.001)
            time.sleep(0.05)  # let the controller go back to sleep
        delays.sort()
        print("\n3. Reaction from rename to echo line (target < 5 ms), %d commands:" % len(delays))
        print("   median %.3f ms  p90 %.3f ms  max %.3f ms"
              % (statistics.median(delays), delays[int(len(delays) * 0.9)], delays[-1]))
    finally:
        bot.close()

    print("\n4. STOP latency, rename of the STOP file to the last step of the move:")
    print_latencies("quiet", stop_latencies(15))
    with CpuHog():
        print_latencies("busy", stop_latencies(8))

    print("\n5. SIGTERM latency during a move:")
    print_latencies("quiet", sigterm_latencies(3), ("motion end", "exit"))

    print("\n6. Emergency-stop input latency, rename of the inputs file to the last step of the move:")
    print_latencies("quiet", stop_latencies(15, estop=True))
    with CpuHog():
        print_latencies("busy", stop_latencies(8, estop=True))


if __name__ == "__main__":
    main()
