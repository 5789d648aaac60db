#!/usr/bin/env python3
"""A lost administration password, recovered with the steps the README gives for a site the loader
runs: `quorvexctl stop SITE`, `qreg delete 'HKLM\\SOFTWARE\\Quorvex3\\SITE' BrondelAdminPassword`,
`quorvexctl start SITE`, then a login from the machine itself with `qadmin --password-file NEW`, which
sets the new password; the old one is refused from then on."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QADMIN, QREG, QvSite, SiteTest, run_tests, wait_for, wait_port  # noqa: E402

PINDREL = os.path.join(BIN, "pindrel")
QUORVEXCTL = os.path.join(BIN, "quorvexctl")


def run(args, env):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)


class AdminPasswordRecoveryTest(SiteTest):
    def test_the_readme_steps_clear_a_lost_password(self):
        check = self.check
        site = QvSite("vhPass", "pass.test")
        self.addCleanup(site.remove)
        env = dict(site.env, QUORVEX_ADMIN_GROUP=run(["id", "-gn"], dict(os.environ)).stdout.strip(),
                   QUORVEX_SYSLOG_SOCKET=os.path.join(site.root, "syslog.sock"))
        env.pop("QUORVEX_ADMIN_PASSWORD", None)
        loader = subprocess.Popen([PINDREL, "--foreground"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        self.addCleanup(self.stop, loader)

        def running():
            r = run([QUORVEXCTL, "list"], env)
            return any(line.split()[:3] == ["vhpass", "pass.test", "running"] for line in r.stdout.splitlines())

        def login(password):
            path = os.path.join(site.root, "password")
            with open(path, "w") as f:
                f.write(password + "\n")
            return run([QADMIN, "--port", str(site.admin), "--password-file", path, "settings-get"], env)

        check(wait_for(running, 60, 0.05) and wait_port(site.admin), "the loader started the site")
        check(login("first-secret").returncode == 0, "the first login sets the password")
        check(login("guessed").returncode == 1, "another password is refused")

        for step in ([QUORVEXCTL, "stop", "vhPass"],
                     [QREG, "delete", "HKLM\\SOFTWARE\\Quorvex3\\vhPass", "BrondelAdminPassword"],
                     [QUORVEXCTL, "start", "vhPass"]):
            r = run(step, env)
            check(r.returncode == 0, "%s: %r" % (step[1:], r))
        check(wait_for(running, 60, 0.05) and wait_port(site.admin), "the site runs again")
        r = login("second-secret")
        check(r.returncode == 0, "the first login after the steps sets the new password: %r" % (r,))
        check(login("first-secret").returncode == 1, "the lost password is refused")
        check(login("second-secret").returncode == 0, "the new password stays")

    def stop(self, loader):
        loader.terminate()
        loader.communicate(timeout=120)


if __name__ == "__main__":
    sys.exit(run_tests())
