"""Headless Chromium loads the operator's page over HTTPS from the whole
system (zorval with its FastCGI gateway and php-cgi, the login of the
remote mode) and every piece of it comes over HTTP/2. The clicking and the
checks are in h2_browser.js (Playwright driving the system's Chromium)."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "web")
sys.path.insert(0, WEB)
from webstack import WebStack, missing_browser  # noqa: E402


def missing():
    return missing_browser(tls=True)


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class Browser(unittest.TestCase):
    def test_operator_page_over_h2(self):
        with WebStack(tls=True) as web:
            env = dict(os.environ, WEB_URL=web.url, WEB_USER=web.user, WEB_PASSWORD=web.password,
                       NODE_PATH=os.path.join(WEB, "node_modules"))
            try:
                out = subprocess.run(["node", os.path.join(HERE, "h2_browser.js")], cwd=WEB, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            except subprocess.TimeoutExpired as e:
                self.fail("the browser did not finish:\n%s" % (e.output or b"").decode("utf-8", "replace"))
            self.assertEqual(out.returncode, 0, "%s\n--- zorval:\n%s" % (
                out.stdout.decode("utf-8", "replace"), web.log("zorval.log")[-3000:]))


if __name__ == "__main__":
    unittest.main()
