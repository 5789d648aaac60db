#!/usr/bin/python3
"""External modules configured with qadmin on a running site: module-add, module-list, module-set and
module-delete (with their usage errors and what the site refuses); a module sees a message sent by SMTP byte for byte (the
envelope parts each NUL-ended, the message, a final NUL); a module whose program is missing makes the
delivery fail with 559, which the sender learns from the delivery notice."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

WAIT = 60


class ModuleCommandsTest(SiteTest):
    @classmethod
    def setUpClass(cls):
        cls.site = QvSite("vhMods", "mods.test")
        cls.site.add_mailbox("alice", "pw-alice")
        cls.site.start()
        # The first login from this machine sets the administration password.
        r = cls.qadmin_run("mailbox-list")
        if r.returncode != 0:
            cls.site.remove()
            raise RuntimeError("first login: %s" % r.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.site.remove()

    @classmethod
    def qadmin_run(cls, *args):
        return cls.site.qadmin(*args)

    def ok(self, *args):
        r = self.qadmin_run(*args)
        self.assertEqual(r.returncode, 0, "%s: %s" % (args, r.stderr))
        return r.stdout

    def modules(self):
        return [line.split("\t") for line in self.ok("module-list").splitlines()]

    def test_usage_errors(self):
        for args in (("module-add", "robot"), ("module-add", "", "/bin/cat"), ("module-delete",),
                     ("module-set", "robot"), ("module-set", "robot", "PATH"), ("module-set", "robot", "FLAG=x"),
                     ("module-set", "robot", "COLOUR=red"), ("module-set", "robot", "PATH="),
                     ("module-list", "extra")):
            r = self.qadmin_run(*args)
            self.assertEqual(r.returncode, 2, "%s: %s" % (args, r.stderr))
            self.assertTrue(r.stderr, args)
        r = self.qadmin_run("module-set", "nobody", "FLAG=1")
        self.assertEqual(r.returncode, 1, r.stderr)

    def test_what_the_site_cannot_keep_is_refused_and_nothing_changes(self):
        """The deletion of a name no module has, and a name wider than the site keeps (it would be kept
        cut, out of reach of mail to the name given), fail with exit 1 saying why; the list stays."""
        self.ok("module-add", "keep", "/bin/cat")
        cases = [
            (("module-delete", "NoSuchModule"), "qadmin: module-delete: no module nosuchmodule\n"),
            (("module-add", "m" * 65, "/bin/cat"), "qadmin: module-add: refused: a module name has at most 64 "
                                                   "characters\n"),
        ]
        for args, said in cases:
            with self.subTest(args=args[:2]):
                r = self.qadmin_run(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", said))
                self.assertEqual(self.modules(), [["keep", "/bin/cat", "", "0"]])
        self.ok("module-add", "w" * 64, "/bin/cat")
        self.assertEqual(sorted(self.modules()), [["keep", "/bin/cat", "", "0"], ["w" * 64, "/bin/cat", "", "0"]])
        self.ok("module-delete", "keep")
        self.ok("module-delete", "w" * 64)
        self.assertEqual(self.modules(), [])

    def test_module_fed_by_smtp_and_refusing_when_missing(self):
        out = os.path.join(self.site.root, "module out.bin")
        self.ok("module-add", "Robot", "/usr/bin/tee", '"%s"' % out)
        self.assertEqual(self.qadmin_run("module-add", "robot", "/bin/cat").returncode, 1)
        self.assertEqual(self.modules(), [["robot", "/usr/bin/tee", '"%s"' % out, "0"]])
        self.ok("module-set", "robot", "FLAG=0x10", "CMDLINE=-a \"%s\"" % out)
        self.assertEqual(self.modules(), [["robot", "/usr/bin/tee", '-a "%s"' % out, "16"]])

        body = "Subject: to the module\r\n\r\nline one\r\n"
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("alice@mods.test", ["robot@mods.test"], body)
        data = self.wait_until("the module's output", lambda: os.path.exists(out) and
                             open(out, "rb").read().endswith(b"\0") and open(out, "rb").read())
        self.assertTrue(data.startswith(b"alice\0mods.test\0robot\0mods.test\0"), data[:60])
        self.assertIn(b"Subject: to the module\r\n", data)
        self.assertIn(b"\r\nline one\r\n", data)
        self.assertEqual(data.count(b"\0"), 5)  # four envelope parts and the final byte

        # The program is gone: the delivery fails with 559 and the sender is told.
        self.ok("module-set", "robot", "PATH=" + os.path.join(self.site.root, "no-such-module"))
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("alice@mods.test", ["robot@mods.test"], "Subject: second\r\n\r\nagain\r\n")
        notices = self.wait_until("the delivery notice", lambda: [m for m in self.mailbox("alice") if "559" in m])
        self.assertIn("Launch extern module error.", notices[0])
        self.assertEqual(open(out, "rb").read(), data)  # the module saw nothing more

        self.ok("module-delete", "ROBOT")
        self.assertEqual(self.modules(), [])


if __name__ == "__main__":
    sys.exit(run_tests())
