#!/usr/bin/env python3
"""qadmin against a site whose mail folder lies on a small file system of its own (a tmpfs mounted in
a user and mount namespace of the test's own, so no root is needed) that is then filled up: the
changes saved in the mail folder (classified domains, header rules) are refused, say that nothing
changed, and are neither in force nor there after the next start; the changes saved in the
registry store, on another disk, go through and stay. Skipped where unshare cannot make the
namespace."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests_in_own_namespace  # noqa: E402

INSIDE = "QV_FULL_DISK_NAMESPACE"
NOT_SAVED = "the site could not save it, nothing changed (its trace log says why)"


def fill(folder):
    """Writes one file into folder until its file system is full."""
    block = b"\0" * 65536
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass


class FullMailDiskTest(SiteTest):
    def test_changes_saved_on_the_full_disk_are_refused_and_change_nothing(self):
        check = self.check
        disk = tempfile.mkdtemp(prefix="qv_disk_")
        self.addCleanup(shutil.rmtree, disk, True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        mail = os.path.join(disk, "mail")
        site = QvSite("vhFull", "full.test", settings={"MailPath": ("sz", mail)})
        site.mail = mail
        self.site = site
        self.addCleanup(site.remove)
        self.print_trace_on_failure(site)
        site.start()
        self.qadmin("mailbox-list")  # the first login sets the administration password
        self.qadmin("domains-set", "trusted.example=1")
        self.qadmin("rules-set", "3:viagra")

        def state():
            settings = dict(line.split("=", 1) for line in self.qadmin("settings-get").splitlines())
            return (settings["MaxMailSize"], self.qadmin("domains-get"), self.qadmin("rules-get"))

        fill(mail)
        for args in (["domains-set", "trusted.example=1", "relay.example=64"], ["rules-set", "3:viagra", "0:@spam"]):
            r = site.qadmin(*args)
            check(r.returncode == 1 and r.stderr == "qadmin: %s: refused: %s\n" % (args[0], NOT_SAVED),
                  "%s on the full disk: %d %r" % (args[0], r.returncode, r.stderr))
        # The settings and the password live in the registry store, which has room.
        self.qadmin("settings-set", "MaxMailSize=3000000")
        r = site.qadmin("admin-password", QUORVEX_NEW_ADMIN_PASSWORD="newpw")
        check(r.returncode == 0, "admin-password: %d %r" % (r.returncode, r.stderr))
        self.admin_password = "newpw"
        live = state()
        check(live == ("3000000", "trusted.example=1\n", "3:viagra\n"), "in force: %r" % (live,))
        leftovers = [n for n in os.listdir(os.path.join(mail, "DB")) if ".new" in n]
        check(not leftovers, "no new file left beside a list file: %r" % leftovers)

        site.stop()
        os.remove(os.path.join(mail, "filler"))
        site.start()
        check(state() == live, "after the next start: %r" % (state(),))
        r = site.qadmin("mailbox-list", password="adminpw")
        check(r.returncode == 1, "the old password no longer opens the site")


if __name__ == "__main__":
    # In a namespace of its own, where it may mount the small file system.
    sys.exit(run_tests_in_own_namespace(INSIDE))
