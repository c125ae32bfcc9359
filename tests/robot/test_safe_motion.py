"""The controller's safety net, on the simulated board at speed 0: the
workspace envelope and its settings file, the state file and the warning
after a run that ended away from home, the single-instance lock and the
order STOP while nothing moves."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safe_motion_lib import (ENVELOPE_KEYS, HOME, SEQUENCE, STATE, STATE_KEYS, TETHERIX, Bot,  # noqa: E402
                             wait_for, write_file)

WARNING = "Warning: the robot may not be at home"


class SafeTest(unittest.TestCase):
    def start(self, **kw):
        bot = Bot(**kw)
        self.addCleanup(bot.close)
        return bot

    def started(self, **kw):
        bot = self.start(**kw)
        bot.wait_idle()
        return bot


class EnvelopeTest(SafeTest):
    def setUp(self):
        self.bot = self.started()

    def assert_nothing_moved(self, before_trace, before_moves=0):
        self.assertEqual(len(self.bot.trace()), before_trace)
        st = self.bot.state()
        self.assertEqual(st["moves"], before_moves)

    def test_targets_outside_are_refused_with_nothing_moving(self):
        n = len(self.bot.trace())
        # (order, the refusal line)
        cases = [
            ("X,100000", "Refused X,100000: target X=100000, Y=0, Z=0 is outside the envelope "
                         "(margin 2058 steps from the anchors' triangle)"),
            ("X,2147483647", "Refused X,2147483647: target X=2147483647, Y=0, Z=0 is outside the envelope "
                             "(margin 2058 steps from the anchors' triangle)"),
            ("Y,-20000", "Refused Y,-20000: target X=0, Y=-20000, Z=0 is outside the envelope "
                         "(margin 2058 steps from the anchors' triangle)"),
            ("Z,10000", "Refused Z,10000: target X=0, Y=0, Z=10000 is outside the envelope "
                        "(highest Z=9914, 4115 steps below the anchor plane)"),
            ("Z,-16461", "Refused Z,-16461: target X=0, Y=0, Z=-16461 is outside the envelope (floor Z=-16460)"),
            ("M1,-30000", "Refused M1,-30000: cable 1 would reach -4525 steps, outside the envelope "
                          "(cable 2058..41152 steps)"),
            ("M3,20000", "Refused M3,20000: cable 3 would reach 45475 steps, outside the envelope "
                         "(cable 2058..41152 steps)"),
            # A refusal ends the order: the Y item after it does not run.
            ("X,99999 Y,", "Refused X,99999: target X=99999, Y=0, Z=0 is outside the envelope "
                           "(margin 2058 steps from the anchors' triangle)"),
        ]
        for order, line in cases:
            with self.subTest(order=order):
                out = self.bot.command(order)
                self.assertEqual(out, "commandsLine='%s'\n%s\n" % (order, line))
                self.assert_nothing_moved(n)
        st = self.bot.controller_state()
        self.assertEqual(st["pose"]["cable"], HOME)
        self.assertEqual((st["pose"]["x"], st["pose"]["y"], st["pose"]["z"]), (0, 0, 0))
        # The limits themselves are inside.
        self.bot.command("Z,-16460")
        self.assertEqual(self.bot.state()["moves"], 1)

    def test_repeated_winch_jogs_keep_the_real_cable_inside(self):
        # Each jog re-homes the model, but the cable keeps its length: the
        # limits hold for the sum of the jogs.
        for _ in range(2):
            self.assertIn("M1 moved -10000!\n", self.bot.command("M1,-10000"))
        n = len(self.bot.trace())
        out = self.bot.command("M1,-10000")
        self.assertIn("Refused M1,-10000: cable 1 would reach -4525 steps, outside the envelope", out)
        self.assertEqual(len(self.bot.trace()), n)
        self.assertEqual(self.bot.state()["cable"][0], HOME[0] - 20000)
        # a move that needs more of that cable than it has is refused too
        out = self.bot.command("X,-6000")
        self.assertIn("Refused X,-6000: target X=-6000, Y=0, Z=0 is outside the envelope (cable 1 would be", out)
        self.assertEqual(len(self.bot.trace()), n)

    def test_replay_stops_at_the_first_refused_record(self):
        write_file(self.bot.path(SEQUENCE), "100, 0, 0, 90, 90, 90, 0;\n0, 0, 99999, 90, 90, 120, 0;\n"
                                            "200, 0, 0, 90, 90, 90, 0;\n")
        out = self.bot.command("REPLAY")
        self.assertIn("\nRefused REPLAY record 2 of 3: target X=0, Y=0, Z=99999 is outside the envelope "
                      "(highest Z=9914, 4115 steps below the anchor plane)\n", out)
        self.assertNotIn("X=200", out)
        self.assertNotIn("...done!", out)
        st = self.bot.state()
        self.assertEqual(st["moves"], 1)
        self.assertEqual(st["servo"], [90, 90, 90], "the refused record's servo 5 stays")
        self.assertLessEqual(abs(st["effector"]["x"] - 100), 1.0)


class EnvelopeSettingsTest(SafeTest):
    def test_settings_file_narrows_the_envelope(self):
        bot = self.started(prepare=lambda d: write_file(
            os.path.join(d, "TetherixEnvelope.conf"),
            "# a smaller room\nmargin_mm = 100\nfloor_mm -100   # 4115 steps\ncable_max_mm 900\n"))
        out = bot.command("Z,-5000")
        self.assertIn("Refused Z,-5000: target X=0, Y=0, Z=-5000 is outside the envelope (floor Z=-4115)", out)
        env = bot.controller_state()["envelope"]
        self.assertEqual(set(env), ENVELOPE_KEYS)
        self.assertAlmostEqual(env["margin"], 100 * env["steps_per_mm"], places=2)
        self.assertAlmostEqual(env["z_min"], -100 * env["steps_per_mm"], places=2)
        self.assertAlmostEqual(env["cable_max"], 900 * env["steps_per_mm"], places=2)
        bot.command("Z,-4000")
        self.assertEqual(bot.state()["moves"], 1)

    def test_bad_settings_end_the_start_with_status_1(self):
        # (file text or None for a missing file, the message on standard error)
        cases = [
            ("margin_mm 10\nspeed 3\n", ":2: unknown key 'speed'"),
            ("floor_mm high\n", ":1: 'floor_mm' needs a number of millimetres, not 'high'"),
            ("margin_mm 300\n", ": margin_mm 300 leaves nothing of the anchors' triangle"),
            (None, ": can't read the envelope settings: No such file or directory"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                def prepare(d, text=text):
                    if text is not None:
                        write_file(os.path.join(d, "limits.conf"), text)
                bot = self.start(prepare=prepare, env={"TETHERIX_ENVELOPE": "limits.conf"})
                self.assertEqual(bot.proc.wait(10), 1)
                err = bot.proc.stderr.read().decode()
                self.assertEqual(err, "limits.conf" + message + err[len("limits.conf" + message):])
                self.assertTrue(err.endswith("\n"))
                self.assertFalse(os.path.exists(bot.path(STATE)))
                self.assertEqual(bot.output(), "")
                self.assertFalse(os.path.exists(bot.state_path), "no pin was touched")


class StateFileTest(SafeTest):
    def test_state_file_follows_the_controller(self):
        bot = self.started()
        st = bot.controller_state()
        self.assertEqual(set(st), STATE_KEYS)
        self.assertEqual(st["pid"], bot.proc.pid)
        self.assertEqual(st["pose"], {"x": 0, "y": 0, "z": 0, "cable": HOME, "p1": 0, "p2": 0,
                                      "servo": [90, 90, 90]})
        self.assertEqual((st["energised"], st["moving"], st["uncertain"]), (True, False, False))
        self.assertIsNone(st["order"])
        self.assertIsNone(st["replay"])
        self.assertIsNone(st["last_stop"])
        self.assertEqual(len(st["envelope"]["anchors"]), 3)
        bot.command("X,1000")
        bot.command("Servo5,-10")
        st = bot.controller_state()
        self.assertEqual((st["pose"]["x"], st["pose"]["cable"], st["pose"]["p2"], st["pose"]["servo"]),
                         (1000, [26207, 25495, 24762], 41, [90, 90, 80]))
        self.assertIsNone(st["order"])
        self.assertEqual(bot.stop(), 0)
        st = bot.controller_state()
        self.assertFalse(st["energised"])
        self.assertEqual(st["pose"]["x"], 1000)

    def test_start_after_a_run_that_ended_unknown_warns(self):
        def state(x=0, energised=False, moving=False, uncertain=False):
            return json.dumps({"pid": 1, "time": 0, "pose": {"x": x, "y": 0, "z": 0, "cable": HOME, "p1": 0,
                                                              "p2": 0, "servo": [90, 90, 90]},
                               "energised": energised, "moving": moving, "order": None, "uncertain": uncertain,
                               "replay": None, "last_stop": None, "envelope": {}})
        # (state file the last run left, the warning's reason, or None for no warning)
        cases = [
            (state(), None),
            (state(x=1000), "the last run ended away from home at X=1000, Y=0, Z=0"),
            (state(x=-5, energised=True, moving=True),
             "the last run ended in motion, with the motors energised, away from home at X=-5, Y=0, Z=0"),
            (state(uncertain=True), "the last run ended before its pose was homed again at X=0, Y=0, Z=0"),
            ("{\"pid\": 3, \"pose\": ", "its state file TetherixState.json cannot be read"),
        ]
        for text, reason in cases:
            with self.subTest(reason=reason):
                bot = self.started(prepare=lambda d, text=text: write_file(os.path.join(d, STATE), text))
                warnings = [l for l in bot.lines() if l.startswith(WARNING)]
                st = bot.controller_state()
                self.assertEqual(st["pid"], bot.proc.pid)
                if reason is None:
                    self.assertEqual(warnings, [])
                    self.assertFalse(st["uncertain"])
                    continue
                self.assertEqual(len(warnings), 1)
                self.assertTrue(warnings[0].startswith(WARNING + ": " + reason + "."), warnings[0])
                self.assertTrue(st["uncertain"])
                self.assertEqual(st["uncertain_why"], reason)
                # What it assumes stays: home.
                self.assertEqual((st["pose"]["x"], st["pose"]["cable"]), (0, HOME))
        # The pose stays uncertain until a homing: INIT or a winch jog.
        for homing in ("INIT", "M2,0"):
            with self.subTest(homing=homing):
                bot = self.started(prepare=lambda d: write_file(os.path.join(d, STATE), state(x=7)))
                bot.command("X,10")
                self.assertTrue(bot.controller_state()["uncertain"])
                bot.command(homing)
                self.assertFalse(bot.controller_state()["uncertain"])
                self.assertIsNone(bot.controller_state()["uncertain_why"])

    def test_goto_moves_to_the_absolute_target_or_refuses(self):
        bot = self.started()
        bot.command("X,300")
        # (order, pose after it, outcome)
        cases = [
            ("GOTO,1000,-500,-2000", (1000, -500, -2000), "done"),
            ("GOTO,1000,-500,-2000", (1000, -500, -2000), "done"),
            ("GOTO,0,0,0\r\n", (0, 0, 0), "done"),
            ("GOTO,1,2", (0, 0, 0), "refused"),
            ("GOTO,1,,3", (0, 0, 0), "refused"),
            ("GOTO,1,2,3x", (0, 0, 0), "refused"),
            ("GOTO,99999999999,0,0", (0, 0, 0), "refused"),
            ("GOTO,90000,0,0", (0, 0, 0), "refused"),
        ]
        for order, pose, outcome in cases:
            with self.subTest(order=order):
                moves = bot.state()["moves"]
                out = bot.command(order)
                st = bot.controller_state()
                self.assertEqual((st["pose"]["x"], st["pose"]["y"], st["pose"]["z"]), pose, out)
                self.assertEqual(st["last_order"]["outcome"], outcome, out)
                self.assertEqual(st["pose"]["servo"], [90, 90, 90])
                if outcome == "refused":
                    self.assertRegex(out, r"(?m)^Refused GOTO,")
                    self.assertEqual(bot.state()["moves"], moves, "nothing moved")
                else:
                    self.assertIn("Moving to X=%d, Y=%d, Z=%d," % pose, out)

    def test_stop_while_idle_is_echoed_and_deleted(self):
        bot = self.started()
        n = len(bot.trace())
        for text in ("STOP", "STOP\r\n", "STOP \n"):
            with self.subTest(text=text):
                out = bot.command(text)
                # Reading stops after a carriage return, not at a line feed.
                read = text[:text.index("\r") + 1] if "\r" in text else text
                self.assertEqual(out, "commandsLine='%s'\n" % read)
        self.assertEqual(len(bot.trace()), n)
        self.assertIsNone(bot.controller_state()["last_stop"])
        self.assertEqual(bot.state()["moves"], 0)


class SingleInstanceTest(SafeTest):
    def test_second_controller_in_the_directory_is_refused(self):
        first = self.started()
        env = dict(os.environ, TETHERIX_BOARD="sim", TETHERIX_SIM_SPEED="0",
                   TETHERIX_SIM_STATE=os.path.join(first.dir, "second-sim.json"))
        second = subprocess.run([TETHERIX], cwd=first.dir, env=env, capture_output=True, timeout=10)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stdout, b"")
        self.assertEqual(second.stderr.decode(), "Another Tetherix2 runs in %s (pid %d)\n"
                         % (os.path.realpath(first.dir), first.proc.pid))
        self.assertFalse(os.path.exists(os.path.join(first.dir, "second-sim.json")), "no pin was touched")
        self.assertEqual(first.controller_state()["pid"], first.proc.pid)
        # The first one still serves, and once it has ended another may start.
        first.command("X,5")
        self.assertEqual(first.stop(), 0)
        third = subprocess.Popen([TETHERIX], cwd=first.dir, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: first.controller_state()["pid"] == third.pid, what="third controller")
        finally:
            third.terminate()
            self.assertEqual(third.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
