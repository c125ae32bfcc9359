"""Motion a real cable robot can make, on the simulated board: straight
paths checked against the envelope at every step, the counted cables'
pose after winch jogs, drift kept across a restart, the speed profile, HOLD
and RESUME, the state file during long moves, and the mends of the command
file. Where the effector went is worked out here from the trace alone, with
a model of the kinematics of its own (not the controller's numbers)."""
import math
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safe_motion_lib import COMMAND, SEQUENCE, STATE, STEP, Bot, wait_for, write_file  # noqa: E402

DIR_PIN = {1: 4, 2: 8, 3: 10}


class Model:
    """The winch geometry worked out from the drawing's numbers: anchors at
    the triangle's corners, all at one height, the frame in winch steps."""
    SPM = 11111 / 270  # steps per millimetre
    PI = 3.1415927  # the value the drawing's angles use

    def __init__(self):
        r30 = 30 * self.PI / 180
        corner_y = 447.5 * math.tan(r30)
        m2y = -(895 * math.cos(r30) - corner_y)
        h = math.sqrt(600 ** 2 - (m2y + 23) ** 2)
        self.anchors = [(-447.5 * self.SPM, corner_y * self.SPM), (0.0, m2y * self.SPM),
                        (447.5 * self.SPM, corner_y * self.SPM)]
        self.h = h * self.SPM
        exact = [math.hypot(ax, ay, self.h) for ax, ay in self.anchors]
        self.home = [math.floor(e) for e in exact]
        self.frac = [e - math.floor(e) for e in exact]
        self.margin = 50 * self.SPM
        self.z_max = self.h - 100 * self.SPM
        self.z_min = -400 * self.SPM
        self.cable = (50 * self.SPM, 1000 * self.SPM)

    def lengths(self, x, y, z):
        """Whole-step cable lengths for a point (truncated)."""
        return [math.floor(math.hypot(ax - x, ay - y, self.h - z)) for ax, ay in self.anchors]

    def pose(self, counted):
        """Where cables of these counted lengths hold the effector: two
        differences of the sphere equations give x and y, the first sphere z."""
        ls = [c + f for c, f in zip(counted, self.frac)]
        (x1, y1), (x2, y2), (x3, y3) = self.anchors
        a = [[2 * (x2 - x1), 2 * (y2 - y1)], [2 * (x3 - x1), 2 * (y3 - y1)]]
        b = [ls[0] ** 2 - ls[1] ** 2 + x2 ** 2 - x1 ** 2 + y2 ** 2 - y1 ** 2,
             ls[0] ** 2 - ls[2] ** 2 + x3 ** 2 - x1 ** 2 + y3 ** 2 - y1 ** 2]
        det = a[0][0] * a[1][1] - a[0][1] * a[1][0]
        x = (b[0] * a[1][1] - a[0][1] * b[1]) / det
        y = (a[0][0] * b[1] - b[0] * a[1][0]) / det
        return x, y, self.h - math.sqrt(ls[0] ** 2 - (x - x1) ** 2 - (y - y1) ** 2)

    def outside(self, x, y, z):
        """Steps by which a point lies outside the envelope, 0 inside."""
        worst = 0.0
        for i in range(3):
            (ax, ay), (bx, by), (cx, cy) = self.anchors[i], self.anchors[(i + 1) % 3], self.anchors[(i + 2) % 3]
            nx, ny = -(by - ay), bx - ax
            n = math.hypot(nx, ny)
            if nx * (cx - ax) + ny * (cy - ay) < 0:
                nx, ny = -nx, -ny
            worst = max(worst, self.margin - (nx * (x - ax) + ny * (y - ay)) / n)
        worst = max(worst, z - self.z_max, self.z_min - z)
        for ax, ay in self.anchors:
            l = math.hypot(ax - x, ay - y, self.h - z)
            worst = max(worst, self.cable[0] - l, l - self.cable[1])
        return worst


MODEL = Model()


def cable_walk(trace, start):
    """The cable lengths after every winch step of the trace, from `start`,
    with the time of the step: [(t, [l1, l2, l3])]."""
    level = {p: 0 for p in DIR_PIN.values()}
    cables = list(start)
    walk = []
    for t, p, v in trace:
        if p in level:
            level[p] = v
        for w, sp in STEP.items():
            if p == sp and v == 1:
                cables[w - 1] += -1 if level[DIR_PIN[w]] else 1
                walk.append((t, list(cables)))
    return walk


def rises(trace, pin):
    return [t for t, p, v in trace if p == pin and v == 1]


class MotionTest(unittest.TestCase):
    def start(self, **kw):
        bot = Bot(**kw)
        self.addCleanup(bot.close)
        bot.wait_idle()
        return bot

    def assert_path_inside(self, walk, slack):
        for t, cables in walk:
            p = MODEL.pose(cables)
            self.assertLessEqual(MODEL.outside(*p), slack, "at %d us the effector stands at %r" % (t, p))


class PathTest(MotionTest):
    def test_paths_that_would_leave_the_envelope_are_refused(self):
        # Along a floor or an edge the straight path of the old cable-length
        # interpolation sagged tens of millimetres outside; now such a path
        # is refused before it starts, and nothing that moved ever left.
        # (orders, the first one refused)
        cases = [
            (["Y,5000", "Z,-16460", "X,-8500", "X,17000"], 2),
            (["Z,8000", "Y,8574", "X,-9000", "X,18000"], 2),
        ]
        for orders, refused in cases:
            with self.subTest(orders=orders):
                bot = self.start(profile=True)
                for i, order in enumerate(orders):
                    n = len(bot.trace())
                    out = bot.command(order)
                    if i < refused:
                        self.assertIn("Moving to", out)
                        continue
                    self.assertRegex(out, r"\nRefused %s: target X=-?\d+, Y=-?\d+, Z=-?\d+ is outside the envelope "
                                          r"\(" % order, out)
                    self.assertNotIn("Moving to", out)
                    self.assertEqual(len(bot.trace()), n, "nothing moves")
                self.assert_path_inside(cable_walk(bot.trace(), MODEL.home), 2.0)

    def test_a_path_inside_is_straight_and_stays_inside(self):
        bot = self.start(profile=True)
        bot.command("Z,-10000")
        n = len(bot.trace())
        start = bot.state()["cable"]
        bot.command("X,-6000")
        out = bot.command("X,12000")
        self.assertIn("Moving to X=6000, Y=0, Z=-10000", out)
        walk = cable_walk(bot.trace()[n:], start)
        self.assert_path_inside(walk, 0.0)
        # The old path sagged up to 90 mm below the line between two targets;
        # this one keeps to it within the cables' whole steps.
        for t, cables in walk:
            x, y, z = MODEL.pose(cables)
            self.assertLessEqual(math.hypot(y, z + 10000), 3.0, "at %d us off the line: %r" % (t, (x, y, z)))
        self.assertEqual(bot.state()["cable"], MODEL.lengths(6000, 0, -10000))

    def test_moves_after_a_winch_jog_are_checked_at_the_counted_pose(self):
        bot = self.start()
        bot.command("INIT")
        bot.command("M1,6000")
        st = bot.controller_state()
        self.assertTrue(st["model_disagrees"])
        self.assertEqual(st["cable_drift"], [6000, 0, 0])
        # The model re-homed, but the counted cables hold the effector here.
        real = MODEL.pose([MODEL.home[0] + 6000, MODEL.home[1], MODEL.home[2]])
        for k, v in zip("xyz", real):
            self.assertLessEqual(abs(st["counted_pose"][k] - v), 1.0)
        n = len(bot.trace())
        out = bot.command("X,9000")
        self.assertIn("Refused X,9000: target X=9000, Y=0, Z=0 is outside the envelope (the path passes ", out)
        self.assertEqual(len(bot.trace()), n)
        # Moves that keep the real effector inside still run.
        self.assertIn("Moving to X=-2000", bot.command("X,-2000"))

    def test_cable_drift_outlives_a_restart(self):
        first = self.start()
        self.assertIn("M3 moved!", first.command("M3,15000"))
        self.assertEqual(first.stop(), 0)
        with open(first.path(STATE)) as f:
            state = f.read()
        second = self.start(prepare=lambda d: write_file(os.path.join(d, STATE), state))
        self.assertEqual(second.controller_state()["cable_drift"], [0, 0, 15000])
        n = len(second.trace())
        out = second.command("M3,1000")
        self.assertIn("Refused M3,1000: cable 3 would reach 41475 steps, outside the envelope", out)
        self.assertEqual(len(second.trace()), n)


class ProfileTest(MotionTest):
    def test_moves_and_jogs_ramp_up_and_down_with_exact_counts(self):
        bot = self.start(profile=True)
        n = len(bot.trace())
        bot.command("Z,-1000")
        trace = bot.trace()[n:]
        r = {w: rises(trace, STEP[w]) for w in STEP}
        self.assertEqual([len(r[w]) for w in STEP], [564, 564, 564])
        self.assertEqual(bot.state()["cable"], [26039] * 3)
        gaps = [b - a for a, b in zip(r[1], r[1][1:])]
        half = len(gaps) // 2
        # From the start rate (500 steps/s: 2000 us) down towards the
        # commanded 100 us plus pulses, and back up again before the end.
        self.assertGreaterEqual(gaps[0], 1500)
        self.assertGreaterEqual(gaps[-1], 1500)
        self.assertLess(min(gaps), gaps[0] / 3)
        self.assertTrue(all(b <= a + 2 for a, b in zip(gaps[:half - 5], gaps[1:half - 5])), "speeds up")
        self.assertTrue(all(b >= a - 2 for a, b in zip(gaps[half + 5:], gaps[half + 6:])), "slows down")
        # All three winches start and end together, in the same tick (each
        # pulse takes 50 us, one winch after the other).
        for ends in ([r[w][0] for w in STEP], [r[w][-1] for w in STEP]):
            self.assertLessEqual(max(ends) - min(ends), 100)

        n = len(bot.trace())
        bot.command("M2,-300")
        g = [b - a for a, b in zip(rises(bot.trace()[n:], STEP[2]), rises(bot.trace()[n:], STEP[2])[1:])]
        self.assertEqual(len(g), 299)
        self.assertGreater(g[0], 3 * min(g))
        self.assertGreater(g[-1], 3 * min(g))
        self.assertEqual(bot.state()["cable"][1], 26039 - 300)


class HoldTest(MotionTest):
    """A controller at a fifth of real time: long enough moves to hold."""

    @classmethod
    def setUpClass(cls):
        cls.bot = Bot(speed="0.2", profile=True)
        cls.bot.wait_started()

    @classmethod
    def tearDownClass(cls):
        cls.bot.close()

    def setUp(self):
        # A case that failed may have left a motion held.
        if self.bot.controller_state()["moving"]:
            self.bot.put("STOP")
            wait_for(lambda: not self.bot.controller_state()["moving"], what="stop")
            wait_for(lambda: not os.path.exists(self.bot.path(COMMAND)), what="STOP deleted")
        self.bot.command("INIT")
        self.mark = len(self.bot.output())

    def hold_and_resume(self, started):
        bot = self.bot
        bot.wait_line(started, after=self.mark)
        time.sleep(0.1)
        bot.put("HOLD")
        bot.wait_line(r"^Held at X=-?\d+, Y=-?\d+, Z=-?\d+, length1=\d+", after=self.mark)
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="HOLD deleted")
        st = bot.controller_state()
        self.assertTrue(st["held"])
        self.assertTrue(st["moving"])
        time.sleep(0.1)  # the board's state file catches up
        held = bot.state()["cable"]
        n = bot.step_changes()
        time.sleep(0.3)
        self.assertEqual(bot.step_changes(), n, "nothing steps while held")
        self.assertEqual(bot.state()["cable"], held)
        # It came to rest gently: the last steps before the halt were slow.
        r = rises(bot.trace(), STEP[1])
        self.assertGreater(r[-1] - r[-2], 1000)
        bot.put("RESUME")
        bot.wait_line(r"^Resumed$", after=self.mark)

    def wait_done(self, line):
        self.bot.wait_line(line, after=self.mark)
        wait_for(lambda: not self.bot.controller_state()["moving"] and not os.path.exists(self.bot.path(COMMAND)),
                 what="end of the order")

    def test_hold_mid_move_then_resume_reaches_the_exact_target(self):
        self.bot.put("Z,-12000")
        self.hold_and_resume(r"^length1New")
        self.wait_done(r"^Resumed$")
        self.assertEqual(self.bot.state()["cable"], MODEL.lengths(0, 0, -12000))
        st = self.bot.controller_state()
        self.assertEqual((st["pose"]["z"], st["held"]), (-12000, False))

    def test_hold_mid_replay_then_resume_plays_the_rest(self):
        write_file(self.bot.path(SEQUENCE), "0, 0, -9000, 90, 90, 90, 0;\n4000, 0, -9000, 90, 90, 90, 0;\n")
        self.bot.put("REPLAY")
        self.hold_and_resume(r"^length1New")
        self.wait_done(r"\.\.\.done!")
        self.assertEqual(self.bot.state()["cable"], MODEL.lengths(4000, 0, -9000))

    def test_stop_while_held_ends_the_order(self):
        self.bot.put("Z,-12000")
        self.bot.wait_line(r"^length1New", after=self.mark)
        self.bot.put("HOLD")
        self.bot.wait_line(r"^Held at", after=self.mark)
        self.bot.put("STOP")
        self.bot.wait_line(r"^Stopped at", after=self.mark)
        wait_for(lambda: not os.path.exists(self.bot.path(COMMAND)), what="STOP deleted")
        st = self.bot.controller_state()
        self.assertFalse(st["moving"] or st["held"])
        self.assertNotEqual(st["pose"]["z"], -12000)

    def test_state_file_follows_a_long_move(self):
        # A slow record (3000 us a tick) of 1700 steps takes 5 s of board time.
        write_file(self.bot.path(SEQUENCE), "0, 0, -3000, 90, 90, 90, -1;\n")
        self.bot.put("REPLAY")
        self.bot.wait_line(r"^length1New", after=self.mark)
        seen = []
        for _ in range(4):
            time.sleep(0.25)
            st = self.bot.controller_state()
            seen.append((st["moving"], st["pose"]["z"], st["time"]))
        self.assertTrue(all(m for m, _, _ in seen))
        zs = [z for _, z, _ in seen]
        self.assertEqual(zs, sorted(zs, reverse=True))
        self.assertGreater(zs[0], zs[-1])
        self.assertTrue(all(0 > z > -3000 for z in zs), zs)
        self.wait_done(r"\.\.\.done!")


class SignalTest(MotionTest):
    def test_double_interrupt_still_releases_and_writes_the_state(self):
        bot = Bot(speed="0.2")
        self.addCleanup(bot.close)
        bot.wait_started()
        write_file(bot.path(SEQUENCE), "0, 0, -3000, 90, 90, 90, -1;\n")
        bot.put("REPLAY")
        bot.wait_line(r"^length1New")
        time.sleep(0.2)
        bot.proc.send_signal(signal.SIGINT)
        bot.proc.send_signal(signal.SIGINT)
        self.assertEqual(bot.proc.wait(10), 0)
        self.assertFalse(bot.state()["enabled"])
        st = bot.controller_state()
        self.assertFalse(st["energised"])
        self.assertIn("Stopped at", bot.output())

    def test_killed_mid_move_the_next_start_names_where_it_was(self):
        bot = Bot(speed="0.2")
        self.addCleanup(bot.close)
        bot.wait_started()
        write_file(bot.path(SEQUENCE), "0, 0, -3000, 90, 90, 90, -1;\n")
        bot.put("REPLAY")
        bot.wait_line(r"^length1New")
        time.sleep(0.6)
        bot.proc.kill()
        bot.proc.wait(10)
        z_sim = MODEL.pose(bot.state()["cable"])[2]
        with open(bot.path(STATE)) as f:
            state = f.read()
        again = self.start(prepare=lambda d: write_file(os.path.join(d, STATE), state))
        warning = [l for l in again.lines() if l.startswith("Warning: the robot may not be at home")]
        self.assertEqual(len(warning), 1)
        z = int(warning[0].split("Z=")[1].split(".")[0])
        # Within what 200 ms of a slow record moves (about 70 steps).
        self.assertLess(z, -50)
        self.assertLessEqual(abs(z - z_sim), 150, (z, z_sim))


class CommandFileTest(MotionTest):
    def test_half_written_and_malformed_numbers_are_refused(self):
        bot = self.start()
        n = len(bot.trace())
        # A writer that closes the file after "X,-" and comes back 200 ms
        # later with the digits: the cut order is refused, never run.
        with open(bot.path(COMMAND), "w") as f:
            f.write("X,-")
        time.sleep(0.2)
        with open(bot.path(COMMAND), "a") as f:
            f.write("3000")
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="deletion")
        wait_for(lambda: "commandsLine='3000'" in bot.output() or "commandsLine='X,-3000'" in bot.output(),
                 what="the rest")
        out = bot.output()
        self.assertIn("commandsLine='X,-'\nRefused X,-: the number is cut short\n", out)
        self.assertNotIn("Moving to", out)
        # (order, refusal line)
        cases = [
            ("X,", "Refused X,: the number is missing"),
            ("Z,-\r\n", "Refused Z,-: the number is cut short"),
            ("X," + "0" * 996 + "300", "Refused X,000000000000000000000000...: the number is longer than 11 characters"),
            ("Servo3,+000000000090", "Refused Servo3,+000000000090: the number is longer than 11 characters"),
            ("M1,-", "Refused M1,-: the number is cut short"),
        ]
        for order, line in cases:
            with self.subTest(order=order[:20]):
                out = bot.command(order)
                self.assertIn("\n" + line + "\n", out)
                self.assertNotIn("Moving to", out)
        self.assertEqual(len(bot.trace()), n)
        # The longest numbers still run.
        self.assertIn("Refused X,-2147483648: target", bot.command("X,-2147483648"))

    def test_writer_holding_the_file_open_is_waited_for(self):
        bot = self.start()
        with open(bot.path(COMMAND), "w") as f:
            f.write("Z,-1")
            f.flush()
            time.sleep(0.2)
            f.write("2000")
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="deletion")
        self.assertIn("Moving to X=0, Y=0, Z=-12000", bot.output())

    def test_tool_jogs_are_bounded(self):
        bot = self.start()
        n = len(bot.trace())
        out = bot.command("P1,100000")
        self.assertEqual(out, "commandsLine='P1,100000'\nRefused P1,100000: P1 would reach 100000 half-steps, "
                              "outside the tool's range (-666..666 half-steps)\n")
        self.assertEqual(len(bot.trace()), n)
        # Each jog makes its attitude the new zero, but the bound holds for
        # the sum of them.
        self.assertIn("P2 moved!", bot.command("P2,-600"))
        out = bot.command("P2,-100")
        self.assertIn("Refused P2,-100: P2 would reach -700 half-steps", out)
        self.assertEqual(bot.controller_state()["tool_drift"], [0, -600])


def cpus_allowed(pid, tid):
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        text = f.read()
    cpus = set()
    for part in text.split("Cpus_allowed_list:")[1].split()[0].split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


class SteppingThreadTest(MotionTest):
    def test_pinned_stepping_thread_has_its_cpu_to_itself(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("one CPU only")
        cpu = allowed[-1]
        bot = self.start(prepare=lambda d: write_file(os.path.join(d, "TetherixEnvelope.conf"),
                                                      "profile off\nstepping_cpu %d\n" % cpu))
        if "runs without" in bot.output():
            self.skipTest("the system refuses real-time scheduling or pinning here")
        pid = bot.proc.pid
        threads = {}
        for tid in map(int, os.listdir("/proc/%d/task" % pid)):
            with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
                threads[tid] = f.read().strip()
        stepping = [tid for tid, name in threads.items() if name == "Tetherix2 steps"]
        self.assertEqual(len(stepping), 1, threads)
        with open("/proc/%d/task/%d/stat" % (pid, stepping[0])) as f:
            self.assertEqual(f.read().rsplit(")", 1)[1].split()[38], "1")  # policy: SCHED_FIFO
        for tid in threads:
            if tid == stepping[0]:
                self.assertEqual(cpus_allowed(pid, tid), {cpu})
            else:
                self.assertNotIn(cpu, cpus_allowed(pid, tid), threads[tid])
                self.assertTrue(cpus_allowed(pid, tid), threads[tid])
        # Moves step as before.
        self.assertIn("stepDiff=218", bot.command("X,300"))


if __name__ == "__main__":
    unittest.main()
