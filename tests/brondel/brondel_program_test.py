#!/usr/bin/env python3
"""The console program without a display: --help prints the usage and a usage error says what is
wrong as before, and a start without a display says so and exits 1 (as the client kit does) instead
of Qt's abort; so does a start whose display cannot be reached, for the console and the client kit."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, run_tests  # noqa: E402

BRONDEL = os.path.join(BIN, "brondel")
KETTRANE = os.path.join(BIN, "kettrane")


class ConsoleProgramTest(unittest.TestCase):
    def test_without_a_display(self):
        if not os.path.exists(BRONDEL):
            self.skipTest("brondel is not built (Qt 6 is missing)")
        headless = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            headless.pop(name, None)
        cases = [
            # arguments, exit code, start of the standard output, start of the error output
            (["--help"], 0, "usage: brondel", ""),
            (["--port"], 2, "", "brondel: "),
            ([], 1, "", "brondel: no display to show the console on (DISPLAY and WAYLAND_DISPLAY are not set)\n"
                        "usage: brondel"),
            (["--host", "127.0.0.1", "--port", "2417"], 1, "", "brondel: no display"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = subprocess.run([BRONDEL] + args, env=headless, capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(r.returncode, code, r)
                self.assertTrue(r.stdout.startswith(out) and (out or r.stdout == ""), r)
                self.assertTrue(r.stderr.startswith(err) and (err or r.stderr == ""), r)

    def test_unreachable_display(self):
        runtime = os.path.join(os.environ.get("TMPDIR", "/tmp"), "qv-no-wayland-%d" % os.getpid())
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.addCleanup(os.rmdir, runtime)
        displays = [
            ("X display nobody serves", {"DISPLAY": ":77"}),
            ("dead Wayland socket", {"WAYLAND_DISPLAY": "wayland-gone", "XDG_RUNTIME_DIR": runtime}),
        ]
        for program in (BRONDEL, KETTRANE):
            if not os.path.exists(program):
                self.skipTest("%s is not built (Qt 6 is missing)" % program)
            name = os.path.basename(program)
            for what, values in displays:
                with self.subTest(program=name, display=what):
                    env = dict(os.environ)
                    for key in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
                        env.pop(key, None)
                    env.update(values)
                    r = subprocess.run([program], env=env, capture_output=True, text=True,
                                       stdin=subprocess.DEVNULL, timeout=60)
                    self.assertEqual(r.returncode, 1, r)
                    self.assertIn("%s: the display cannot be reached" % name, r.stderr)
                    self.assertEqual(r.stdout, "", r)


if __name__ == "__main__":
    sys.exit(run_tests())
