#!/usr/bin/python3
"""A list posting to 2000 members on a running site, the engine killed with SIGKILL while the copies are
being stored, then the site started again: every member has exactly one job for the posting (the
distribution went on after the last stored batch), and the poster has no notice. Members are at a
remote domain routed to a smart host on loopback that takes no connection, so every copy's job stays
queued to be counted."""
import os
import random
import smtplib
import sqlite3
import sys
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

WAIT = 120
MEMBERS = 2000


class ListKillTest(SiteTest):
    command_timeout = WAIT

    def setUp(self):
        # The smart host: a loopback address nothing listens on.
        smart_host = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(0, 255), random.randint(2, 250))
        self.site = QvSite("vhListKill", "kill.test", settings={
            "OperatingMode": ("dword", 2), "OutgoingSMTP": ("sz", smart_host)})
        self.db = os.path.join(self.site.mail, "DB", "Quorvex.db")

    def tearDown(self):
        self.site.remove()

    def jobs(self):
        db = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=30)
        try:
            return [(row[0].strip().lower(), row[1]) for row in
                    db.execute('SELECT "TOUSER", "LISTTITLE" FROM "M_Outbound"')]
        finally:
            db.close()

    def test_killed_while_distributing_every_member_gets_the_posting_once(self):
        self.site.start()
        self.qadmin("list-add", "news")
        self.qadmin("list-set", "news", "flags=0x80")  # open
        self.qadmin("member-add", "news", "m0000@remote.test")
        self.site.stop()
        # The other members written straight into the member table, as the first one was stored.
        db = sqlite3.connect(self.db, timeout=30)
        with db:
            token, host = db.execute('SELECT "TITLE_TOKE", "SUB_HOST" FROM "M_Subscribers"').fetchone()
            db.executemany('INSERT INTO "M_Subscribers" ("TITLE_TOKE", "SUB_USER", "SUB_HOST", "FAIL_COUNT") '
                           'VALUES (?, ?, ?, 0)', [(token, "m%04d" % i, host) for i in range(1, MEMBERS)])
        db.close()

        self.site.start()
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("poster@remote.example", ["news@kill.test"], "Subject: big news\r\n\r\nto all\r\n")
        # Killed as soon as some copies are stored, before all are.
        stored = 0
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                stored = sum(1 for to, _ in self.jobs() if to.startswith("m"))
            except sqlite3.OperationalError:
                continue
            if stored > 0:
                break
        self.site.kill_engine()
        self.assertGreater(stored, 0, "no copy was stored")
        print("killed with %d of %d copies' jobs stored" % (stored, MEMBERS))

        self.site.start()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            jobs = self.jobs()
            if not any(to == "news" for to, _ in jobs) and sum(1 for to, _ in jobs if to.startswith("m")) >= MEMBERS:
                break
            time.sleep(0.2)
        self.site.stop()
        per_member = Counter(to for to, _ in self.jobs() if to.startswith("m"))
        self.assertEqual(Counter(per_member.values()), Counter({1: MEMBERS}))
        self.assertEqual(len(per_member), MEMBERS)
        self.assertNotIn("poster", [to for to, _ in self.jobs()])
        self.assertNotIn("news", [to for to, _ in self.jobs()])


if __name__ == "__main__":
    sys.exit(run_tests())
