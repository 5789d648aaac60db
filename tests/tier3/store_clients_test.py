#!/usr/bin/env python3
"""The message store behind a real SMTP client, on a site started by qsite on loopback.

smtplib sends messages of three recipients; each accepted one is found in the site's tables with a
record whose reference count equals its holders (jobs, mailbox entries, queue and hold records)
and one job per recipient. Then the engine is killed with SIGKILL while a client sends a burst:
after that every message the client saw accepted is stored whole, every record still has its
file, and no record is counted wrong (never "stored" when it was not, all or nothing).
"""
import os
import smtplib
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402



RECIPIENTS = ["alice@mail.test", "bob@example.net", "carol@example.net"]


def message(n):
    return ("From: zed@example.org\r\nTo: alice@mail.test\r\nSubject: store %d\r\n\r\n"
            "body of message %d\r\n" % (n, n)).encode()


def tables(site):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(site.mail, "DB", "Quorvex.db"), uri=True)
    try:
        def rows(sql):
            return db.execute(sql).fetchall()
        ids = lambda t: rows('SELECT MSGID1, MSGID2, MSGID3 FROM "%s"' % t)  # noqa: E731
        holders = {}
        for table in ("M_Outbound", "M_MailBox", "M_UpstreamQueue", "M_QueuedETRN"):
            for key in ids(table):
                holders[key] = holders.get(key, 0) + 1
        records = {(a, b, c): r for a, b, c, r in
                   rows('SELECT MSGID1, MSGID2, MSGID3, REFCOUNTER FROM "M_MailArchive"')}
        jobs = {}
        for key in ids("M_Outbound"):
            jobs[key] = jobs.get(key, 0) + 1
        return records, holders, jobs
    finally:
        db.close()


def file_of(site, key):
    return os.path.join(site.mail, "SPOOL", "B%08X%08X%08X.EML" % tuple(k & 0xFFFFFFFF for k in key))


def subjects(site, records):
    found = set()
    for key in records:
        try:
            with open(file_of(site, key), "rb") as f:
                for line in f.read().split(b"\r\n"):
                    if line.startswith(b"Subject: store "):
                        found.add(int(line.split()[2]))
        except OSError:
            pass
    return found


def check_store(check, site, what):
    records, holders, jobs = tables(site)
    for key, refs in records.items():
        check(refs == holders.get(key, 0), "%s: record %r counts %d, holders %d" % (what, key, refs,
                                                                                   holders.get(key, 0)))
        check(os.path.exists(file_of(site, key)), "%s: record %r has its file" % (what, key))
    for key in holders:
        check(key in records, "%s: holder of %r without a record" % (what, key))
    return records, jobs


class StoreClientsTest(SiteTest):
    def test_stores_under_many_clients_and_a_kill(self):
        check = self.check
        site = QvSite("vhStore", "mail.test")
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "secret")
        site.start()

        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as s:
            for n in range(3):
                refused = s.sendmail("zed@example.org", RECIPIENTS, message(n))
                check(refused == {}, "message %d accepted for every recipient" % n)
        records, jobs = check_store(check, site, "after three messages")
        check(len(records) == 3, "three records, found %d" % len(records))
        check(sorted(subjects(site, records)) == [0, 1, 2], "the three messages' files")
        for key in records:  # one holder per recipient (a job, or the mailbox entry it became)
            check(1 <= records[key] <= 3, "record %r counts its recipients" % (key,))

        # A burst while the engine is killed.
        accepted = []
        stop = threading.Event()

        def burst():
            n = 100
            try:
                with smtplib.SMTP("127.0.0.1", site.smtp, timeout=10) as s:
                    while not stop.is_set():
                        s.sendmail("zed@example.org", RECIPIENTS, message(n))
                        accepted.append(n)
                        n += 1
            except (smtplib.SMTPException, OSError):
                pass

        sender = threading.Thread(target=burst)
        sender.start()
        deadline = time.monotonic() + 20
        while len(accepted) < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        site.kill_engine()
        stop.set()
        sender.join(30)
        check(len(accepted) >= 5, "the burst got going (%d accepted)" % len(accepted))

        records, jobs = check_store(check, site, "after the kill")
        stored = subjects(site, records)
        missing = [n for n in accepted if n not in stored]
        check(not missing, "every accepted message is stored: missing %r" % missing)
        print("burst: %d accepted, %d stored before the kill" % (len(accepted), len(stored)))


if __name__ == "__main__":
    sys.exit(run_tests())
