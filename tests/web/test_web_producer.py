"""The producer scripts over HTTP, through zorval's FastCGI gateway and
php-cgi: which orders become a command file, and that nothing is written or
overwritten otherwise. No controller runs here, so a written command file
stays in place to be looked at."""
import concurrent.futures
import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webstack import COMMAND_FILE, SEQUENCE_FILE, WebStack, missing_programs  # noqa: E402

ACCEPTED = [
    "STORE", "DELETEALL", "INIT", "REPLAY",
    "X,10", "X,-250", "Y,+5", "Z,0", "Z,-0", "X,007",
    "Servo3,-200", "Servo4,15", "Servo5,180",
    "P1,-20", "P2,20", "M1,1", "M2,-1", "M3,3",
    "X,2147483647", "Y,-2147483648", "Servo5,+2147483647",
]

REFUSED = [
    b"X,", b"Servo3,", b"M1,+", b"P2,-",            # no number
    b"X,10 ", b"X,10\r\n", b"INIT\n", b"X,10abc",    # text after the item
    b"X,1.5", b"X,1e3", b"X,0x10", b"X, 10", b" X,10",
    b"X,10Y,5", b"STORE INIT", b"INITREPLAY",        # two items
    b"REPLAYSTORE", b"STORE\nX,5",
    b"X,2147483648", b"Y,-2147483649",               # past 32 bits
    b"Z,99999999999999999999", b"M2,-00000000004294967296",
    b"X,1\x00", b"\x00INIT", b"\xff\xfeX,1", b"X,\xd9\xa3",  # binary bytes
    b"init", b"x,10", b"Servo6,1", b"M4,1", b"P3,1", b"X10", b"X;10",
    b"A" * 5000,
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

    def order(self, text):
        return self.web.post_text("/api/order.php", text)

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

    def test_order_from_a_form_field(self):
        body = urllib.parse.urlencode({"order": "Servo4,-15"})
        status, _, reply = self.web.request("POST", "/api/order.php", body,
                                            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.web.read(COMMAND_FILE), b"Servo4,-15")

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
        for body, headers in ((b"", {"Content-Type": "text/plain"}),
                              ("order=", {"Content-Type": "application/x-www-form-urlencoded"})):
            with self.subTest(body=body):
                status, _, reply = self.web.request("POST", "/api/order.php", body, headers)
                self.assertEqual(status, 400, reply)
                self.assertEqual(self.web.files(), [])

    def test_form_without_the_order_field_is_refused(self):
        status, _, body = self.web.request("POST", "/api/order.php", "other=INIT",
                                           {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 400, body)
        self.assertIn("order", answer(body)["error"])
        self.assertEqual(self.web.files(), [])

    def test_get_on_the_order_script_is_refused(self):
        status, headers, body = self.web.request("GET", "/api/order.php?order=INIT")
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
        status, _, body = self.web.post_text("/api/sequence.php", GOOD_SEQUENCE)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(answer(body)["records"]), 4)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), GOOD_SEQUENCE)
        self.assertEqual(self.web.files(), [SEQUENCE_FILE])
        backups = os.listdir(os.path.join(self.web.workdir, "backup"))
        self.assertEqual(len(backups), 1)
        self.assertRegex(backups[0], r"^coordinates-\d+\.bot$")
        with open(os.path.join(self.web.workdir, "backup", backups[0])) as f:
            self.assertEqual(f.read(), old)

    def test_large_upload_and_upload_as_a_form_file(self):
        big = "".join("% 7d, % 7d, % 7d, % 7d, % 7d, % 7d,        0;\n" % (i, -i, i % 50, 90, 0, 180)
                      for i in range(2000))
        self.assertGreater(len(big), 100000)
        status, _, body = self.web.post_text("/api/sequence.php", big)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(len(answer(body)["records"]), 2000)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), big)

        boundary = "----tetherix"
        form = ("--%s\r\nContent-Disposition: form-data; name=\"sequence\"; filename=\"a.bot\"\r\n"
                "Content-Type: text/plain\r\n\r\n%s\r\n--%s--\r\n" % (boundary, GOOD_SEQUENCE, boundary))
        status, _, body = self.web.request("POST", "/api/sequence.php", form.encode(),
                                           {"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), GOOD_SEQUENCE)

    def test_broken_uploads_are_refused_and_nothing_changes(self):
        self.store(GOOD_SEQUENCE)
        for name, text in BROKEN_SEQUENCES:
            with self.subTest(name):
                status, headers, body = self.web.post_text("/api/sequence.php", text)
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
        self.assertEqual(self.web.post_text("/api/order.php", "STORE")[0], 200)
        status, _, body = self.web.post_text("/api/sequence.php", "1,2,3,90,90,90,0;\n")
        self.assertEqual(status, 409, body)
        self.assertEqual(self.web.read(SEQUENCE_FILE).decode(), GOOD_SEQUENCE)


if __name__ == "__main__":
    unittest.main()
