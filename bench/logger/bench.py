#!/usr/bin/env python3
"""Cost of the access log: 1 KiB keep-alive requests per second of zorval
with the logger plug-in writing every request to a file, against zorval
without it. Both servers run in one run of this script, pinned to the same
cores, 2 workers each; the rounds alternate and the table shows the medians
and the median of the rounds' ratios. Target: >= 0.95.

    bench/logger/bench.py [--build DIR] [--rounds 3] [--seconds 3]
                          [--server-cpus 2,3] [--client-cpus 4,5,6,7]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pair import Variant, compare  # noqa: E402


def main():
    def setup(tmp):
        conf = "[LOGGER]\n    File %s\n" % os.path.join(tmp, "access.log")
        return [Variant("log on", ["tcp", "logger"], {"logger/logger.conf": conf}),
                Variant("log off", ["tcp"], {})], []

    compare("log on / log off, 1 KiB keep-alive", setup, target=0.95)


if __name__ == "__main__":
    main()
