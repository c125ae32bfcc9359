#!/usr/bin/env python3
"""Benchmarks of the robot controller on the simulated board.

1. Tick timing: the same moves at speed 1 (real time) and at speed 0, where
   the simulated time is exactly the sum of the commanded pauses and pulses;
   the ratio of a move's span in the two traces is its timing overrun.
2. Idle CPU: the share of one core the controller uses while it waits for a
   command file.
3. Reaction: time from a command file's appearance (rename into place) to
   the controller's echo line on its standard output.

Usage: bench_tetherix.py [BUILD_DIR]   (default: build/ of the checkout)
"""
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                        os.environ.get("ZV_BUILD") or os.path.join(HERE, "..", "..", "build"))
TETHERIX = os.path.join(BUILD, "bin", "Tetherix2")
COMMAND = "TetherixCommands.txt"
MOVES = ["X,1000", "Z,-1000", "INIT", "M1,300", "Servo3,60"]


class Bot:
    def __init__(self, speed):
        self.tmp = tempfile.TemporaryDirectory(prefix="tetherix-bench-")
        self.dir = self.tmp.name
        self.trace_path = os.path.join(self.dir, "trace")
        env = dict(os.environ, TETHERIX_BOARD="sim", TETHERIX_SIM_SPEED=speed,
                   TETHERIX_SIM_TRACE=self.trace_path)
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

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.tmp.cleanup()


def move_spans(speed):
    bot = Bot(speed)
    spans = []
    try:
        for m in MOVES:
            n = bot.trace_len()
            bot.command(m)
            times = bot.trace_from(n)
            spans.append(times[-1] - times[0])
    finally:
        bot.close()
    return spans


def main():
    print("Tetherix2 benchmarks (%s)" % TETHERIX)
    commanded = move_spans("0")
    real = move_spans("1")
    print("\n1. Tick timing at speed 1 (span of a move's pin changes, real / commanded; target <= 1.02)")
    for m, c, r in zip(MOVES, commanded, real):
        print("   %-10s commanded %9d us  real %9d us  ratio %.4f" % (m, c, r, r / c))
    print("   overall ratio %.4f" % (sum(real) / sum(commanded)))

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


if __name__ == "__main__":
    main()
