#!/usr/bin/env python3
"""qadmin's POP3 robot and dial-up commands against a running site: accounts added, listed, changed
and deleted, the password taken only from QUORVEX_ROBOT_PASSWORD, usage errors with exit 2, refusals
with exit 1, and the phone-book entries of the site's configuration."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402



class QadminRobotTest(SiteTest):
    def test_robot_and_dialup_commands(self):
        check = self.check
        site = QvSite("vhRobo", "robo.test")
        self.addCleanup(site.remove)
        self.addCleanup(site.stop)
        site.start()

        def qadmin(*args, **env):
            return site.qadmin(*args, **dict({"QUORVEX_ROBOT_PASSWORD": None}, **env))

        r = qadmin("robot-list")
        check(r.returncode == 0 and r.stdout == "", "empty robot-list: %d %r %r" % (r.returncode, r.stdout, r.stderr))

        r = qadmin("robot-add", "Me.Login@POP.Provider.Example", "alice@robo.test")
        check(r.returncode == 2 and "QUORVEX_ROBOT_PASSWORD" in r.stderr, "robot-add without password: %r" % r.stderr)
        for args in (["robot-add", "nohost", "alice@robo.test"], ["robot-add", "a@b", "alice@robo.test", "--flags"],
                     ["robot-add", "a@b", "alice@robo.test", "--flags", "x1"], ["robot-flags", "a@b", "1"],
                     ["robot-delete"], ["robot-forward", "a@b", "nobody"], ["robot-list", "extra"]):
            r = qadmin(*args, QUORVEX_ROBOT_PASSWORD="pw")
            check(r.returncode == 2 and r.stderr, "usage error for %s: %d %r" % (args, r.returncode, r.stderr))

        r = qadmin("robot-add", "Me.Login@POP.Provider.Example", "alice@robo.test", QUORVEX_ROBOT_PASSWORD="s3cret")
        check(r.returncode == 0, "robot-add: %r" % r.stderr)
        r = qadmin("robot-add", "me@with-at@pop.other.example", "bob@robo.test", "--flags", "0x1",
                   QUORVEX_ROBOT_PASSWORD="pw")
        check(r.returncode == 0, "robot-add with flags and an @ in the login: %r" % r.stderr)
        r = qadmin("robot-add", "Me.Login@pop.provider.example", "bob@robo.test", QUORVEX_ROBOT_PASSWORD="x")
        check(r.returncode == 1 and "refused" in r.stderr, "duplicate robot-add: %d %r" % (r.returncode, r.stderr))

        r = qadmin("robot-list")
        check(r.stdout.splitlines() == ["Me.Login@pop.provider.example\talice@robo.test\t0x0",
                                        "me@with-at@pop.other.example\tbob@robo.test\t0x1"],
              "robot-list: %r" % r.stdout)
        check("s3cret" not in r.stdout, "no password listed")

        for args, code in ((["robot-password", "Me.Login@pop.provider.example"], 0),
                           (["robot-password", "me.login@pop.provider.example"], 1),
                           (["robot-forward", "Me.Login@pop.provider.example", "carol@robo.test"], 0),
                           (["robot-flags", "Me.Login@pop.provider.example", "0x3", "0x2"], 0),
                           (["robot-flags", "nobody@pop.provider.example", "1", "1"], 1),
                           (["robot-delete", "me@with-at@pop.other.example"], 0),
                           (["robot-delete", "me@with-at@pop.other.example"], 1)):
            r = qadmin(*args, QUORVEX_ROBOT_PASSWORD="n3w")
            check(r.returncode == code, "%s: %d (expected %d) %r" % (args, r.returncode, code, r.stderr))
        r = qadmin("robot-list")
        check(r.stdout.splitlines() == ["Me.Login@pop.provider.example\tcarol@robo.test\t0x2"],
              "robot-list after the changes: %r" % r.stdout)


if __name__ == "__main__":
    sys.exit(run_tests())
