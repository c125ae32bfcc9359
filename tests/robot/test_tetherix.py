"""End-to-end tests of the robot controller: the real Tetherix2 in a private
working directory on the simulated board at speed 0, driven through its
command file and checked by its output, the files it writes and the state
that the simulated board decoded from the pins."""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.path.abspath(os.environ.get("ZV_BUILD") or
                        os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TETHERIX = os.path.join(BUILD, "bin", "Tetherix2")
COMMAND = "TetherixCommands.txt"
SEQUENCE = "coordinates.bot"

ANCHOR_LINES = [
    "M1X = -18415.453704, M1Y = 10632.167343, M1Z = 14029.835691",
    "M2X = 0.000000, M2Y = -21264.333974, M2Z = 14029.835691",
    "M3X = 18415.453704, M3Y = 10632.167343, M3Z = 14029.835691",
]
HOME = [25475, 25475, 25475]
STEP = {1: 2, 2: 7, 3: 9}  # winch -> step pin
SERVO5_PIN = 6


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def wait_for(cond, timeout=10.0, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.005)
    raise AssertionError("timed out waiting for " + what)


class Controller:
    """A Tetherix2 process in its own temporary working directory."""

    def __init__(self, speed="0", env=None, prepare=None, wrapper=(), profile=False):
        self.tmp = tempfile.TemporaryDirectory(prefix="tetherix-")
        self.dir = self.tmp.name
        # Without the speed profile every tick takes its commanded pause, the
        # timing these tests check; a test's own settings file replaces this.
        if not profile:
            write_file(os.path.join(self.dir, "TetherixEnvelope.conf"), "profile off\n")
        self.state_path = os.path.join(self.dir, "sim-state.json")
        self.trace_path = os.path.join(self.dir, "sim-trace.txt")
        self.out_path = os.path.join(self.dir, "stdout.txt")
        if prepare:
            prepare(self.dir)
        e = dict(os.environ)
        e.update({"TETHERIX_BOARD": "sim", "TETHERIX_SIM_SPEED": speed,
                  "TETHERIX_SIM_STATE": self.state_path,
                  "TETHERIX_SIM_TRACE": self.trace_path})
        e.update(env or {})
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(list(wrapper) + [TETHERIX], cwd=self.dir, env=e, stdout=self.out,
                                     stderr=subprocess.PIPE)

    def path(self, name):
        return os.path.join(self.dir, name)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def lines(self):
        return self.output().split("\n")

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def trace(self):
        """The trace as a list of (time us, pin, value)."""
        with open(self.trace_path) as f:
            return [tuple(int(v) for v in line.split()) for line in f if line.strip()]

    def wait_idle(self):
        """Waits until the controller sleeps in its command loop."""
        wait_for(lambda: self.output().count("uTimeNow=") == 2, what="start-up")

        def sleeping():
            if self.proc.poll() is not None:
                raise AssertionError("controller ended: %r" % self.proc.stderr.read())
            with open("/proc/%d/stat" % self.proc.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "S"
        wait_for(sleeping, what="idle loop")

    def put(self, text, name=COMMAND):
        """Makes a command file appear at once, as the web side does."""
        data = text.encode("latin-1") if isinstance(text, str) else text
        tmp = self.path(".%s.tmp" % name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, self.path(name))

    def command(self, text):
        """Gives one command and waits until the controller has deleted it."""
        before = len(self.output())
        self.put(text)
        wait_for(lambda: not os.path.exists(self.path(COMMAND)), what="command %r" % text)
        return self.output()[before:]

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return rc

    def close(self):
        self.stop()
        self.proc.stderr.close()
        self.tmp.cleanup()


class ControllerTest(unittest.TestCase):
    """One controller per test, idle and ready for commands."""

    def setUp(self):
        self.bot = Controller()
        self.addCleanup(self.bot.close)
        self.bot.wait_idle()

    def assertNear(self, effector, x, y, z, tol=1.0):
        got = (effector["x"], effector["y"], effector["z"])
        for g, w in zip(got, (x, y, z)):
            self.assertLessEqual(abs(g - w), tol, "effector %r, want (%d, %d, %d)" % (got, x, y, z))

    def moving_lines(self, out):
        return [l for l in out.split("\n") if l.startswith("Moving to ")]


class StartupTest(unittest.TestCase):
    def test_start_up_prints_geometry_runs_self_test_and_stops_cleanly(self):
        bot = Controller()
        self.addCleanup(bot.close)
        bot.wait_idle()
        lines = bot.lines()
        self.assertEqual(lines[:7], ["", "", "Koordinates in steps:"] + ANCHOR_LINES +
                         ["length1 = 25475.000000, length2 = 25475.000000, length3 = 25475.000000"])
        self.assertEqual(lines[7:15], ["Moving P1 20", "...done!", "Moving P1 -20", "...done!",
                                       "Moving P2 20", "...done!", "Moving P2 -20", "...done!"])
        self.assertRegex(lines[15], r"^uTimeNow=\d+$")
        self.assertRegex(lines[16], r"^uTimeNow=\d+$")
        self.assertLess(int(lines[15][9:]), 100000000)

        st = bot.state()
        self.assertEqual(st["cable"], HOME)
        self.assertEqual((st["p1"], st["p2"]), (0, 0))
        self.assertEqual(st["servo"], [90, 90, 90])
        self.assertTrue(st["enabled"])
        self.assertEqual(st["moves"], 0)
        # The self-test: 20 half-steps forward on P1 coil A..D pins 11..14,
        # 20 back, with the 2 s wait after the first run, in simulated time.
        coils = [(t, p, v) for t, p, v in bot.trace() if 11 <= p <= 14]
        self.assertGreater(coils[-1][0] - coils[0][0], 2000000)

        self.assertEqual(bot.stop(), 0)
        st = bot.state()
        self.assertFalse(st["enabled"])
        self.assertEqual((st["p1"], st["p2"]), (0, 0), "release must not move the tool")
        last = {}
        for _, p, v in bot.trace():
            last[p] = v
        self.assertEqual([last.get(p) for p in range(11, 20)], [0] * 9)

    def test_pin_that_cannot_be_opened_ends_with_status_1(self):
        for pin, name in ((4, "M1_DIR"), (9, "M3_STEP"), (18, "MOTOR_P2_D"), (19, "ENABLE_MOTORS")):
            with self.subTest(name=name):
                bot = Controller(env={"TETHERIX_SIM_FAIL_PIN": str(pin)})
                self.addCleanup(bot.close)
                self.assertEqual(bot.proc.wait(10), 1)
                self.assertEqual(bot.proc.stderr.read().decode(),
                                 "Are you sure that %s you requested is valid on your platform?" % name)
                self.assertEqual(bot.output(), "")

    def test_unknown_board_fails_like_a_missing_pin(self):
        for board in ("mraa", "bogus"):
            with self.subTest(board=board):
                bot = Controller(env={"TETHERIX_BOARD": board})
                self.addCleanup(bot.close)
                if bot.proc.wait(10) == 0:
                    self.skipTest("this build drives real pins")
                err = bot.proc.stderr.read().decode()
                self.assertTrue(err.startswith("TETHERIX_BOARD=%s: " % board), err)
                self.assertTrue(err.endswith("Are you sure that M1_DIR you requested is valid on your platform?"))
                self.assertEqual(bot.proc.returncode, 1)

    def test_stale_command_file_is_removed_unread(self):
        bot = Controller(prepare=lambda d: write_file(os.path.join(d, COMMAND), "X,100"))
        self.addCleanup(bot.close)
        bot.wait_idle()
        self.assertFalse(os.path.exists(bot.path(COMMAND)))
        self.assertNotIn("commandsLine", bot.output())
        self.assertEqual(bot.state()["moves"], 0)


class MoveTest(ControllerTest):
    def test_x_1000_from_home(self):
        out = self.bot.command("X,1000")
        self.assertEqual(out.split("\n")[:3], [
            "commandsLine='X,1000'",
            "Moving to X=1000, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90",
            "length1New - length1 = 732.000000, length2New - length2 = 20.000000, "
            "length3New - length3 = -713.000000, stepDiff=732, stepDiff*STEP_PAUSE=73200"])
        st = self.bot.state()
        self.assertEqual(st["cable"], [26207, 25495, 24762])
        self.assertNear(st["effector"], 1000, 0, 0)
        self.assertEqual((st["p1"], st["p2"]), (0, 41))
        self.assertEqual(st["moves"], 1)
        # Winch 1 has the largest difference and steps in nearly every tick;
        # winch 2 spreads its 20 steps over the move, faster towards its end:
        # along the straight line cable 2 grows with the square of x.
        trace = self.bot.trace()
        rises = {w: [t for t, p, v in trace if p == STEP[w] and v == 1] for w in STEP}
        self.assertEqual([len(rises[w]) for w in (1, 2, 3)], [732, 20, 713])
        gaps = [b - a for a, b in zip(rises[2], rises[2][1:])]
        self.assertGreater(min(gaps), 15 * 100)
        self.assertGreater(gaps[0], 2 * gaps[-1])

        self.bot.command("INIT")
        st = self.bot.state()
        self.assertEqual(st["cable"], HOME)
        self.assertEqual((st["p1"], st["p2"]), (0, 0))

    def test_down_and_back(self):
        out = self.bot.command("Z,-1000")
        self.assertIn("length1New - length1 = 564.000000, length2New - length2 = 564.000000, "
                      "length3New - length3 = 564.000000, stepDiff=564", out)
        st = self.bot.state()
        self.assertEqual(st["cable"], [26039] * 3)
        self.assertNear(st["effector"], 0, 0, -1000, tol=2.0)
        self.assertEqual((st["p1"], st["p2"]), (0, 0))
        self.bot.command("Y,300")
        st = self.bot.state()
        self.assertNear(st["effector"], 0, 300, -1000, tol=2.0)
        self.assertGreater(st["p1"], 0)

    def test_move_to_present_pose_does_nothing(self):
        out = self.bot.command("X,0")
        self.assertIn("length1New - length1 = 0.000000, length2New - length2 = 0.000000, "
                      "length3New - length3 = 0.000000, stepDiff=0, stepDiff*STEP_PAUSE=0", out)
        st = self.bot.state()
        self.assertEqual((st["cable"], st["moves"]), (HOME, 1))

    def test_servo_moves_and_clamping(self):
        out = self.bot.command("Servo3,-200")
        self.assertEqual(self.moving_lines(out), ["Moving to X=0, Y=0, Z=0, Servo3=-110, Servo4=90, Servo5=90"])
        self.assertIn("stepDiff=90,", out)
        self.bot.command("Servo4,+200")
        self.bot.command("Servo5,-7")
        st = self.bot.state()
        self.assertEqual(st["servo"], [0, 180, 83])
        self.assertEqual(st["cable"], HOME)
        widths = [v for _, p, v in self.bot.trace() if p == 5]
        self.assertEqual(widths[-1], 2833)


class DispatchTest(ControllerTest):
    def test_dispatch_rules(self):
        # (command text, Moving lines expected, other lines expected)
        cases = [
            ("X,10\r\n", ["Moving to X=10, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90"], ["commandsLine='X,10\r'"]),
            ("X,10", ["Moving to X=20, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90"], []),
            # The number is read at the item's fixed offset: here 12 serves all three.
            ("X,12 Y, Z,", ["Moving to X=32, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90",
                            "Moving to X=32, Y=12, Z=0, Servo3=90, Servo4=90, Servo5=90",
                            "Moving to X=32, Y=12, Z=12, Servo3=90, Servo4=90, Servo5=90"], []),
            # Items run in table order, not text order.
            ("Z,-2 X,", ["Moving to X=30, Y=12, Z=12, Servo3=90, Servo4=90, Servo5=90",
                         "Moving to X=30, Y=12, Z=10, Servo3=90, Servo4=90, Servo5=90"], []),
            ("INIT", ["Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90"], []),
            ("Y,abc", ["Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90"], []),
            ("", [], ["commandsLine=''"]),
            ("hello x,1", [], ["commandsLine='hello x,1'"]),
            ("REPLAY", [], ["commandsLine='REPLAY'"]),
        ]
        for text, moves, others in cases:
            with self.subTest(text=text):
                out = self.bot.command(text)
                self.assertEqual(self.moving_lines(out), moves)
                for line in others:
                    self.assertIn(line + "\n", out)
                self.assertNotIn("Replaying", out)

    def test_cut_after_1000_bytes(self):
        text = "X,7" + "a" * 997 + "Y,9"
        out = self.bot.command(text)
        self.assertIn("commandsLine='" + text[:1000] + "'\n", out)
        self.assertEqual(self.moving_lines(out), ["Moving to X=7, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90"])

    def test_lines_after_a_line_feed_are_part_of_the_text(self):
        out = self.bot.command("STORE\nX,5")
        self.assertIn("commandsLine='STORE\nX,5'\n", out)
        self.assertEqual(self.moving_lines(out), ["Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90"])
        with open(self.bot.path(SEQUENCE)) as f:
            self.assertEqual(f.read(), "      0,       0,       0,      90,      90,      90,        0;\n")

    def test_jogs(self):
        out = self.bot.command("P1,30")
        self.assertEqual(out.split("\n")[1:3], ["motorP1(30)", "P1 moved!"])
        out = self.bot.command("P2,-4")
        self.assertEqual(out.split("\n")[1:3], ["motorP2(-4)", "P2 moved!"])
        st = self.bot.state()
        self.assertEqual((st["p1"], st["p2"]), (30, -4))
        # The jogged attitude is the new zero: a move home leaves it alone.
        self.bot.command("INIT")
        st = self.bot.state()
        self.assertEqual((st["p1"], st["p2"]), (30, -4))

        out = self.bot.command("M1,10")
        self.assertIn("M1 moved 10!\n", out)
        n = len(self.bot.trace())
        out = self.bot.command("M2,-3")
        self.assertIn("M2 moved!\n", out)
        # Direction 1 (reel in), then three 50 us pulses each followed by 100 us.
        jog = self.bot.trace()[n:]
        self.assertEqual([(p, v) for _, p, v in jog], [(8, 1)] + [(7, 1), (7, 0)] * 3)
        times = [t for t, _, _ in jog[1:]]
        self.assertEqual([b - a for a, b in zip(times, times[1:])], [50, 100, 50, 100, 50])
        out = self.bot.command("M3,0")
        self.assertIn("M3 moved!\n", out)
        st = self.bot.state()
        self.assertEqual(st["cable"], [25485, 25472, 25475])
        # Each winch jog re-homes: the cables' present lengths count as home.
        self.bot.command("X,0")
        self.assertEqual(self.bot.state()["cable"], [25485, 25472, 25475])
        self.bot.command("STORE")
        with open(self.bot.path(SEQUENCE)) as f:
            self.assertEqual(f.read(), "      0,       0,       0,      90,      90,      90,        0;\n")


class SequenceTest(ControllerTest):
    def write_sequence(self, text):
        write_file(self.bot.path(SEQUENCE), text)

    def test_store_writes_63_character_lines(self):
        self.bot.command("INIT")
        self.bot.command("STORE")
        with open(self.bot.path(SEQUENCE), "rb") as f:
            data = f.read()
        self.assertEqual(data, b"      0,       0,       0,      90,      90,      90,        0;\n")
        self.assertEqual(len(data), 64)
        self.bot.command("X,-250")
        self.bot.command("Servo5,100")
        self.bot.command("STORE")
        with open(self.bot.path(SEQUENCE)) as f:
            self.assertEqual(f.read().split("\n")[1], "   -250,       0,       0,      90,      90,     180,        0;")

    def test_replay(self):
        self.write_sequence(
            "# taught path: X, Y, Z, S3, S4, S5, sleep,\n"
            "100, 0, 0, 90, 90, 120, -1;  0, 0, 0, 90, 90, 120, 2;\n"
            "0, 200,\n0, 80, 70,\n"
            "60, 0;\r\n"
            "# 1,2,3,4,5,6,7;\n"
            "9, 9, 9, 9, 9, 9,")
        out = self.bot.command("REPLAY")
        self.assertTrue(out.startswith("commandsLine='REPLAY'\nReplaying coordinates.bot\n"), out)
        self.assertTrue(out.endswith("...done!\n"), out)
        records = re.findall(r"X=-?\d+, Y=-?\d+, Z=-?\d+, S3=-?\d+, S4=-?\d+, S5=-?\d+, sleep=-?\d+", out)
        self.assertEqual(records, [
            "X=100, Y=0, Z=0, S3=90, S4=90, S5=120, sleep=0",
            "X=0, Y=0, Z=0, S3=90, S4=90, S5=120, sleep=2",
            "X=0, Y=200, Z=0, S3=80, S4=70, S5=60, sleep=0",
        ])
        # Every byte of the file is echoed, the comments too.
        echoed = re.sub(r"X=-?\d+, Y=.*?sleep=-?\d+", "", out)
        echoed = re.sub(r"Moving to .*\n|length1New.*\n", "", echoed)
        self.assertIn("# 1,2,3,4,5,6,7;\n9, 9, 9, 9, 9, 9,...done!", echoed)
        self.assertIn("# taught path: X, Y, Z, S3, S4, S5, sleep,\n", echoed)

        st = self.bot.state()
        self.assertEqual(st["moves"], 3)
        self.assertEqual(st["servo"], [80, 70, 60])
        self.assertNear(st["effector"], 0, 200, 0)

        trace = self.bot.trace()
        # The slow record ticks every 3000 us plus the step pulse.
        rises = [t for t, p, v in trace if p == STEP[1] and v == 1]
        self.assertGreaterEqual(min(b - a for a, b in zip(rises, rises[1:20])), 3000)
        # Servo 5 is raised to 120 (1833 us) before the first move, then 1 s passes.
        s5 = [(i, t, v) for i, (t, p, v) in enumerate(trace) if p == SERVO5_PIN]
        i120, t120, _ = next(x for x in s5 if x[2] == 1833)
        self.assertGreaterEqual(trace[i120 + 1][0] - t120, 1000000)
        self.assertIn(trace[i120 + 1][1], (STEP[1], 4))  # the move begins
        # For the third record the 1 s wait comes first, then servo 5 goes down.
        down = [x for x in s5 if x[0] > i120 and x[2] < 1833]
        self.assertEqual(down[-1][2], 60 * 1000 // 90 + 500)
        self.assertGreaterEqual(down[0][1] - trace[down[0][0] - 1][0], 1000000)

    def test_stored_servo_angle_out_of_range_ends(self):
        self.write_sequence("0, 0, 0, 90, 90, 400, 0;\n0, 0, 0, 90, 90, -40, 0;\n")
        out = self.bot.command("REPLAY")
        self.assertIn("...done!", out)
        self.assertEqual(self.bot.state()["servo"], [90, 90, 0])

    def test_delete_all_backs_up_first(self):
        self.bot.command("STORE")
        out = self.bot.command("STORE DELETEALL")
        self.assertEqual(self.moving_lines(out), [])
        self.assertFalse(os.path.exists(self.bot.path(SEQUENCE)))
        backups = os.listdir(self.bot.path("backup"))
        self.assertEqual(len(backups), 1)
        self.assertRegex(backups[0], r"^coordinates-\d+\.bot$")
        self.assertLessEqual(abs(int(backups[0][12:-4]) - time.time()), 5)
        with open(os.path.join(self.bot.path("backup"), backups[0])) as f:
            self.assertEqual(len(f.read().split("\n")), 3)
        # Once more within the same second: the first backup is not overwritten.
        self.bot.command("STORE")
        self.bot.command("DELETEALL")
        self.assertEqual(len(os.listdir(self.bot.path("backup"))), 2)
        # Nothing to back up: nothing happens, nothing is reported.
        out = self.bot.command("DELETEALL")
        self.assertEqual(out, "commandsLine='DELETEALL'\n")
        self.assertEqual(len(os.listdir(self.bot.path("backup"))), 2)

    def test_delete_all_keeps_the_sequence_when_no_backup_can_be_made(self):
        self.bot.command("STORE")
        with open(self.bot.path("backup"), "w") as f:
            f.write("not a directory")
        out = self.bot.command("DELETEALL")
        self.assertIn("Can't back up coordinates.bot", out)
        with open(self.bot.path(SEQUENCE)) as f:
            self.assertEqual(len(f.read()), 64)


class CommandFileTest(unittest.TestCase):
    def test_command_written_during_a_long_pass_is_kept(self):
        # Pauses at a fiftieth of real time: the record's 10 s take 0.2 s.
        bot = Controller(speed="0.02", prepare=lambda d: write_file(
            os.path.join(d, SEQUENCE), "0, 0, 0, 90, 90, 90, 10;\n"))
        self.addCleanup(bot.close)
        bot.wait_idle()
        bot.put("REPLAY")
        wait_for(lambda: "Replaying coordinates.bot" in bot.output(), what="replay")
        bot.put("Y,7")
        wait_for(lambda: "Moving to X=0, Y=7" in bot.output(), what="second command")
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="deletion")
        out = bot.output()
        self.assertIn("commandsLine='Y,7'", out)
        self.assertLess(out.index("...done!\ncommandsLine='Y,7'"), out.index("Moving to X=0, Y=7"))

    def test_command_file_written_in_place_is_seen(self):
        bot = Controller()
        self.addCleanup(bot.close)
        bot.wait_idle()
        with open(bot.path(COMMAND), "w") as f:
            f.write("X,3")
        wait_for(lambda: not os.path.exists(bot.path(COMMAND)), what="command")
        self.assertIn("Moving to X=3, Y=0, Z=0", bot.output())
        self.assertEqual(bot.stop(), 0)

    def test_command_file_that_cannot_be_deleted_runs_once_and_stops(self):
        # A directory in the file's place: it reads as an empty text and stays.
        bot = Controller()
        self.addCleanup(bot.close)
        bot.wait_idle()
        os.mkdir(bot.path(".dir"))
        write_file(bot.path(".dir/inside"), "")
        os.rename(bot.path(".dir"), bot.path(COMMAND))
        self.assertEqual(bot.proc.wait(10), 0)
        out = bot.output()
        self.assertEqual(out.count("commandsLine="), 1, out[-300:])
        self.assertTrue(out.endswith("commandsLine=''\nCan't delete TetherixCommands.txt: Directory not empty\n"),
                        out[-300:])
        self.assertFalse(bot.state()["enabled"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_command_in_a_read_only_directory_is_not_repeated(self):
        nobody = pwd.getpwnam("nobody")
        # The controller may write the command file but not the directory;
        # its state and trace go to a directory of its own.
        own = tempfile.TemporaryDirectory(prefix="tetherix-own-")
        self.addCleanup(own.cleanup)
        os.chown(own.name, nobody.pw_uid, nobody.pw_gid)
        bot = Controller(prepare=lambda d: os.chmod(d, 0o755),
                         env={"TETHERIX_SIM_STATE": os.path.join(own.name, "state.json"),
                              "TETHERIX_SIM_TRACE": os.path.join(own.name, "trace.txt")},
                         wrapper=["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                  "--clear-groups"])
        bot.state_path = os.path.join(own.name, "state.json")
        self.addCleanup(bot.close)
        bot.wait_idle()
        tmp = bot.path(".order")
        write_file(tmp, "X,10")
        os.chown(tmp, nobody.pw_uid, nobody.pw_gid)
        os.rename(tmp, bot.path(COMMAND))
        self.assertEqual(bot.proc.wait(10), 0)
        out = bot.output()
        self.assertEqual(len([l for l in out.split("\n") if l.startswith("Moving to ")]), 1, out[-300:])
        self.assertTrue(out.endswith("Can't delete TetherixCommands.txt: Permission denied\n"), out[-300:])
        st = bot.state()
        self.assertEqual(st["moves"], 1)
        self.assertFalse(st["enabled"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_unreadable_command_file_stops_the_controller(self):
        nobody = pwd.getpwnam("nobody")
        bot = Controller(prepare=lambda d: os.chown(d, nobody.pw_uid, nobody.pw_gid),
                         wrapper=["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                  "--clear-groups"])
        self.addCleanup(bot.close)
        bot.wait_idle()
        tmp = bot.path(".unreadable")
        write_file(tmp, "INIT")
        os.chown(tmp, nobody.pw_uid, nobody.pw_gid)
        os.chmod(tmp, 0o200)  # writable, not readable
        os.rename(tmp, bot.path(COMMAND))
        self.assertEqual(bot.proc.wait(10), 0)
        self.assertTrue(bot.output().endswith("Can't open TetherixCommands.txt!\n"))
        self.assertFalse(os.path.exists(bot.path(COMMAND)))
        self.assertFalse(bot.state()["enabled"])


if __name__ == "__main__":
    unittest.main()
