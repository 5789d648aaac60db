#!/usr/bin/env python3
"""The client kit's exchanges (kettrane-exchange, the kit's own core) against a real engine run by qsite
on loopback: the password changed by the kit logs in by POP3 afterwards (poplib) and the old one no
longer does; forwarding set by the kit forwards a message sent by SMTP (smtplib) to the other mailbox,
clearing it keeps mail local again, and an empty forwarding address is refused by the server without
touching the forwarding. Every exchange ends with QUIT, so the mailbox can be opened at once.
"""
import os
import poplib
import smtplib
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QvSite, SiteTest, run_tests, wait_for  # noqa: E402

EXCHANGE = os.path.join(BIN, "kettrane-exchange")


def kit(site, *args, secrets):
    r = subprocess.run([EXCHANGE, "--port", str(site.pop3)] + list(args), input="\n".join(secrets) + "\n",
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout.strip()


def login(site, user, password):
    p = poplib.POP3("127.0.0.1", site.pop3, timeout=30)
    p.user(user)
    p.pass_(password)
    return p


def can_login(site, user, password):
    try:
        p = login(site, user, password)
    except poplib.error_proto:
        return False
    p.quit()
    return True


def subjects(site, user, password):
    p = login(site, user, password)
    out = []
    for n in range(1, p.stat()[0] + 1):
        out += [line.decode() for line in p.top(n, 0)[1] if line.startswith(b"Subject:")]
    p.quit()
    return out


def send(site, to, subject):
    with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as s:
        s.sendmail("carol@example.org", [to], "From: carol@example.org\r\nTo: %s\r\nSubject: %s\r\n\r\nhello\r\n"
                   % (to, subject))


def arrived(site, user, password, subject):
    return wait_for(lambda: "Subject: " + subject in subjects(site, user, password), 30)


class KitEngineTest(SiteTest):
    def test_password_and_forwarding_through_the_kit(self):
        check = self.check
        site = QvSite("vhKit", "kit.test")
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "old secret")
        site.add_mailbox("bob", "bobpw")
        site.start()

        # Password: a wrong old password is refused at PASS; the right one changes it.
        rc, out = kit(site, "password", "127.0.0.1", "alice", secrets=["wrong", "new secret"])
        check(rc == 1 and out == "3 Error user/password.", "wrong password refused at PASS: %r" % out)
        check(can_login(site, "alice", "old secret"), "a refused change leaves the password")
        rc, out = kit(site, "password", "127.0.0.1", "alice", secrets=["old secret", "new secret"])
        check(rc == 0 and out == "0 Change password successfully.", "password changed: %r %r" % (rc, out))
        check(can_login(site, "alice", "new secret"), "the new password logs in")
        check(not can_login(site, "alice", "old secret"), "the old password no longer logs in")

        # Forwarding set by the kit: mail for alice goes to bob, none stays with alice.
        rc, out = kit(site, "forward", "127.0.0.1", "alice", "bob", "kit.test", secrets=["new secret"])
        check(rc == 0 and out == "0 Forwaring OK.", "forwarding set: %r %r" % (rc, out))
        send(site, "alice@kit.test", "forwarded by the kit")
        check(arrived(site, "bob", "bobpw", "forwarded by the kit"), "the message reached bob")
        check(subjects(site, "alice", "new secret") == [], "no copy stays with alice")

        # An empty address is refused by the server and leaves the forwarding as it was.
        rc, out = kit(site, "forward", "127.0.0.1", "alice", "", "", secrets=["new secret"])
        check(rc == 1 and out.startswith("4 POP3 server send error message while set forwarding address."),
              "CHFW @ refused: %r" % out)
        send(site, "alice@kit.test", "still forwarded")
        check(arrived(site, "bob", "bobpw", "still forwarded"), "the forwarding survived the refused address")

        # Cleared by the kit: mail stays with alice again.
        rc, out = kit(site, "clear", "127.0.0.1", "alice", secrets=["new secret"])
        check(rc == 0, "forwarding cleared: %r" % out)
        send(site, "alice@kit.test", "kept at home")
        check(arrived(site, "alice", "new secret", "kept at home"), "the message stays with alice")
        check("Subject: kept at home" not in subjects(site, "bob", "bobpw"), "bob gets nothing after clearing")

        # Nothing listening: the kit's network failure.
        rc, out = subprocess.run([EXCHANGE, "--port", "1", "clear", "127.0.0.1", "alice"], input="x\n",
                                 capture_output=True, text=True, timeout=60).returncode, None
        check(rc == 1, "no server: exit 1")


if __name__ == "__main__":
    sys.exit(run_tests())
