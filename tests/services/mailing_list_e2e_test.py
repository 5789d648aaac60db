#!/usr/bin/python3
"""Mailing lists on a running site with real clients on loopback (smtplib, poplib, qadmin): "subscribe"
by mail adds the sender and mails the confirmation, a posting reaches every member once with the list's
header lines (golden files per flag combination), "unsubscribe" removes the member, a members-only list
refuses a stranger, a "subscribe" from a member gets no reply and is distributed as a posting, and a
second request of one address within the hour is dropped unanswered."""
import os
import re
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
WAIT = 60
DOMAIN = "list.test"
USERS = ("alice", "bob", "carol", "dave")


def posting(subject, sender="dave@list.test"):
    return "\r\n".join([
        "From: Dave <%s>" % sender, "To: news@list.test", "CC: someone@else.test",
        "Reply-To: <replies@list.test>", "Subject: %s" % subject, "Message-ID: <original@list.test>",
        "Return-Receipt-To: <%s>" % sender, "Date: Mon, 14 Dec 2026 10:00:00 +0000",
        "X-Folded: first", "\tsecond", "", "Hello members.", ""])


def command(word, sender):
    return "\r\n".join(["From: <%s>" % sender, "To: news@list.test", "Subject: %s" % word, "", "please", ""])


def header_block(message):
    """The header of a copy without the lines the site adds on its way (Received, the POP3 view's
    own lines) and with the new message id made stable."""
    head = message.split("\r\n\r\n", 1)[0].split("\r\n")
    kept, skipping = [], False
    for line in head:
        if line[:1] in (" ", "\t"):
            if not skipping:
                kept.append(line)
            continue
        name = line.split(":", 1)[0].lower()
        skipping = name in ("received", "return-path", "x-uidl", "status")
        if not skipping:
            kept.append(line)
    text = "\n".join(kept) + "\n"
    return re.sub(r"Message-ID: <[0-9A-F]{24}@", "Message-ID: <ID@", text)


class MailingListTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhLists", DOMAIN)
        for name in USERS:
            self.site.add_mailbox(name, "pw-" + name)
        self.site.start()

    def tearDown(self):
        self.site.remove()

    def qadmin(self, *args, expect=0):
        r = self.site.qadmin(*args)
        self.assertEqual(r.returncode, expect, "%s: %s" % (args, r.stderr))
        return r.stdout

    def send(self, sender, to, text):
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail(sender, [to], text)

    def members(self, name="news"):
        return self.qadmin("member-list", name).split()

    def take(self, user, count):
        """Waits until the mailbox holds count messages, then empties it and returns them."""
        self.wait_until("%d message(s) for %s" % (count, user), lambda: len(self.mailbox(user)) >= count)
        return self.mailbox(user, delete=True)

    def test_subscribe_post_and_unsubscribe_by_mail(self):
        self.qadmin("list-add", "news")
        self.qadmin("list-set", "news", "flags=0x083")  # open, subscribe and unsubscribe by mail
        for user in ("alice", "bob"):
            self.qadmin("member-add", "news", user + "@" + DOMAIN)

        self.send("carol@list.test", "news@list.test", command("  Subscribe ", "carol@list.test"))
        self.wait_until("carol's subscription", lambda: "carol@list.test" in self.members())
        confirmation = self.take("carol", 1)
        self.assertEqual(len(confirmation), 1)
        self.assertIn("Subject: subscription", confirmation[0])
        self.assertIn("From: news@list.test", confirmation[0].replace("<", "").replace(">", ""))
        self.assertIn("We have received your subscription request.", confirmation[0])

        # A "subscribe" from a member changes nothing: no reply, and it is a posting like any other.
        self.send("carol@list.test", "news@list.test", command("sub", "carol@list.test"))
        self.send("dave@list.test", "news@list.test", posting("first posting"))
        self.wait_idle()
        for user in ("alice", "bob", "carol"):
            got = self.mailbox(user, delete=True)
            subjects = sorted(re.search(r"^Subject: ([^\r\n]*)", m, re.M).group(1) for m in got)
            self.assertEqual(subjects, ["first posting", "sub"], user)

        # carol's next request within the hour of her answered one is dropped: no change, no reply.
        self.send("carol@list.test", "news@list.test", command("UNSUB", "carol@list.test"))
        self.wait_idle()
        self.assertIn("carol@list.test", self.members())
        self.assertEqual(self.mailbox("carol"), [])

        self.send("bob@list.test", "news@list.test", command("UNSUB", "bob@list.test"))
        self.wait_until("bob's removal", lambda: "bob@list.test" not in self.members())
        self.assertIn("We have received your un-subscription request.", self.take("bob", 1)[0])
        self.assertEqual(sorted(self.members()), ["alice@list.test", "carol@list.test"])

    def test_members_only_list_refuses_a_stranger(self):
        self.qadmin("list-add", "news")
        self.qadmin("member-add", "news", "alice@list.test")
        self.qadmin("member-add", "news", "bob@list.test")
        self.assertIn("flags=0x100", self.qadmin("list-list"))  # no owner, no class bit: members only
        self.send("dave@list.test", "news@list.test", posting("from a stranger"))
        self.send("bob@list.test", "news@list.test", posting("from a member", "bob@list.test"))
        self.wait_idle()
        for user in ("alice", "bob"):
            got = self.mailbox(user)
            self.assertEqual([("Subject: from a member" in m) for m in got], [True], user)

    def test_copies_carry_the_list_lines_for_each_flag_combination(self):
        cases = [("open", 0x080), ("from-list", 0x088), ("sender-list", 0x0C0), ("personal-to", 0x280)]
        for name, flags in cases:
            self.qadmin("list-add", "news")
            self.qadmin("list-set", "news", "flags=0x%X" % flags)
            self.qadmin("member-add", "news", "alice@list.test")
            self.send("dave@list.test", "news@list.test", posting("golden " + name))
            copy = self.take("alice", 1)
            self.assertEqual(len(copy), 1, name)
            got = header_block(copy[0])
            path = os.path.join(FIXTURES, "list_copy_%s.txt" % name)
            if os.environ.get("QV_WRITE_GOLDEN"):
                with open(path, "w") as f:
                    f.write(got)
            with open(path) as f:
                self.assertEqual(got, f.read(), name)
            self.assertTrue(copy[0].rstrip().endswith("Hello members."), name)
            self.qadmin("list-delete", "news")


if __name__ == "__main__":
    sys.exit(run_tests())
