#!/usr/bin/env python3
"""Crash test of SMTP reception: clients send messages while the engine is killed with SIGKILL at
random moments, and the site is started again each time. Afterwards every message that got its
"250" is stored exactly once, byte-exact, with exactly one holder (its outbound job, or its mailbox
entry once delivered), and no message exists twice. A bounded number of rounds keeps it short.
"""
import os
import random
import re
import smtplib
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, is_unwritten_spare, run_tests  # noqa: E402

ROUNDS = 3
CLIENTS = 3


def make_message(rng, token):
    lines = ["Date: Mon, 14 Dec 2026 09:00:00 +0000", "From: load@remote.example", "To: crash@mail.test",
             "Subject: " + token, ""]
    for i in range(rng.randint(1, 60)):
        kind = rng.random()
        if kind < 0.1:
            lines.append(".")
        elif kind < 0.2:
            lines.append("." * rng.randint(1, 3) + "dot line %d" % i)
        else:
            lines.append("%s line %d %s" % (token, i, "x" * rng.randint(0, 120)))
    return ("\r\n".join(lines) + "\r\n").encode()


def client(site, rng, prefix, acked, stop):
    n = 0
    while not stop.is_set():
        token = "%s-%d" % (prefix, n)
        n += 1
        message = make_message(rng, token)
        try:
            with smtplib.SMTP("127.0.0.1", site.smtp, timeout=20) as smtp:
                smtp.sendmail("load@remote.example", ["crash@mail.test"], message)
            acked[token] = message  # the 250 came back
        except (OSError, smtplib.SMTPException):
            time.sleep(0.02)  # the engine is gone or not back yet


def signed_to_name(m1, m2, m3):
    return "B%08X%08X%08X.EML" % (m1 & 0xFFFFFFFF, m2 & 0xFFFFFFFF, m3 & 0xFFFFFFFF)


def stuffed(message):
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n"
                    for line in message.split(b"\r\n")[:-1]) + b".\r\n"


class SmtpCrashTest(SiteTest):
    def test_every_accepted_message_stored_once_after_kills(self):
        check = self.check
        # The moments of the kills and the messages come from one seed: QV_CRASH_SEED=<seed> replays a run.
        seed = int(os.environ.get("QV_CRASH_SEED") or time.time_ns() % 2**32)
        print("seed %d (QV_CRASH_SEED=%d replays it)" % (seed, seed), flush=True)
        rng = random.Random(seed)
        site = QvSite("vhCrash", "mail.test")
        acked = {}
        self.addCleanup(site.remove)
        site.add_mailbox("crash", "crash")
        for round_ in range(ROUNDS):
            site.start()
            stop = threading.Event()
            threads = [threading.Thread(target=client, args=(site, random.Random(rng.random()), "r%dc%d" % (round_, c),
                                                             acked, stop)) for c in range(CLIENTS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.3, 1.5))
            site.kill_engine()
            stop.set()
            for t in threads:
                t.join(60)
        # One clean run lets a sender (when the site has one) deliver what is queued.
        site.start()
        time.sleep(1.0)
        site.stop()

        db = sqlite3.connect(os.path.join(site.mail, "DB", "Quorvex.db"))
        archive = [signed_to_name(*row) for row in db.execute("SELECT MSGID1, MSGID2, MSGID3 FROM M_MailArchive")]
        holders = {}
        for table in ("M_Outbound", "M_MailBox"):
            for row in db.execute("SELECT MSGID1, MSGID2, MSGID3 FROM %s" % table):
                name = signed_to_name(*row)
                holders[name] = holders.get(name, 0) + 1
        db.close()

        by_token = {}
        for name in archive:
            path = os.path.join(site.mail, "SPOOL", name)
            check(os.path.isfile(path), "archive record %s has its file" % name)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            lines = data.split(b"\r\n")
            subject = [l for l in lines if l.startswith(b"Subject: ")]
            token = subject[0][9:].decode() if subject else "?"
            by_token.setdefault(token, []).append((name, data))

        check(len(acked) > 0, "some messages were accepted")
        for token, entries in by_token.items():
            check(len(entries) == 1, "message %s stored once, not %d times" % (token, len(entries)))
        for token, message in acked.items():
            entries = by_token.get(token, [])
            check(len(entries) == 1, "accepted message %s is stored (%d copies)" % (token, len(entries)))
            if len(entries) != 1:
                continue
            name, data = entries[0]
            # Past the three Received lines, without the Message-ID the server adds to the header.
            body = b"\r\n".join(l for l in data.split(b"\r\n")[3:]
                                 if not re.match(rb"Message-ID: <[0-9A-F]{24}@mail\.test>$", l))
            check(body == stuffed(message), "accepted message %s is byte-exact" % token)
            check(holders.get(name, 0) == 1, "accepted message %s has one holder, not %d" % (token, holders.get(name, 0)))
        # The spare files each killed engine left were removed by the next start, never set apart as
        # mail; the clean stop removed its own.
        check(site.traced("unused spare message file"), "a start removed the spares of a killed engine")
        orphans = os.path.join(site.mail, "ORPHANS")
        empty = [n for n in (os.listdir(orphans) if os.path.isdir(orphans) else [])
                 if os.path.getsize(os.path.join(orphans, n)) == 0]
        check(not empty, "no empty file set apart: %r" % empty)
        spool = os.path.join(site.mail, "SPOOL")
        left = [n for n in os.listdir(spool) if is_unwritten_spare(os.path.join(spool, n))]
        check(not left, "no spare left after the stop: %r" % left)
        print("accepted %d, stored %d, files in SPOOL %d" % (len(acked), len(archive), len(site.spool_files())))


if __name__ == "__main__":
    sys.exit(run_tests())
