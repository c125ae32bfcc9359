"""The producer scripts over HTTP, through zorval's FastCGI gateway and
php-cgi: which orders become a command file, which are refused as unsafe
from the pose the controller holds, which requests another site could make
a browser send, and that nothing is written or overwritten otherwise. No
controller runs in most classes, so a written command file stays in place
to be looked at."""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webstack import (COMMAND_FILE, ORDER_LOG, PAGE_HEADERS, SEQUENCE_FILE, STATE_FILE,  # noqa: E402
                      WebStack, missing_programs)

# From the home pose the controller assumes at start-up.
ACCEPTED = [
    "STORE", "DELETEALL", "INIT", "REPLAY", "STOP", "HOLD", "RESUME", "HOME",
    "X,10", "X,00000000010", "Y,-0000000010", "X,-250", "Y,+5", "Z,0", "Z,-0", "X,007", "X,8000", "Z,-15000", "Z,9000",
    "Servo3,-90", "Servo4,15", "Servo5,90",
    "P1,-20", "P2,20", "M1,1", "M2,-1", "M3,3", "M1,-20000", "M2,15000",
    "GOTO,1000,-500,-2000", "GOTO,0,0,0", "GOTO,+5,-0,007",
]

# Orders of the grammar that the controller must not run from home, with a
# word the refusal must hold.
UNSAFE = [
    ("X,2147483647", "envelope"), ("Y,-2147483648", "envelope"),
    ("X,10500", "edge M2-M3"), ("Y,9000", "edge M3-M1"), ("Y,-25000", "outside the anchors' triangle"),
    ("Z,10000", "above the top limit"), ("Z,-17000", "below the floor"),
    ("Servo3,-200", "0 to 180"), ("Servo4,91", "0 to 180"), ("Servo5,+2147483647", "0 to 180"),
    ("M1,-30000", "cable 1"), ("M2,-24000", "cable 2"), ("M3,20000", "cable 3"),
    ("P1,30000", "P1 would reach 30000 half-steps, outside the tool's range (-666..666"),
    ("P2,-667", "P2 would reach -667 half-steps"), ("P2,3000", "outside the tool's range"),
    ("GOTO,10500,0,0", "edge M2-M3"), ("GOTO,0,0,10000", "above the top limit"),
    ("GOTO,0,0,-17000", "below the floor"), ("GOTO,2147483647,0,0", "envelope"),
]

REFUSED = [
    b"X,", b"Servo3,", b"M1,+", b"P2,-",            # no number
    b"X,10 ", b"X,10\r\n", b"INIT\n", b"X,10abc",    # text after the item
    b"X,1.5", b"X,1e3", b"X,0x10", b"X, 10", b" X,10",
    b"X,10Y,5", b"STORE INIT", b"INITREPLAY",        # two items
    b"REPLAYSTORE", b"STORE\nX,5",
    b"X,2147483648", b"Y,-2147483649",               # past 32 bits
    b"X,000000000300", b"Y,-00000000010", b"X," + b"0" * 996 + b"300",  # longer than 11 characters
    b"Z,99999999999999999999", b"M2,-00000000004294967296",
    b"X,1\x00", b"\x00INIT", b"\xff\xfeX,1", b"X,\xd9\xa3",  # binary bytes
    b"init", b"x,10", b"Servo6,1", b"M4,1", b"P3,1", b"X10", b"X;10",
    b"A" * 5000, b"X," + b"0" * 70 + b"1",         # longer than any order
    b"GOTO,1,2", b"GOTO,1,2,3,4", b"GOTO,1,,3", b"GOTO, 1,2,3", b"GOTO,1,2,3x",
    b"GOTO,2147483648,0,0", b"GOTO", b"GOTO,", b"goto,1,2,3",
]


def answer(body):
    return json.loads(body.decode("utf-8"))


class StackTest(unittest.TestCase):
    """One web stack (controller directory, php-cgi, zorval) per class."""
    @classmethod
    def setUpClass(cls):
        cls.web = WebStack().start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()


@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class ProducerTest(StackTest):

    def setUp(self):
        for name in os.listdir(self.web.workdir):
            path = os.path.join(self.web.workdir, name)
            if os.path.isfile(path):
                os.unlink(path)

    def order(self, text, headers=None):
        return self.web.order(text.decode("latin-1") if isinstance(text, bytes) else text, headers)

    def test_every_order_of_the_grammar_becomes_the_command_file(self):
        for text in ACCEPTED:
            with self.subTest(order=text):
                status, headers, body = self.order(text)
                self.assertEqual(status, 200, body)
                self.assertEqual(answer(body), {"ok": True, "order": text})
                # Only the command file, complete, with the order and nothing else.
                self.assertEqual(self.web.files(), [COMMAND_FILE])
                self.assertEqual(self.web.read(COMMAND_FILE), text.encode())
                os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))

    def test_unsafe_orders_are_refused_in_words_and_nothing_written(self):
        for text, words in UNSAFE:
            with self.subTest(order=text):
                status, _, body = self.order(text)
                self.assertEqual(status, 400, body)
                self.assertIn(words, answer(body)["error"])
                self.assertEqual(self.web.files(), [])
        self.assertEqual(self.web.order_log(), [])

    def test_the_pose_and_envelope_the_controller_reports_are_used(self):
        env = {"anchors": [[-18415.45, 10632.17], [0, -21264.33], [18415.45, 10632.17]],
               "anchor_z": 14029.84, "margin": 2057.6, "top_margin": 4115.2, "z_max": 2000,
               "z_min": -16460.7, "cable_min": 2057.6, "cable_max": 41151.9, "steps_per_mm": 41.15}
        state = {"pid": os.getpid(), "time": time.time(), "energised": True, "moving": False, "order": None,
                 "uncertain": True, "replay": {"record": 2, "records": 5, "started": 1.5, "expected_s": 30},
                 "last_stop": "Stopped at X=9000", "envelope": env,
                 "pose": {"x": 9000, "y": 0, "z": 0, "cable": [26640, 25854, 24360],
                          "p1": 0, "p2": 369, "servo": [170, 90, 90]}}
        with open(os.path.join(self.web.workdir, STATE_FILE), "w") as f:
            json.dump(state, f)
        for text, status in (("X,1000", 400), ("Servo3,11", 400), ("Z,2500", 400),
                             ("X,-1000", 200), ("Servo3,10", 200), ("Z,1500", 200)):
            with self.subTest(order=text):
                got, _, body = self.order(text)
                self.assertEqual(got, status, body)
                if status == 200:
                    os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))
        status, _, body = self.web.request("GET", "/api/state.php")
        robot = answer(body)["robot"]
        self.assertEqual(robot["envelope"]["z_max"], 2000)
        self.assertEqual(robot["pose"]["x"], 9000)
        self.assertEqual(robot["pose"]["source"], "state")
        self.assertEqual((robot["uncertain"], robot["alive"], robot["last_stop"], robot["replay"]["record"]),
                         (True, True, "Stopped at X=9000", 2))
        # Without the controller's report: the home pose and the default envelope.
        os.unlink(os.path.join(self.web.workdir, STATE_FILE))
        robot = answer(self.web.request("GET", "/api/state.php")[2])["robot"]
        self.assertEqual((robot["reported"], robot["pose"]["source"], robot["pose"]["cable"]),
                         (False, "home", [25475, 25475, 25475]))
        self.assertAlmostEqual(robot["envelope"]["z_max"], 9914.6, delta=0.1)

    def test_orders_are_refused_while_the_controller_reports_an_emergency_stop(self):
        state = os.path.join(self.web.workdir, STATE_FILE)
        command = os.path.join(self.web.workdir, COMMAND_FILE)
        pressed, released = {"input": True, "latched": True}, {"input": False, "latched": True}
        # (estop, order, status, words of the refusal)
        cases = [(pressed, "X,1", 400, "release the button first"), (pressed, "INIT", 400, "release the button"),
                 (released, "X,1", 400, "send HOME or INIT first"), (released, "REPLAY", 400, "HOME or INIT"),
                 (released, "INIT", 200, None), (released, "HOME", 200, None), (pressed, "STOP", 200, None),
                 ({"input": False, "latched": False}, "X,1", 200, None)]
        for estop, order, status, words in cases:
            with self.subTest(estop=estop, order=order):
                with open(state, "w") as f:
                    json.dump({"estop": dict(estop, configured=True)}, f)
                got, _, body = self.order(order)
                self.assertEqual(got, status, body)
                if words:
                    self.assertIn(words, answer(body)["error"])
                    self.assertFalse(os.path.exists(command))
                elif os.path.exists(command):
                    os.unlink(command)
        with open(state, "w") as f:
            json.dump({"estop": dict(pressed, configured=True)}, f)
        status, _, body = self.web.request("POST", "/api/jog.php",
                                           json.dumps({"action": "start", "axis": "X", "dir": 1}).encode(),
                                           PAGE_HEADERS)
        self.assertEqual(status, 400, body)
        self.assertIn("JOG,X,1 refused: emergency stop active", answer(body)["error"])
        self.assertFalse(os.path.exists(command))

    def test_a_replay_with_a_record_outside_the_envelope_is_refused(self):
        with open(os.path.join(self.web.workdir, SEQUENCE_FILE), "w") as f:
            f.write("0, 0, 0, 90, 90, 90, 0;\n1000, 0, 50000, 90, 90, 90, 0;\n")
        status, _, body = self.order("REPLAY")
        self.assertEqual(status, 400, body)
        self.assertIn("record 2", answer(body)["error"])
        self.assertEqual(self.web.files(), [SEQUENCE_FILE])

    def test_hold_and_resume_are_taken_while_an_order_waits(self):
        self.assertEqual(self.order("X,10")[0], 200)
        for text in ("HOLD", "RESUME"):
            status, _, body = self.order(text)
            self.assertEqual(status, 200, body)
            self.assertEqual(self.web.read(COMMAND_FILE), text.encode())
        os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))
        self.assertEqual([l.split(" ", 3)[3] for l in self.web.order_log()], ["X,10", "HOLD", "RESUME"])

    def test_a_held_order_still_runs_without_its_command_file(self):
        # HOLD and RESUME replace the command file and are deleted once seen:
        # the order goes on, named only by the controller's state file.
        def report(pid):
            with open(os.path.join(self.web.workdir, STATE_FILE), "w") as f:
                json.dump({"pid": pid, "time": time.time(), "energised": True, "moving": True, "held": True,
                           "order": "GOTO,1000,0,0", "order_started": time.time() - 1, "uncertain": False,
                           "replay": None, "last_stop": None, "envelope": {},
                           "pose": {"x": 500, "y": 0, "z": 0, "cable": [25000, 25500, 25900],
                                    "p1": 0, "p2": 0, "servo": [90, 90, 90]}}, f)
        report(os.getpid())
        for text in ("X,10", "GOTO,0,0,0", "REPLAY"):
            with self.subTest(order=text):
                status, _, body = self.order(text)
                self.assertEqual(status, 409, body)
                self.assertEqual(self.web.files(), [STATE_FILE])
        pending = answer(self.web.request("GET", "/api/state.php")[2])["pending"]
        self.assertEqual((pending["order"], pending["executing"]), ("GOTO,1000,0,0", True))
        for text in ("RESUME", "HOLD", "STOP"):
            self.assertEqual(self.order(text)[0], 200)
        os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))
        # A report left by a controller that no longer runs holds nothing up.
        dead = subprocess.Popen(["true"])
        dead.wait()
        report(dead.pid)
        self.assertIsNone(answer(self.web.request("GET", "/api/state.php")[2])["pending"])
        self.assertEqual(self.order("X,10")[0], 200)

    def test_stop_is_taken_while_an_order_waits_and_replaces_it(self):
        self.assertEqual(self.order("X,10")[0], 200)
        status, _, body = self.order("INIT")
        self.assertEqual(status, 409, body)
        for _ in range(2):
            status, _, body = self.order("STOP")
            self.assertEqual(status, 200, body)
            self.assertEqual(self.web.files(), [COMMAND_FILE])
            self.assertEqual(self.web.read(COMMAND_FILE), b"STOP")
        self.assertEqual(self.order("INIT")[0], 409)
        self.assertEqual([l.split(" ", 3)[3] for l in self.web.order_log()], ["X,10", "STOP", "STOP"])

    def test_accepted_orders_are_logged_and_shown(self):
        self.assertEqual(self.order("Y,-5")[0], 200)
        self.assertEqual(self.order("Z,1")[0], 409)
        lines = self.web.order_log()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 127\.0\.0\.1 - Y,-5$")
        # A client cannot name itself a user where no login checks it.
        os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))
        self.assertEqual(self.order("Y,5", {"Authorization": "Basic YWRtaW46eA=="})[0], 200)
        self.assertRegex(self.web.order_log()[-1], r" 127\.0\.0\.1 - Y,5$")
        status, _, body = self.web.request("GET", "/api/state.php")
        self.assertEqual([o["order"] for o in answer(body)["orders"]], ["Y,-5", "Y,5"])
        self.assertEqual(answer(body)["orders"][0]["client"], "127.0.0.1")

    def test_the_last_move_is_read_only_from_the_controller_own_lines(self):
        # A replay echoes the sequence file into the log: a comment there
        # that reads like a move must not become the page's "last move".
        log = ("commandsLine='REPLAY'\nReplaying coordinates.bot\n"
               "5, 6, 7, 90, 90, 90, 0;X=5, Y=6, Z=7, S3=90, S4=90, S5=90, sleep=0Moving to X=5, Y=6, "
               "Z=7, Servo3=90, Servo4=90, Servo5=90\n"
               "10, 20,\n30, 90, 90, 90, 0;X=10, Y=20, Z=30, S3=90, S4=90, S5=90, sleep=0Moving to X=10, "
               "Y=20, Z=30, Servo3=90, Servo4=90, Servo5=90\n"
               "# X=1, Y=1, Z=1, S3=1, S4=1, S5=1, sleep=0Moving to X=6666, Y=0, Z=0, Servo3=1, Servo4=1, "
               "Servo5=1\n"
               "# Moving to X=9999, Y=9999, Z=9999, Servo3=1, Servo4=1, Servo5=1\n"
               "#\rMoving to X=8888, Y=0, Z=0, Servo3=1, Servo4=1, Servo5=1\n"
               "  Moving to X=7777, Y=0, Z=0, Servo3=1, Servo4=1, Servo5=1\n...done!\n")
        with open(os.path.join(self.web.workdir, "controller.log"), "w") as f:
            f.write(log)
        status, _, body = self.web.request("GET", "/api/state.php")
        pose = answer(body)["controller"]["pose"]
        self.assertEqual((pose["x"], pose["y"], pose["z"]), (10, 20, 30))
        self.assertEqual(answer(body)["robot"]["pose"]["source"], "log")
        self.assertEqual((answer(body)["robot"]["pose"]["x"]), 10)

    def test_a_pending_order_tells_how_long_it_should_take(self):
        cases = [("M1,1000", 0.15), ("P2,100", 2.25), ("GOTO,0,0,-4000", None), ("STORE", None)]
        for text, seconds in cases:
            with self.subTest(order=text):
                self.assertEqual(self.order(text)[0], 200)
                pending = answer(self.web.request("GET", "/api/state.php")[2])["pending"]
                self.assertEqual(pending["order"], text)
                if text.startswith("GOTO"):
                    self.assertGreater(pending["expected_s"], 0.3)
                elif seconds is None:
                    self.assertIsNone(pending["expected_s"])
                else:
                    self.assertAlmostEqual(pending["expected_s"], seconds)
                os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))

    def test_text_outside_the_grammar_is_refused_and_nothing_written(self):
        for text in REFUSED:
            with self.subTest(order=text[:40]):
                status, headers, body = self.order(text)
                self.assertEqual(status, 400, body)
                self.assertIn("application/json", headers.get("content-type", ""))
                reply = answer(body)
                self.assertFalse(reply["ok"])
                self.assertTrue(reply["error"])
                self.assertEqual(self.web.files(), [])

    def test_empty_order_is_refused(self):
        # The server itself refuses an empty POST body, before any script.
        for body in (b"", b'{"order": ""}'):
            with self.subTest(body=body):
                status, _, reply = self.web.post_json("/api/order.php", body)
                self.assertEqual(status, 400, reply)
                self.assertEqual(self.web.files(), [])

    def test_body_without_the_order_is_refused(self):
        for body in (b'{"other": "INIT"}', b'{"order": 5}', b'["INIT"]', b"INIT", b'{"order": "INIT"'):
            with self.subTest(body=body):
                status, _, reply = self.web.post_json("/api/order.php", body)
                self.assertEqual(status, 400, reply)
                self.assertIn("JSON", answer(reply)["error"])
                self.assertEqual(self.web.files(), [])

    def test_get_on_the_order_script_is_refused(self):
        status, headers, body = self.web.request("GET", "/api/order.php?order=INIT", headers=PAGE_HEADERS)
        self.assertEqual(status, 405, body)
        self.assertFalse(answer(body)["ok"])
        self.assertEqual(self.web.files(), [])

    def test_second_order_while_one_is_pending_is_refused(self):
        self.assertEqual(self.order("X,10")[0], 200)
        status, _, body = self.order("INIT")
        self.assertEqual(status, 409, body)
        self.assertFalse(answer(body)["ok"])
        self.assertEqual(self.web.files(), [COMMAND_FILE])
        self.assertEqual(self.web.read(COMMAND_FILE), b"X,10")
        # The state shows the order that waits.
        status, _, body = self.web.request("GET", "/api/state.php")
        self.assertEqual(status, 200)
        self.assertEqual(answer(body)["pending"]["order"], "X,10")

    def test_orders_racing_for_the_command_file_leave_exactly_one(self):
        orders = ["X,%d" % n for n in range(1, 13)]
        with concurrent.futures.ThreadPoolExecutor(len(orders)) as pool:
            results = list(pool.map(lambda t: (t, self.order(t)), orders))
        winners = [t for t, (status, _, _) in results if status == 200]
        others = sorted(status for _, (status, _, _) in results if status != 200)
        self.assertEqual(len(winners), 1, results)
        self.assertEqual(others, [409] * (len(orders) - 1))
        self.assertEqual(self.web.files(), [COMMAND_FILE])
        self.assertEqual(self.web.read(COMMAND_FILE), winners[0].encode())


GOOD_SEQUENCE = (
    "      0,       0,       0,      90,      90,      90,        0;\n"
    "# a comment, with, commas\n"
    "  1000,    -20,   -500,       0,     180,      45,       -1;\n"
    "1,2,3,4,5,6,7; 8,9,10,\n11,12,13,2;\n"
)

BROKEN_SEQUENCES = [
    ("incomplete record", "1,2,3,4,5,6;\n1,2,3,"),
    ("field that is no number", "1,2,x,90,90,90,0;\n"),
    ("field past 32 bits", "1,2,4294967296,90,90,90,0;\n"),
    ("servo angle out of range", "1,2,3,90,181,90,0;\n"),
    ("negative servo angle", "1,2,3,-1,90,90,0;\n"),
    ("empty field", "1,,3,90,90,90,0;\n"),
    ("text without a comma", "1,2,3,90,90,90,0 hello\n"),
    ("text before a comment", "1,2,3,90,90,90,0;stray# note\n"),
    ("binary bytes", "1,2,3,90,90,90,0;\x00\n"),
    ("pause too long", "1,2,3,90,90,90,86400;\n"),
    ("decimal number", "1.5,2,3,90,90,90,0;\n"),
]


@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class SequenceTest(StackTest):

    def setUp(self):
        for root in (self.web.workdir, os.path.join(self.web.workdir, "backup")):
            for name in os.listdir(root):
                if os.path.isfile(os.path.join(root, name)):
                    os.unlink(os.path.join(root, name))

    def store(self, text):
        with open(os.path.join(self.web.workdir, SEQUENCE_FILE), "w") as f:
            f.write(text)

    def upload(self, text):
        return self.web.post_json("/api/sequence.php", {"sequence": text})

    def test_listing_and_download(self):
        status, _, body = self.web.request("GET", "/api/sequence.php")
        self.assertEqual(status, 200)
        self.assertEqual(answer(body)["exists"], False)
        self.assertEqual(answer(body)["records"], [])

        self.store(GOOD_SEQUENCE)
        status, _, body = self.web.request("GET", "/api/sequence.php")
        reply = answer(body)
        self.assertEqual(reply["records"], [[0, 0, 0, 90, 90, 90, 0], [1000, -20, -500, 0, 180, 45, -1],
                                            [1, 2, 3, 4, 5, 6, 7], [8, 9, 10, 11, 12, 13, 2]])
        self.assertEqual(reply["text"], GOOD_SEQUENCE)

        status, headers, body = self.web.request("GET", "/api/sequence.php?download=1")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), GOOD_SEQUENCE)
        self.assertIn("attachment", headers.get("content-disposition", ""))

    def test_upload_replaces_the_sequence_and_keeps_the_old_one(self):
        old = "      5,       5,       5,      90,      90,      90,        0;\n"
        self.store(old)
        status, _, body = self.upload(GOOD_SEQUENCE)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(answer(body)["records"]), 4)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), GOOD_SEQUENCE)
        self.assertEqual(self.web.files(), [SEQUENCE_FILE])
        backups = os.listdir(os.path.join(self.web.workdir, "backup"))
        self.assertEqual(len(backups), 1)
        self.assertRegex(backups[0], r"^coordinates-\d+\.bot$")
        with open(os.path.join(self.web.workdir, "backup", backups[0])) as f:
            self.assertEqual(f.read(), old)

    def test_large_upload(self):
        big = "".join("% 7d, % 7d, % 7d, % 7d, % 7d, % 7d,        0;\n" % (i, -i, i % 50, 90, 0, 180)
                      for i in range(2000))
        self.assertGreater(len(big), 100000)
        status, _, body = self.upload(big)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(len(answer(body)["records"]), 2000)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), big)

    def test_a_record_without_its_final_semicolon_is_stored_with_it(self):
        for sent, stored, records in (
                ("1,2,3,90,90,90,7\n8,9,10,90,90,90,0", "1,2,3,90,90,90,7;\n8,9,10,90,90,90,0;", 2),
                ("1, 2, 3, 90, 90, 90, 0   # note\r\n", "1, 2, 3, 90, 90, 90, 0;   # note\r\n", 1),
                ("1,2,3,90,90,90,-1;\n4,5,6,0,0,0,2\n", "1,2,3,90,90,90,-1;\n4,5,6,0,0,0,2;\n", 2)):
            with self.subTest(sent=sent):
                status, _, body = self.upload(sent)
                self.assertEqual(status, 200, body)
                self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), stored)
                self.assertEqual(len(answer(body)["records"]), records)
                self.assertTrue(answer(body)["completed"])

    def test_errors_name_the_record_and_the_field(self):
        for text, words in (("1,2,3,90,90,90,0;\n1,2,x,90,90,90,0;\n", "line 2, record 2, field Z"),
                            ("1,2,3,90,90,90,0;\n4,5,6,90,200,90,0;\n", "record 2, field S4"),
                            ("1,2,3,90,90,90,0; 4,5,6,7,", "record 2: the last record has 4 of its 7 fields"),
                            ("1,2,3,90,90,90,0 8\n", "line 1, record 1")):
            with self.subTest(text=text):
                status, _, body = self.upload(text)
                self.assertEqual(status, 400, body)
                self.assertIn(words, answer(body)["error"])
                self.assertEqual(self.web.files(), [])

    def test_broken_uploads_are_refused_and_nothing_changes(self):
        self.store(GOOD_SEQUENCE)
        for name, text in BROKEN_SEQUENCES:
            with self.subTest(name):
                status, headers, body = self.upload(text)
                self.assertEqual(status, 400, body)
                reply = answer(body)
                self.assertFalse(reply["ok"])
                self.assertIn("line", reply["error"])
                self.assertTrue(reply["problems"])
                self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), GOOD_SEQUENCE)
                self.assertEqual(self.web.files(), [SEQUENCE_FILE])
                self.assertEqual(os.listdir(os.path.join(self.web.workdir, "backup")), [])

    def test_upload_while_an_order_is_pending_is_refused(self):
        self.store(GOOD_SEQUENCE)
        self.assertEqual(self.web.order("STORE")[0], 200)
        status, _, body = self.upload("1,2,3,90,90,90,0;\n")
        self.assertEqual(status, 409, body)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), GOOD_SEQUENCE)

@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class RequestGuardTest(StackTest):
    """What another site could make the operator's browser send, or a DNS
    rebinding attack ask for, is refused and writes nothing."""

    def setUp(self):
        for name in os.listdir(self.web.workdir):
            if os.path.isfile(os.path.join(self.web.workdir, name)):
                os.unlink(os.path.join(self.web.workdir, name))
        self.own = self.web.origin

    def cases(self):
        json_order = json.dumps({"order": "X,10"}).encode()
        json_seq = json.dumps({"sequence": "1,2,3,90,90,90,0;"}).encode()
        other = "http://127.0.0.1:%d" % (self.web.port + 1)
        return [
            # (what, method, path, body, headers, status)
            ("other origin", "POST", "/api/order.php", json_order, {"Origin": "http://evil.example"}, 403),
            ("opaque origin", "POST", "/api/order.php", json_order, {"Origin": "null"}, 403),
            ("other port", "POST", "/api/order.php", json_order, {"Origin": other}, 403),
            ("other scheme", "POST", "/api/order.php", json_order,
             {"Origin": self.own.replace("http:", "https:")}, 403),
            ("cross-site fetch", "POST", "/api/order.php", json_order, {"Sec-Fetch-Site": "cross-site"}, 403),
            ("same-site fetch", "POST", "/api/order.php", json_order, {"Sec-Fetch-Site": "same-site"}, 403),
            ("other referer", "POST", "/api/order.php", json_order, {"Referer": "http://evil.example/page"}, 403),
            ("text body", "POST", "/api/order.php", b"X,10", {"Content-Type": "text/plain"}, 403),
            ("form", "POST", "/api/order.php", b"order=X,10",
             {"Content-Type": "application/x-www-form-urlencoded"}, 403),
            ("multipart", "POST", "/api/order.php",
             b'--b\r\nContent-Disposition: form-data; name="order"\r\n\r\nX,10\r\n--b--\r\n',
             {"Content-Type": "multipart/form-data; boundary=b"}, 403),
            ("no custom header", "POST", "/api/order.php", json_order, {"X-Tetherix": ""}, 403),
            ("wrong custom header", "POST", "/api/order.php", json_order, {"X-Tetherix": "0"}, 403),
            ("other host", "POST", "/api/order.php", json_order, {"Host": "evil.example:%d" % self.web.port}, 421),
            ("host with a loopback prefix", "POST", "/api/order.php", json_order,
             {"Host": "127.0.0.1.evil.example"}, 421),
            ("upload from another origin", "POST", "/api/sequence.php", json_seq, {"Origin": "http://evil.example"}, 403),
            ("upload as a form", "POST", "/api/sequence.php", b"sequence=1,2,3,90,90,90,0;",
             {"Content-Type": "application/x-www-form-urlencoded"}, 403),
            ("state read by another origin", "GET", "/api/state.php", None, {"Origin": "http://evil.example"}, 403),
            ("state read cross-site", "GET", "/api/state.php", None, {"Sec-Fetch-Site": "cross-site"}, 403),
            ("state under another host", "GET", "/api/state.php", None, {"Host": "evil.example"}, 421),
            ("sequence under another host", "GET", "/api/sequence.php", None, {"Host": "evil.example"}, 421),
        ]

    def test_refused_requests_write_nothing(self):
        for what, method, path, body, extra, status in self.cases():
            with self.subTest(what):
                headers = dict(PAGE_HEADERS) if method == "POST" else {}
                headers.update(extra)
                headers = {k: v for k, v in headers.items() if v != ""}
                got, _, reply = self.web.request(method, path, body, headers)
                self.assertEqual(got, status, reply)
                self.assertFalse(answer(reply)["ok"])
                self.assertEqual(self.web.files(), [])
                self.assertEqual(self.web.order_log(), [])

    def test_the_page_own_requests_pass(self):
        for extra in ({"Origin": self.own}, {"Sec-Fetch-Site": "same-origin"}, {"Referer": self.own + "/"},
                      {"Host": "localhost:%d" % self.web.port}, {}):
            with self.subTest(extra):
                status, _, body = self.web.order("X,1", extra)
                self.assertEqual(status, 200, body)
                os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))
                status, _, body = self.web.request("GET", "/api/state.php", headers=extra)
                self.assertEqual(status, 200, body)


@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class JogProducerTest(StackTest):
    """api/jog.php: start, renew and stop a hold-to-jog; the files it writes."""

    ALIVE = "TetherixJog.alive"

    def setUp(self):
        for name in os.listdir(self.web.workdir):
            if os.path.isfile(os.path.join(self.web.workdir, name)):
                os.unlink(os.path.join(self.web.workdir, name))

    def jog(self, data, headers=None):
        h = dict(PAGE_HEADERS)
        h.update(headers or {})
        status, _, body = self.web.request("POST", "/api/jog.php", json.dumps(data).encode(), h)
        return status, answer(body)

    def mode(self, name):
        return os.stat(os.path.join(self.web.workdir, name)).st_mode & 0o777

    def test_start_renew_stop(self):
        status, reply = self.jog({"action": "start", "axis": "X", "dir": 1})
        self.assertEqual((status, reply), (200, {"ok": True, "order": "JOG,X,1"}))
        self.assertEqual(self.web.read(COMMAND_FILE), b"JOG,X,1")
        self.assertEqual(self.mode(COMMAND_FILE), 0o640)
        self.assertEqual(self.mode(ORDER_LOG), 0o640)
        self.assertEqual(self.mode(self.ALIVE) & 0o027, 0)
        self.assertEqual(self.jog({"action": "start", "axis": "Y", "dir": -1})[0], 409)
        alive = os.path.join(self.web.workdir, self.ALIVE)
        os.utime(alive, (time.time() - 5, time.time() - 5))
        self.assertEqual(self.jog({"action": "renew"}), (200, {"ok": True, "jogging": True}))
        self.assertLess(time.time() - os.stat(alive).st_mtime, 2)
        self.assertEqual(self.jog({"action": "stop"}), (200, {"ok": True}))
        self.assertFalse(os.path.exists(alive))
        self.assertEqual(self.web.read(COMMAND_FILE), b"JOGSTOP")
        # Once the jog has ended a renewal revives nothing.
        self.assertEqual(self.jog({"action": "renew"}), (200, {"ok": True, "jogging": False}))
        self.assertFalse(os.path.exists(alive))
        self.assertEqual([l.split(" ", 3)[3] for l in self.web.order_log()], ["JOG,X,1"])

    def test_jogstop_never_replaces_another_order(self):
        self.assertEqual(self.web.order("X,10")[0], 200)
        for stop in (lambda: self.jog({"action": "stop"})[0], lambda: self.web.order("JOGSTOP")[0]):
            self.assertEqual(stop(), 200)
            self.assertEqual(self.web.read(COMMAND_FILE), b"X,10")

    def test_bad_jogs_are_refused_and_nothing_written(self):
        cases = [({"action": "start", "axis": "W", "dir": 1}, 400, "axis"),
                 ({"action": "start", "axis": "X", "dir": 2}, 400, "dir"),
                 ({"action": "start", "axis": "X", "dir": "1"}, 400, "dir"),
                 ({"action": "start", "axis": "P1"}, 400, "dir"),
                 ({"action": "spin"}, 400, "start, renew or stop"),
                 ({"axis": "X"}, 400, "action"),
                 ({"action": "start", "axis": "X", "dir": 1}, 403, "origin")]
        for data, status, words in cases:
            with self.subTest(data=data):
                headers = {"Origin": "http://evil.example"} if status == 403 else None
                got, reply = self.jog(data, headers)
                self.assertEqual(got, status, reply)
                self.assertIn(words, reply["error"])
                self.assertEqual(self.web.files(), [])
        status, _, body = self.web.order("JOG,X,1")
        self.assertEqual(status, 400)
        self.assertIn("api/jog.php", answer(body)["error"])
        self.assertEqual(self.web.files(), [])


@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class OrderTimeLimitTest(unittest.TestCase):
    """The longest order allowed is a setting of the scripts."""

    @classmethod
    def setUpClass(cls):
        cls.web = WebStack(env={"TETHERIX_MAX_ORDER_S": "0.5"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def test_orders_longer_than_the_limit_are_refused(self):
        # X,5000 from home: about 3700 ticks of 100 us and 7400 winch pulses
        # of 50 us, 0.74 s; P2,30 takes 0.68 s; M1,4000 0.6 s.
        for text, status in (("X,5000", 400), ("X,2000", 200), ("P2,30", 400), ("P2,20", 200),
                             ("M1,4000", 400), ("M1,3000", 200), ("Servo3,90", 200), ("STOP", 200)):
            with self.subTest(order=text):
                got, _, body = self.web.order(text)
                self.assertEqual(got, status, body)
                if status == 400:
                    self.assertIn("limited to 0.5 s", answer(body)["error"])
                    self.assertEqual(self.web.files(), [])
                else:
                    os.unlink(os.path.join(self.web.workdir, COMMAND_FILE))
        # A slow replay record takes 3 ms a tick.
        with open(os.path.join(self.web.workdir, SEQUENCE_FILE), "w") as f:
            f.write("0, 0, -1000, 90, 90, 90, -1;\n")
        status, _, body = self.web.order("REPLAY")
        self.assertEqual(status, 400, body)
        self.assertIn("record 1", answer(body)["error"])


@unittest.skipIf(missing_programs(controller=True), "not built or not installed: %s"
                 % ", ".join(missing_programs(controller=True)))
class StopWhileRunningTest(unittest.TestCase):
    """STOP is taken while the real controller moves (simulated board in
    real time)."""

    def test_stop_is_accepted_while_an_order_runs(self):
        with WebStack(controller=True, sim_speed="1") as web:
            status, _, body = web.order("X,8000")
            self.assertEqual(status, 200, body)
            deadline = time.time() + 5
            while "commandsLine='X,8000'" not in web.controller_log() and time.time() < deadline:
                time.sleep(0.01)
            self.assertEqual(web.order("Y,10")[0], 409)
            status, _, body = web.order("STOP")
            self.assertEqual(status, 200, body)
            web.wait_idle()
            self.assertEqual([l.split(" ", 3)[3] for l in web.order_log()], ["X,8000", "STOP"])


@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class JobLibraryTest(unittest.TestCase):
    GOOD = "0, 0, -100, 90, 90, 90, 0;\n100, 0, 0, 90, 90, 90, 1;\n"

    def act(self, web, **data):
        status, _, body = web.post_json("/api/jobs.php", data)
        return status, answer(body)

    def listing(self, web):
        status, _, body = web.request("GET", "/api/jobs.php")
        self.assertEqual(status, 200, body)
        return answer(body)

    def test_jobs_are_saved_renamed_loaded_and_deleted(self):
        with WebStack(env={"TETHERIX_MAX_JOBS": "3", "TETHERIX_MAX_BACKUPS": "2"}) as web:
            self.assertEqual(self.listing(web)["jobs"], [])
            self.assertEqual(self.act(web, action="save", name="square", sequence=self.GOOD)[0], 200)
            # a sequence is checked as an upload is; the missing ";" is added
            status, a = self.act(web, action="save", name="broken", sequence="1, 2, 3,\n")
            self.assertEqual(status, 400)
            self.assertIn("7 fields", a["error"])
            self.assertEqual(self.act(web, action="save", name="line", sequence="0, 0, 0, 90, 90, 90, 0")[0], 200)
            status, a = self.act(web, action="save", name="square", sequence=self.GOOD)
            self.assertEqual(status, 409, a)
            self.assertEqual(self.act(web, action="save", name="square", sequence=self.GOOD, replace=True)[0], 200)
            for bad in ("", "../x", ".hidden", "a/b", "x" * 65, "a\nb", "trailing "):
                with self.subTest(name=bad):
                    self.assertEqual(self.act(web, action="save", name=bad, sequence=self.GOOD)[0], 400)
            jobs = self.listing(web)["jobs"]
            self.assertEqual([(j["name"], j["records"]) for j in jobs], [("line", 1), ("square", 2)])
            status, _, body = web.request("GET", "/api/jobs.php?job=line&download=1")
            self.assertEqual((status, body), (200, b"0, 0, 0, 90, 90, 90, 0;"))
            # rename, not over another job
            self.assertEqual(self.act(web, action="rename", name="line", to="square")[0], 409)
            self.assertEqual(self.act(web, action="rename", name="line", to="point")[0], 200)
            self.assertEqual(self.act(web, action="rename", name="line", to="x")[0], 404)
            # loading makes it the stored sequence and backs up the one before
            web.post_json("/api/sequence.php", {"sequence": "5, 5, 5, 90, 90, 90, 0;\n"})
            self.assertEqual(self.act(web, action="load", name="square")[0], 200)
            self.assertEqual(web.read(SEQUENCE_FILE).decode(), self.GOOD)
            backups = self.listing(web)["backups"]
            self.assertEqual(len(backups), 1)
            self.assertRegex(backups[0]["file"], r"^coordinates-\d+\.bot$")
            # a backup is restored; the caps keep at most two backups
            self.assertEqual(self.act(web, action="restore", backup=backups[0]["file"])[0], 200)
            self.assertEqual(web.read(SEQUENCE_FILE), b"5, 5, 5, 90, 90, 90, 0;\n")
            for i in range(3):
                self.assertEqual(self.act(web, action="load", name="point")[0], 200)
            self.assertEqual(len(self.listing(web)["backups"]), 2)
            self.assertEqual(self.act(web, action="restore", backup="../orders.log")[0], 400)
            self.assertEqual(self.act(web, action="restore", backup="coordinates-1.bot")[0], 404)
            # the library's cap
            self.assertEqual(self.act(web, action="save", name="third", sequence=self.GOOD)[0], 200)
            status, a = self.act(web, action="save", name="fourth", sequence=self.GOOD)
            self.assertEqual(status, 409)
            self.assertIn("full", a["error"])
            self.assertEqual(self.act(web, action="delete", name="third")[0], 200)
            self.assertEqual(self.act(web, action="delete", name="third")[0], 404)
            # not while an order is pending
            self.assertEqual(web.order("X,10")[0], 200)
            self.assertEqual(self.act(web, action="load", name="point")[0], 409)
            self.assertEqual(self.act(web, action="frobnicate")[0], 400)
            # a cross-site form cannot reach it
            status, _, _ = web.post_text("/api/jobs.php", '{"action": "delete", "name": "point"}')
            self.assertEqual(status, 403)
            self.assertEqual([j["name"] for j in self.listing(web)["jobs"]], ["point", "square"])


@unittest.skipIf(missing_programs(), "not built or not installed: %s" % ", ".join(missing_programs()))
class OrderLogCapTest(unittest.TestCase):
    def test_the_order_log_is_rotated_at_its_cap(self):
        # A cap of 4 KiB: old lines go to orders.log.1, none is lost, and
        # neither file grows past the cap.
        with WebStack(env={"TETHERIX_ORDER_LOG_BYTES": "4096"}) as web:
            path = os.path.join(web.workdir, ORDER_LOG)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                codes = list(pool.map(lambda i: web.order("STOP")[0], range(150)))
            self.assertEqual(codes, [200] * 150)
            with open(path + ".1") as f:
                old = f.read().splitlines()
            self.assertGreater(len(old), 0)
            self.assertLessEqual(os.path.getsize(path), 4096)
            self.assertLessEqual(os.path.getsize(path + ".1"), 4096 + 200)
            # what the last rotation dropped was one file's worth at most
            self.assertGreaterEqual(len(old) + len(web.order_log()), 150 - 4096 // 40)
            self.assertTrue(all(l.endswith(" STOP") for l in old + web.order_log()))


@unittest.skipIf(missing_programs(tls=True), "not built or not installed: %s"
                 % ", ".join(missing_programs(tls=True)))
class RemoteOperationTest(unittest.TestCase):
    """The page over HTTPS with a login: the scripts run only for a logged-in
    operator, and the order log names the operator."""

    def test_login_and_order_over_https(self):
        import base64
        with WebStack(tls=True) as web:
            status, headers, _ = web.request("GET", "/api/state.php")
            self.assertEqual(status, 401)
            self.assertIn("Basic", headers.get("www-authenticate", ""))
            status, _, _ = web.order("X,10")
            self.assertEqual(status, 401)
            self.assertEqual(web.files(), [])
            cred = base64.b64encode(("%s:%s" % (web.user, web.password)).encode()).decode()
            login = {"Authorization": "Basic " + cred}
            status, _, body = web.order("X,10", dict(login, Origin=web.origin))
            self.assertEqual(status, 200, body)
            self.assertRegex(web.order_log()[-1], r" 127\.0\.0\.1 operator X,10$")
            status, _, body = web.order("STOP", dict(login, Origin="http://127.0.0.1:%d" % web.port))
            self.assertEqual(status, 403, body)

    def test_api_keys_over_https(self):
        with WebStack(tls=True) as web:
            def bearer(name):
                return {"Authorization": "Bearer " + web.key[name]}
            # a read-only key reads the state but cannot order
            status, _, body = web.request("GET", "/api/state.php", headers=bearer("viewer"))
            self.assertEqual(status, 200, body)
            self.assertEqual(answer(body)["user"], "key:viewer")
            status, _, body = web.order("X,10", bearer("viewer"))
            self.assertEqual(status, 403, body)
            self.assertIn(b"may only read", body)
            self.assertEqual(web.files(), [])
            # the other one orders, and the order log names it
            status, _, body = web.order("X,10", bearer("robot-script"))
            self.assertEqual(status, 200, body)
            self.assertRegex(web.order_log()[-1], r" 127\.0\.0\.1 key:robot-script X,10$")
            status, _, body = web.order("X,10", {"Authorization": "Bearer " + "0" * 64})
            self.assertEqual(status, 401, body)
            # the answers of the page and the scripts carry the security headers
            for path in ("/", "/api/state.php"):
                _, headers, _ = web.request("GET", path, headers=bearer("viewer"))
                self.assertEqual(headers.get("x-content-type-options"), "nosniff", path)
                self.assertEqual(headers.get("referrer-policy"), "same-origin", path)
                self.assertIn("default-src 'self'", headers.get("content-security-policy", ""), path)
                self.assertIn("frame-ancestors 'none'", headers.get("content-security-policy", ""), path)


if __name__ == "__main__":
    unittest.main()
