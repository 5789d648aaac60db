#!/usr/bin/python3
"""Mailbox aliases, documents and auto-responders on a running site, with real clients on loopback
(smtplib, poplib, qadmin): a document replaced by its owner's authenticated mail and mailed back by an
auto-responder, which answers a sender once and never answers another responder's reply, nor mail
marked automatic by fields of any form (empty, blank, folded, repeated), which never stops the engine;
mail from a stranger leaves the document alone; an alias delivers to its mailbox; a chain of 20 aliases still
delivers and a chain of 22 ends as a forwarding loop."""
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

WAIT = 60
DOMAIN = "svc.test"


class MailServicesTest(SiteTest):
    @classmethod
    def setUpClass(cls):
        cls.site = QvSite("vhSvc", DOMAIN)
        for name in ("alice", "carol", "owner", *("f%d" % i for i in range(8))):
            cls.site.add_mailbox(name, "pw-" + name)
        cls.site.start()
        cls.qadmin("mailbox-list")  # the first login sets the administration password
        cls.qadmin("settings-set", "DocumentOwner=Owner")

    @classmethod
    def tearDownClass(cls):
        cls.site.remove()

    @classmethod
    def qadmin(cls, *args, code=0):
        r = cls.site.qadmin(*args)
        if r.returncode != code:
            raise AssertionError("qadmin %s: %d %s" % (args, r.returncode, r.stderr))
        return r.stdout

    def send(self, sender, to, subject, body, auth=None, headers=()):
        text = "From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n%s\r\n%s\r\n" % (
            sender, to, subject, "".join(h + "\r\n" for h in headers), body)
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.ehlo("client.test")
            if auth:
                s.login(*auth)
            s.sendmail(sender, [to], text)

    def wait_mail(self, name, n):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            messages = self.mailbox(name)
            if len(messages) >= n:
                return messages
            time.sleep(0.1)
        self.fail("%s has %d messages, not %d" % (name, len(self.mailbox(name)), n))

    def documents(self):
        return dict((line.split("\t")[0], line.split("\t")[1]) for line in self.qadmin("doc-list").splitlines())

    def test_document_replaced_by_its_owner_and_mailed_back_once(self):
        self.qadmin("doc-add", "Hours", "Opening hours")
        self.qadmin("responder-add", "Info", "HOURS")
        self.assertIn("info\thours", self.qadmin("responder-list"))
        # A stranger's mail (no AUTH) leaves the document empty.
        self.send("carol@" + DOMAIN, "hours@" + DOMAIN, "Fake hours", "never open")
        self.wait_idle()
        self.assertEqual(self.documents()["hours"], "empty")
        # The owner's authenticated mail becomes the content.
        self.send("owner@" + DOMAIN, "hours@" + DOMAIN, "Opening hours", "Monday to Friday, 9 to 5",
                  auth=("owner", "pw-owner"), headers=["Reply-To: <owner@%s>" % DOMAIN])
        self.wait_idle()
        self.assertEqual(self.documents()["hours"], "content")
        before = len(self.mailbox("carol"))
        for i in range(2):
            self.send("carol@" + DOMAIN, "info@" + DOMAIN, "When are you open? %d" % i, "asking")
        self.wait_idle()
        replies = self.wait_mail("carol", before + 1)[before:]
        self.assertEqual(len(replies), 1, "one reply per sender within the window")
        reply = replies[0]
        self.assertIn("Auto-Submitted: auto-replied", reply)
        self.assertIn("From: <info@%s>" % DOMAIN, reply)
        self.assertIn("Subject: Opening hours", reply)
        self.assertIn("Monday to Friday, 9 to 5", reply)
        self.assertNotIn("Reply-To:", reply)
        self.assertNotIn("never open", reply)

    def test_two_responders_never_answer_each_other(self):
        self.qadmin("doc-add", "pingdoc")
        self.send("owner@" + DOMAIN, "pingdoc@" + DOMAIN, "pong", "automatic answer",
                  auth=("owner", "pw-owner"))
        self.wait_idle()
        self.qadmin("responder-add", "ping", "pingdoc")
        self.qadmin("responder-add", "pong", "pingdoc")
        self.send("ping@" + DOMAIN, "pong@" + DOMAIN, "hello", "start")
        self.wait_idle()
        self.assertTrue(self.site.traced("Auto-responder ping does not answer automatic mail from <pong@%s>" % DOMAIN))
        self.assertEqual(self.qadmin("jobs-list").strip(), "")

    def test_marking_fields_in_every_form_leave_the_engine_running(self):
        """Empty, blank, folded and repeated Precedence and Auto-Submitted fields, mailed to a responder
        through the real local delivery: every job ends, the engine keeps running, and only the
        ordinary messages (an empty or blank Precedence) are answered."""
        self.qadmin("doc-add", "formsdoc")
        self.send("owner@" + DOMAIN, "formsdoc@" + DOMAIN, "Forms", "the answer",
                  auth=("owner", "pw-owner"))
        self.wait_idle()
        self.qadmin("responder-add", "forms", "formsdoc")
        engine = self.site.engine
        cases = [  # (the fields, answered)
            ("Precedence:", True),
            ("Precedence: \t ", True),
            ("Precedence:\r\n bulk", False),
            ("Precedence: normal\r\nPrecedence: list", False),
            ("Auto-Submitted:", False),
            ("Auto-Submitted:  ", False),
            ("Auto-Submitted:\r\n\tauto-replied", False),
            ("Auto-Submitted: no\r\nAuto-Submitted: auto-generated", False),
        ]
        for i, (fields, _) in enumerate(cases):
            self.send("f%d@%s" % (i, DOMAIN), "forms@" + DOMAIN, "form %d" % i, "which form?", headers=[fields])
        self.wait_idle()
        self.assertIsNone(self.site.proc.poll(), "the site is still running")
        os.kill(engine, 0)  # the same engine process, never restarted
        for i, (fields, answered) in enumerate(cases):
            replies = [m for m in self.mailbox("f%d" % i) if "the answer" in m]
            self.assertEqual(len(replies), 1 if answered else 0, repr(fields))
        self.assertTrue(self.site.traced("Auto-responder forms does not answer automatic mail from <f7@%s>" % DOMAIN))

    def test_alias_delivers_to_its_mailbox(self):
        self.qadmin("alias-add", "Sales", "alice")
        self.qadmin("alias-add", "team", "alice@" + DOMAIN)
        self.assertIn("sales\talice", self.qadmin("alias-list"))
        before = len(self.mailbox("alice"))
        self.send("carol@" + DOMAIN, "sales@" + DOMAIN, "order", "one widget")
        self.send("carol@" + DOMAIN, "TEAM@" + DOMAIN, "meeting", "at ten")
        messages = self.wait_mail("alice", before + 2)[before:]
        self.assertTrue(any("one widget" in m for m in messages))
        self.assertTrue(any("at ten" in m for m in messages))
        self.qadmin("alias-delete", "sales")
        self.assertNotIn("sales", self.qadmin("alias-list"))

    def test_alias_chains_end_at_the_cycle_limit(self):
        def chain(prefix, n):
            for i in range(1, n):
                self.qadmin("alias-add", "%s%d" % (prefix, i), "%s%d@%s" % (prefix, i + 1, DOMAIN))
            self.qadmin("alias-add", "%s%d" % (prefix, n), "alice@" + DOMAIN)
        chain("short", 20)
        chain("long", 22)
        before = len(self.mailbox("alice"))
        self.send("carol@" + DOMAIN, "short1@" + DOMAIN, "twenty", "through twenty aliases")
        self.send("carol@" + DOMAIN, "long1@" + DOMAIN, "twenty-two", "through twenty-two aliases")
        self.wait_idle()
        messages = self.mailbox("alice")[before:]
        self.assertTrue(any("through twenty aliases" in m for m in messages))
        self.assertFalse(any("through twenty-two aliases" in m for m in messages))
        self.assertTrue(self.site.traced("Forward-looping: <long1@%s> == <long22@%s>" % (DOMAIN, DOMAIN)))


if __name__ == "__main__":
    sys.exit(run_tests())
