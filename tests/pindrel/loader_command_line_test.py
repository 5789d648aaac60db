#!/usr/bin/env python3
"""The loader's command line: what pindrel does before it registers, removes or serves.

-h or --help prints the usage; an argument it does not know (a typo of a switch among them), or a
registration switch beside another argument, is a usage error: exit 2, the reason on the error output,
nothing registered, no unit written, no loader started, whatever else the line holds (--foreground
too). Without arguments, unregistered, it still says so and ends with 1.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, SiteTest, files_below, run_tests  # noqa: E402

PINDREL = os.path.join(BIN, "pindrel")


def environment(root):
    env = dict(os.environ, QUORVEX_ROOT=root, QUORVEX_RUNTIME=os.path.join(root, "run"),
               QUORVEX_SYSTEMD_UNIT_DIR=os.path.join(root, "units"), QUORVEX_SYSTEMCTL="",
               QUORVEX_SYSLOG_SOCKET=os.path.join(root, "syslog.sock"), QUORVEX_ADMIN_GROUP="qvtestadm",
               QUORVEX_GROUPADD=os.path.join(root, "no-such-groupadd"))
    env.pop("NOTIFY_SOCKET", None)
    return env


class LoaderCommandLineTest(SiteTest):
    def test_unknown_arguments_are_usage_errors_that_touch_nothing(self):
        usage = "usage: pindrel"
        cases = [
            # arguments, exit code, start of the standard output, text on the error output
            (["--help"], 0, usage, ""),
            (["-bogus"], 2, "", "pindrel: unknown argument -bogus\n" + usage),
            (["-h"], 0, usage, ""),
            (["--foreground=yes"], 2, "", "pindrel: --foreground takes no value\n" + usage),
            (["bogus"], 2, "", "pindrel: unknown argument bogus\n"),
            (["-Servce"], 2, "", "pindrel: unknown argument -Servce\n"),
            (["-install"], 2, "", "pindrel: unknown argument -install\n"),
            (["-Service x"], 2, "", "pindrel: unknown argument -Service x\n"),
            # --foreground does not make a bad line start the loader.
            (["-bogus", "--foreground"], 2, "", "pindrel: unknown argument -bogus\n"),
            (["--foreground", "/bogus"], 2, "", "pindrel: unknown argument /bogus\n"),
            (["--no-such-option"], 2, "", "pindrel: unknown argument --no-such-option\n"),
            (["-Service", "--foreground"], 2, "", "pindrel: a registration switch stands alone: -Service\n"),
            (["-remove", "-Service"], 2, "", "pindrel: a registration switch stands alone: -remove\n"),
            ([], 1, "", "pindrel: not registered"),
        ]
        for args, code, out, err in cases:
            with tempfile.TemporaryDirectory(prefix="qv_loader_args_") as root:
                try:
                    r = subprocess.run([PINDREL] + args, env=environment(root), capture_output=True, text=True,
                                       stdin=subprocess.DEVNULL, timeout=20)
                except subprocess.TimeoutExpired:
                    self.check(False, "pindrel %s did not end: it started the loader" % args)
                    continue
                self.check(r.returncode == code and r.stdout.startswith(out) and (out or r.stdout == "") and
                           err in r.stderr and (err or r.stderr == ""), "pindrel %s: %r" % (args, r))
                self.check(files_below(root) == [],
                           "pindrel %s left the root as it was: %r" % (args, files_below(root)))


if __name__ == "__main__":
    sys.exit(run_tests())
