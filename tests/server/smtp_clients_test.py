#!/usr/bin/env python3
"""Real SMTP clients against a site started by qsite on loopback: Python's smtplib (plain, AUTH LOGIN
in its one-step and two-step forms, a second login in the session refused) and swaks. Each accepted message is in SPOOL as the server
stores it (its Message-ID and Received lines, the client's lines with their doubled dots, the end
line) and held by exactly the recipients that got "250" (their outbound jobs, or their mailbox
entries once delivered). The trace log never holds a password. (A wrong password's 20-second pause is
tested in the session's unit tests, where the pause is injected.)
"""
import base64
import os
import re
import smtplib
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402



def spool_texts(site):
    texts = {}
    for name in site.spool_files():
        with open(os.path.join(site.mail, "SPOOL", name), "rb") as f:
            texts[name] = f.read()
    return texts


def new_files(site, before):
    now = spool_texts(site)
    return {k: v for k, v in now.items() if k not in before}


def stored_body(check, data):
    """The stored file without the server's three Received lines and the Message-ID line it adds to
    a message that has none."""
    lines = data.split(b"\r\n")
    check(lines[0].startswith(b"Received: From "), "stored file starts with the server's trace lines: %r" % lines[:4])
    return b"\r\n".join(l for l in lines[3:] if not re.match(rb"Message-ID: <[0-9A-F]{24}@mail\.test>$", l))


def recipients_of(site, name):
    """The recipients that hold the stored message `name`: its outbound jobs' TOUSER, and the owners
    of its mailbox entries once delivered."""
    m = re.match(r"B([0-9A-F]{8})([0-9A-F]{8})([0-9A-F]{8})\.EML", name)
    ids = [int(x, 16) for x in m.groups()]
    ids = [i - (1 << 32) if i >= (1 << 31) else i for i in ids]
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(site.mail, "DB", "Quorvex.db"), uri=True, timeout=30)
    try:
        where = "MSGID1=? AND MSGID2=? AND MSGID3=?"
        users = [r[0].strip() for r in db.execute("SELECT TOUSER FROM M_Outbound WHERE " + where, ids)]
        users += [r[0].strip() for r in db.execute(
            "SELECT a.USER FROM M_MailBox b JOIN M_ACCOUNTS a ON a.USERID = b.USERID WHERE " +
            where.replace("MSGID", "b.MSGID"), ids)]
    finally:
        db.close()
    return sorted(users)


def sender_login_of(site, name):
    """The login (AUTH user) the stored message `name` was sent under, or None."""
    ids = [int(x, 16) for x in re.match(r"B([0-9A-F]{8})([0-9A-F]{8})([0-9A-F]{8})\.EML", name).groups()]
    ids = [i - (1 << 32) if i >= (1 << 31) else i for i in ids]
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(site.mail, "DB", "Quorvex.db"), uri=True, timeout=30)
    try:
        row = db.execute("SELECT SASLUSER FROM M_MailArchive WHERE MSGID1=? AND MSGID2=? AND MSGID3=?", ids).fetchone()
    finally:
        db.close()
    return row[0].strip() if row and row[0] is not None else None


def send_and_find(check, site, send):
    """Runs send() and answers the one message file it added to SPOOL (name, bytes)."""
    before = spool_texts(site)
    send()
    files = new_files(site, before)
    check(len(files) == 1, "one new message file, not %d" % len(files))
    return next(iter(files.items())) if files else (None, b"")


class SmtpClientsTest(SiteTest):
    def test_real_clients(self):
        check = self.check
        site = QvSite("vhMail", "mail.test")
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "wonder'land")
        site.add_mailbox("bob", "builder")
        site.start()

        # smtplib, plain: the stored file holds the lines as sent, dots still doubled.
        body_lines = [b"Date: Mon, 14 Dec 2026 09:00:00 +0000", b"From: carol@remote.example",
                      b"To: alice@mail.test", b"Subject: dots", b"", b".leading dot", b"..two dots", b".",
                      b"middle", b". space", b"end"]
        message = b"\r\n".join(body_lines) + b"\r\n"

        def plain():
            with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
                code, text = smtp.ehlo("client.example")
                check(code == 250 and text.decode().splitlines()[-1] == "AUTH LOGIN", "EHLO: %r" % text)
                refused = smtp.sendmail("carol@remote.example", ["alice@mail.test"], message)
                check(refused == {}, "smtplib sendmail refused %r" % refused)
        name, stored = send_and_find(check, site, plain)
        if name:
            dotted = b"\r\n".join(l if not l.startswith(b".") else b"." + l for l in body_lines) + b"\r\n.\r\n"
            check(stored_body(check, stored) == dotted, "stored text %r" % stored_body(check, stored))
            check(recipients_of(site, name) == ["alice"], "stored for alice: %r" % recipients_of(site, name))

        # An unknown recipient after a good one: the good one keeps the message.
        def unknown_after_good():
            with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
                smtp.ehlo("client.example")
                smtp.mail("carol@remote.example")
                check(smtp.rcpt("bob@mail.test")[0] == 250, "RCPT bob")
                code, text = smtp.rcpt("nobody@mail.test")
                check((code, text) == (503, b"No such mailbox"), "RCPT nobody: %r" % ((code, text),))
                code, text = smtp.data(b"Subject: to bob\r\n\r\nhello bob\r\n")
                check(code == 250 and text == b"Okay", "DATA after a refused recipient: %r" % ((code, text),))
        name, stored = send_and_find(check, site, unknown_after_good)
        if name:
            check(recipients_of(site, name) == ["bob"], "stored for bob only: %r" % recipients_of(site, name))

        # AUTH LOGIN, one step (smtplib sends the user name with the AUTH line) and two steps.
        for initial in (True, False):
            def authenticated():
                with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
                    smtp.ehlo("client.example")
                    smtp.user, smtp.password = "alice", "wonder'land"
                    code, text = smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=initial)
                    check((code, text) == (235, b"Authentication successful"), "AUTH LOGIN %s: %r" % (initial, text))
                    # A second login in the session, as another user, is out of sequence.
                    smtp.user, smtp.password = "bob", "builder"
                    code, text = smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=initial)
                    check((code, text) == (503, b"Improper command sequence"), "second AUTH LOGIN %s: %r"
                          % (initial, (code, text)))
                    smtp.sendmail("alice@mail.test", ["bob@mail.test", "alice@mail.test"],
                                  b"Subject: authenticated\r\n\r\nhi\r\n")
            name, stored = send_and_find(check, site, authenticated)
            if name:
                check(recipients_of(site, name) == ["alice", "bob"], "stored for both: %r" % recipients_of(site, name))
                check(sender_login_of(site, name) == "alice", "sent as alice: %r" % sender_login_of(site, name))

        # swaks, plain and with AUTH LOGIN.
        for extra in ([], ["--auth", "LOGIN", "--auth-user", "bob", "--auth-password", "builder"]):
            result = {}

            def swaks():
                result["r"] = subprocess.run(
                    ["swaks", "--server", "127.0.0.1", "--port", str(site.smtp), "--to", "alice@mail.test",
                     "--from", "dave@remote.example", "--helo", "swaks.example", "--timeout", "30"] + extra,
                    capture_output=True, text=True, timeout=60)
            name, stored = send_and_find(check, site, swaks)
            r = result["r"]
            check(r.returncode == 0 and "250 Okay" in r.stdout, "swaks %s: %s %s" % (extra, r.stdout[-600:], r.stderr))
            if extra:
                check("235 Authentication successful" in r.stdout, "swaks AUTH LOGIN")
            if name:
                check(recipients_of(site, name) == ["alice"], "swaks message stored for alice")

        check(site.traced("[AUTH LOGIN]"), "AUTH lines are traced without their data")
        trace = site.trace()
        for secret in ("wonder'land", "builder"):
            for form in (secret.encode(), base64.b64encode(secret.encode())):
                check(form.decode() not in trace, "the trace log holds no password (%s)" % form)


if __name__ == "__main__":
    sys.exit(run_tests())
