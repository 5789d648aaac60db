#!/usr/bin/python3
"""The account helper on a running site (opted in: the engine is copied into a folder of the test's own
with libHarnwick.so beside it, and runs under nss_wrapper and pam_wrapper over files of the test, so the
machine's accounts are never read). At start the synchronisation gives every member of the mail group a
mailbox; `qsite call SyncWindowsMailboxes` makes a pass after a group change (a new member gets one, a
member who left loses the one made for him); the created mailbox logs in over POP3 with the account's password through the PAM service.

Then, under a stand-in name service preloaded into the engine (tests/support/nss), the answers of a
name service that cannot answer (success with no entry, ENOENT, EAGAIN for users or groups, the group
missing, its member list empty, no regular user, getgrouplist cut to the primary group) take no
mailbox away nor disable one; a user really gone loses the mailbox made for him and a hand-made one
is disabled, then enabled again when he is back; a pass that would delete many is held, said in
syslog, and runs when confirmed with `SyncWindowsMailboxes confirm`."""
import os
import poplib
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_site  # noqa: E402
from qv_site import BIN, QSITE, QvSite, run_tests, wait_for  # noqa: E402

HELPER = os.path.join(BIN, "harnwick", "libHarnwick.so")
FAKE_NSS = os.path.join(BIN, "tests", "fake_name_service.so")
MULTIARCH = "/usr/lib/x86_64-linux-gnu"
NSS_WRAPPER = os.path.join(MULTIARCH, "libnss_wrapper.so")
PAM_WRAPPER = os.path.join(MULTIARCH, "libpam_wrapper.so")
PAM_MATRIX = os.path.join(MULTIARCH, "pam_wrapper", "pam_matrix.so")
WAIT = 60

# The user the site runs as must be found, as root must.
RUNNER = "" if os.getuid() == 0 else "qvrunner:x:%d:%d::/nonexistent:/bin/sh\n" % (os.getuid(), os.getgid())
PASSWD = """root:x:0:0:root:/root:/bin/sh
Alice:x:1001:100:Alice:/home/alice:/bin/sh
bob:x:1002:100:Bob:/home/bob:/bin/sh
""" + RUNNER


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


def passwd(*users):
    """root, the running user, and regular users with uid from 1001 up, primary group 100."""
    lines = ["root:x:0:0:root:/root:/bin/sh"] + [
        "%s:x:%d:100::/home/%s:/bin/sh" % (u, 1001 + i, u.lower()) for i, u in enumerate(users)]
    return "\n".join(lines) + "\n" + RUNNER


CREATED = 0x18      # made by the synchronisation
HAND_MADE = 0x8     # Windows-authenticated, made by hand
SYNC_DISABLED = 0x21


class NameServiceFaultTest(unittest.TestCase):
    """One site under the stand-in name service, through a sequence of passes."""

    def setUp(self):
        for needed in (FAKE_NSS, HELPER):
            if not os.path.exists(needed):
                self.skipTest("missing " + needed)
        ldd = subprocess.run(["ldd", HELPER], capture_output=True, text=True)
        if "libasan" in ldd.stdout or "libtsan" in ldd.stdout:
            self.skipTest("sanitizer build: the stand-in is not preloaded before the sanitizer runtime")
        self.files = tempfile.mkdtemp(prefix="qvnssfault.")
        self.nss = os.path.join(self.files, "nss")
        os.makedirs(os.path.join(self.files, "bin"))
        os.makedirs(self.nss)
        self.engine = os.path.join(self.files, "bin", "ostrel")
        shutil.copy2(os.path.join(BIN, "ostrel"), self.engine)
        shutil.copy2(HELPER, os.path.join(self.files, "bin", "libHarnwick.so"))
        self.users = ["Alice", "bob", "carol", "dave", "erin"]
        self.members = ["Alice", "bob", "carol"]
        self.write_accounts()
        self.write("login.defs", "UID_MIN 1000\nUID_MAX 60000\n")
        saved = qv_site.OSTREL
        qv_site.OSTREL = self.engine
        try:
            self.site = QvSite("vhNss", "nss.test")
        finally:
            qv_site.OSTREL = saved
        self.sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sink.bind(os.path.join(self.files, "syslog.sock"))
        self.sink.setblocking(False)
        self.site.env.update(LD_PRELOAD=FAKE_NSS, QV_FAKE_NSS_DIR=self.nss,
                             QUORVEX_LOGIN_DEFS=os.path.join(self.files, "login.defs"),
                             QUORVEX_SYSLOG_SOCKET=os.path.join(self.files, "syslog.sock"))
        self.syslog = ""

    def tearDown(self):
        if hasattr(self, "site"):
            self.site.remove()
        if hasattr(self, "sink"):
            self.sink.close()
        shutil.rmtree(self.files, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.files, name)
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def write_accounts(self, fault=""):
        self.write("nss/passwd", passwd(*self.users))
        self.write("nss/group", "root:x:0:\nusers:x:100:\nhasmailbox:x:2001:%s\nnomailbox:x:2002:\n"
                   % ",".join(self.members))
        self.write("nss/fault", fault)

    def mailboxes(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.site.mail, "DB", "Quorvex.db"), uri=True,
                             timeout=30)
        try:
            return {r[0].strip(): r[1] for r in db.execute("SELECT USER, USER_FLAG FROM M_ACCOUNTS")}
        finally:
            db.close()

    def wait_mailboxes(self, wanted):
        wait_for(lambda: self.mailboxes() == wanted, WAIT, 0.1)
        self.assertEqual(self.mailboxes(), wanted)

    def count(self, text):
        return self.site.trace().count(text)

    def sync_now(self, *words):
        r = subprocess.run([QSITE, "--root", self.site.root, "call", self.site.name, "SyncWindowsMailboxes", *words],
                           env=self.site.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def heard(self, text):
        while True:
            try:
                self.syslog += self.sink.recv(65536).decode(errors="replace") + "\n"
            except BlockingIOError:
                break
        return text in self.syslog

    def test_answers_that_cannot_be_trusted_take_nothing(self):
        self.site.add_mailbox("dave", "pw")
        db = sqlite3.connect(os.path.join(self.site.mail, "DB", "Quorvex.db"), timeout=30)
        with db:
            db.execute("UPDATE M_ACCOUNTS SET USER_FLAG = ? WHERE trim(USER) = ?", (HAND_MADE, "dave"))
        db.close()
        self.site.start()
        everyone = {"alice": CREATED, "bob": CREATED, "carol": CREATED, "dave": HAND_MADE}
        self.wait_mailboxes(everyone)

        skipped = "Account synchronisation skipped, nothing changed"
        cases = [
            ("users: success with no entry", "passwd none\n", None, "the lookup of the user root found nothing"),
            ("users: ENOENT", "passwd enoent\n", None, "the lookup of the user root failed"),
            ("users: EAGAIN", "passwd eagain\n", None, "the user accounts or their groups could not be read"),
            ("groups: success with no entry", "group none\n", None, "the lookup of the group hasmailbox found nothing"),
            ("groups: ENOENT", "group enoent\n", None, "the lookup of the group hasmailbox"),
            ("groups: EAGAIN", "group eagain\n", None, "the user accounts or their groups could not be read"),
            ("the group missing", "", "root:x:0:\nusers:x:100:\n", "the lookup of the group hasmailbox found nothing"),
            ("an empty member list", "", "root:x:0:\nusers:x:100:\nhasmailbox:x:2001:\n", skipped),
        ]
        for what, fault, group, reason in cases:
            with self.subTest(what):
                before = self.count(reason)
                self.write_accounts(fault)
                if group is not None:
                    self.write("nss/group", group)
                self.sync_now()
                self.assertTrue(wait_for(lambda: self.count(reason) > before, WAIT, 0.05), reason)
                self.assertEqual(self.mailboxes(), everyone)
                self.assertTrue(wait_for(lambda: self.heard(reason), WAIT, 0.05), self.syslog)

        # getgrouplist cut to the primary group (initgroups cannot be asked): membership comes from the
        # group's own entry, so nobody loses a mailbox, and erin, a new member, gets one.
        self.members.append("erin")
        self.write_accounts("initgroups none\n")
        self.sync_now()
        everyone["erin"] = CREATED
        self.wait_mailboxes(everyone)

        # Gone for real: bob's made mailbox goes, dave's hand-made one is disabled; dave back, it is
        # enabled again.
        self.users = ["Alice", "carol", "erin"]
        self.members = ["Alice", "carol", "erin"]
        self.write_accounts()
        self.sync_now()
        del everyone["bob"]
        everyone["dave"] = HAND_MADE | SYNC_DISABLED
        self.wait_mailboxes(everyone)
        self.users.append("dave")
        self.write_accounts()
        self.sync_now()
        everyone["dave"] = HAND_MADE
        self.wait_mailboxes(everyone)

        # Two of the three made mailboxes would go: held, said in syslog, then confirmed.
        held = "Account synchronisation held, nothing changed: it would delete 2 of the 3 mailboxes it made"
        self.members = ["erin"]
        self.write_accounts()
        self.sync_now()
        self.assertTrue(self.site.traced(held), self.site.trace()[-3000:])
        self.assertTrue(wait_for(lambda: self.heard(held), WAIT, 0.05), self.syslog)
        self.assertEqual(self.mailboxes(), everyone)
        self.sync_now("confirm")
        del everyone["alice"], everyone["carol"]
        self.wait_mailboxes(everyone)


if __name__ == "__main__":
    sys.exit(run_tests())
