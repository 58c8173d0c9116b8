"""bindings/python/vorn.py against the emulated phone: each call of the
binding, its errors as the library gives them, and a file there and back.
Run by CTest with VORN_LIBRARY (libvorn.so), VORN_PHONE (vorn_phone) and
PYTHONPATH (bindings/python) set."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import vorn

START_BOUND_S = 10  # the phone's start, bounded


class Binding(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vorn-python.")
        self.root = os.path.join(self.work, "root")
        for path, data in {"notes.txt": b"hello", "Pictures/a.jpg": b"j" * 1234,
                           "Pictures/trip/b.jpg": b"bb"}.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        self.device = os.path.join(self.work, "phone")
        self.phone = subprocess.Popen(
            [os.environ["VORN_PHONE"], "--root", self.root, "--strict-framing",
             "--link", self.device], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + START_BOUND_S
        while not os.path.exists(self.device) and time.monotonic() < end:
            self.assertIsNone(self.phone.poll(), "the emulated phone ended")
            time.sleep(0.02)
        self.assertTrue(os.path.exists(self.device), "the emulated phone did not start")

    def tearDown(self):
        self.phone.terminate()
        self.phone.wait(timeout=START_BOUND_S)
        shutil.rmtree(self.work)

    def test_lists_stats_and_walks(self):
        with vorn.Session(self.device) as s:
            self.assertEqual([(e.name, e.is_folder) for e in s.list("/")],
                             [("Pictures", True), ("notes.txt", False)])
            a = s.stat("Pictures/a.jpg")
            self.assertEqual((a.name, a.is_folder, a.size), ("a.jpg", False, 1234))
            self.assertEqual([(p, d) for p, _, d in s.walk("/")],
                             [("Pictures", 0), ("Pictures/trip", 1), ("Pictures/trip/b.jpg", 2),
                              ("Pictures/a.jpg", 1), ("notes.txt", 0)])
            skipped = s.walk("Pictures", skip=lambda path, e: path == "trip")
            self.assertEqual([p for p, _, _ in skipped], ["trip", "a.jpg"])

    def test_a_file_there_and_back(self):
        local = os.path.join(self.work, "up.bin")
        data = bytes(range(256)) * 40
        with open(local, "wb") as f:
            f.write(data)
        with vorn.Session(self.device) as s:
            s.mkdir("Up")
            s.put(local, "Up")
            with open(os.path.join(self.root, "Up", "up.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            back = os.path.join(self.work, "back.bin")
            s.get("Up/up.bin", back)
            with open(back, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(s.read("notes.txt"), b"hello")
            s.delete("Up/up.bin")
            s.delete("Up")
            self.assertFalse(os.path.exists(os.path.join(self.root, "Up")))

    def test_errors_as_the_library_gives_them(self):
        with vorn.Session(self.device) as s:
            with self.assertRaises(vorn.Error) as refused:
                s.read("Pictures/none.jpg")
            self.assertEqual(refused.exception.code, vorn.VORN_ERR_REFUSED)
            self.assertEqual(refused.exception.name, "VORN_ERR_REFUSED")
            self.assertEqual(refused.exception.response, 0xC4)
            self.assertIn("none.jpg", refused.exception.text)
            with self.assertRaises(vorn.Error) as invalid:
                s.list("a//b")
            self.assertEqual(invalid.exception.code, vorn.VORN_ERR_INVALID)
            with self.assertRaises(vorn.Error) as exists:
                s.mkdir("Pictures")
            self.assertEqual(exists.exception.code, vorn.VORN_ERR_EXISTS)
            self.assertEqual(len(s.list("Pictures/trip")), 1, "the session goes on")
        with self.assertRaises(vorn.Error) as closed:
            s.list("/")
        self.assertEqual(closed.exception.code, vorn.VORN_ERR_INVALID)
        with self.assertRaises(vorn.Error) as no_device:
            vorn.Session(os.path.join(self.work, "no-such-port"))
        self.assertIn("no-such-port", no_device.exception.text)

    def test_version(self):
        self.assertRegex(vorn.version(), r"^\d+\.\d+(\.\d+)?$")


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
