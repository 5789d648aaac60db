#!/usr/bin/env python3
"""`qsite call` end to end: a site run by `qsite run`, its engine members called by name through the
owner-only control socket, their outputs printed one per line, a member's failure as exit 1 and a
usage error as exit 2. Also: a second `qsite run` of the same site is refused before it starts an
engine, and the socket goes with the run.
"""
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QSITE, QvSite, SiteTest, run_tests  # noqa: E402


def call(site, *args):
    return subprocess.run([QSITE, "--root", site.root, "call", site.name] + [str(a) for a in args], env=site.env,
                          capture_output=True, text=True, timeout=60)


class QsiteCallTest(SiteTest):
    def test_members_called_through_the_control_socket(self):
        check = self.check
        site = QvSite("vhCall", "call.test")
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "alice-pw")
        socket_path = os.path.join(site.root, "run", "qsite-vhCall.sock")

        r = call(site, "Version")
        check(r.returncode == 1 and "no qsite run drives site vhCall" in r.stderr,
              "call without a running site: %d %r" % (r.returncode, r.stderr))

        # Usage errors are found before any engine is asked.
        for args, why in ((["call"], "no site"), (["call", "vhCall"], "no member"),
                          (["call", "vhCall", "NoSuchMember"], "unknown member"),
                          (["call", "vhCall", "VhServerDelete"], "argument missing"),
                          (["call", "vhCall", "FlushQueuedJobs", "extra"], "argument too many"),
                          (["call", "vhCall", "VhServerDelete", "12abc"], "not a number"),
                          (["call", "vhCall", "VhServerDelete", "4294967296"], "number out of range"),
                          (["call", "bad/name", "Version"], "bad site name")):
            r = subprocess.run([QSITE, "--root", site.root] + args, env=site.env, capture_output=True, text=True,
                               timeout=60)
            check(r.returncode == 2 and r.stderr and not r.stdout, "usage error (%s): %d %r %r" %
                  (why, r.returncode, r.stdout, r.stderr))
        r = subprocess.run([QSITE, "--help"], env=site.env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and "MailingListAddMember LIST MAILBOX DOMAIN" in r.stdout and not r.stderr,
              "--help: %d %r" % (r.returncode, r.stdout[-300:]))

        site.start()
        mode = os.stat(socket_path).st_mode
        check(stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600, "control socket mode %o" % mode)

        second = subprocess.run([QSITE, "--root", site.root, "run", site.name], env=site.env, capture_output=True,
                                text=True, timeout=60)
        check(second.returncode == 1 and "driven by another qsite run" in second.stderr
              and "engine process" not in second.stdout,
              "second run of the same site: %d %r %r" % (second.returncode, second.stdout, second.stderr))

        r = call(site, "Version")
        check((r.returncode, r.stdout) == (0, "%d\n" % 0x3002), "Version: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        r = call(site, "processid")
        check((r.returncode, r.stdout) == (0, "%d\n" % site.engine), "ProcessID (name case ignored): %r" % r.stdout)
        r = call(site, "FlushQueuedJobs")
        check((r.returncode, r.stdout, r.stderr) == (0, "", ""), "FlushQueuedJobs: %d %r %r" %
              (r.returncode, r.stdout, r.stderr))

        r = call(site, "VhServerAdd", "virtual.test")
        lines = r.stdout.split("\n")
        check(r.returncode == 0 and len(lines) == 3 and lines[0].isdigit() and int(lines[0]) > 0 and lines[1] == "0",
              "VhServerAdd: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        token = lines[0]
        r = call(site, "VhServerLookupToken", "virtual.test")
        check((r.returncode, r.stdout) == (0, "%s\n0\n" % token), "VhServerLookupToken: %r" % r.stdout)
        r = call(site, "VhServerLookupToken", "nowhere.test")
        check(r.returncode == 1 and r.stdout.endswith("\n") and r.stdout.split("\n")[1] != "0"
              and "VhServerLookupToken answered" in r.stderr,
              "lookup of an unknown host fails: %d %r %r" % (r.returncode, r.stdout, r.stderr))

        # Mailbox members: a good password, a wrong one, and the lock the login takes.
        r = call(site, "MailboxLogin", "alice", "alice-pw")
        lines = r.stdout.split("\n")
        check(r.returncode == 0 and len(lines) == 3 and lines[1] == "0", "MailboxLogin: %d %r" % (r.returncode, r.stdout))
        cookie = lines[0]
        r = call(site, "MailboxLogin", "alice", "wrong")
        check(r.returncode == 1 and r.stdout.split("\n")[1] == "1", "MailboxLogin refused: %d %r" %
              (r.returncode, r.stdout))
        r = call(site, "MailboxLogout", "alice", cookie)
        check((r.returncode, r.stdout) == (0, "0\n"), "MailboxLogout: %d %r %r" % (r.returncode, r.stdout, r.stderr))

        # The site has no list "news"; an empty address does nothing and succeeds.
        r = call(site, "MailingListAddMember", "news", "bob", "call.test")
        check((r.returncode, r.stdout) == (1, "1\n")
              and "MailingListAddMember answered 1: no mailing list of that name" in r.stderr,
              "add to a missing list: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        r = call(site, "MailingListRemoveMember", "news", "", "")
        check((r.returncode, r.stdout) == (0, "0\n"), "remove an empty address: %d %r" % (r.returncode, r.stdout))
        for member in ("SyncWindowsMailboxes", "LaunchDialing"):
            r = call(site, member)
            check((r.returncode, r.stdout) == (0, ""), "%s: %d %r %r" % (member, r.returncode, r.stdout, r.stderr))

        site.stop()
        check(not os.path.exists(socket_path), "the control socket is removed when the run ends")
        r = call(site, "Version")
        check(r.returncode == 1, "call after the run ended: %d" % r.returncode)


if __name__ == "__main__":
    sys.exit(run_tests())
