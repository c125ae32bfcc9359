#!/usr/bin/env python3
"""Cost of the other two logins of the auth plug-in: 1 KiB keep-alive
requests per second of zorval protecting the file, wrk sending the session
cookie of a form login, or an API key as a Bearer token, against zorval
without the plug-in (wrk sending the same header). As bench.py: one run, the
same cores, alternating rounds, medians and the median of the ratios.
Target: >= 0.9.

    bench/auth/login.py (session | key) [--build DIR] [--rounds 3] [--seconds 3]
                        [--server-cpus 2,3] [--client-cpus 4,5,6,7]
"""
import hashlib
import http.client
import os
import re
import secrets
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "logger"))
from pair import Variant, compare  # noqa: E402


def login(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/login", urllib.parse.urlencode({"user": "bench", "password": "bench password"}),
                 {"Content-Type": "application/x-www-form-urlencoded"})
    resp = conn.getresponse()
    resp.read()
    m = re.match(r"zv_session=([0-9a-f]{64});", resp.getheader("Set-Cookie") or "")
    if not m:
        raise RuntimeError("the login failed: %d" % resp.status)
    return m.group(1)


def main():
    kind = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] in ("session", "key") else "session"
    key = secrets.token_hex(32)

    def setup(tmp):
        users = os.path.join(tmp, "users")
        subprocess.run(["htpasswd", "-b", "-B", "-c", users, "bench", "bench password"],
                       check=True, capture_output=True)
        conf = ("[LOCATION]\n    Host *\n    Path /\n    Realm bench\n    Users %s\n" % users)
        files = {"auth/auth.conf": conf,
                 "auth/api-keys": "bench:%s\n" % hashlib.sha256(key.encode()).hexdigest()}
        variants = [Variant("with auth", ["tcp", "auth"], files), Variant("without", ["tcp"], {})]
        if kind == "key":
            return variants, ["-H", "Authorization: Bearer " + key]
        return variants, lambda started: ["-H", "Cookie: zv_session=" + login(started[0].server.port)]

    compare("%s / unauthenticated, 1 KiB keep-alive" % kind, setup, target=0.9)


if __name__ == "__main__":
    main()
