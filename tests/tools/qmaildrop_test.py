#!/usr/bin/env python3
"""qmaildrop knows only the mail folder, so it cannot tell a new site from one whose database was lost:
on a folder without a database, a database file that is missing or empty, or one without the account
table, the mailbox entry table or the message archive, it stores nothing, makes no folder, file or
table, says why and exits 1; the restored database takes the message. Standard input that cannot be read
to its end stores nothing (exit 1); a refused store leaves no record and no file; and the records it
writes are in the database file itself when it ends, not only in the write-ahead log beside it."""
import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QvSite, SiteTest, run_tests  # noqa: E402

QMAILDROP = os.path.join(BIN, "qmaildrop")
MESSAGE = b"Subject: dropped\r\n\r\nhello\r\n"


def tree(root):
    """Every folder and file below root with a digest of its bytes, and the tables of its database."""
    found = {}
    for folder, _, names in os.walk(root):
        found[os.path.relpath(folder, root) + "/"] = "folder"
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.relpath(os.path.join(folder, name), root)] = hashlib.sha256(f.read()).hexdigest()
    db = os.path.join(root, "DB", "Quorvex.db")
    if os.path.isfile(db) and os.path.getsize(db) > 0:
        # Read as an immutable file: the look leaves nothing beside it.
        with sqlite3.connect("file:%s?immutable=1" % db, uri=True) as handle:
            tables = handle.execute("SELECT name FROM sqlite_master WHERE type='table'")
            found["tables"] = sorted(name for (name,) in tables)
    return found


class QmaildropTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhDrop", "drop.test")
        self.addCleanup(self.site.remove)
        self.site.add_mailbox("alice", "pw-alice")
        self.db = os.path.join(self.site.mail, "DB", "Quorvex.db")
        self.backup = self.db + ".backup"
        shutil.copyfile(self.db, self.backup)

    def drop(self, folder, **stdin):
        if not stdin:
            stdin = {"input": MESSAGE}
        return subprocess.run([QMAILDROP, folder, "alice"], capture_output=True, timeout=60, env=self.site.env,
                              **stdin)

    def counts(self):
        """(archive records, mailbox entries, message files) as the database file alone holds them."""
        with sqlite3.connect("file:%s?immutable=1" % self.db, uri=True) as handle:
            records = handle.execute("SELECT count(*) FROM M_MailArchive").fetchone()[0]
            entries = handle.execute("SELECT count(*) FROM M_MailBox").fetchone()[0]
        return records, entries, len(self.site.spool_files())

    def run_sql(self, sql):
        handle = sqlite3.connect(self.db, isolation_level=None)
        try:
            handle.execute(sql)
        finally:
            handle.close()

    def test_nothing_is_made_where_the_database_is_not_whole(self):
        nothing_made = "no database or table is made here, since a new site cannot be told from a lost one"
        cases = (
            ("no mail folder", os.path.join(self.site.root, "elsewhere"), lambda: None,
             "Database folder %s is missing" % os.path.join(self.site.root, "elsewhere", "DB")),
            ("database file removed", self.site.mail, lambda: os.remove(self.db),
             "Database file %s is missing" % self.db),
            ("database file emptied", self.site.mail, lambda: open(self.db, "w").close(),
             "Database file %s is empty" % self.db),
            ("accounts dropped", self.site.mail, lambda: self.run_sql("DROP TABLE M_ACCOUNTS"),
             "Database file %s lacks the site's tables M_ACCOUNTS" % self.db),
            ("mailbox entries renamed", self.site.mail,
             lambda: self.run_sql("ALTER TABLE M_MailBox RENAME TO M_Old"),
             "Database file %s lacks the site's tables M_MailBox" % self.db),
            ("archive dropped", self.site.mail, lambda: self.run_sql("DROP TABLE M_MailArchive"),
             "Table M_MailArchive of database file %s was made by the site and is gone" % self.db),
        )
        for name, folder, damage, reason in cases:
            with self.subTest(name):
                for suffix in ("-wal", "-shm"):
                    if os.path.exists(self.db + suffix):
                        os.remove(self.db + suffix)
                shutil.copyfile(self.backup, self.db)
                damage()
                before = tree(self.site.root)
                r = self.drop(folder)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.stdout, b"")
                said = r.stderr.decode(errors="replace")
                self.assertIn("qmaildrop: " + reason, said)
                self.assertIn("nothing is made in its place" if name == "archive dropped" else nothing_made, said)
                self.assertEqual(tree(self.site.root), before, "qmaildrop made or changed something")
        # The restored database takes the message.
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.remove(self.db + suffix)
        shutil.copyfile(self.backup, self.db)
        r = self.drop(self.site.mail)
        self.assertEqual(r.returncode, 0, r)
        with sqlite3.connect(self.db) as handle:
            self.assertEqual(handle.execute("SELECT count(*) FROM M_MailBox").fetchone()[0], 1)

    def test_unreadable_input_stores_nothing(self):
        # A folder given as standard input opens, and every read of it fails (EISDIR).
        fd = os.open(self.site.root, os.O_RDONLY)
        try:
            r = self.drop(self.site.mail, stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"qmaildrop: cannot read the message from standard input (Is a directory): nothing stored",
                      r.stderr)
        self.assertEqual(self.counts(), (0, 0, 0))

    def test_records_are_in_the_database_file_when_it_ends(self):
        r = self.drop(self.site.mail)
        self.assertEqual(r.returncode, 0, r)
        # The file alone, read without its write-ahead log, holds the record and the entry.
        self.assertEqual(self.counts(), (1, 1, 1))
        wal = self.db + "-wal"
        self.assertTrue(not os.path.exists(wal) or os.path.getsize(wal) == 0, "the write-ahead log still holds data")

    def test_a_refused_message_leaves_no_record_and_no_file(self):
        r = subprocess.run([QMAILDROP, self.site.mail, "nobody"], input=MESSAGE, capture_output=True, timeout=60,
                           env=self.site.env)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn(b"not delivered (1) 553", r.stderr)
        self.assertEqual(self.counts(), (0, 0, 0))


if __name__ == "__main__":
    sys.exit(run_tests())
