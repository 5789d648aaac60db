#!/usr/bin/env python3
"""qadmin's mailing-list and member commands against a running site: lists named by their title,
added, renamed (never onto another list's title), set (owner, flags, documents), deleted; members
added once, listed and removed; exit 1 for a refusal, 2 for a bad argument. Also the engine members
MailingListAddMember and MailingListRemoveMember through `qsite call`."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QSITE, QvSite, SiteTest, run_tests  # noqa: E402



class QadminListsTest(SiteTest):
    def test_lists_and_members(self):
        check = self.check
        site = QvSite("vhQlists", "lists.test")
        self.addCleanup(site.remove)
        site.start()
        qadmin = site.qadmin

        def call(*args):
            return subprocess.run([QSITE, "--root", site.root, "call", site.name] + list(args), env=site.env,
                                  capture_output=True, text=True, timeout=60)

        def expect(args, code, out=None, err=None):
            r = qadmin(*args)
            ok = r.returncode == code and (out is None or r.stdout == out) and (err is None or err in r.stderr)
            check(ok, "%s: %d %r %r" % (" ".join(args), r.returncode, r.stdout, r.stderr))
            return r

        expect(["list-list"], 0, "")
        expect(["list-add", "News"], 0, "mailing list news added (number 1)\n")
        expect(["list-add", "sports"], 0, "mailing list sports added (number 2)\n")
        expect(["list-add", "NEWS"], 1, "", "list-add: refused: a mailing list news exists")
        expect(["list-add"], 2, "", "list name is needed")
        expect(["list-rename", "news", "sports"], 1, "", "list-rename: refused: a mailing list sports exists")
        expect(["list-rename", "news", "Letters"], 0, "mailing list news renamed letters\n")
        expect(["list-rename", "nothing", "x"], 1, "", "no mailing list nothing")
        expect(["list-set", "letters", "password=Boss", "flags=0x43", "subscribe-document=Hi"], 0,
               "mailing list letters set: password=Boss flags=0x43 subscribe-document=Hi\n")
        expect(["list-set", "letters", "unsubscribe-document=Bye"], 0)
        expect(["list-set", "letters", "colour=red"], 2, "", "unknown setting colour")
        expect(["list-set", "letters", "flags=many"], 2, "", "flags must be a number")
        expect(["list-set", "letters"], 2)
        expect(["list-list"], 0,
               "1\tletters\towner=boss\tflags=0x043\tsubscribe-document=hi\tunsubscribe-document=bye\n"
               "2\tsports\towner=\tflags=0x100\tsubscribe-document=\tunsubscribe-document=\n")

        expect(["member-add", "letters", "Bob@Example.ORG"], 0, "bob@example.org added to letters\n")
        expect(["member-add", "letters", "bob@example.org"], 1, "",
               "member-add: refused: bob@example.org is a member of letters already")
        expect(["member-add", "letters", "no-at-sign"], 2, "", "user@host")
        expect(["member-add", "nothing", "a@b.test"], 1, "", "no mailing list")
        expect(["member-list", "letters"], 0, "bob@example.org\n")
        expect(["member-list", "sports"], 0, "")

        # The engine members, as the loader calls them.
        r = call("MailingListAddMember", "SPORTS", "Eve", "call.test")
        check(r.returncode == 0 and r.stdout == "0\n", "MailingListAddMember: %d %r %r" % (r.returncode, r.stdout,
                                                                                         r.stderr))
        r = call("MailingListAddMember", "nothing", "eve", "call.test")
        check(r.returncode == 1 and r.stdout == "1\n", "MailingListAddMember without a list: %d %r" % (r.returncode,
                                                                                                     r.stdout))
        r = call("MailingListAddMember", "sports", "", "")
        check(r.returncode == 0 and r.stdout == "0\n", "MailingListAddMember without an address: %r" % r.stdout)
        expect(["member-list", "sports"], 0, "eve@call.test\n")
        r = call("MailingListRemoveMember", "sports", "eve", "CALL.test")
        check(r.returncode == 0 and r.stdout == "0\n", "MailingListRemoveMember: %d %r" % (r.returncode, r.stdout))
        expect(["member-list", "sports"], 0, "")

        expect(["member-delete", "letters", "BOB@example.org"], 0, "bob@example.org removed from letters\n")
        expect(["member-delete", "letters", "bob@example.org"], 1, "", "bob@example.org is no member of letters")
        expect(["member-list", "letters"], 0, "")
        expect(["list-delete", "letters"], 0, "mailing list letters deleted, with its members\n")
        expect(["list-delete", "letters"], 1)
        expect(["list-list"], 0, "2\tsports\towner=\tflags=0x100\tsubscribe-document=\tunsubscribe-document=\n")

    def test_member_addresses_are_checked_as_the_console_checks_them(self):
        """An address the console's member dialog refuses is refused by the site, through qadmin and
        through the loader's MailingListAddMember alike, and is never stored."""
        check = self.check
        site = QvSite("vhQaddr", "addr.test")
        self.addCleanup(site.remove)
        site.start()
        r = site.qadmin("list-add", "team")
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [
            # (address, accepted)
            ("a@@b", False), ("a@b@c", False), (".a@b.test", False), ("a(b@c.test", False),
            ("a@-b.test", False), ("a@b_c.test", False), ('"a"@b.test', False), ("a@[1.2.x.4]", False),
            ("Bob@Example.ORG", True), ("o'brien@b.test", True), ("a.b+c@d.test", True), ("lit@[10.0.0.1]", True),
        ]
        for address, accepted in cases:
            r = site.qadmin("member-add", "team", address)
            if accepted:
                ok = r.returncode == 0 and r.stdout == "%s added to team\n" % address.lower()
            else:
                ok = (r.returncode == 1 and r.stdout == "" and
                      r.stderr == "qadmin: member-add: refused: %s is no mail address\n" % address)
            check(ok, "member-add %s: %d %r %r" % (address, r.returncode, r.stdout, r.stderr))

        def call(*args):
            return subprocess.run([QSITE, "--root", site.root, "call", site.name] + list(args), env=site.env,
                                  capture_output=True, text=True, timeout=60)
        for mailbox, domain in (("c@", "d"), ("c@d", "e"), ("c", "-d.test")):
            r = call("MailingListAddMember", "team", mailbox, domain)
            check((r.returncode, r.stdout) == (1, "1\n"),
                  "MailingListAddMember %s %s: %d %r" % (mailbox, domain, r.returncode, r.stdout))
        r = site.qadmin("member-list", "team")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()),
                         sorted(a.lower() for a, accepted in cases if accepted))


if __name__ == "__main__":
    sys.exit(run_tests())
