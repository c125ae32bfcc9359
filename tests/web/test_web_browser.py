"""Runs browser.test.js (Playwright driving the system's headless Chromium)
against the whole system: zorval with its FastCGI gateway, php-cgi and
Tetherix2 on the simulated board, at full speed for driving the page, in
real time for stopping a move, and over HTTPS with a login. The node script
does the clicking and the checks; this wrapper starts and stops the
programs.

With WEB_SCREENSHOT=<path> in the environment the script also saves a
picture of the page there."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from webstack import WebStack, missing_browser, missing_programs  # noqa: E402


def missing():
    return missing_browser(controller=True)


def run_node(test, web, mode, extra=None):
    """Runs browser.test.js in the given mode against the stack; fails the
    test with the script's output and the programs' logs unless every check
    held."""
    env = dict(os.environ)
    env.update({
        "WEB_MODE": mode,
        "WEB_URL": web.url,
        "WEB_WORKDIR": web.workdir,
        "WEB_SIM_STATE": web.sim_state_path,
        "WEB_CONTROLLER_PID": str(web.controller.pid),
    })
    env.update(extra or {})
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
        test.fail("the browser test did not end:\n%s" % out.decode("utf-8", "replace"))
    output = out.decode("utf-8", "replace")
    test.assertEqual(node.returncode, 0, "%s\n--- controller output (end):\n%s\n--- zorval:\n%s" % (
        output, web.controller_log()[-3000:], web.log("zorval.log")[-3000:]))
    test.assertIsNone(web.controller.poll(), "the controller is still running")
    return output


@unittest.skipIf(missing(), "not built or not installed: %s" % ", ".join(missing()))
class BrowserTest(unittest.TestCase):
    def test_operator_page_drives_the_robot(self):
        # The last run ended away from home: the page shows the warning.
        before = json.dumps({"pid": 1, "time": 0, "pose": {"x": 500, "y": 0, "z": 0, "cable": [25475] * 3,
                                                            "p1": 0, "p2": 0, "servo": [90, 90, 90]},
                             "energised": False, "moving": False, "order": None, "uncertain": False,
                             "replay": None, "last_stop": None, "envelope": {}})
        with WebStack(controller=True, state_before=before) as web:
            run_node(self, web, "drive")

    def test_hold_to_jog_moves_while_held_and_stops_on_release(self):
        # Real time: the renewals are.
        with WebStack(controller=True, sim_speed="1") as web:
            run_node(self, web, "hold", {"WEB_ZORVAL_PID": str(web.zorval.pid)})

    def test_emergency_stop_banner_and_homing_first(self):
        machine = ("estop_pin 20\nlimit1_pin 21\nlimit2_pin 22\nlimit3_pin 23\n"
                   "limit1_length_steps 25000\nlimit2_length_steps 25000\nlimit3_length_steps 25000\n")
        with WebStack(controller=True, machine=machine) as web:
            run_node(self, web, "estop", {"WEB_SIM_INPUTS": web.sim_inputs_path})

    def test_stop_on_a_phone_sized_page(self):
        # The simulated board in real time, so that a move lasts long enough
        # to be stopped.
        with WebStack(controller=True, sim_speed="1") as web:
            output = run_node(self, web, "stop")
            if "stop checks skipped" in output:
                self.skipTest(output.strip().splitlines()[0])


@unittest.skipIf(missing() or missing_programs(controller=True, tls=True),
                 "not built or not installed: %s" % ", ".join(missing() + missing_programs(controller=True, tls=True)))
class RemoteBrowserTest(unittest.TestCase):
    def test_login_over_https_and_jog(self):
        with WebStack(controller=True, tls=True) as web:
            run_node(self, web, "https", {"WEB_USER": web.user, "WEB_PASSWORD": web.password})


if __name__ == "__main__":
    unittest.main()
