#!/usr/bin/env python3
"""scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo and sleep on the PATH (the
machine's own apt is never run).

With everything installed it runs no apt-get at all. When another apt run holds the package lock
(the lists lock of `apt-get update`, the dpkg lock of `apt-get install`), it says once that it waits
for it, naming the holder, and tries again after a pause until the lock is free; a lock that stays
held ends it with a message after 10 minutes in all (the stand-ins keep a clock: sleep and apt-get's
own wait for the dpkg lock advance it), and any other failure ends it at once with apt-get's own
message. A lock file apt-get may not open (permission denied), or a user other than root without
sudo, ends it at once with a message that says so, without waiting.
"""
import shutil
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
# apt-get run by a user other than root.
LISTS_DENIED = ("E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)\n"
                "E: Unable to lock directory /var/lib/apt/lists/\n")
DPKG_DENIED = ("E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n"
               "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?\n")

# apt-get: each call is noted; "<command>.fail" holds how many more calls of that command fail,
# "<command>.error" what they say and "<command>.wait" how many seconds of the clock each failing call
# takes (apt-get's own wait for the dpkg lock).
FAKE_APT = """#!/bin/sh
echo "$*" >> "$FAKE/apt-get.log"
for command in update install; do
  case " $* " in *" $command "*) ;; *) continue;; esac
  left=$(cat "$FAKE/$command.fail" 2>/dev/null || echo 0)
  if [ "$left" -gt 0 ]; then
    echo $((left - 1)) > "$FAKE/$command.fail"
    cat "$FAKE/$command.error" >&2
    echo $(($(cat "$FAKE/clock") + $(cat "$FAKE/$command.wait" 2>/dev/null || echo 0))) > "$FAKE/clock"
    exit 100
  fi
done
exit 0
"""
# The clock the script reads (date +%s) and the pause that advances it.
FAKE_DATE = '#!/bin/sh\ncat "$FAKE/clock"\n'
FAKE_SLEEP = '#!/bin/sh\necho "$1" >> "$FAKE/sleep.log"\necho $(($(cat "$FAKE/clock") + $1)) > "$FAKE/clock"\n'
# The programs the script needs besides the stand-ins, for a PATH without sudo.
TOOLS = ["env", "grep", "sed", "mktemp", "cat", "rm"]


def write(path, text, mode=0o755):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class InstallDepsTest(unittest.TestCase):
    def run_script(self, installed=False, failures=(), tries=6, user=None):
        """Runs the script with the stand-ins: failures are (command, count, message[, seconds each
        takes]) for apt-get; tries is QV_APT_LOCK_TRIES (None: unset); user, when given, is the user id
        `id -u` answers, and the PATH then has no sudo. The result, apt-get's calls, sleep's calls and
        the clock at the end (from 1000)."""
        with tempfile.TemporaryDirectory(prefix="qv_install_deps_") as fake:
            write(os.path.join(fake, "apt-get"), FAKE_APT)
            write(os.path.join(fake, "dpkg-query"),
                  "#!/bin/sh\nprintf 'install ok installed'\n" if installed else "#!/bin/sh\nexit 1\n")
            write(os.path.join(fake, "date"), FAKE_DATE)
            write(os.path.join(fake, "sleep"), FAKE_SLEEP)
            write(os.path.join(fake, "clock"), "1000\n", 0o644)
            path = fake + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
            if user is None:
                write(os.path.join(fake, "sudo"), '#!/bin/sh\nexec "$@"\n')
            else:
                write(os.path.join(fake, "id"), '#!/bin/sh\necho %d\n' % user)
                for tool in TOOLS:
                    os.symlink(shutil.which(tool), os.path.join(fake, tool))
                path = fake
            for command, count, message, *wait in failures:
                write(os.path.join(fake, command + ".fail"), "%d\n" % count, 0o644)
                write(os.path.join(fake, command + ".error"), message, 0o644)
                if wait:
                    write(os.path.join(fake, command + ".wait"), "%d\n" % wait[0], 0o644)
            env = dict(os.environ, FAKE=fake, PATH=path)
            env.pop("QV_APT_LOCK_TRIES", None)
            if tries is not None:
                env["QV_APT_LOCK_TRIES"] = str(tries)
            r = subprocess.run([shutil.which("bash"), SCRIPT], env=env, capture_output=True, text=True,
                               timeout=120)

            def lines(name):
                path = os.path.join(fake, name)
                if not os.path.exists(path):
                    return []
                with open(path) as f:
                    return f.read().splitlines()
            return r, lines("apt-get.log"), lines("sleep.log"), int(lines("clock")[0])

    def test_everything_installed_runs_no_apt(self):
        r, apt, slept, _ = self.run_script(installed=True)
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
                r, apt, slept, _ = self.run_script(failures=failures)
                self.assertEqual(r.returncode, 0, r)
                self.assertTrue(r.stdout.startswith("install-deps: installing build-essential"), r.stdout)
                self.assertEqual("".join(l + "\n" for l in r.stdout.splitlines()[1:]), said)
                self.assertEqual(r.stderr, "")
                self.assertEqual(len([c for c in apt if c.endswith("update -qq")]), updates, apt)
                self.assertEqual(len([c for c in apt if " install " in c]), installs, apt)
                self.assertTrue(all(c.startswith("-o DPkg::Lock::Timeout=5 ") for c in apt), apt)
                self.assertEqual(slept, ["5"] * (updates + installs - 2))

    def test_a_lock_that_stays_held_or_another_failure_ends_it(self):
        r, apt, slept, _ = self.run_script(failures=[("update", 1000, LISTS_LOCK)])
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(len(apt), 6)
        self.assertEqual(len(slept), 5)
        self.assertTrue(r.stderr.endswith(LISTS_LOCK + "install-deps: the package lock is still held by another "
                                          "apt run; run this again once it has ended\n"), r.stderr)

        r, apt, slept, _ = self.run_script(failures=[("install", 1, OTHER)])
        self.assertEqual((r.returncode, r.stderr, slept), (1, OTHER, []), r)
        self.assertNotIn("waiting", r.stdout)
        self.assertEqual(len(apt), 2)


    def test_a_lock_held_for_good_is_waited_for_ten_minutes(self):
        held = "install-deps: the package lock is still held by another apt run; run this again once it has ended\n"
        for what, failures in (("the lists lock", [("update", 100000, LISTS_LOCK)]),
                               ("the dpkg lock, which apt-get waits 5 s for itself",
                                [("install", 100000, DPKG_LOCK, 5)])):
            with self.subTest(what):
                r, apt, slept, clock = self.run_script(failures=failures, tries=None)
                self.assertEqual(r.returncode, 1, r)
                self.assertTrue(r.stderr.endswith(held), r.stderr)
                self.assertTrue(590 <= clock - 1000 <= 610, "gave up after %d s" % (clock - 1000))

    def test_permission_denied_is_no_held_lock(self):
        denied = "install-deps: apt-get may not open its lock files (permission denied): run this as root\n"
        cases = [
            # what, apt-get's failures, its calls, what the script says last
            ("the lists lock", [("update", 1000, LISTS_DENIED)], 1, LISTS_DENIED + denied),
            ("the dpkg lock", [("install", 1000, DPKG_DENIED)], 2, DPKG_DENIED + denied),
        ]
        for what, failures, calls, said in cases:
            with self.subTest(what):
                r, apt, slept, _ = self.run_script(failures=failures)
                self.assertEqual((r.returncode, len(apt), slept), (1, calls, []), r)
                self.assertTrue(r.stderr.endswith(said), r.stderr)
                self.assertNotIn("waiting", r.stdout)
        with self.subTest("a user other than root, without sudo"):
            r, apt, slept, _ = self.run_script(user=1000)
            self.assertEqual((r.returncode, apt, slept), (1, [], []), r)
            self.assertIn("needs root, and there is no sudo here: run this as root", r.stderr)
            self.assertTrue(r.stderr.startswith("install-deps: build-essential "), r.stderr)


if __name__ == "__main__":
    sys.exit(run_tests())
