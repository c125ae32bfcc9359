"""The machine's inputs and operator safety on the simulated board: the
emergency-stop input mid-move, a limit switch mid-move, HOME with the
simulated switches and without any, the hold-to-jog with its renewal file
(renewals stopping, JOGSTOP, the envelope's edge), the tool steppers
released after their idle time, the brake output and the modes of the
files the controller creates. The inputs come from the simulator's inputs
file (TETHERIX_SIM_INPUTS); the pins from the machine settings file."""
import os
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safe_motion_lib import COMMAND, HOME, STEP, STOPPED, Bot, wait_for, write_file  # noqa: E402

INPUTS = "sim-inputs.txt"
MACHINE = "TetherixMachine.conf"
ESTOP_PIN, LIMIT_PINS, BRAKE_PIN, ENABLE_PIN = 20, (21, 22, 23), 24, 19
SWITCHES = "limit1_pin 21\nlimit2_pin 22\nlimit3_pin 23\n"
ALIVE = "TetherixJog.alive"


def start(test, machine="", inputs="", speed="0", envelope=None):
    def prepare(d):
        write_file(os.path.join(d, MACHINE), machine)
        write_file(os.path.join(d, INPUTS), inputs)
        if envelope is not None:
            write_file(os.path.join(d, "TetherixEnvelope.conf"), envelope)
    bot = Bot(speed=speed, env={"TETHERIX_SIM_INPUTS": INPUTS}, prepare=prepare)
    test.addCleanup(bot.close)
    bot.wait_started()
    return bot


def set_inputs(bot, text):
    tmp = bot.path(INPUTS + ".tmp")
    write_file(tmp, text)
    os.rename(tmp, bot.path(INPUTS))


def monotonic_us(bot):
    """The present time on the simulated board's clock (speed 1), microseconds."""
    return time.monotonic() * 1e6 - bot.state()["t0_monotonic_us"]


def last_step_us(bot):
    steps = [t for t, p, v in bot.trace() if p in STEP.values() and v == 1]
    return steps[-1] if steps else None


class Renewer:
    """Renews the jog's file every 100 ms, as the page does while a key is held."""

    def __init__(self, bot):
        self.path = bot.path(ALIVE)
        self.last = 0.0
        self.running = True
        self.renew()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def renew(self):
        with open(self.path, "a"):
            os.utime(self.path)
        self.last = time.monotonic()

    def loop(self):
        while self.running:
            time.sleep(0.1)
            if self.running:
                self.renew()

    def stop(self):
        self.running = False
        self.thread.join()
        return self.last


class EmergencyStopTest(unittest.TestCase):
    def test_input_ends_a_move_within_20_ms_and_refuses_orders_until_released_and_init(self):
        bot = start(self, machine="estop_pin 20\n", inputs="estop 0\n", speed="1")
        self.assertFalse(bot.controller_state()["estop"]["latched"])
        mark = len(bot.output())
        bot.put("Z,-10000")  # some 1.7 s
        bot.wait_line(r"^length1New", after=mark)
        time.sleep(0.3)
        pressed = monotonic_us(bot)
        set_inputs(bot, "estop 1\n")
        bot.wait_line(r"^Emergency stop input active$", after=mark)
        m = bot.wait_line(STOPPED.pattern, after=mark)
        bot.wait_idle()
        self.assertLess(last_step_us(bot) - pressed, 20000, "steps went on after the input")
        self.assertTrue(-10000 < int(m.group(3)) < 0, m.group(0))
        out = bot.output()[mark:]
        self.assertEqual(out.count("Emergency stop input active"), 1, out)
        self.assertLess(out.index("Emergency stop input active"), out.index("Stopped at"))
        st = bot.controller_state()
        self.assertEqual(st["estop"], {"configured": True, "input": True, "latched": True})
        self.assertTrue(bot.state()["inputs"]["estop"])
        self.assertTrue(bot.state()["enabled"], "the winches keep holding the load")

        steps = len(bot.trace())
        # (order, refusal) while the button is held, then once released.
        for inputs, cases in (
                ("estop 1\n", [("X,10", "Refused X,10: emergency stop active"),
                               ("INIT", "Refused INIT: emergency stop active"),
                               ("HOME", "Refused HOME: emergency stop active")]),
                ("estop 0\n", [("X,10", "Refused X,10: emergency stop active; send INIT or HOME once the "
                                        "machine is safe"),
                               ("REPLAY", "Refused REPLAY: emergency stop active; send INIT or HOME once the "
                                          "machine is safe")])):
            set_inputs(bot, inputs)
            time.sleep(0.05)
            for order, refusal in cases:
                with self.subTest(order=order, inputs=inputs):
                    self.assertIn(refusal + "\n", bot.command(order))
        self.assertEqual(len(bot.trace()), steps, "a refused order moved something")
        # STOP is taken at any time; INIT after the release moves and clears the latch.
        bot.command("STOP")
        out = bot.command("INIT")
        self.assertIn("Moving to X=0, Y=0, Z=0", out)
        self.assertFalse(bot.controller_state()["estop"]["latched"])
        self.assertIn("Moving to X=10,", bot.command("X,10"))

    def test_input_ends_a_held_move(self):
        bot = start(self, machine="estop_pin 20\n", inputs="estop 0\n", speed="1")
        mark = len(bot.output())
        bot.put("X,-8000")
        bot.wait_line(r"^length1New", after=mark)
        time.sleep(0.2)
        bot.put("HOLD")
        bot.wait_line(r"^Held at ", after=mark)
        held = monotonic_us(bot)
        time.sleep(0.1)
        set_inputs(bot, "estop 1\n")
        bot.wait_line(r"^Emergency stop input active$", after=mark)
        m = bot.wait_line(STOPPED.pattern, after=mark)
        bot.wait_idle()
        self.assertLess(last_step_us(bot), held, "a held motion moved on")
        self.assertTrue(-8000 < int(m.group(1)) < 0, m.group(0))
        self.assertTrue(bot.controller_state()["estop"]["latched"])

    def test_input_pressed_while_idle_is_seen_and_shown(self):
        bot = start(self, machine="estop_pin 20\n", inputs="estop 0\n")
        set_inputs(bot, "estop 1\n")
        bot.wait_line(r"^Emergency stop input active$")
        wait_for(lambda: bot.controller_state()["estop"]["input"], what="state shows the input")
        self.assertIn("Refused Y,5: emergency stop active", bot.command("Y,5"))


class LimitSwitchTest(unittest.TestCase):
    def test_switch_closing_stops_a_move_and_marks_the_pose_uncertain(self):
        # Cable 2 (anchor at negative y) gets shorter on a move towards -y.
        lengths = "limit1_length_steps 20000\nlimit2_length_steps 25175\nlimit3_length_steps 20000\n"
        bot = start(self, machine=SWITCHES + lengths, inputs="limit2 25175\n")
        out = bot.command("Y,-5000")
        self.assertIn("Limit switch 2 closed at length2=25175; the motion is stopped and the pose is "
                      "uncertain: send HOME\n", out)
        m = STOPPED.search(out)
        self.assertIsNotNone(m, out)
        self.assertEqual(bot.state()["cable"][1], 25175)
        st = bot.controller_state()
        self.assertTrue(st["uncertain"])
        self.assertEqual(st["uncertain_reason"], "limit switch 2 closed during a move")
        self.assertEqual(st["limits"], [False, True, False])
        self.assertEqual(bot.state()["inputs"]["limit"], [False, True, False])
        # Away from the switch is allowed: the cable gets longer.
        out = bot.command("Y,1000")
        self.assertNotIn("Limit switch", out)
        self.assertGreater(bot.state()["cable"][1], 25175)


class HomingTest(unittest.TestCase):
    def test_home_finds_the_cables_with_the_switches(self):
        lengths = "limit1_length_steps 25000\nlimit2_length_steps 25100\nlimit3_length_steps 25200\n"
        bot = start(self, machine=SWITCHES + lengths + "home_backoff_steps 300\n",
                    inputs="limit1 25000\nlimit2 25100\nlimit3 25200\n")
        self.assertIn("Pose unknown: send HOME to find it with the limit switches (or INIT once the robot "
                      "stands at home)\n", bot.output())
        st = bot.controller_state()
        self.assertTrue(st["uncertain"])
        self.assertTrue(st["switches"])
        # A winch jog re-homes the count: the real cable 1 is 400 steps longer
        # than the controller believes.
        bot.command("M1,400")
        self.assertEqual(bot.state()["cable"][0], HOME[0] + 400)
        out = bot.command("HOME")
        for i, length in enumerate((25000, 25100, 25200), 1):
            self.assertIn("Limit switch %d closed after" % i, out)
            self.assertIn("length%d=%d\n" % (i, length), out)
        self.assertIn("Limit switch 1 closed after %d steps" % (HOME[0] + 400 - 25000), out)
        self.assertIn("Homed: the effector stands at the origin, its pose is certain\n", out)
        sim = bot.state()
        self.assertEqual(sim["cable"], HOME)
        for k in "xyz":
            self.assertLessEqual(abs(sim["effector"][k]), 1.0, sim["effector"])
        st = bot.controller_state()
        self.assertEqual(st["pose"]["cable"], HOME)
        self.assertEqual((st["pose"]["x"], st["pose"]["y"], st["pose"]["z"]), (0, 0, 0))
        self.assertFalse(st["uncertain"])
        self.assertIsNone(st["uncertain_reason"])
        # The count is exact again: a move lands where the simulator sees it.
        bot.command("X,1000")
        self.assertEqual(bot.state()["cable"], bot.controller_state()["pose"]["cable"])

    def test_home_leaves_a_switch_that_is_closed_already_and_counts_from_its_edge(self):
        lengths = "limit1_length_steps 25000\nlimit2_length_steps 25300\nlimit3_length_steps 25000\n"
        bot = start(self, machine=SWITCHES + lengths, inputs="limit1 25000\nlimit2 25000\nlimit3 25000\n")
        bot.command("M2,-300")
        set_inputs(bot, "limit1 25000\nlimit2 25300\nlimit3 25000\n")
        wait_for(lambda: bot.state()["inputs"]["limit"][1], what="switch 2 closed")
        out = bot.command("HOME")
        self.assertIn("Limit switch 2 is closed: paying cable 2 out until it opens\n", out)
        self.assertIn("Limit switch 2 closed after 1 steps: length2=25300\n", out)
        self.assertEqual(bot.state()["cable"], HOME)
        self.assertEqual(bot.controller_state()["pose"]["cable"], HOME)

    def test_home_without_switches_is_refused_and_a_switch_that_never_closes_fails(self):
        bot = start(self)
        steps = len(bot.trace())
        self.assertIn("Refused HOME: no limit switches are configured", bot.command("HOME"))
        self.assertEqual(len(bot.trace()), steps)
        self.assertNotIn("Pose unknown", bot.output())

        lengths = "limit1_length_steps 25000\nlimit2_length_steps 25000\nlimit3_length_steps 25000\n"
        bot = start(self, machine=SWITCHES + lengths + "home_max_steps 200\n", inputs="")
        out = bot.command("HOME")
        self.assertIn("HOME failed: limit switch 1 did not close within 200 steps of cable 1", out)
        self.assertEqual(bot.state()["cable"][0], HOME[0] - 200)
        self.assertTrue(bot.controller_state()["uncertain"])


class SettingsTest(unittest.TestCase):
    def test_faulty_settings_end_the_start_with_status_1(self):
        cases = [("estop_pin 7\n", "TetherixMachine.conf:1: 'estop_pin': pin 7 drives a motor, the enable line "
                                   "or a servo\n"),
                 ("limit1_pin 21\n", "TetherixMachine.conf: limit switches go on all three winches or on none "
                                     "(limit1_pin, limit2_pin, limit3_pin)\n"),
                 (SWITCHES, "TetherixMachine.conf: limit1_pin needs limit1_length_steps, the cable length at "
                            "which the switch closes\n"),
                 ("jog_speed 5000\n", "TetherixMachine.conf: jog_speed / jog_accel must be 0.2 s or less, so "
                                      "that a jog slows to a halt in time\n"),
                 ("\n\nbrake_pinn 24\n", "TetherixMachine.conf:3: unknown key 'brake_pinn'\n")]
        for text, error in cases:
            with self.subTest(text=text):
                bot = Bot(prepare=lambda d, t=text: write_file(os.path.join(d, MACHINE), t))
                self.addCleanup(bot.close)
                self.assertEqual(bot.proc.wait(10), 1)
                self.assertEqual(bot.proc.stderr.read().decode(), error)
                self.assertFalse(os.path.exists(bot.state_path), "a pin was touched")


class JogTest(unittest.TestCase):
    """Real time: the renewals are real time too."""

    @classmethod
    def setUpClass(cls):
        class Holder(unittest.TestCase):
            def runTest(self):
                pass
        cls.holder = Holder()
        # The envelope's top is some 860 steps above home, for the edge case.
        cls.bot = start(cls.holder, speed="1", envelope="top_margin_mm 320\n")

    @classmethod
    def tearDownClass(cls):
        cls.holder.doCleanups()

    def setUp(self):
        self.bot.command("INIT")
        self.mark = len(self.bot.output())

    def test_held_jog_moves_and_stops_within_half_a_second_of_its_last_renewal(self):
        bot = self.bot
        renewer = Renewer(bot)
        bot.put("JOG,X,1")
        bot.wait_line(r"^Jogging X\+$", after=self.mark)
        wait_for(lambda: bot.controller_state()["jog"] == {"axis": "X", "dir": 1}, what="jog in the state")
        time.sleep(0.6)
        last = renewer.stop()
        stopped_at = last * 1e6 - bot.state()["t0_monotonic_us"]
        m = bot.wait_line(r"^Jog X\+ ended at X=(\d+), Y=0, Z=0: its renewals stopped$", after=self.mark)
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="jog done")
        self.assertLess(last_step_us(bot) - stopped_at, 500000)
        x = int(m.group(1))
        self.assertGreater(x, 500)
        st = bot.controller_state()
        self.assertEqual(st["pose"]["x"], x)
        self.assertIsNone(st["jog"])
        self.assertEqual(bot.state()["cable"], st["pose"]["cable"])
        self.assertLessEqual(abs(bot.state()["effector"]["x"] - x), 1.0)

    def test_jog_ended_by_its_renewals_slows_down_within_the_profile(self):
        bot = self.bot
        renewer = Renewer(bot)
        try:
            start_us = monotonic_us(bot)  # INIT is done
            bot.put("JOG,Y,1")
            bot.wait_line(r"^Jogging Y\+$", after=self.mark)
            time.sleep(0.5)
        finally:
            renewer.stop()
        bot.wait_line(r"^Jog Y\+ ended at X=0, Y=\d+, Z=0: its renewals stopped$", after=self.mark)
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="jog done")
        # Cable 2 (anchor at negative y) pays out on every tick of a +y jog.
        times = [t for t, p, v in bot.trace() if p == STEP[2] and v == 1 and t >= start_us]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreater(len(gaps), 200, "the jog hardly moved")
        cruise = sorted(gaps[len(gaps) // 3:2 * len(gaps) // 3])[len(gaps) // 6]
        # Starts and ends slower than it cruises, the last steps slowing down
        # (the settling step onto the line may follow after a rest).
        self.assertGreater(gaps[0], 1.5 * cruise, (gaps[:5], cruise))
        end = gaps[-12:-2]
        self.assertGreater(end[-1], 1.5 * cruise, (end, cruise))
        # each interval at least as long as the one before, but for the
        # scheduler's jitter of a few microseconds on a busy machine
        self.assertGreater(sum(b >= 0.98 * a for a, b in zip(end, end[1:])), len(end) - 3, end)

    def test_hold_and_resume_during_a_jog(self):
        bot = self.bot
        renewer = Renewer(bot)
        bot.put("JOG,X,-1")
        bot.wait_line(r"^Jogging X-$", after=self.mark)
        time.sleep(0.2)
        try:
            bot.put("HOLD")
            bot.wait_line(r"^Held at ", after=self.mark)
            held = monotonic_us(bot)
            time.sleep(0.2)
            resumed = monotonic_us(bot)
            bot.put("RESUME")
            bot.wait_line(r"^Resumed$", after=self.mark)
            time.sleep(0.2)
        finally:
            renewer.stop()
        bot.wait_line(r"^Jog X- ended at X=-\d+, Y=0, Z=0: its renewals stopped$", after=self.mark)
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="jog done")
        self.assertNotIn("Stopped at", bot.output()[self.mark:])
        steps = [t for t, p, v in bot.trace() if p in STEP.values() and v == 1]
        self.assertFalse([t for t in steps if held < t < resumed], "a held jog moved")
        self.assertTrue([t for t in steps if t > resumed], "the jog went on after RESUME")

    def test_jogstop_ends_the_jog_and_a_jog_without_renewals_is_refused(self):
        bot = self.bot
        renewer = Renewer(bot)
        bot.put("JOG,Y,-1")
        bot.wait_line(r"^Jogging Y-$", after=self.mark)
        time.sleep(0.3)
        sent = monotonic_us(bot)
        bot.put("JOGSTOP")
        bot.wait_line(r"^Jog Y- ended at X=0, Y=-\d+, Z=0: JOGSTOP$", after=self.mark)
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="JOGSTOP done")
        renewer.stop()
        self.assertLess(last_step_us(bot) - sent, 300000)
        self.assertNotIn("Stopped at", bot.output()[self.mark:])

        os.utime(bot.path(ALIVE), (time.time() - 1, time.time() - 1))
        out = bot.command("JOG,Z,1")
        self.assertIn("Refused JOG,Z,1: TetherixJog.alive is missing or older than 250 ms", out)
        self.assertIn("Refused JOG,Q,1: a jog is JOG,AXIS,DIR", bot.command("JOG,Q,1"))

    def test_jog_halts_at_the_envelope_edge(self):
        bot = self.bot
        renewer = Renewer(bot)
        top = int(bot.controller_state()["envelope"]["z_max"])
        out = bot.command("JOG,Z,1")
        self.assertIn("Jog Z+ ended at X=0, Y=0, Z=%d: the edge of the envelope\n" % top, out)
        self.assertLessEqual(abs(bot.state()["effector"]["z"] - top), 1.0)
        out = bot.command("JOG,Z,1")
        renewer.stop()
        self.assertIn("Jog Z+: the effector stands at the edge of the envelope; nothing moved\n", out)

    def test_tool_jog_ends_on_its_renewals_and_keeps_the_tool_in_its_range(self):
        bot = self.bot
        before = bot.state()["p1"]
        drift = bot.controller_state()["tool_drift"][0]
        renewer = Renewer(bot)
        try:
            bot.put("JOG,P1,1")
            bot.wait_line(r"^Jogging P1\+$", after=self.mark)
            time.sleep(0.4)
        finally:
            renewer.stop()
        m = bot.wait_line(r"^P1 jogged (\d+) half-steps: its renewals stopped; the attitude reached is the new "
                          r"zero$", after=self.mark)
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="jog done")
        n = int(m.group(1))
        self.assertGreater(n, 20)
        self.assertEqual(bot.state()["p1"], before + n)
        st = bot.controller_state()
        self.assertEqual(st["pose"]["p1"], 0)
        self.assertEqual(st["tool_drift"][0], drift + n)
        # Back the other way to the end of the range: it halts there.
        renewer = Renewer(bot)
        try:
            bot.put("JOG,P1,-1")
            m = bot.wait_line(r"^P1 jogged (-\d+) half-steps: the end of the tool's attitude range; ", timeout=60,
                              after=self.mark)
        finally:
            renewer.stop()
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="jog done")
        st = bot.controller_state()
        self.assertEqual(st["tool_drift"][0], -st["tool_range"])
        self.assertEqual(bot.state()["p1"], before - drift - st["tool_range"])

    def test_stop_during_a_jog(self):
        bot = self.bot
        renewer = Renewer(bot)
        try:
            bot.put("JOG,X,-1")
            bot.wait_line(r"^Jogging X-$", after=self.mark)
            time.sleep(0.3)
            bot.put("STOP")
            m = bot.wait_line(STOPPED.pattern, after=self.mark)
        finally:
            # A renewer left running would keep the next test's jog alive.
            renewer.stop()
        self.assertIn("Jog X- ended at", bot.output()[self.mark:])
        self.assertEqual(int(m.group(1)), bot.controller_state()["pose"]["x"])


class PowerTest(unittest.TestCase):
    def test_tool_steppers_released_after_idle_time_and_energised_for_their_next_move(self):
        bot = start(self, machine="tool_idle_s 0.5\nbrake_pin 24\n")
        self.assertEqual(bot.state()["brake"], 0, "brake lifted once the winches hold")
        bot.wait_line(r"^Tool steppers P1, P2 released after 0.5 s idle$")
        wait_for(lambda: bot.state()["coils_powered"] == [False, False], what="coils off")
        self.assertFalse(bot.controller_state()["tools_energised"])
        self.assertTrue(bot.state()["enabled"], "the winches stay energised")
        before = bot.state()["p1"]
        bot.command("P1,5")
        self.assertEqual(bot.state()["p1"], before + 5)
        self.assertEqual(bot.state()["coils_powered"], [True, True])
        self.assertEqual(bot.stop(), 0)
        trace = bot.trace()
        # Applied before the first energising, lifted after; applied before the release.
        brake = [(t, v) for t, p, v in trace if p == BRAKE_PIN]
        enable = [(t, v) for t, p, v in trace if p == ENABLE_PIN]
        order = [(p, v) for t, p, v in trace if p in (BRAKE_PIN, ENABLE_PIN)]
        self.assertEqual(order, [(BRAKE_PIN, 1), (ENABLE_PIN, 1), (BRAKE_PIN, 0), (BRAKE_PIN, 1), (ENABLE_PIN, 0)])
        self.assertTrue(brake and enable)

    def test_lock_and_sequence_files_are_private(self):
        bot = start(self)
        bot.command("STORE")
        self.assertEqual(stat.S_IMODE(os.stat(bot.path("Tetherix2.lock")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(bot.path("coordinates.bot")).st_mode) & 0o007, 0)


if __name__ == "__main__":
    unittest.main()
