"""The controller stops mid-motion: the order STOP during a move and a
replay (its moves and its pauses), and SIGTERM during a move. The simulated
board runs in real time here, so that the moves last long enough to be
stopped; every bound on time is generous."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safe_motion_lib import COMMAND, SEQUENCE, STATE, STEP, STOPPED, Bot, wait_for, write_file


def pulse_widths(trace, pin):
    """High times of a pin's pulses, microseconds."""
    widths, up = [], None
    for t, p, v in trace:
        if p == pin and v == 1:
            up = t
        elif p == pin and up is not None:
            widths.append(t - up)
            up = None
    return widths


class StopTest(unittest.TestCase):
    """One real-time controller for all cases (its start-up takes 6 s)."""

    @classmethod
    def setUpClass(cls):
        cls.bot = Bot(speed="1")
        cls.bot.wait_started()

    @classmethod
    def tearDownClass(cls):
        cls.bot.close()

    def setUp(self):
        self.bot.command("INIT")
        self.mark = len(self.bot.output())

    def stop_during(self, started_line, delay=0.3):
        """Puts STOP once `started_line` is printed; returns the stop line's match."""
        self.bot.wait_line(started_line, after=self.mark)
        time.sleep(delay)
        self.bot.put("STOP")
        m = self.bot.wait_line(STOPPED.pattern, after=self.mark)
        wait_for(lambda: not os.path.exists(self.bot.path(COMMAND)), what="STOP deleted")
        return m

    def assert_motion_ended(self):
        # Nothing steps after the stop line.
        before = self.bot.step_changes()
        time.sleep(0.3)
        self.assertEqual(self.bot.step_changes(), before)

    def assert_pose_agrees(self, m):
        x, y, z, l1, l2, l3 = (int(v) for v in m.groups()[:6])
        sim = self.bot.state()
        self.assertEqual(sim["cable"], [l1, l2, l3])
        for got, want in zip((sim["effector"]["x"], sim["effector"]["y"], sim["effector"]["z"]), (x, y, z)):
            self.assertLessEqual(abs(got - want), 1.0, (sim["effector"], m.group(0)))
        st = self.bot.controller_state()
        self.assertEqual((st["pose"]["x"], st["pose"]["y"], st["pose"]["z"]), (x, y, z))
        self.assertEqual(st["pose"]["cable"], [l1, l2, l3])
        self.assertFalse(st["moving"])
        self.assertTrue(st["energised"])
        self.assertEqual(st["last_stop"], m.group(0))
        return x, y, z

    def test_stop_during_a_long_move(self):
        # Some 1.7 s at speed 1; the bytes after the number are ignored by the
        # move and must still give a valid state file.
        self.bot.put(b'Z,-10000 "\xe9\\\t')
        self.bot.wait_line(r"^length1New", after=self.mark)
        st = wait_for(lambda: (lambda st: st["moving"] and st)(self.bot.controller_state()), what="moving")
        self.assertEqual(st["order"], 'Z,-10000 "\xe9\\')
        m = self.stop_during(r"^length1New")
        self.assertEqual(m.group(7), "")
        self.assert_motion_ended()
        x, y, z = self.assert_pose_agrees(m)
        self.assertEqual((x, y), (0, 0))
        self.assertTrue(-10000 < z < 0, m.group(0))
        self.assertTrue(self.bot.state()["enabled"], "a stop keeps the motors energised")
        # The stop came between steps: every pulse of the move was whole.
        for pin in STEP.values():
            self.assertGreaterEqual(min(pulse_widths(self.bot.trace(), pin)), 50)
        self.assertEqual(self.bot.controller_state()["last_order"]["outcome"], "stopped")
        # The next relative order starts where the robot stopped; the stop
        # line is history once it has started.
        out = self.bot.command("X,100")
        self.assertIn("Moving to X=100, Y=0, Z=%d," % z, out)
        st = self.bot.controller_state()
        self.assertIsNone(st["last_stop"])
        self.assertEqual((st["last_order"]["order"], st["last_order"]["outcome"]), ("X,100", "done"))

    def test_stop_during_a_replay_move_and_a_replay_pause(self):
        write_file(self.bot.path(SEQUENCE), "0, 0, -8000, 90, 90, 90, 0;\n0, 0, 0, 90, 90, 90, 0;\n"
                                            "1000, 0, 0, 90, 90, 90, 0;\n")
        self.bot.put("REPLAY")
        self.bot.wait_line(r"Moving to X=0, Y=0, Z=-8000", after=self.mark)
        st = self.bot.controller_state()
        self.assertEqual(st["order"], "REPLAY")
        self.assertEqual((st["replay"]["record"], st["replay"]["records"]), (1, 3))
        self.assertGreater(st["replay"]["expected_s"], 1.0)
        m = self.stop_during(r"^length1New")
        self.assertEqual(m.group(7), ", replay stopped at record 1 of 3")
        self.assert_motion_ended()
        self.assert_pose_agrees(m)
        out = self.bot.output()[self.mark:]
        self.assertNotIn("...done!", out)
        self.assertNotIn("Moving to X=0, Y=0, Z=0,", out)
        self.assertIsNone(self.bot.controller_state()["replay"])

        # A record's pause of 30 s is stopped as well.
        self.bot.command("INIT")
        self.mark = len(self.bot.output())
        write_file(self.bot.path(SEQUENCE), "0, 0, 0, 90, 90, 90, 30;\n100, 0, 0, 90, 90, 90, 0;\n")
        started = time.monotonic()
        self.bot.put("REPLAY")
        m = self.stop_during(r"^length1New", delay=0.2)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(m.group(7), ", replay stopped at record 1 of 2")
        self.assertNotIn("X=100", self.bot.output()[self.mark:])

        # And the wait after servo 5 was raised, before the record's move.
        self.bot.command("INIT")
        self.mark = len(self.bot.output())
        write_file(self.bot.path(SEQUENCE), "0, 0, 0, 90, 90, 150, 0;\n")
        self.bot.put("REPLAY")
        m = self.stop_during(r"^Replaying coordinates.bot", delay=0.4)
        self.assertEqual(m.group(7), ", replay stopped at record 1 of 1")
        self.assertNotIn("Moving to", self.bot.output()[self.mark:])
        self.assertEqual(self.bot.state()["servo"], [90, 90, 150])

    def test_stop_during_a_winch_jog(self):
        cable = self.bot.state()["cable"][0]
        self.bot.put("M1,3000")  # some 0.5 s at speed 1
        self.bot.wait_line(r"^commandsLine='M1,3000'", after=self.mark)
        m = self.stop_during(r"^commandsLine='M1,3000'", delay=0.2)
        moved = self.bot.wait_line(r"^M1 moved (\d+)!$", after=self.mark)
        k = int(moved.group(1))
        self.assertTrue(0 < k < 3000, moved.group(0))
        self.assert_motion_ended()
        self.assertEqual(self.bot.state()["cable"][0], cable + k)
        # The jog re-homed where it stopped; the stop line tells the new home.
        self.assertEqual(m.group(0), "Stopped at X=0, Y=0, Z=0, length1=25475, length2=25475, length3=25475")
        out = self.bot.output()[self.mark:]
        self.assertLess(out.index("M1 moved"), out.index(m.group(0)))
        # Back to the first home, for the cases that follow.
        self.bot.command("M1,-%d" % k)
        self.assertEqual(self.bot.state()["cable"][0], cable)

    def test_stop_replaces_an_order_that_waits(self):
        self.bot.put("Z,-10000")
        self.bot.wait_line(r"^length1New", after=self.mark)
        self.bot.put("Y,7")  # waits for the move to end
        m = self.stop_during(r"^length1New", delay=0.2)
        self.assertEqual(m.group(7), "")
        time.sleep(0.3)
        self.bot.wait_idle()
        self.assertNotIn("Y,7", self.bot.output()[self.mark:])
        self.assertFalse(os.path.exists(self.bot.path(COMMAND)))

    def test_writer_that_keeps_the_file_open_moves_once(self):
        # Written in place in two pieces 100 ms apart: the controller waits
        # for the writer to close the file and runs the whole text, once.
        with open(self.bot.path(COMMAND), "w") as f:
            f.write("Z,-1000")
            f.flush()
            time.sleep(0.1)
            f.write("0")
        wait_for(lambda: not os.path.exists(self.bot.path(COMMAND)), what="deletion")
        time.sleep(0.5)
        self.bot.wait_idle()
        out = self.bot.output()[self.mark:]
        moves = [l for l in out.split("\n") if l.startswith("Moving to ")]
        self.assertEqual(moves, ["Moving to X=0, Y=0, Z=-10000, Servo3=90, Servo4=90, Servo5=90"], out)
        self.assertEqual(self.bot.controller_state()["pose"]["z"], -10000)


class SignalTest(unittest.TestCase):
    def test_sigterm_mid_move_stops_releases_and_exits_0(self):
        bot = Bot(speed="1")
        self.addCleanup(bot.close)
        bot.wait_started()
        bot.put("Z,-10000")
        bot.wait_line(r"^length1New")
        time.sleep(0.3)
        sent = time.monotonic()
        bot.proc.send_signal(signal.SIGTERM)
        self.assertEqual(bot.proc.wait(10), 0)
        self.assertLess(time.monotonic() - sent, 5, "the move was not stopped")
        m = STOPPED.search(bot.output())
        self.assertIsNotNone(m, bot.output()[-500:])
        z = int(m.group(3))
        self.assertTrue(-10000 < z < 0, m.group(0))
        sim = bot.state()
        self.assertFalse(sim["enabled"], "motors released")
        self.assertLessEqual(abs(sim["effector"]["z"] - z), 1.0)
        st = bot.controller_state()
        self.assertFalse(st["energised"])
        self.assertFalse(st["moving"])
        self.assertEqual(st["pose"]["z"], z)
        self.assertEqual(st["last_stop"], m.group(0))
        self.assertFalse(os.path.exists(bot.path(STATE + ".tmp")))


if __name__ == "__main__":
    unittest.main()
