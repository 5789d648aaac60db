#!/usr/bin/python3
"""Mail that must neither loop nor come twice nor wait, on a running site with real clients on
loopback (smtplib, swaks, poplib, qadmin): a mailbox that copies to itself (CHCC, or qadmin's
mailbox-forward) and a pair that copy to each other each hold the message once, under one UIDL, and
the sender hears nothing; two mailboxes forwarding to each other end with one loop notice; one
mailbox named three ways, or by an alias and its own name, in one transaction gets one copy, and so
does a mailbox named with another that forwards to it or with a virtual mailbox pointing at it; the
stored mail sent back to the mailbox's own address by REMAIL comes back whole; a
postmaster notice on an idle site arrives within seconds; an auto-responder whose document is still
empty answers nothing and keeps the sender's window open; generated mail names the site's domain."""
import os
import poplib
import re
import shutil
import smtplib
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

WAIT = 60
DOMAIN = "loop.test"


class MailLoopsTest(SiteTest):
    @classmethod
    def setUpClass(cls):
        cls.site = QvSite("vhLoop", DOMAIN, settings={"PostMasterUser": ("sz", "pm"),
                                                     "PostMasterHost": ("sz", DOMAIN),
                                                     "PostMasterFlag": ("dword", "2")})
        for name in ("alice", "bob", "dave", "carol", "erin", "frank", "hal", "pm", "owner", "ron", "kay",
                     "remy"):
            cls.site.add_mailbox(name, "pw-" + name)
        cls.site.start()
        cls.qadmin("mailbox-list")  # the first login sets the administration password
        cls.qadmin("settings-set", "DocumentOwner=owner")

    @classmethod
    def tearDownClass(cls):
        cls.site.remove()

    @classmethod
    def qadmin(cls, *args):
        r = cls.site.qadmin(*args)
        if r.returncode != 0:
            raise AssertionError("qadmin %s: %d %s" % (args, r.returncode, r.stderr))
        return r.stdout

    def send(self, sender, recipients, subject, auth=None):
        text = "From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n\r\nbody\r\n" % (sender, recipients[0], subject)
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.ehlo("client.test")
            if auth:
                s.login(*auth)
            refused = s.sendmail(sender, recipients, text)
            self.assertEqual(refused, {})

    def pop(self, name):
        p = poplib.POP3("127.0.0.1", self.site.pop3, timeout=WAIT)
        p.user(name)
        p.pass_("pw-" + name)
        return p

    def wait_mail(self, name, pattern, wait=WAIT):
        """The messages of a mailbox once one of them matches pattern (fails after `wait` seconds)."""
        deadline = time.monotonic() + wait
        while True:
            messages = self.mailbox(name)
            if any(re.search(pattern, m) for m in messages):
                return messages
            if time.monotonic() >= deadline:
                self.fail("%s got no message matching %r within %d s" % (name, pattern, wait))
            time.sleep(0.1)

    def empty(self, name):
        p = self.pop(name)
        try:
            for i in range(len(p.list()[1])):
                p.dele(i + 1)
        finally:
            p.quit()

    def assert_names_the_site(self, message):
        """The header of a generated message names the site's domain, never "localhost"."""
        header = message.split("\r\n\r\n")[0]
        self.assertRegex(header, r"Message-ID: <[0-9A-F]{24}@%s>" % re.escape(DOMAIN))
        self.assertIn("MAILER-DAEMON@%s>" % DOMAIN, header)
        self.assertRegex(header, r"Received: From \S* by %s " % re.escape(DOMAIN))
        self.assertNotIn("localhost", header)

    def forwarding(self, name, command, address):
        p = self.pop(name)
        try:
            self.assertEqual(p._shortcmd("%s %s" % (command, address)), b"+OK ")
        finally:
            p.quit()

    def uidls(self, name):
        p = self.pop(name)
        try:
            return [line.split()[1] for line in p.uidl()[1]]
        finally:
            p.quit()

    def test_copies_leave_the_message_once_in_each_mailbox_and_no_notice(self):
        def chcc(box, target):
            self.forwarding(box, "CHCC", target)

        def qadmin_copy(box, target):
            self.qadmin("mailbox-forward", box, "copy", target)

        for case, boxes, first, setter in (("itself", {"alice": "alice"}, "alice", chcc),
                                           ("itself by qadmin", {"alice": "alice"}, "alice", qadmin_copy),
                                           ("pair", {"bob": "dave", "dave": "bob"}, "bob", chcc)):
            with self.subTest(case):
                try:
                    for box, target in boxes.items():
                        setter(box, "%s@%s" % (target, DOMAIN))
                    self.send("carol@" + DOMAIN, [first + "@" + DOMAIN], "round and round " + case)
                    self.wait_idle()
                    for box in boxes:
                        uidls = self.uidls(box)
                        self.assertEqual(len(uidls), 1, "%s holds the message once" % box)
                        self.assertEqual(len(set(uidls)), len(uidls), "unique UIDLs in %s" % box)
                    self.assertEqual([m for m in self.mailbox("carol") if "Forward-looping" in m], [],
                                     "no notice: the message was delivered")
                finally:
                    for box in boxes:
                        self.forwarding(box, "CHCC", "")
                        self.empty(box)
                    self.empty("carol")

    def test_a_forwarding_pair_ends_with_one_loop_notice(self):
        self.forwarding("bob", "CHFW", "dave@" + DOMAIN)
        self.forwarding("dave", "CHFW", "bob@" + DOMAIN)
        try:
            self.send("carol@" + DOMAIN, ["bob@" + DOMAIN], "round and round, no mailbox")
            notices = [m for m in self.wait_mail("carol", "Forward-looping") if "Forward-looping" in m]
            self.wait_idle()
            self.assertEqual(len(notices), 1, "one loop notice")
            self.assertIn("500 Forward-looping. Cancel further delivery.", notices[0])
            self.assert_names_the_site(notices[0])
        finally:
            self.forwarding("bob", "CHFW", "")
            self.forwarding("dave", "CHFW", "")
            self.empty("carol")

    def test_an_alias_and_its_mailbox_in_one_transaction_give_one_copy(self):
        self.qadmin("alias-add", "sales", "hal")
        try:
            self.send("zed@remote.example", ["sales@" + DOMAIN, "hal@" + DOMAIN], "once for hal")
            self.send("zed@remote.example", ["hal@localhost", "sales@" + DOMAIN], "once more for hal")
            self.wait_idle()
            uidls = self.uidls("hal")
            self.assertEqual(len(uidls), 2, "one copy of each message")
            self.assertEqual(len(set(uidls)), 2)
        finally:
            self.qadmin("alias-delete", "sales")
            self.empty("hal")

    def test_a_forward_or_a_virtual_mailbox_with_its_target_gives_one_copy(self):
        self.forwarding("ron", "CHFW", "kay@" + DOMAIN)
        self.qadmin("vhost-add", "other.test")
        self.qadmin("vmailbox-add", "other.test", "vk", "kay@" + DOMAIN)
        try:
            for case, recipients in (("forward", ["ron@" + DOMAIN, "kay@" + DOMAIN]),
                                     ("target first", ["kay@" + DOMAIN, "ron@" + DOMAIN]),
                                     ("virtual mailbox", ["vk@other.test", "kay@" + DOMAIN])):
                with self.subTest(case):
                    self.send("zed@remote.example", recipients, "once for kay, " + case)
                    self.wait_idle()
                    uidls = self.uidls("kay")
                    self.assertEqual(len(uidls), 1, "kay holds the message once")
                    self.empty("kay")
            self.assertEqual(self.uidls("ron"), [])
        finally:
            self.forwarding("ron", "CHFW", "")
            self.qadmin("vhost-delete", "other.test")
            self.empty("kay")

    def test_remail_to_the_mailbox_itself_keeps_every_message(self):
        for i in range(5):
            self.send("zed@remote.example", ["remy@" + DOMAIN], "kept %d" % i)
        self.wait_idle()
        before = self.uidls("remy")
        self.assertEqual(len(before), 5)
        try:
            p = self.pop("remy")
            try:
                self.assertEqual(p._shortcmd("REMAIL remy@" + DOMAIN), b"+OK ")
            finally:
                p.quit()
            self.wait_idle()
            after = self.uidls("remy")
            self.assertEqual(sorted(after), sorted(before), "every message back, once")
        finally:
            self.empty("remy")

    def test_one_mailbox_named_three_ways_gets_one_copy(self):
        spellings = ["%s@" + DOMAIN, "%s@localhost", "%s@[127.0.0.1]"]
        self.send("zed@remote.example", [s % "erin" for s in spellings], "once for erin")
        if shutil.which("swaks"):
            r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.site.smtp),
                                "--to", ",".join(s % "frank" for s in spellings), "--from", "zed@remote.example",
                                "--helo", "swaks.example", "--timeout", "30"],
                               capture_output=True, text=True, timeout=WAIT)
            self.assertIn("250 Okay", r.stdout, r.stderr)
        self.wait_idle()
        self.assertEqual(len(self.mailbox("erin")), 1)
        if shutil.which("swaks"):
            self.assertEqual(len(self.mailbox("frank")), 1)
        # The literal alone is delivered here as well.
        self.send("zed@remote.example", ["erin@[127.0.0.1]"], "literal only")
        self.wait_idle()
        self.assertEqual(len(self.mailbox("erin")), 2)

    def test_postmaster_notice_arrives_at_once_and_empty_document_spends_no_window(self):
        self.qadmin("doc-add", "later", "filled later")
        self.qadmin("responder-add", "news", "later")
        self.qadmin("settings-set", "ReSendInterval=60")  # a planned pass would come an hour later
        self.send("carol@" + DOMAIN, ["news@" + DOMAIN], "anything new?")
        # The empty document is told to the postmaster; the notice does not wait for a planned pass.
        notice = [m for m in self.wait_mail("pm", "Error: Document Missing", wait=45)
                  if "Error: Document Missing" in m][0]
        self.assertIn("Cannot find document 'later' to send for <carol@%s>" % DOMAIN, notice)
        self.assert_names_the_site(notice)
        self.wait_idle()
        self.assertEqual([m for m in self.mailbox("carol") if "filled now" in m], [])
        # Once the document has content, the same sender's next request is answered.
        self.send("owner@" + DOMAIN, ["later@" + DOMAIN], "filled now", auth=("owner", "pw-owner"))
        self.wait_idle()
        self.send("carol@" + DOMAIN, ["news@" + DOMAIN], "anything new now?")
        self.wait_idle()
        self.wait_mail("carol", "Subject: filled now")


if __name__ == "__main__":
    sys.exit(run_tests())
