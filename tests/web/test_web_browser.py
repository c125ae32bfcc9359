"""Runs browser.test.js (Playwright driving the system's headless Chromium)
against the whole system: zorval with its FastCGI gateway, php-cgi and
Tetherix2 on the simulated board at full speed. The node script does the
clicking and the checks; this wrapper starts and stops the programs.

With WEB_SCREENSHOT=<path> in the environment the script also saves a
picture of the page there."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webstack import WebStack, missing_programs  # noqa: E402


def missing():
    lacks = missing_programs(controller=True)
    if shutil.which("node") is None:
        lacks.append("node")
    if shutil.which("chromium") is None and not os.path.exists("/usr/bin/chromium"):
        lacks.append("chromium")
    if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        lacks.append("tests/web/node_modules/playwright-core (scripts/setup installs it)")
    return lacks


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class BrowserTest(unittest.TestCase):
    def test_operator_page_drives_the_robot(self):
        with WebStack(controller=True) as web:
            env = dict(os.environ)
            env.update({
                "WEB_URL": web.url,
                "WEB_WORKDIR": web.workdir,
                "WEB_SIM_STATE": web.sim_state_path,
                "WEB_CONTROLLER_PID": str(web.controller.pid),
            })
            node = subprocess.Popen(["node", os.path.join(HERE, "browser.test.js")], cwd=HERE, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                out, _ = node.communicate(timeout=180)
            except subprocess.TimeoutExpired:
                # SIGTERM lets Playwright close the browser it started.
                node.terminate()
                try:
                    out, _ = node.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    node.kill()
                    out, _ = node.communicate()
                self.fail("the browser test did not end:\n%s" % out.decode("utf-8", "replace"))
            run = subprocess.CompletedProcess(node.args, node.returncode, out)
            output = run.stdout.decode("utf-8", "replace")
            self.assertEqual(run.returncode, 0, "%s\n--- controller output (end):\n%s\n--- zorval:\n%s" % (
                output, web.controller_log()[-3000:], web.log("zorval.log")[-3000:]))
            self.assertIsNone(web.controller.poll(), "the controller is still running")


if __name__ == "__main__":
    unittest.main()
