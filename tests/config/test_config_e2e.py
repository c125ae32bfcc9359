"""End-to-end: the shipped configuration directory runs as it is, and each
broken configuration file stops start-up with its message, its line and
status 1."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from zvharness import BUILD, PLUGIN_DIR, ZORVAL, ZorvalServer, http_raw

CONF = os.path.join(BUILD, "conf")


def have(*plugins):
    return all(os.path.exists(os.path.join(PLUGIN_DIR, p + ".so")) for p in plugins)


@unittest.skipUnless(os.path.exists(ZORVAL) and have("tcp"), "zorval or tcp.so not built")
class ShippedConfiguration(unittest.TestCase):
    def test_defaults_a_user_expects(self):
        with open(os.path.join(CONF, "zorval.conf")) as f:
            text = f.read()
        for line in ("Port 2001", "Listen 0.0.0.0", "Workers 0", "Timeout 15",
                     "KeepAlive on", "MaxKeepAliveRequest 50", "KeepAliveTimeout 15",
                     "Indexfile index.html index.htm", "Resume on", "SymLink off",
                     "FDT on", "TransportLayer tcp"):
            self.assertIn("\n    %s\n" % line, text)
        with open(os.path.join(CONF, "plugins.load")) as f:
            loads = re.findall(r"^    Load (\S+)$", f.read(), re.M)
        self.assertEqual(loads, [os.path.join(PLUGIN_DIR, p + ".so")
                                 for p in ("tcp", "auth", "vigilox", "fastcgi", "logger")])
        for name in ("@ZV_BUILD_DIR@", "@ZV_SOURCE_DIR@", "@ZV_PLUGIN_DIR@"):
            for root, _, files in os.walk(CONF):
                for fn in files:
                    with open(os.path.join(root, fn), "rb") as f:
                        self.assertNotIn(name.encode(), f.read(), fn)

    def test_copy_serves_the_welcome_page_with_its_types(self):
        plugins = None if have("tcp", "vigilox", "fastcgi") else ["tcp"]
        with ZorvalServer(plugins=plugins) as srv:
            page = http_raw(srv.port, b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n")
            self.assertRegex(page, rb"^HTTP/1\.[01] 200 ")
            self.assertRegex(page, rb"(?i)\r\nContent-Type: text/html\r\n")
            self.assertIn(b"It works", page)
            missing = http_raw(srv.port, b"GET /nothing.css HTTP/1.0\r\n\r\n")
            self.assertRegex(missing, rb"^HTTP/1\.[01] 404 ")

    def test_request_bodies(self):
        # MaxRequestSize 32 KiB: a larger declared body is refused at once.
        cases = [
            (b"Content-Length: 5\r\n\r\nhello", None),
            (b"Content-Length: 0\r\n\r\n", None),
            (b"\r\n", b"411"),
            (b"Content-Length: 100000\r\n\r\n", b"413"),
        ]
        with ZorvalServer(plugins=["tcp"], keys={"MaxRequestSize": 32}) as srv:
            for tail, status in cases:
                with self.subTest(tail=tail):
                    answer = http_raw(srv.port, b"POST /index.html HTTP/1.1\r\nHost: localhost\r\n"
                                      b"Connection: close\r\n" + tail)
                    self.assertRegex(answer, rb"^HTTP/1\.1 \d\d\d ")
                    code = answer[9:12]
                    if status:
                        self.assertEqual(code, status, answer[:200])
                    else:
                        self.assertNotIn(code, (b"400", b"411", b"413"), answer[:200])


def edit(path, fn):
    with open(path) as f:
        lines = f.read().split("\n")
    lines = fn(lines)
    with open(path, "w") as f:
        f.write("\n".join(lines))


def line_of(path, prefix):
    with open(path) as f:
        for i, line in enumerate(f, 1):
            if line.startswith(prefix):
                return i
    raise AssertionError("%s has no line %r" % (path, prefix))


def replace(prefix, new):
    return lambda lines: [new if l.startswith(prefix) else l for l in lines]


def insert_after(prefix, new):
    def fn(lines):
        i = next(i for i, l in enumerate(lines) if l.startswith(prefix))
        return lines[:i + 1] + [new] + lines[i + 1:]
    return fn


def append(*new):
    return lambda lines: lines + list(new)


def n_lines(path):
    with open(path) as f:
        return len(f.read().split("\n"))


@unittest.skipUnless(os.path.exists(ZORVAL), "zorval not built")
class BrokenFiles(unittest.TestCase):
    """Each case: the file to break (relative to the configuration
    directory), how to break it, and the expected message; {file} stands
    for the broken file's path and {line} for the line that is named."""

    CASES = [
        ("header without bracket", "zorval.conf", replace("[SERVER]", "[SERVER"),
         lambda p: line_of(p, "[SERVER"), "File {file}.*Error in line {line}: Bad header definition"),
        ("shallow indentation", "zorval.conf", insert_after("    Listen", "  Timeout 5"),
         lambda p: line_of(p, "  Timeout 5"), "File {file}.*Error in line {line}: Invalid indentation level"),
        ("key without value", "zorval.conf", append("    Lonely"),
         n_lines, "File {file}.*Error in line {line}: Each key must have a value"),
        ("empty last section", "zorval.conf", append("[EXTRA]", "# nothing"),
         n_lines, "File {file}.*Error in line {line}: Section do not have keys"),
        ("key before any section", "zorval.conf", lambda l: ["    Port 2001"] + l,
         lambda p: 1, "File {file}.*Error in line {line}: Key line before any section header"),
        ("port out of range", "zorval.conf", replace("    Port ", "    Port 65535"),
         None, "Error in Port variable under {file}, has an invalid value"),
        ("no SERVER section", "zorval.conf", replace("[SERVER]", "[SERVERS]"),
         None, "ERROR: No 'SERVER' section defined"),
        ("host without name", "sites/default", replace("    Servername", "    #Servername"),
         None, "Hostname does not contain a Servername"),
        ("host file indentation", "sites/default", insert_after("    Servername", "\tRedirect x"),
         lambda p: line_of(p, "\tRedirect"), "File {file}.*Error in line {line}: Invalid indentation level"),
        ("mime listed twice", "zorval.mime", append("    HTML text/html"),
         None, "Error loading Mime Types"),
        ("mime without section", "zorval.mime", replace("[MIMETYPES]", "[TYPES]"),
         None, "Error: Invalid mime type file"),
        ("plugins load file", "plugins.load", insert_after("[PLUGINS]", "[MORE]"),
         lambda p: line_of(p, "[MORE]"), "File {file}.*Error in line {line}: Previous section did not have keys"),
    ]

    def test_each_broken_file(self):
        for name, rel, fn, line, pattern in self.CASES:
            with self.subTest(name):
                tmp = tempfile.mkdtemp(prefix="zorval-broken-")
                try:
                    conf = os.path.join(tmp, "conf")
                    shutil.copytree(CONF, conf, symlinks=True)
                    path = os.path.join(conf, rel)
                    edit(path, fn)
                    expect = pattern.format(file=re.escape(path),
                                            line=line(path) if line else "")
                    proc = subprocess.run([ZORVAL, "-c", conf], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, timeout=20)
                    out = proc.stdout.decode("utf-8", "replace")
                    self.assertEqual(proc.returncode, 1, out)
                    self.assertRegex(out, re.compile(expect, re.S))
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
