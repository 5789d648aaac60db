#!/usr/bin/python3
"""A site started again after its files were damaged or left behind: message files that no record holds (a
message half received, a deletion committed just before a kill, mail newer than the database) are set
apart at the start, never deleted, while the stored mail stays, and come back once a restored database
holds them again; a message folder that is missing refuses the start and qmaildrop, and one that holds
none of the records' files removes no record; a table the site made that is gone refuses the start and
both tools, naming it, and nothing is made in its place; a database removed, emptied or replaced by one without the
site's tables after the site made its tables, or one with a table that cannot be opened (the table kit's
catalog gone, a column it does not know, a field the program does not have where it has one, a damaged
page, a crashed run's write-ahead log laid over the restored file), refuses the start with the reason and
how to restore it (without the write-ahead files of the file it replaces), as does the account tool, and
neither changes a table, a message file, the site key or a file of the site (the restored file starts
again with every account and its mail); a start refused when it opens its tables, or for an administration
password it cannot read, writes nothing either (no site key value, list file or trace line, no change of
the database's journal mode); a database another program holds is said to be held, promptly, by the start
and both tools, never to be restored; the removal of a list file's cut-short save is in the trace log; and
the administration tool reports a database that cannot be used as a failure, not as an empty list or a
name that exists."""
import hashlib
import os
import poplib
import shutil
import signal
import smtplib
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import BIN, QREG, QvSite, wait_for  # noqa: E402

QMAILDROP = os.path.join(BIN, "qmaildrop")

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

    def test_message_files_no_record_holds_are_set_apart_at_start(self):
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
                f.write("Subject: half received %s\r\n" % name)
        self.site.start()
        self.assertEqual(set(self.site.spool_files()), stored | set(others))
        self.assertEqual(self.messages(), 1)
        # Set apart, never deleted: each in the folder of its own under its name, with its bytes.
        set_apart = os.path.join(self.site.mail, "ORPHANS")
        self.assertEqual(sorted(os.listdir(set_apart)), sorted(orphans))
        for name in orphans:
            with open(os.path.join(set_apart, name)) as f:
                self.assertEqual(f.read(), "Subject: half received %s\n" % name)
        self.wait_trace("Set apart 3 message files that no record holds in %s/: put each back with qmaildrop, "
                        "or restore the database it belongs to, or remove it" % set_apart)

    def table_ids(self, table):
        db = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True)
        try:
            return db.execute('SELECT MSGID1, MSGID2, MSGID3 FROM "%s"' % table).fetchall()
        except sqlite3.Error:
            return None
        finally:
            db.close()

    def one_delivered_one_queued(self):
        """A message in alice's mailbox and one queued for a remote host (the smart host refuses
        connections, so it waits), the site stopped; the names of their two files."""
        self.site.set("OperatingMode", "dword", 2)
        self.site.set("OutgoingSMTP", "sz", "127.0.0.7")
        self.site.set("DiskFreespaceRatio", "dword", 100)
        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("bob@remote.example", ["alice@restart.test"], MESSAGE)
            s.sendmail("alice@restart.test", ["carol@far.example"], "Subject: queued\r\n\r\nwaits\r\n")
        self.wait_delivered()
        self.site.stop()
        files = set(self.site.spool_files())
        self.assertEqual(len(files), 2)
        return files

    def test_a_recorded_table_that_is_gone_refuses_the_start(self):
        """A table the site made (its database records it) that is gone: the queue, the archive, a list
        table or the mailbox entries. The start, the account tool and qmaildrop refuse, naming it, and
        make nothing in its place (a queue made anew would never deliver the stored mail, an archive made
        anew would end the queued jobs and set their files apart); restored, every message is there."""
        files = self.one_delivered_one_queued()
        self.assertEqual(len(self.table_ids("M_Outbound")), 1)
        backup = self.db + ".backup"
        shutil.copyfile(self.db, backup)
        for table in ("M_Outbound", "M_MailArchive", "M_MailingLists", "M_Subscribers", "M_MailBox"):
            with self.subTest(table):
                self.restore(backup)
                self.run_sql("DROP TABLE %s" % table, "DELETE FROM xbase_fields WHERE tbl='%s'" % table,
                             "DELETE FROM xbase_tags WHERE tbl='%s'" % table)
                before = self.snapshot()
                gone = "Table %s of database file %s was made by the site and is gone" % (table, self.db)
                if table == "M_MailBox":
                    gone = "Database file %s lacks the site's tables M_MailBox" % self.db
                self.assertIn(gone, self.start_refused())
                with self.assertRaises(RuntimeError) as refused:
                    self.site.add_mailbox("newbox", "pw-newbox")
                self.assertIn(gone, str(refused.exception))
                drop = subprocess.run([QMAILDROP, self.site.mail, "alice"], input=b"Subject: x\r\n\r\nx\r\n",
                                      capture_output=True, timeout=WAIT)
                self.assertEqual(drop.returncode, 1)
                self.assertIn(table, drop.stderr.decode())
                self.assert_unchanged(before, self.snapshot())
        self.restore(backup)
        self.site.start()
        self.assertEqual(self.messages(), 1)
        self.assertEqual(len(self.table_ids("M_Outbound")), 1, "the queued job is there")
        self.assertEqual(set(self.site.spool_files()), files, "every message has its file")

    def test_a_file_set_apart_that_cannot_come_back_keeps_its_records(self):
        """A delivered message's file set apart in a folder on another file system (ORPHANS a link to it),
        which the start cannot move back: its records stay, and once the file is back by hand the mail is
        there."""
        files = self.one_delivered_one_queued()
        delivered = "B%08X%08X%08X.EML" % tuple(v & 0xFFFFFFFF for v in self.table_ids("M_MailBox")[0])
        self.assertIn(delivered, files)
        elsewhere = tempfile.mkdtemp(dir="/dev/shm")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        if os.stat(elsewhere).st_dev == os.stat(self.spool).st_dev:
            self.skipTest("no second file system beside the site's folder")
        os.symlink(elsewhere, os.path.join(self.site.mail, "ORPHANS"))
        shutil.move(os.path.join(self.spool, delivered), os.path.join(elsewhere, delivered))
        self.site.start()
        self.wait_trace("Cannot move %s/ORPHANS/%s back to %s/SPOOL/ (Invalid cross-device link)"
                        % (self.site.mail, delivered, self.site.mail))
        self.site.stop()
        self.assertEqual(len(self.table_ids("M_MailBox")), 1, "the mailbox entry is kept")
        shutil.move(os.path.join(elsewhere, delivered), os.path.join(self.spool, delivered))
        self.site.start()
        self.assertEqual(self.messages(), 1)

    def test_no_start_drops_the_mail_of_a_message_folder_it_does_not_find(self):
        """The message folder moved away: the start and qmaildrop refuse, making none in its place. Its
        files moved away, the folder left empty (a disk not mounted under it): the start keeps every
        record, said in the trace log. Once the files are back, the mailbox and the queue hold their mail."""
        files = self.one_delivered_one_queued()
        away = self.spool + ".away"
        os.rename(self.spool, away)
        missing = "Message folder %s/ is missing" % self.spool
        self.assertIn(missing + ", yet site vhRestart has made its tables: if it lies on a disk that is not "
                      "mounted, mount it, or put the folder back where it was; nothing is made in its place",
                      self.start_refused())
        drop = subprocess.run([QMAILDROP, self.site.mail, "alice"], input=b"Subject: x\r\n\r\nx\r\n",
                              capture_output=True, timeout=WAIT, env=self.site.env)
        self.assertEqual(drop.returncode, 1, drop.stderr)
        self.assertIn(missing, drop.stderr.decode(errors="replace"))
        self.assertFalse(os.path.exists(self.spool), "a message folder made in place of the lost one")
        # The folder there but empty.
        os.mkdir(self.spool, 0o700)
        self.site.start()
        self.wait_trace("2 archive records name message files that are not in %s/ (or empty: " % self.spool)
        self.assertEqual(self.messages(), 1)
        self.site.stop()
        self.assertEqual(len(self.table_ids("M_Outbound")), 1, "the queued job is there")
        os.rmdir(self.spool)
        os.rename(away, self.spool)
        self.site.start()
        p = poplib.POP3("127.0.0.1", self.site.pop3, timeout=WAIT)
        try:
            p.user("alice")
            p.pass_("pw-alice")
            self.assertIn(b"stored before the restart", b"\n".join(p.retr(1)[1]))
        finally:
            p.quit()
        self.assertEqual(len(self.table_ids("M_Outbound")), 1, "the queued job is there")
        self.assertEqual(set(self.site.spool_files()), files, "every message has its file")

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

    def restore_advice(self):
        """What every message about a damaged database file advises."""
        return (": restore the file from its backup, and remove %s-wal and %s-shm beside it (a write-ahead log "
                "of the file it replaces would be laid over it)" % (self.db, self.db))

    def stale_log_over_backup(self, backup):
        """The backup copied over the database file beside the write-ahead log of a crashed run that worked
        on a newer file: the file grew after the backup (folded in), then the run wrote more and was
        killed before its log went into the file."""
        self.run_sql("CREATE TABLE filler (x)",
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                     "INSERT INTO filler SELECT randomblob(500) FROM n",
                     "PRAGMA wal_checkpoint(TRUNCATE)")
        crash = ("import os, signal, sqlite3\n"
                 "db = sqlite3.connect(%r, isolation_level=None)\n"
                 "db.execute('PRAGMA wal_autocheckpoint=0')\n"
                 "db.execute('INSERT INTO filler SELECT randomblob(500) FROM filler LIMIT 300')\n"
                 "os.kill(os.getpid(), signal.SIGKILL)\n" % self.db)
        subprocess.run([sys.executable, "-c", crash], timeout=WAIT)
        self.assertTrue(os.path.exists(self.db + "-wal"))
        shutil.copyfile(backup, self.db)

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
        restore = self.restore_advice()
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
            # The catalog matches the columns, but not the program's fields: opened, a password change
            # would write into the full name.
            ("a field dropped, its catalog renumbered",
             lambda: self.run_sql("ALTER TABLE M_ACCOUNTS DROP COLUMN CIPPASSWD",
                                  "DELETE FROM xbase_fields WHERE tbl='M_ACCOUNTS' AND name='CIPPASSWD'",
                                  "UPDATE xbase_fields SET pos=pos+100 WHERE tbl='M_ACCOUNTS' AND pos>2",
                                  "UPDATE xbase_fields SET pos=pos-101 WHERE tbl='M_ACCOUNTS' AND pos>100"),
             [unreadable % ("M_ACCOUNTS", "its fields are not the program's: its field 3 is FULLNAME M 10 where "
                                          "the program has CIPPASSWD C 236")]),
            # Folded into the file, the log would make the restored file as damaged as the log's own.
            ("a crashed run's log over the restored file", lambda: self.stale_log_over_backup(backup),
             ["Database file %s fails SQLite's quick check (" % self.db, restore]),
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

    def journal_mode(self):
        """The journal mode the database file's header gives ("wal" or "rollback"), read without opening it."""
        with open(self.db, "rb") as f:
            header = f.read(20)
        return "wal" if header[18:20] == b"\x02\x02" else "rollback"

    def test_a_refused_start_writes_nothing(self):
        """Refused when it opens its tables, or for an administration password it cannot read: the start
        writes nothing (no site key value, list file or trace line, no change of the journal mode)."""
        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("bob@remote.example", ["alice@restart.test"], MESSAGE)
        self.wait_delivered()
        self.site.stop()

        def table_cannot_be_made():
            # A table that passes every check but cannot be made when the tables are opened.
            self.run_sql("DROP TABLE M_UpstreamQueue",
                         "DELETE FROM xbase_fields WHERE tbl='M_UpstreamQueue'",
                         # not recorded as made: a table new to the site, which the start makes
                         "DELETE FROM M_SiteRecord WHERE NAME='M_UpstreamQueue'",
                         "CREATE TRIGGER no_new_table BEFORE INSERT ON xbase_fields "
                         "BEGIN SELECT RAISE(ABORT, 'no new table here'); END")

        cases = (
            ("a table that cannot be made", table_cannot_be_made,
             "Table M_UpstreamQueue of database file %s cannot be made (no new table here)" % self.db,
             lambda: self.run_sql("DROP TRIGGER no_new_table")),
            # Not enciphered under the installation's key (15 bytes: no whole block).
            ("an administration password that cannot be deciphered",
             lambda: self.site.set("BrondelAdminPassword", "binary", "00" * 15),
             "Site value BrondelAdminPassword of HKLM\\SOFTWARE\\Quorvex3\\vhRestart cannot be deciphered with the "
             "installation's key: without its administration password a site would let the first login from this "
             "machine set a new one, so it does not start",
             lambda: self.site._run([QREG, "delete", self.site.key, "BrondelAdminPassword"])),
        )
        for refusal, make, said, undo in cases:
            with self.subTest(refusal):
                # Values a start writes back changed (ReSendInterval 1 is stored as 3), the list file it
                # saves taken away, and the database in rollback-journal mode.
                self.site.set("ReSendInterval", "dword", 1)
                classified = os.path.join(self.site.mail, "DB", "ClassifiedDomains.list")
                if os.path.exists(classified):
                    os.remove(classified)
                self.run_sql("PRAGMA journal_mode=DELETE")
                self.assertEqual(self.journal_mode(), "rollback")
                make()
                before = self.snapshot()
                self.assertIn(said, self.start_refused())
                self.assert_unchanged(before, self.snapshot())
                self.assertEqual(self.journal_mode(), "rollback")
                for suffix in ("-wal", "-shm"):
                    self.assertFalse(os.path.exists(self.db + suffix), suffix + " left by the refused start")
                # Once the cause is gone, the site starts with its mail, in the table kit's own mode.
                undo()
                self.site.start()
                self.assertEqual(self.messages(), 1)
                self.assertEqual(self.journal_mode(), "wal")
                self.site.stop()

    def test_a_database_another_program_holds_is_not_called_damaged(self):
        self.site.start()
        self.site.stop()
        holder = sqlite3.connect(self.db, isolation_level=None)
        try:
            holder.execute("PRAGMA locking_mode=EXCLUSIVE")
            holder.execute("BEGIN EXCLUSIVE")
            holder.execute("SELECT count(*) FROM M_ACCOUNTS").fetchone()
            held = ("Database file %s is held by another program, which keeps it locked (process %d (%s)"
                    % (self.db, os.getpid(), open("/proc/self/comm").read().strip()))
            not_damaged = "the file is not damaged, do not restore it"
            begun = time.monotonic()
            text = self.start_refused()
            # Said at once, not after minutes of waiting for the lock.
            self.assertLess(time.monotonic() - begun, 30)
            with self.assertRaises(RuntimeError) as refused:
                self.site.add_mailbox("newbox", "pw-newbox")
            drop = subprocess.run([QMAILDROP, self.site.mail, "alice"], input=b"Subject: x\r\n\r\nx\r\n",
                                  capture_output=True, timeout=WAIT, env=self.site.env)
            self.assertEqual(drop.returncode, 1, drop.stderr)
            for said in (text, str(refused.exception), drop.stderr.decode(errors="replace")):
                self.assertIn(held, said)
                self.assertIn(not_damaged, said)
                self.assertNotIn("restore the file from its backup", said)
        finally:
            holder.close()
        self.site.start()
        self.assertEqual(self.messages(), 0)

    def test_a_cut_short_list_save_is_traced_at_the_next_start(self):
        self.site.start()
        self.site.stop()
        listed = os.path.join(self.site.mail, "DB", "ClassifiedDomains.list")
        # A pid no process can have: the save of a process that is gone.
        with open(listed + ".new4194305-1", "w") as f:
            f.write("64,half.example\r\n")
        self.site.start()
        self.wait_trace("Removed 1 unfinished new file of %s, left by a save that was cut short" % listed)
        self.assertFalse(os.path.exists(listed + ".new4194305-1"))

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
