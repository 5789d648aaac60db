#!/usr/bin/env python3
"""The running engine's files: what it creates in the site's mail folder is its own (files 0600,
folders 0700, the trace log 0640); a database removed under the running engine is an error (mail
refused for now, the reason in the trace log), never made anew and empty; and a site whose registry
record is damaged does not start, and says which key and why.
"""
import os
import smtplib
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QSITE, QvSite, SiteTest, run_tests  # noqa: E402

MESSAGE = b"From: bob@remote.example\r\nTo: alice@mail.test\r\nSubject: modes\r\n\r\nhello\r\n"


def modes(folder):
    """(path relative to folder, kind, permission bits) of everything below folder."""
    out = []
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            out.append((os.path.relpath(path, folder), "dir" if stat.S_ISDIR(st.st_mode) else "file",
                        stat.S_IMODE(st.st_mode)))
    return out


def damaged_site_key(check):
    site = QvSite("vhDamaged", "damaged.test")
    try:
        records = [os.path.join(base, "@key") for base, _, files in os.walk(os.path.join(site.root, "registry"))
                   if "@key" in files and os.path.basename(base).lower() == "vhdamaged"]
        check(len(records) == 1, "one record file for the site key: %r" % records)
        with open(records[0], "wb") as f:
            f.write(b"not a key record")
        r = subprocess.run([QSITE, "--root", site.root, "run", site.name], env=site.env, capture_output=True,
                           text=True, timeout=120)
        output = r.stdout + r.stderr
        check(r.returncode == 1, "qsite run fails: %d" % r.returncode)
        check("SOFTWARE\\Quorvex3\\vhDamaged" in output and "record is corrupt" in output,
              "the output names the key and the reason: %r" % output)
    finally:
        site.remove()


class SiteFilesTest(SiteTest):
    def test_modes_key_and_database(self):
        check = self.check
        damaged_site_key(check)
        site = QvSite("vhFiles", "mail.test")
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "secret")
        site.start()
        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
            smtp.sendmail("bob@remote.example", ["alice@mail.test"], MESSAGE)
        check(len(site.spool_files()) >= 1, "the message is in the spool: %r" % site.spool_files())

        found = modes(site.mail)
        check(any(kind == "file" and path.startswith("LOG" + os.sep) for path, kind, _ in found),
              "a trace file was written: %r" % found)
        for path, kind, mode in found:
            if kind == "dir":
                want = 0o700
            elif path.startswith("LOG" + os.sep):
                want = 0o640
            else:
                want = 0o600
            check(mode == want, "%s %s has mode %o, not %o" % (kind, path, mode, want))
        check(stat.S_IMODE(os.stat(site.mail).st_mode) == 0o700, "the mail folder is 0700")

        # The database removed while the engine runs: mail is refused for now, not taken and lost,
        # and nothing makes an empty database in its place.
        db = os.path.join(site.mail, "DB", "Quorvex.db")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        refused = None
        try:
            with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
                smtp.sendmail("bob@remote.example", ["carol@other.example"], MESSAGE)
        except smtplib.SMTPRecipientsRefused as e:
            refused = list(e.recipients.values())[0][0]
        except smtplib.SMTPResponseException as e:
            refused = e.smtp_code
        check(refused == 451, "mail without a database is refused with 451: %r" % refused)
        check(not os.path.exists(db), "the removed database is not made anew")
        check(site.traced("Database not available: database file %s is missing" % db),
              "the trace log says why")


if __name__ == "__main__":
    sys.exit(run_tests())
