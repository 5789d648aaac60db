#!/usr/bin/python3
"""A site started again after its files were damaged or left behind: message files that no record holds
(a message half received, a deletion committed just before a kill) are removed at the start while the
stored mail stays; a database removed, emptied or replaced by one without the site's tables after the
site made its tables refuses the start with the reason and how to restore it, as does the account tool
(and the restored file starts again with every account); and the administration tool reports a
database that cannot be used as a failure, not as an empty list or a name that exists."""
import os
import poplib
import shutil
import smtplib
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite  # noqa: E402

WAIT = 60
MESSAGE = "Subject: kept\r\n\r\nstored before the restart\r\n"


class SiteRestartTest(unittest.TestCase):
    def setUp(self):
        self.site = QvSite("vhRestart", "restart.test")
        self.site.add_mailbox("alice", "pw-alice")
        self.db = os.path.join(self.site.mail, "DB", "Quorvex.db")
        self.spool = os.path.join(self.site.mail, "SPOOL")

    def tearDown(self):
        self.site.remove()

    def qadmin(self, *args):
        return self.site.qadmin(*args, QUORVEX_MAILBOX_PASSWORD="pw")

    def messages(self):
        p = poplib.POP3("127.0.0.1", self.site.pop3, timeout=WAIT)
        try:
            p.user("alice")
            p.pass_("pw-alice")
            return len(p.list()[1])
        finally:
            p.quit()

    def wait_delivered(self):
        deadline = time.monotonic() + WAIT
        while self.messages() < 1:
            self.assertLess(time.monotonic(), deadline, "the message never reached alice")
            time.sleep(0.1)

    def wait_trace(self, line):
        self.assertTrue(self.site.traced(line, WAIT), "not in the trace log: " + line)

    def start_refused(self):
        with self.assertRaises(RuntimeError) as refused:
            self.site.start()
        # The engine's error output, whole once qsite has ended.
        proc = self.site.proc
        proc.wait(timeout=WAIT)
        text = str(refused.exception) + proc.stderr.read().decode(errors="replace")
        proc.stdout.close()
        proc.stderr.close()
        self.site.stop()
        return text

    def test_orphan_message_files_are_removed_at_start(self):
        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("bob@remote.example", ["alice@restart.test"], MESSAGE)
        self.wait_delivered()
        stored = set(self.site.spool_files())
        self.site.kill_engine()
        # Left by a killed process: files named as messages that no record holds; other names stay.
        orphans = ["B%08X%08X%08X.EML" % (0x11, 0x22, n) for n in range(3)]
        others = ["notes.txt", "B0000.EML", "b%08x%08x%08x.eml" % (1, 2, 3)]
        for name in orphans + others:
            with open(os.path.join(self.spool, name), "w") as f:
                f.write("Subject: half received\r\n")
        self.site.start()
        self.assertEqual(set(self.site.spool_files()), stored | set(others))
        self.assertEqual(self.messages(), 1)
        self.wait_trace("Removed 3 message files that no record holds")

    def test_a_lost_database_refuses_the_start(self):
        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("bob@remote.example", ["alice@restart.test"], MESSAGE)
        self.wait_delivered()
        self.site.stop()
        backup = self.db + ".backup"
        shutil.copyfile(self.db, backup)

        for damage, reason in (("removed", "is missing"), ("emptied", "is empty"),
                               ("replaced", "lacks the site's tables M_ACCOUNTS, M_MailBox")):
            with self.subTest(damage):
                for suffix in ("-wal", "-shm"):
                    if os.path.exists(self.db + suffix):
                        os.remove(self.db + suffix)
                if damage == "removed":
                    os.remove(self.db)
                elif damage == "emptied":
                    open(self.db, "w").close()
                else:
                    # A valid database, but of none of the site's tables.
                    os.remove(self.db)
                    with sqlite3.connect(self.db) as other:
                        other.execute("CREATE TABLE notes (line TEXT)")
                    other.close()
                # Nor does the account tool make a new database.
                with self.assertRaises(RuntimeError) as refused:
                    self.site.add_mailbox("bob", "pw-bob")
                self.assertIn("%s, yet site vhRestart has made its tables" % reason, str(refused.exception))
                text = self.start_refused()
                self.assertIn("Database file %s %s, yet site vhRestart has made its tables: restore the file "
                              "from its backup" % (self.db, reason), text)
                if damage == "replaced":
                    with sqlite3.connect(self.db) as other:
                        tables = other.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall()
                    other.close()
                    self.assertEqual(tables, [("notes",)], "no table made in it")
                else:
                    self.assertFalse(os.path.exists(self.db) and os.path.getsize(self.db) > 0,
                                     "no database made in its place")
                # Restored: the site starts with its accounts and mail.
                shutil.copyfile(backup, self.db)
                self.site.start()
                self.assertEqual(self.messages(), 1)
                self.site.stop()

    def test_qadmin_reports_a_database_that_cannot_be_used(self):
        self.site.start()
        r = self.qadmin("mailbox-list")  # the first login sets the administration password
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("alice", r.stdout)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.remove(self.db + suffix)
        r = self.qadmin("mailbox-list")
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("mailbox-list: the server cannot use its database", r.stderr)
        r = self.qadmin("mailbox-add", "carol")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("mailbox-add: the server cannot use its database", r.stderr)
        self.assertNotIn("exists", r.stderr)
        for line in ("Administration: cannot read the mailboxes from the tables",
                     "Administration: mailbox-add failed on the tables"):
            self.wait_trace(line)


if __name__ == "__main__":
    unittest.main()
