#!/usr/bin/env python3
"""The engine's command line: what ostrel does before it serves.

--help prints the usage; an argument it does not know is a usage error; a start by hand, without the
client link its launcher hands it on descriptor 3, says so and ends. None of them touches the
installation root (no key file, no registry store). The registration switches still register and
unregister the engine, and a start by its launcher (qsite) still serves.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, OSTREL, QREG, SiteTest, files_below, run_tests  # noqa: E402

QSITE = os.path.join(BIN, "qsite")
CLASS = "HKCR\\Quorvex.ServerSite"


def environment(root):
    return dict(os.environ, QUORVEX_ROOT=root, QUORVEX_RUNTIME=os.path.join(root, "run"))


def run(args, env):
    return subprocess.run(args, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)


class EngineCommandLineTest(SiteTest):
    def test_nothing_is_touched_before_the_engine_serves(self):
        not_launched = "ostrel: not started by its launcher (no client link on descriptor 3)"
        cases = [
            # arguments, exit code, start of the standard output, text on the error output
            (["--help"], 0, "usage: ostrel -RegServer | -UnregServer\n", ""),
            (["--no-such-option"], 2, "", "ostrel: unknown argument --no-such-option\nusage: ostrel"),
            (["install"], 2, "", "ostrel: unknown argument install\n"),
            (["-Embedding", "/x"], 2, "", "ostrel: unknown argument /x\n"),
            (["-RegServer", "-remove"], 2, "", "ostrel: a registration switch stands alone: -RegServer\n"),
            ([], 1, "", not_launched),
            (["-Embedding"], 1, "", not_launched),
        ]
        for args, code, out, err in cases:
            with tempfile.TemporaryDirectory(prefix="qv_engine_args_") as root:
                r = run([OSTREL] + args, environment(root))
                self.check(r.returncode == code and r.stdout.startswith(out) and (out or r.stdout == "") and
                           err in r.stderr and (err or r.stderr == ""), "ostrel %s: %r" % (args, r))
                self.check(files_below(root) == [], "ostrel %s left the root as it was: %r" % (args, files_below(root)))

    def test_registration_switches_and_a_launched_engine(self):
        with tempfile.TemporaryDirectory(prefix="qv_engine_reg_") as root:
            env = environment(root)
            os.makedirs(env["QUORVEX_RUNTIME"])
            for switch, said, registered in (("-RegServer", "install service\n", True),
                                             ("/unregserver", "remove service\n", False),
                                             ("-service", "install service\n", True)):
                r = run([OSTREL, switch], env)
                self.check(r.returncode == 0 and r.stdout == said, "ostrel %s: %r" % (switch, r))
                got = run([QREG, "get", CLASS + "\\CLSID", ""], env).returncode == 0
                self.check(got == registered, "ostrel %s: registered %s" % (switch, got))
            # Launched by qsite (the client link on descriptor 3), the engine serves.
            r = run([QSITE, "--root", root, "version"], env)
            self.check(r.returncode == 0 and r.stdout == "0x3002\n", "a launched engine answers: %r" % (r,))


if __name__ == "__main__":
    sys.exit(run_tests())
