#!/usr/bin/env python3
"""A second domain from the command line, as the README's recipe goes: `qadmin vhost-add other.test`,
then a virtual mailbox of it with `qadmin vmailbox-add`; a message sent to it by swaks is read back
with poplib from the local mailbox it goes to. Names of other.test without a virtual mailbox are
refused at RCPT, an alias of the site's own domain among them."""
import os
import poplib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

WAIT = 60


class SecondDomainTest(SiteTest):
    @classmethod
    def setUpClass(cls):
        cls.site = QvSite("vhSecond", "first.test")
        cls.site.add_mailbox("alice", "alice-pw")
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.remove()

    def swaks(self, to, subject):
        return subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.site.smtp, "--from", "carol@example.net",
                               "--to", to, "--header", "Subject: " + subject, "--body", "hello " + to],
                              capture_output=True, text=True, timeout=WAIT)

    def subjects(self):
        box = poplib.POP3("127.0.0.1", self.site.pop3, timeout=WAIT)
        try:
            box.user("alice")
            box.pass_("alice-pw")
            found = []
            for i in range(1, len(box.list()[1]) + 1):
                found += [line[9:].decode() for line in box.retr(i)[1] if line.startswith(b"Subject: ")]
            return found
        finally:
            box.quit()

    @unittest.skipIf(shutil.which("swaks") is None, "swaks is not installed")
    def test_mail_to_a_virtual_mailbox_of_a_second_domain(self):
        self.assertRegex(self.qadmin("vhost-add", "other.test"), r"^virtual host other\.test added \(token \d+\)\n$")
        self.assertEqual(self.qadmin("vmailbox-add", "other.test", "sales", "alice@first.test"),
                         "virtual mailbox sales@other.test added: its mail goes to alice@first.test\n")
        self.assertEqual(self.qadmin("alias-add", "help", "alice"), "alias help added: its mail goes to alice\n")
        r = self.swaks("sales@other.test", "to the second domain")
        self.assertEqual(r.returncode, 0, r.stdout[-1500:])
        # An alias serves the site's own domains, not a virtual host's names.
        for to in ("nobody@other.test", "help@other.test"):
            r = self.swaks(to, "refused")
            self.assertNotEqual(r.returncode, 0, to)
            self.assertIn("503 No such mailbox", r.stdout, to)
        self.assertEqual(self.swaks("help@first.test", "to the alias").returncode, 0)
        # Delivery runs behind the SMTP reply: wait for both messages.
        wanted = ["to the alias", "to the second domain"]
        self.wait_until("both messages in alice's mailbox", lambda: sorted(self.subjects()) == wanted)


if __name__ == "__main__":
    sys.exit(run_tests())
