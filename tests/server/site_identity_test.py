#!/usr/bin/python3
"""Whose database and whose key file: a site's database holds the site's name and id (its key keeps the id
too), so a backup restored into the wrong site, a database of another installation, or the write-ahead
log of another site's database beside the file is refused by the start, the account tool and qmaildrop,
each naming both, and nothing of it is read into the site or written. The site key keeps the check value
of the key file its secrets were enciphered with: another installation's key file refuses the start, the
account tool and a settings save (nothing written), and `qkeys check` says so."""
import hashlib
import os
import shutil
import smtplib
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import BIN, QADMIN, QREG, QvSite, run_tests  # noqa: E402

QMAILDROP = os.path.join(BIN, "qmaildrop")
QKEYS = os.path.join(BIN, "qkeys")
WAIT = 60


class SiteIdentityTest(unittest.TestCase):
    def setUp(self):
        self.site = QvSite("vhOwn", "own.test")
        self.site.add_mailbox("alice", "pw-alice")
        self.site.start()  # its folders, lock file and settings made once
        self.site.stop()
        self.db = os.path.join(self.site.mail, "DB", "Quorvex.db")
        self.own = self.db + ".own"
        shutil.copyfile(self.db, self.own)
        self.elsewhere = []

    def tearDown(self):
        self.site.remove()
        for site in self.elsewhere:
            site.remove()

    def other_site(self, name, root=None):
        """A site of its own with a mailbox (in this installation when root is given)."""
        site = QvSite(name, "other.test", root=root)
        site.add_mailbox("bob", "pw-bob")
        if root is None:
            self.elsewhere.append(site)
        return site, os.path.join(site.mail, "DB", "Quorvex.db")

    def put_database(self, source):
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db + suffix):
                os.remove(self.db + suffix)
        shutil.copyfile(source, self.db)

    def snapshot(self):
        """Every file below the site's mail folder with a digest of its bytes, and the site key's values."""
        files = {}
        for folder, _, names in os.walk(self.site.mail):
            for name in names:
                if not name.endswith("-shm"):
                    with open(os.path.join(folder, name), "rb") as f:
                        files[os.path.join(folder, name)] = hashlib.sha256(f.read()).hexdigest()
        return files, self.site._run([QREG, "list", self.site.key]).stdout

    def refusals(self):
        """What the start, qsite add-mailbox and qmaildrop say, each refused."""
        with self.assertRaises(RuntimeError) as start:
            self.site.start()
        self.site.stop()
        with self.assertRaises(RuntimeError) as tool:
            self.site.add_mailbox("newbox", "pw-newbox")
        drop = subprocess.run([QMAILDROP, self.site.mail, "alice"], input=b"Subject: x\r\n\r\nx\r\n",
                              capture_output=True, timeout=WAIT, env=self.site.env)
        self.assertEqual(drop.returncode, 1, drop.stderr)
        return str(start.exception), str(tool.exception), drop.stderr.decode()

    def site_id(self, site):
        out = site._run([QREG, "get", site.key, "SiteId"]).stdout.strip()
        self.assertRegex(out, "^[0-9a-f]{32}$")
        return out

    def test_another_sites_or_installations_database_is_refused(self):
        other, other_db = self.other_site("vhOther", root=self.site.root)
        twin, twin_db = self.other_site("vhOwn")  # the same name in another installation
        own_id, other_id, twin_id = self.site_id(self.site), self.site_id(other), self.site_id(twin)
        self.assertNotEqual(own_id, twin_id)

        def foreign_log():
            # The other site's engine killed while it ran, its write-ahead log then laid beside this
            # site's file.
            other.start()
            other.kill_engine()
            other.stop()
            self.put_database(self.own)
            shutil.copyfile(other_db + "-wal", self.db + "-wal")

        cases = (
            ("another site's database", lambda: self.put_database(other_db),
             "Database file %s is that of site vhOther (id %s), not of site vhOwn (id %s)" % (self.db, other_id, own_id),
             "Database file %s is that of site vhOther (id %s), whose mail folder is %s/, not %s/"
             % (self.db, other_id, other.mail, self.site.mail)),
            ("another installation's database", lambda: self.put_database(twin_db),
             "Database file %s is that of site vhOwn (id %s), not of site vhOwn (id %s)" % (self.db, twin_id, own_id),
             "Database file %s is that of site vhOwn (id %s), which is not site vhOwn (id %s) of this installation"
             % (self.db, twin_id, own_id)),
            ("another site's write-ahead log", foreign_log,
             "The write-ahead log %s-wal beside database file %s is not the file's: the file is that of site vhOwn "
             "(id %s), the log holds that of site vhOther (id %s)" % (self.db, self.db, own_id, other_id),
             None),
        )
        for what, make, said, said_by_drop in cases:
            with self.subTest(what):
                make()
                before = self.snapshot()
                start, tool, drop = self.refusals()
                self.assertIn(said, start)
                self.assertIn(said, tool)
                self.assertIn(said_by_drop or said, drop)
                self.assertEqual(self.snapshot(), before, "nothing written by the refused programs")
        # Its own database back, the site starts again.
        self.put_database(self.own)
        self.site.start()
        self.site.stop()

    def test_the_sites_own_later_log_beside_a_backup_is_refused(self):
        # A later run killed while it ran leaves its write-ahead log; the backup of the earlier run is put
        # back beside it, the log not removed.
        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as smtp:  # mail of the later run
            smtp.sendmail("ann@far.test", ["alice@own.test"], "Subject: later\r\n\r\nlater\r\n")
        self.site.kill_engine()
        self.site.stop()
        self.assertGreater(os.path.getsize(self.db + "-wal"), 0)
        shutil.copyfile(self.own, self.db)
        before = self.snapshot()
        said = ("The write-ahead log %s-wal beside database file %s is not the file's: site vhOwn has been opened"
                % (self.db, self.db))
        for refusal in self.refusals():
            self.assertIn(said, refusal)
        self.assertEqual(self.snapshot(), before, "nothing written by the refused programs")
        # The log moved away: the backup is the site's.
        self.put_database(self.own)
        self.site.start()
        self.site.stop()

    def change_database(self, *statements):
        """The statements run on the site's database by another program, which then closes it."""
        db = sqlite3.connect(self.db)
        try:
            for statement in statements:
                db.execute(statement)
            db.commit()
        finally:
            db.close()

    def copy_key(self, source, target):
        """Every value of the key source written into the key target (made by the first write)."""
        for line in self.site._run([QREG, "list", source]).stdout.splitlines():
            name, kind, value = line.split("\t", 2)
            if not name.endswith("\\"):
                self.site._run([QREG, "set", target, name, kind, value])

    def test_a_database_without_its_record_is_refused_with_ways_that_lose_nothing(self):
        own_id = self.site_id(self.site)
        self.change_database("DELETE FROM M_SiteRecord", "DROP TABLE M_Outbound")  # a table lost with the record
        before = self.snapshot()
        said = "Database file %s holds no site identity, yet site vhOwn (id %s) has given its database one" % (
            self.db, own_id)
        for refusal in self.refusals():
            self.assertIn(said, refusal)
            self.assertIn("move its mail folder %s/ away" % self.site.mail, refusal)
            self.assertNotIn("to take this one as the site's, remove the value SiteId", refusal)
        adopt = subprocess.run([os.path.join(BIN, "qsite"), "--root", self.site.root, "adopt-database", "vhOwn"],
                               capture_output=True, text=True, timeout=WAIT, env=self.site.env)
        self.assertEqual(adopt.returncode, 1, adopt.stdout)
        self.assertIn("holds no record of the tables the site made", adopt.stderr)
        self.assertEqual(self.snapshot(), before, "nothing written by the refused programs")
        # The way to a fresh site: the old folder moved away as it is, the key's three values removed.
        os.rename(self.site.mail, self.site.mail + ".old")
        for value in ("TablesMade", "SiteId", "SiteOpens"):
            self.site._run([QREG, "delete", self.site.key, value])
        self.site.add_mailbox("alice", "pw-alice")
        self.site.start()
        self.site.stop()
        self.assertTrue(os.path.exists(os.path.join(self.site.mail + ".old", "DB", "Quorvex.db")))
        shutil.rmtree(self.site.mail + ".old")

    def test_a_site_removed_and_added_again_is_shown_the_way_to_a_fresh_start(self):
        # The site's key removed (quorvexctl remove) and made again under the same name: its old mail
        # folder is there with the old database.
        values = self.site._run([QREG, "list", self.site.key]).stdout
        self.site._run([QREG, "delete", self.site.key])
        for line in values.splitlines():
            name, kind, value = line.split("\t", 2)
            if name in ("DomainName", "MailPath", "Addresses", "Boot"):
                self.site._run([QREG, "set", self.site.key, name, kind, value])
        with self.assertRaises(RuntimeError) as start:
            self.site.start()
        self.site.stop()
        self.assertIn("but site vhOwn's key HKLM\\SOFTWARE\\Quorvex3\\vhOwn keeps no id", str(start.exception))
        self.assertIn("move its mail folder %s/ away" % self.site.mail, str(start.exception))
        os.rename(self.site.mail, self.site.mail + ".old")
        self.site.start()
        self.site.stop()
        shutil.rmtree(self.site.mail + ".old")

    def test_a_renamed_site_and_a_first_run_backup_are_taken_with_one_step(self):
        qsite = os.path.join(BIN, "qsite")
        # Renamed: the key copied under the new name with its SiteId, the old key removed.
        new_key = "HKLM\\SOFTWARE\\Quorvex3\\vhNew"
        self.copy_key(self.site.key, new_key)
        own_id = self.site_id(self.site)
        renamed = QvSite.__new__(QvSite)
        renamed.__dict__.update(self.site.__dict__, name="vhNew", key=new_key, proc=None, engine=None)
        with self.assertRaises(RuntimeError) as start:
            renamed.start()
        renamed.stop()
        self.assertIn("Database file %s is that of site vhOwn (id %s), and site vhNew's key keeps the same id" % (
            self.db, own_id), str(start.exception))
        self.assertIn("qsite adopt-database vhNew", str(start.exception))
        adopt = subprocess.run([qsite, "--root", self.site.root, "adopt-database", "vhNew"], capture_output=True,
                               text=True, timeout=WAIT, env=self.site.env)
        self.assertEqual(adopt.returncode, 1, "the old key still keeps the id")
        self.assertIn("site vhOwn still has the id", adopt.stderr)
        self.site._run([QREG, "delete", self.site.key])
        self.site._run([qsite, "--root", self.site.root, "adopt-database", "vhNew"])
        renamed.start()
        renamed.stop()

        # A backup an older version took during the first run: no identity yet, its tables recorded.
        self.change_database("DELETE FROM M_SiteRecord WHERE KIND IN ('SITE', 'OPENED')")
        with self.assertRaises(RuntimeError) as start:
            renamed.start()
        renamed.stop()
        self.assertIn("qsite adopt-database vhNew", str(start.exception))
        self.site._run([qsite, "--root", self.site.root, "adopt-database", "vhNew"])
        renamed.start()
        renamed.stop()

    def test_another_installations_key_file_is_refused(self):
        keyfile = os.path.join(self.site.root, "quorvex.keys")
        kept = keyfile + ".own"
        shutil.copyfile(keyfile, kept)
        self.site.set("SmartHostUsername", "sz", "relay")
        self.site.start()
        # Another installation's key file copied over the site's while the site runs: a settings save
        # would encipher the secrets again under it.
        foreign = tempfile.mkdtemp(prefix="qvkeys.")
        try:
            self.assertEqual(subprocess.run([QKEYS, "--root", foreign, "init"], capture_output=True).returncode, 0)
            shutil.copyfile(os.path.join(foreign, "quorvex.keys"), keyfile)
        finally:
            shutil.rmtree(foreign, ignore_errors=True)
        mismatch = "is not the one the secrets of HKLM\\SOFTWARE\\Quorvex3\\vhOwn were enciphered with"
        values = self.snapshot()[1]
        save = subprocess.run([QADMIN, "--port", str(self.site.admin), "--key-file", kept, "settings-set",
                               "SmartHostPassword=relaypw"], env=dict(self.site.env, QUORVEX_ADMIN_PASSWORD="adminpw"),
                              capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(save.returncode, 1, save.stdout + save.stderr)
        self.site.stop()
        self.assertEqual(self.snapshot()[1], values, "no site value written by the refused save")
        check = subprocess.run([QKEYS, "--root", self.site.root, "check"], capture_output=True, text=True)
        self.assertEqual(check.returncode, 1)
        self.assertIn("site vhOwn: the installation key file " + keyfile, check.stderr)
        self.assertIn(mismatch, check.stderr)
        before = self.snapshot()
        with self.assertRaises(RuntimeError) as start:
            self.site.start()
        self.site.stop()
        self.assertIn(mismatch, str(start.exception))
        with self.assertRaises(RuntimeError) as tool:
            self.site.add_mailbox("newbox", "pw-newbox")
        self.assertIn(mismatch, str(tool.exception))
        self.assertEqual(self.snapshot(), before, "nothing written by the refused start and account tool")
        # The right key file back: qkeys is content and the site starts with its secrets.
        shutil.copyfile(kept, keyfile)
        self.assertEqual(subprocess.run([QKEYS, "--root", self.site.root, "check"]).returncode, 0)
        self.site.start()
        self.site.stop()


if __name__ == "__main__":
    sys.exit(run_tests())
