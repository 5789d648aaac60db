#!/usr/bin/env python3
"""scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo and sleep on the PATH (the
machine's own apt is never run).

With everything installed it runs no apt-get at all. When another apt run holds the package lock
(the lists lock of `apt-get update`, the dpkg lock of `apt-get install`), it says once that it waits
for it, naming the holder, and tries again after a pause until the lock is free; a lock that stays
held ends it with a message, and any other failure ends it at once with apt-get's own message.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")

LISTS_LOCK = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)\n"
              "E: Unable to lock directory /var/lib/apt/lists/\n")
DPKG_LOCK = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (apt-get)\n"
             "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process "
             "using it?\n")
OTHER = "E: Unable to locate package qt6-base-dev\n"

# apt-get: each call is noted; "<command>.fail" holds how many more calls of that command fail, and
# "<command>.error" what they say.
FAKE_APT = """#!/bin/sh
echo "$*" >> "$FAKE/apt-get.log"
for command in update install; do
  case " $* " in *" $command "*) ;; *) continue;; esac
  left=$(cat "$FAKE/$command.fail" 2>/dev/null || echo 0)
  if [ "$left" -gt 0 ]; then
    echo $((left - 1)) > "$FAKE/$command.fail"
    cat "$FAKE/$command.error" >&2
    exit 100
  fi
done
exit 0
"""


def write(path, text, mode=0o755):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class InstallDepsTest(unittest.TestCase):
    def run_script(self, installed=False, failures=()):
        """Runs the script with the stand-ins: failures are (command, count, message) for apt-get.
        The result, apt-get's calls and sleep's calls."""
        with tempfile.TemporaryDirectory(prefix="qv_install_deps_") as fake:
            write(os.path.join(fake, "apt-get"), FAKE_APT)
            write(os.path.join(fake, "dpkg-query"),
                  "#!/bin/sh\nprintf 'install ok installed'\n" if installed else "#!/bin/sh\nexit 1\n")
            write(os.path.join(fake, "sudo"), '#!/bin/sh\nexec "$@"\n')
            write(os.path.join(fake, "sleep"), '#!/bin/sh\necho "$1" >> "$FAKE/sleep.log"\n')
            for command, count, message in failures:
                write(os.path.join(fake, command + ".fail"), "%d\n" % count, 0o644)
                write(os.path.join(fake, command + ".error"), message, 0o644)
            env = dict(os.environ, FAKE=fake, PATH=fake + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                       QV_APT_LOCK_TRIES="6")
            r = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True, timeout=120)

            def lines(name):
                path = os.path.join(fake, name)
                if not os.path.exists(path):
                    return []
                with open(path) as f:
                    return f.read().splitlines()
            return r, lines("apt-get.log"), lines("sleep.log")

    def test_everything_installed_runs_no_apt(self):
        r, apt, slept = self.run_script(installed=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr, apt, slept), (0, "", "", [], []))

    def test_a_held_lock_is_waited_for_and_said_once(self):
        waiting = "install-deps: waiting for the package lock held by another apt run (%son a fresh machine " \
                  "usually its automatic updates)\n"
        cases = [
            # what holds the lock, apt-get's calls of update and install, what the script says
            ("the lists lock", [("update", 2, LISTS_LOCK)], 3, 1, waiting % "process 4242, unattended-upgr; "),
            ("the dpkg lock", [("install", 1, DPKG_LOCK)], 1, 2, waiting % "process 4343, apt-get; "),
            ("both, one after the other", [("update", 1, LISTS_LOCK), ("install", 3, DPKG_LOCK)], 2, 4,
             waiting % "process 4242, unattended-upgr; " + waiting % "process 4343, apt-get; "),
            ("a holder apt does not name", [("update", 1, "E: Could not get lock /var/lib/apt/lists/lock\n")], 2, 1,
             waiting % ""),
        ]
        for what, failures, updates, installs, said in cases:
            with self.subTest(what):
                r, apt, slept = self.run_script(failures=failures)
                self.assertEqual(r.returncode, 0, r)
                self.assertTrue(r.stdout.startswith("install-deps: installing build-essential"), r.stdout)
                self.assertEqual("".join(l + "\n" for l in r.stdout.splitlines()[1:]), said)
                self.assertEqual(r.stderr, "")
                self.assertEqual(len([c for c in apt if c.endswith("update -qq")]), updates, apt)
                self.assertEqual(len([c for c in apt if " install " in c]), installs, apt)
                self.assertTrue(all(c.startswith("-o DPkg::Lock::Timeout=5 ") for c in apt), apt)
                self.assertEqual(slept, ["5"] * (updates + installs - 2))

    def test_a_lock_that_stays_held_or_another_failure_ends_it(self):
        r, apt, slept = self.run_script(failures=[("update", 1000, LISTS_LOCK)])
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(len(apt), 6)
        self.assertEqual(len(slept), 5)
        self.assertTrue(r.stderr.endswith(LISTS_LOCK + "install-deps: the package lock is still held by another "
                                          "apt run; run this again once it has ended\n"), r.stderr)

        r, apt, slept = self.run_script(failures=[("install", 1, OTHER)])
        self.assertEqual((r.returncode, r.stderr, slept), (1, OTHER, []), r)
        self.assertNotIn("waiting", r.stdout)
        self.assertEqual(len(apt), 2)


if __name__ == "__main__":
    sys.exit(run_tests())
