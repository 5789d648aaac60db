#!/usr/bin/env python3
"""The operator programs share one convention: --help prints the usage to standard output and exits
0; a usage error prints to standard error only and exits 2."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, run_tests  # noqa: E402

# Each program's usage errors: an unknown option, and (for programs with commands) a command it does
# not have. qmaildrop's positional arguments are a folder and a mailbox, so it has only the first.
BAD = [["--no-such-option"], ["no-such-command", "x"]]
PROGRAMS = {p: BAD for p in ["ostrel", "pindrel", "qsite", "qadmin", "qreg", "qkeys", "quorvexctl", "qsysinfo"]}
PROGRAMS["qmaildrop"] = BAD[:1]
# The benchmarks take numbers only: a word, a number out of range, and too many arguments.
for bench in ["store_bench", "scale_bench", "delivery_bench", "datatier_bench", "list_distribution_bench",
              "pop3_copy_bench", "tracelog_bench", "database_check_bench"]:
    PROGRAMS[bench] = [["--no-such-option"], ["0"], ["1", "1", "1", "1", "1"]]


def run(program, args, root):
    env = dict(os.environ, QUORVEX_ROOT=root, QUORVEX_RUNTIME=os.path.join(root, "run"))
    env.pop("QUORVEX_ADMIN_PASSWORD", None)
    return subprocess.run([os.path.join(BIN, program)] + args, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)


class HelpConventionTest(unittest.TestCase):
    def test_help_and_usage_errors(self):
        with tempfile.TemporaryDirectory(prefix="qvhelp.") as root:
            for program, bad in PROGRAMS.items():
                with self.subTest(program=program):
                    r = run(program, ["--help"], root)
                    self.assertTrue((r.returncode, r.stderr) == (0, "") and r.stdout.startswith("usage: " + program),
                                    "%s --help: %d %r %r" % (program, r.returncode, r.stdout[:80], r.stderr[:200]))
                for args in bad:
                    with self.subTest(program=program, args=args):
                        r = run(program, args, root)
                        self.assertTrue(r.returncode == 2 and r.stdout == "" and r.stderr,
                                        "%s %s: %d %r %r" % (program, args, r.returncode, r.stdout[:80], r.stderr[:200]))


if __name__ == "__main__":
    sys.exit(run_tests())
