#!/usr/bin/python3
"""A site started again after its files were damaged or left behind: message files that no record holds
(a message half received, a deletion committed just before a kill) are removed at the start while the
stored mail stays; a database removed, emptied or replaced by one without the site's tables after the
site made its tables, or one with a table that cannot be opened (the table kit's catalog gone, a column
it does not know, a damaged page), refuses the start with the reason and how to restore it, as does the
account tool, and neither changes a table, a message file, the site key or a file of the site (the
restored file starts again with every account and its mail); and the administration tool reports a
database that cannot be used as a failure, not as an empty list or a name that exists."""
import hashlib
import os
import poplib
import shutil
import smtplib
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QREG, QvSite  # noqa: E402

WAIT = 60
ROOT_KEY = "HKLM\\SOFTWARE\\Quorvex3"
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

    def snapshot(self):
        """What a refused start or account command must leave as it was: every folder and file below the
        mail folder (the database's write-ahead files aside, which SQLite removes with its last
        connection) with a digest of its bytes, and the values of the site key and of its root key."""
        files = {}
        for folder, _, names in os.walk(self.site.mail):
            files[os.path.relpath(folder, self.site.mail) + "/"] = "folder"
            for name in names:
                if not name.endswith(("-wal", "-shm")):
                    with open(os.path.join(folder, name), "rb") as f:
                        files[os.path.relpath(os.path.join(folder, name), self.site.mail)] = \
                            hashlib.sha256(f.read()).hexdigest()
        keys = [self.site._run([QREG, "list", key]).stdout for key in (self.site.key, ROOT_KEY)]
        return files, keys

    def assert_unchanged(self, before, after):
        files = sorted(name for name in set(before[0]) | set(after[0]) if before[0].get(name) != after[0].get(name))
        self.assertEqual(files, [], "files or folders changed by the refused command and start")
        self.assertEqual(after[1], before[1], "registry values changed by the refused command and start")

    def restore(self, backup):
        """The database file from its backup, without the write-ahead files of the one it replaces."""
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.remove(self.db + suffix)
        shutil.copyfile(backup, self.db)

    def run_sql(self, *statements):
        db = sqlite3.connect(self.db, isolation_level=None)
        try:
            for sql in statements:
                db.execute(sql)
        finally:
            db.close()

    def damage_page(self, table):
        """Overwrites the first page of a table's tree in the database file."""
        db = sqlite3.connect(self.db)
        try:
            page_size = db.execute("PRAGMA page_size").fetchone()[0]
            root = db.execute("SELECT rootpage FROM sqlite_master WHERE name=?", (table,)).fetchone()[0]
        finally:
            db.close()
        with open(self.db, "r+b") as f:
            f.seek((root - 1) * page_size)
            f.write(b"\xff" * page_size)

    def test_a_lost_or_unreadable_database_refuses_the_start_and_changes_nothing(self):
        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("bob@remote.example", ["alice@restart.test"], MESSAGE)
        self.wait_delivered()
        self.site.stop()
        backup = self.db + ".backup"
        shutil.copyfile(self.db, backup)
        restore = ": restore the file from its backup"
        lost = "Database file " + self.db + " %s, yet site vhRestart has made its tables" + restore
        unreadable = "Table %s of database file " + self.db + " exists but cannot be opened (%s)" + restore
        no_catalog = "the table kit's catalog table xbase_fields is missing from the database"

        def replaced():
            # A valid database, but of none of the site's tables.
            os.remove(self.db)
            self.run_sql("CREATE TABLE notes (line TEXT)")

        def core_tables_only():
            db = sqlite3.connect(self.db)
            names = [n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
            db.close()
            self.run_sql(*["DROP TABLE %s" % n for n in names
                           if n not in ("M_ACCOUNTS", "M_MailBox") and not n.startswith("sqlite_")])

        cases = (
            ("removed", lambda: os.remove(self.db), [lost % "is missing"]),
            ("emptied", lambda: open(self.db, "w").close(), [lost % "is empty"]),
            ("replaced", replaced, [lost % "lacks the site's tables M_ACCOUNTS, M_MailBox"]),
            ("catalog dropped", lambda: self.run_sql("DROP TABLE xbase_fields", "DROP TABLE xbase_tags"),
             [unreadable % ("M_ACCOUNTS", no_catalog)]),
            ("only the core tables", core_tables_only, [unreadable % ("M_ACCOUNTS", no_catalog)]),
            ("a column the kit does not know", lambda: self.run_sql("ALTER TABLE M_MailBox ADD COLUMN NOTE TEXT"),
             ["Table M_MailBox of database file %s exists but cannot be opened (the columns of table M_MailBox "
              "(_recno, MSGID1, " % self.db,
              ", NOTE) are not the fields the table kit's catalog gives it (MSGID1, ", ")" + restore]),
            ("a damaged page", lambda: self.damage_page("xbase_fields"),
             [unreadable % ("M_ACCOUNTS", "database disk image is malformed")]),
        )
        for damage, make, reason in cases:
            with self.subTest(damage):
                try:
                    self.restore(backup)
                    # What a start writes or makes, taken away or set apart from what it would write.
                    self.site.set("IssueRate", "dword", 1)
                    for name in ("ClassifiedDomains.list", "RegularExpressions.list"):
                        if os.path.exists(os.path.join(self.site.mail, "DB", name)):
                            os.remove(os.path.join(self.site.mail, "DB", name))
                    shutil.rmtree(os.path.join(self.site.mail, "PREPROC"), ignore_errors=True)
                    make()
                    before = self.snapshot()
                    # Neither the account tool nor a start makes a database or a table anew.
                    with self.assertRaises(RuntimeError) as refused:
                        self.site.add_mailbox("newbox", "pw-newbox")
                    for part in reason:
                        self.assertIn(part, str(refused.exception))
                    text = self.start_refused()
                    for part in reason:
                        self.assertIn(part, text)
                    self.assert_unchanged(before, self.snapshot())
                finally:
                    self.site.stop()
                # Restored: the site starts with its accounts and mail.
                self.restore(backup)
                self.site.start()
                self.assertEqual(self.messages(), 1)
                self.site.stop()

    def test_qadmin_reports_a_database_that_cannot_be_used(self):
        self.site.start()
        r = self.qadmin("mailbox-list")  # the first login sets the administration password
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("alice", r.stdout)
        for args in (["robot-add", "me@pop.example", "alice@restart.test"], ["list-add", "staff"]):
            r = self.site.qadmin(*args, QUORVEX_ROBOT_PASSWORD="pw")
            self.assertEqual(r.returncode, 0, r.stderr)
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
        # Every command that looks at a list, to show it or to find the cause of a refusal, says that
        # the site cannot use its tables: never an empty list, and never a cause the lists cannot show
        # ("no mailbox alice", "no robot account ...", "one of the site's own domains").
        for args in (["mailbox-password", "alice"], ["mailbox-forward", "alice", "none"], ["mailbox-delete", "alice"],
                     ["robot-list"], ["robot-password", "me@pop.example"], ["robot-delete", "me@pop.example"],
                     ["robot-forward", "me@pop.example", "bob@restart.test"],
                     ["robot-flags", "me@pop.example", "1", "1"],
                     ["vhost-list"], ["vhost-add", "w.test"], ["vhost-delete", "w.test"], ["vmailbox-list", "w.test"],
                     ["alias-list"], ["alias-add", "sales", "alice"], ["alias-delete", "sales"],
                     ["responder-list"], ["responder-add", "away", "holiday"], ["responder-delete", "away"],
                     ["doc-list"], ["doc-delete", "holiday"],
                     ["module-list"], ["module-delete", "filter"], ["module-set", "filter", "FLAG=1"],
                     ["list-list"], ["list-delete", "staff"], ["member-list", "staff"],
                     ["member-delete", "staff", "bob@remote.example"], ["jobs-list"]):
            with self.subTest(args[0]):
                r = self.site.qadmin(*args, QUORVEX_MAILBOX_PASSWORD="pw", QUORVEX_ROBOT_PASSWORD="pw")
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "qadmin: %s: the server cannot use its database (its trace log says why)\n"
                                  % args[0]))


if __name__ == "__main__":
    unittest.main()
