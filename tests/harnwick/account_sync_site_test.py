#!/usr/bin/python3
"""The account helper on a running site (opted in: the engine is copied into a folder of the test's own
with libHarnwick.so beside it, and runs under nss_wrapper and pam_wrapper over files of the test, so the
machine's accounts are never read). At start the synchronisation gives every member of the mail group a
mailbox; `qsite call SyncWindowsMailboxes` makes a pass after a group change (a new member gets one, a
member who left loses the one made for him); the created mailbox logs in over POP3 with the account's password through the PAM service."""
import os
import poplib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_site  # noqa: E402
from qv_site import BIN, QSITE, QvSite, run_tests, wait_for  # noqa: E402

HELPER = os.path.join(BIN, "harnwick", "libHarnwick.so")
MULTIARCH = "/usr/lib/x86_64-linux-gnu"
NSS_WRAPPER = os.path.join(MULTIARCH, "libnss_wrapper.so")
PAM_WRAPPER = os.path.join(MULTIARCH, "libpam_wrapper.so")
PAM_MATRIX = os.path.join(MULTIARCH, "pam_wrapper", "pam_matrix.so")
WAIT = 60

PASSWD = """root:x:0:0:root:/root:/bin/sh
Alice:x:1001:100:Alice:/home/alice:/bin/sh
bob:x:1002:100:Bob:/home/bob:/bin/sh
"""


def group(members):
    return "root:x:0:\nusers:x:100:\nhasmailbox:x:2001:%s\nnomailbox:x:2002:\n" % ",".join(members)


class AccountSyncSiteTest(unittest.TestCase):
    def setUp(self):
        for needed in (NSS_WRAPPER, PAM_WRAPPER, PAM_MATRIX, HELPER):
            if not os.path.exists(needed):
                self.skipTest("missing " + needed)
        ldd = subprocess.run(["ldd", HELPER], capture_output=True, text=True)
        if "libasan" in ldd.stdout or "libtsan" in ldd.stdout:
            self.skipTest("sanitizer build: the wrappers are not preloaded before the sanitizer runtime")
        self.files = tempfile.mkdtemp(prefix="qvsyncsite.")
        os.makedirs(os.path.join(self.files, "bin"))
        os.makedirs(os.path.join(self.files, "pam.d"))
        # The opted-in engine: a copy with the helper next to it.
        self.engine = os.path.join(self.files, "bin", "ostrel")
        shutil.copy2(os.path.join(BIN, "ostrel"), self.engine)
        shutil.copy2(HELPER, os.path.join(self.files, "bin", "libHarnwick.so"))
        self.write("passwd", PASSWD)
        self.write("group", group(["Alice"]))
        self.write("passdb", "Alice:wonder:quorvex\nbob:builder:quorvex\n")
        matrix = "required %s passdb=%s\n" % (PAM_MATRIX, os.path.join(self.files, "passdb"))
        self.write("pam.d/quorvex", "auth " + matrix + "account " + matrix)
        self.write("login.defs", "UID_MIN 1000\nUID_MAX 60000\n")
        saved = qv_site.OSTREL
        qv_site.OSTREL = self.engine
        try:
            self.site = QvSite("vhSync", "sync.test")
        finally:
            qv_site.OSTREL = saved
        self.site.env.update(LD_PRELOAD="%s:%s" % (NSS_WRAPPER, PAM_WRAPPER),
                             NSS_WRAPPER_PASSWD=os.path.join(self.files, "passwd"),
                             NSS_WRAPPER_GROUP=os.path.join(self.files, "group"), PAM_WRAPPER="1",
                             PAM_WRAPPER_SERVICE_DIR=os.path.join(self.files, "pam.d"),
                             QUORVEX_LOGIN_DEFS=os.path.join(self.files, "login.defs"))

    def tearDown(self):
        if hasattr(self, "site"):
            self.site.remove()
        shutil.rmtree(self.files, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.files, name)
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def mailboxes(self):
        r = self.site.qadmin("mailbox-list", LD_PRELOAD=None)
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(line.split("\t")[0] for line in r.stdout.splitlines())

    def wait_mailboxes(self, wanted):
        wait_for(lambda: self.mailboxes() == wanted, WAIT, 0.2)
        self.assertEqual(self.mailboxes(), wanted)

    def sync_now(self):
        r = subprocess.run([QSITE, "--root", self.site.root, "call", self.site.name, "SyncWindowsMailboxes"],
                           env=self.site.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_mailboxes_follow_the_mail_group(self):
        self.site.start()
        self.wait_mailboxes(["alice"])

        # The created mailbox logs in with the account's password, checked through PAM.
        p = poplib.POP3("127.0.0.1", self.site.pop3, timeout=WAIT)
        p.user("alice")
        p.pass_("wonder")
        p.quit()
        p = poplib.POP3("127.0.0.1", self.site.pop3, timeout=WAIT)
        p.user("alice")
        with self.assertRaises(poplib.error_proto):
            p.pass_("wrong")
        p.close()

        self.write("group", group(["bob"]))
        self.sync_now()
        self.wait_mailboxes(["bob"])


if __name__ == "__main__":
    sys.exit(run_tests())
