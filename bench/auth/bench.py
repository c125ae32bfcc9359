#!/usr/bin/env python3
"""Cost of Basic authentication: 1 KiB keep-alive requests per second of
zorval protecting the file with the auth plug-in (bcrypt user, wrk sending
the right credentials), against zorval without the plug-in (wrk sending the
same header). Both servers run in one run of this script, pinned to the same
cores, 2 workers each; the rounds alternate and the table shows the medians
and the median of the rounds' ratios. Target: >= 0.9.

    bench/auth/bench.py [--build DIR] [--rounds 3] [--seconds 3]
                        [--server-cpus 2,3] [--client-cpus 4,5,6,7]
"""
import base64
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "logger"))
from pair import Variant, compare  # noqa: E402


def main():
    def setup(tmp):
        users = os.path.join(tmp, "users")
        subprocess.run(["htpasswd", "-b", "-B", "-c", users, "bench", "bench password"],
                       check=True, capture_output=True)
        conf = ("[LOCATION]\n    Host *\n    Path /\n    Realm bench\n    Users %s\n" % users)
        header = "Authorization: Basic " + base64.b64encode(b"bench:bench password").decode()
        return [Variant("with auth", ["tcp", "auth"], {"auth/auth.conf": conf}),
                Variant("without", ["tcp"], {})], ["-H", header]

    compare("authenticated / unauthenticated, 1 KiB keep-alive", setup, target=0.9)


if __name__ == "__main__":
    main()
