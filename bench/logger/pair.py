"""Two zorval servers that differ only in their plug-ins, measured side by
side with wrk: the shared part of the plug-in benchmarks (bench/auth,
bench/logger)."""
import argparse
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import zvbench as zb  # noqa: E402  (the server start-up every benchmark shares)


class Variant:
    """A zorval loading `plugins` besides tcp, with `files` (path below
    conf/plugins/ -> text) written into its configuration."""

    def __init__(self, name, plugins, files):
        self.name, self.plugins, self.files = name, [p for p in plugins if p != "tcp"], files
        self.server = None

    def start(self, build, tmp, docroot, layout):
        self.server = zb.Zorval(tmp, docroot, layout, build, name=zb.re.sub(r"\W", "_", self.name),
                                plugins=self.plugins, files=self.files)
        self.server.start()

    def stop(self):
        if self.server:
            self.server.stop()


def compare(title, setup, target):
    """Runs the two variants of setup(tmp) -> ([measured, reference], wrk
    arguments) in alternating rounds and prints medians and their ratio."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(zb.SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--server-cpus")
    ap.add_argument("--client-cpus")
    args = ap.parse_args()
    layout = zb.Layout(args.server_cpus, args.client_cpus)
    tmp, docroot = zb.make_docroot("zv-bench-pair-")

    variants, extra = setup(tmp)
    try:
        results, cpu = run_rounds(args, layout, tmp, docroot, variants, extra)
    except zb.Refused as e:
        sys.exit("refused: %s" % e)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return report(title, layout, args, variants, results, cpu, target)


def run_rounds(args, layout, tmp, docroot, variants, extra):
    results = {v.name: [] for v in variants}
    cpu = {v.name: [] for v in variants}       # server CPU microseconds per request
    try:
        for v in variants:
            v.start(os.path.abspath(args.build), tmp, docroot, layout)
        # wrk arguments that need the servers running (a login's cookie)
        if callable(extra):
            extra = extra(variants)
        for v in variants:                     # warm-up, not counted
            zb.wrk(v.server, "/1k.bin", 1, layout, extra=extra)
        for r in range(args.rounds):
            # the order alternates, so that drift of a shared machine falls
            # on both sides alike
            for v in (variants if r % 2 == 0 else variants[::-1]):
                before = v.server.cpu_seconds()
                rate, requests = zb.wrk(v.server, "/1k.bin", args.seconds, layout, extra=extra)
                results[v.name].append(rate)
                cpu[v.name].append((v.server.cpu_seconds() - before) * 1e6 / requests)
    finally:
        for v in variants:
            v.stop()
    return results, cpu


def report(title, layout, args, variants, results, cpu, target):
    # the ratio of each round's pair, then their median: one slow round of a
    # busy machine moves it less than a ratio of medians
    ratios = [x / y for x, y in zip(results[variants[0].name], results[variants[1].name]) if y]
    print("%s (%s, %d rounds of %d s)" % (title, layout, args.rounds, args.seconds))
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
