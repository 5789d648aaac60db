#!/usr/bin/env python3
"""The programs share one convention: -h and --help print the usage to standard output and exit 0; a
usage error prints to standard error only and exits 2. A long option with a value takes it as the next
word or after '=' (--opt=value); "--flag=value" for an option without a value is a usage error. The
console and the kit read their command line without a display."""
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


# Every installed program: its -h, one value option given as --opt=value (what it then says shows the
# value was taken: exit code and the first line on the error output, or a line of the standard output),
# and a flag given a value. "ROOT" stands for the test's installation root.
INSTALLED = [
    # program, --opt=value arguments, exit code, first error line or ("stdout", a line of it), flag=value
    ("ostrel", None, None, None, ["--help=x"]),
    ("pindrel", None, None, None, ["--foreground=yes"]),
    ("qadmin", ["--port=0", "mailbox-list"], 2, "qadmin: --port 0: a port is a number from 1 to 65535",
     ["--help=x"]),
    ("quorvexctl", ["--socket=ROOT/none.sock", "list"], 1,
     "quorvexctl: cannot reach the loader at ROOT/none.sock: No such file or directory (is pindrel running?)",
     ["--help=x", "list"]),
    ("quorvexctl", ["add", "vha", "a.test", "127.0.0.1:25:110:2417", "--boot=9"], 2,
     "quorvexctl: --boot takes 0 to 7", None),
    ("qsite", ["--root=ROOT/none", "version"], 1, "qsite: root ROOT/none: No such file or directory",
     ["--help=x", "version"]),
    ("qreg", ["--root=ROOT/none", "list", "HKLM\\SOFTWARE"], 1,
     "qreg: root ROOT/none: No such file or directory (make the folder first for a new tree)", ["--help=x"]),
    ("qkeys", ["--root=ROOT", "check"], 1, "qkeys: ROOT/quorvex.keys: no key file", ["--help=x", "check"]),
    ("qmaildrop", ["--copies=0", "f", "b"], 2, "qmaildrop: --copies 0: a number from 1 up", ["--raw=1", "f", "b"]),
    ("qsysinfo", ["--helper=ROOT/none.so"], 0, ("stdout", "account-helper: unloadable"), ["--help=x"]),
    ("brondel", ["--port=0"], 2, "brondel: --port needs a port number from 1 to 65535", ["--help=x"]),
    ("kettrane", None, None, None, ["--help=x"]),
    ("kettrane-exchange", ["--port=0", "clear", "h", "u"], 2,
     "kettrane-exchange: --port 0: a port is a number from 1 to 65535", ["--help=x", "clear", "h", "u"]),
]
QT_PROGRAMS = {"brondel", "kettrane"}
# The kit's only words are its commands: a flag with a value is a command it does not have.
FLAG_SAID = {"kettrane": "kettrane: unknown command: --help=x"}


def run(program, args, root):
    env = dict(os.environ, QUORVEX_ROOT=root, QUORVEX_RUNTIME=os.path.join(root, "run"))
    env.pop("QUORVEX_ADMIN_PASSWORD", None)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)  # the command line is read before any display is needed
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

    def test_short_help_and_option_values(self):
        with tempfile.TemporaryDirectory(prefix="qvopts.") as root:
            for program, given, code, said, flag in INSTALLED:
                if program in QT_PROGRAMS and not os.path.exists(os.path.join(BIN, program)):
                    continue  # built without Qt
                with self.subTest(program=program, args="-h"):
                    r = run(program, ["-h"], root)
                    self.assertTrue((r.returncode, r.stderr) == (0, "") and r.stdout.startswith("usage: " + program),
                                    "%s -h: %d %r %r" % (program, r.returncode, r.stdout[:80], r.stderr[:200]))
                if given:
                    args = [a.replace("ROOT", root) for a in given]
                    with self.subTest(program=program, args=args):
                        r = run(program, args, root)
                        if isinstance(said, tuple):
                            ok = r.returncode == code and said[1] in r.stdout.splitlines()
                        else:
                            ok = r.returncode == code and r.stderr.splitlines()[:1] == [said.replace("ROOT", root)]
                        self.assertTrue(ok, "%s %s: %d %r %r" % (program, args, r.returncode, r.stdout[:200],
                                                                 r.stderr[:200]))
                if flag:
                    with self.subTest(program=program, args=flag):
                        r = run(program, flag, root)
                        said = FLAG_SAID.get(program, "%s: %s takes no value" % (program, flag[0].split("=")[0]))
                        self.assertTrue(r.returncode == 2 and r.stdout == "" and r.stderr.splitlines()[:1] == [said],
                                        "%s %s: %d %r %r" % (program, flag, r.returncode, r.stdout[:80],
                                                             r.stderr[:200]))


if __name__ == "__main__":
    sys.exit(run_tests())
