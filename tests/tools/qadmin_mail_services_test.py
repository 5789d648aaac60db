#!/usr/bin/python3
"""qadmin's alias, auto-responder and document commands against a running site: round trips through
the administration link, names lower-cased by the server, refusals (exit 1) and bad arguments
(exit 2)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, run_tests  # noqa: E402

WAIT = 60


class QadminMailServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = QvSite("vhQsvc", "qsvc.test")
        cls.site.add_mailbox("alice", "pw")
        cls.site.start()
        cls.run_qadmin("mailbox-list")  # the first login sets the administration password

    @classmethod
    def tearDownClass(cls):
        cls.site.remove()

    @classmethod
    def run_qadmin(cls, *args):
        return cls.site.qadmin(*args)

    def expect(self, code, *args):
        r = self.run_qadmin(*args)
        self.assertEqual(r.returncode, code, "%s: %s" % (args, r.stderr))
        return r.stdout

    def test_documents_responders_and_aliases_round_trip(self):
        self.expect(0, "doc-add", "Price", "Price List")
        self.expect(0, "doc-add", "empty")
        self.expect(1, "doc-add", "price")
        self.assertEqual(sorted(self.expect(0, "doc-list").splitlines()),
                         ["empty\tempty\t", "price\tempty\tprice list"])
        self.expect(0, "responder-add", "Info", "PRICE")
        self.expect(1, "responder-add", "info", "price")      # the name answers already
        self.expect(1, "responder-add", "sales", "nothing")   # no such document
        self.assertEqual(self.expect(0, "responder-list"), "info\tprice\n")
        self.expect(0, "alias-add", "Sales", "Alice")
        self.expect(0, "alias-add", "far", "bob@Example.org")
        self.expect(1, "alias-add", "alice", "bob@example.org")  # an account's name
        self.expect(1, "alias-add", "sales", "carol@example.org")
        self.expect(1, "alias-add", "a'b\"c", "bob@example.org")
        self.assertEqual(sorted(self.expect(0, "alias-list").splitlines()),
                         ["far\tbob@example.org\t", "sales\talice\t"])
        self.expect(0, "alias-delete", "SALES")
        self.expect(0, "responder-delete", "info")
        self.expect(0, "doc-delete", "price")
        self.expect(1, "doc-delete", "price")
        self.assertEqual(self.expect(0, "responder-list"), "")
        self.assertEqual(self.expect(0, "alias-list"), "far\tbob@example.org\t\n")

    def test_alias_targets_that_cannot_take_mail_are_refused(self):
        """A target the console would refuse, or a bare name that is no mailbox of the site, is refused
        (exit 1, saying why) and nothing is stored; a mailbox and a whole address still do."""
        cases = [
            # (alias, target, exit status, standard output or the message)
            ("ghost", "nosuchbox", 1, "qadmin: alias-add: refused: no mailbox nosuchbox\n"),
            ("bad", "a@@b", 1, "qadmin: alias-add: refused: a@@b is no mail address\n"),
            ("bad", "a@b@c", 1, "qadmin: alias-add: refused: a@b@c is no mail address\n"),
            ("bad", "a@-b.test", 1, "qadmin: alias-add: refused: a@-b.test is no mail address\n"),
            ("Help", "ALICE", 0, "alias help added: its mail goes to alice\n"),
            ("out", "Bob@Example.org", 0, "alias out added: its mail goes to bob@example.org\n"),
        ]
        for alias in {case[0] for case in cases}:
            self.addCleanup(self.run_qadmin, "alias-delete", alias)
        for alias, target, code, said in cases:
            with self.subTest(alias=alias, target=target):
                r = self.run_qadmin("alias-add", alias, target)
                self.assertEqual((r.returncode, r.stdout if code == 0 else r.stderr), (code, said))
        self.assertEqual(sorted(self.expect(0, "alias-list").splitlines()),
                         ["help\talice\t", "out\tbob@example.org\t"])

    def test_bad_arguments(self):
        for args in (("alias-add", "x"), ("alias-add", "x", "bob@"), ("alias-delete",), ("responder-add", "x"),
                     ("responder-delete", "a", "b"), ("doc-add",), ("doc-add", "a", "b", "c"), ("doc-delete",)):
            r = self.run_qadmin(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("qadmin:", r.stderr)
        usage = self.run_qadmin("--help").stdout
        for line in ("alias-add ALIAS MAILBOX", "responder-add NAME DOCUMENT", "doc-add NAME [REMARK]"):
            self.assertIn(line, usage)


if __name__ == "__main__":
    sys.exit(run_tests())
