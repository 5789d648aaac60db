#!/usr/bin/env python3
"""qsite, qreg, qkeys, quorvexctl, qmaildrop and qsysinfo keep the operator programs' exit codes: a
usage error exits 2 and its first line on the error output says which word is missing or unknown (then
the usage); a failure exits 1 with a message saying why. `qsite add-mailbox` refuses a name or password
that no mailbox can have before it makes the site's folders or tables. `qsite call` of a site that no
`qsite run` drives points to `quorvexctl call`, which reaches a site the loader runs."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, run_tests  # noqa: E402

SITE = "HKLM\\SOFTWARE\\Quorvex3\\vhA"

USAGE_ERRORS = [
    # program, arguments, the first line on the error output
    ("qsite", [], "qsite: a command is missing"),
    ("qsite", ["frobnicate"], "qsite: unknown command frobnicate"),
    ("qsite", ["--bogus", "version"], "qsite: unknown option --bogus"),
    ("qsite", ["--root"], "qsite: --root needs a folder"),
    ("qsite", ["--engine"], "qsite: --engine needs a program"),
    ("qsite", ["run"], "qsite: run needs SITE"),
    ("qsite", ["run", "vhA", "vhB"], "qsite: run takes only SITE"),
    ("qsite", ["version", "x"], "qsite: version takes no arguments"),
    ("qsite", ["add-mailbox", "vhA"], "qsite: add-mailbox needs SITE NAME"),
    ("qsite", ["call", "vhA"], "qsite: call needs SITE MEMBER [ARG...]"),
    ("qreg", [], "qreg: a command is missing"),
    ("qreg", ["frobnicate", SITE], "qreg: unknown command frobnicate"),
    ("qreg", ["--bogus", "list", SITE], "qreg: unknown option --bogus"),
    ("qreg", ["--root"], "qreg: --root needs a folder"),
    ("qreg", ["--root=", "list", SITE], "qreg: --root needs a folder"),
    ("qreg", ["get", SITE], "qreg: get needs KEY NAME"),
    ("qreg", ["set", SITE, "V", "sz"], "qreg: set needs KEY NAME TYPE VALUE"),
    ("qreg", ["list", SITE, "x"], "qreg: list takes only KEY"),
    ("qreg", ["delete", SITE, "x", "y"], "qreg: delete takes only KEY [NAME]"),
    ("qkeys", [], "qkeys: a command is missing"),
    ("qkeys", ["--root"], "qkeys: --root needs a folder"),
    ("qkeys", ["--bogus"], "qkeys: unknown option --bogus"),
    ("qkeys", ["frobnicate"], "qkeys: unknown command frobnicate"),
    ("qkeys", ["check", "x"], "qkeys: check takes no arguments"),
    ("qkeys", ["export-link-key"], "qkeys: export-link-key needs FILE"),
    ("quorvexctl", [], "quorvexctl: a command is missing"),
    ("quorvexctl", ["--socket"], "quorvexctl: --socket needs a PATH"),
    ("quorvexctl", ["--socket", ""], "quorvexctl: --socket needs a PATH"),
    ("quorvexctl", ["list", "x"], "quorvexctl: list takes no arguments"),
    ("quorvexctl", ["start"], "quorvexctl: start needs SITE"),
    ("quorvexctl", ["stop", "vha", "vhb"], "quorvexctl: stop takes only SITE"),
    ("quorvexctl", ["call", "vha"], "quorvexctl: call needs SITE and MEMBER"),
    # Found before the loader is asked (there is none here).
    ("quorvexctl", ["update"], "quorvexctl: update needs SITE"),
    ("quorvexctl", ["add", "vha", "a.test", "127.0.0.1:25:110:2417", "--boot"],
     "quorvexctl: --boot needs a LEVEL (0 to 7)"),
    ("quorvexctl", ["update", "vha", "--mailpath"], "quorvexctl: --mailpath needs a DIR"),
    ("quorvexctl", ["add", "vha", "a.test"], "quorvexctl: add needs SITE, DOMAIN and an address"),
    ("quorvexctl", ["call", "vha", "NoSuchMember"], "quorvexctl: no member NoSuchMember"),
    ("qmaildrop", [], "qmaildrop: MAILFOLDER and MAILBOX are needed"),
    ("qmaildrop", ["--bogus", "f", "b"], "qmaildrop: unknown option --bogus"),
    ("qmaildrop", ["f", "b", "c"], "qmaildrop: unexpected argument c"),
    ("qmaildrop", ["f", "b", "--from"], "qmaildrop: unexpected argument --from"),
    ("qmaildrop", ["--from"], "qmaildrop: --from needs LOCAL@HOST"),
    ("qmaildrop", ["--copies"], "qmaildrop: --copies needs a number"),
    ("qmaildrop", ["--copies", "0", "f", "b"], "qmaildrop: --copies 0: a number from 1 up"),
    ("qmaildrop", ["--copies", "5x", "f", "b"], "qmaildrop: --copies 5x: a number from 1 up"),
    # Found before the mail folder is looked at (there is none here).
    ("qmaildrop", ["--from", "no address", "f", "b"], "qmaildrop: --from no address: not an address"),
    ("qsysinfo", ["--bogus"], "qsysinfo: unknown option --bogus"),
    ("qsysinfo", ["frobnicate"], "qsysinfo: unexpected argument frobnicate"),
    ("qsysinfo", ["--helper"], "qsysinfo: --helper needs a PATH"),
    ("qsysinfo", ["--helper", "a", "--helper", "b"], "qsysinfo: --helper is given twice"),
]


class ExitCodesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qv_exits_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = dict(os.environ, QUORVEX_ROOT=self.root, QUORVEX_RUNTIME=os.path.join(self.root, "run"),
                        QUORVEX_CONTROL_SOCKET=os.path.join(self.root, "run", "no-loader.sock"))

    def run_program(self, program, args, **env):
        # In the test's own folder: a relative folder or file of the arguments lies there.
        return subprocess.run([os.path.join(BIN, program)] + args, env=dict(self.env, **env), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60, cwd=self.root)

    def test_a_usage_error_says_what_is_missing_or_unknown(self):
        for program, args, said in USAGE_ERRORS:
            with self.subTest(program=program, args=args):
                r = self.run_program(program, args)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r)
                lines = r.stderr.splitlines()
                self.assertEqual(lines[:1], [said], r.stderr)
                self.assertTrue(lines[1].startswith("usage: " + program), r.stderr)

    def test_a_failure_exits_1_with_its_reason(self):
        # A registry store that cannot be written: a file where the hive's folder goes.
        os.makedirs(os.path.join(self.root, "registry"))
        with open(os.path.join(self.root, "registry", "HKLM"), "w"):
            pass
        cases = [
            # program, arguments, environment, a text of the message
            ("qsite", ["--root", os.path.join(self.root, "missing"), "version"], {},
             "qsite: root %s: No such file or directory" % os.path.join(self.root, "missing")),
            ("qsite", ["version"], {}, "qsite: cannot create Quorvex.ServerSite"),
            ("qsite", ["add-mailbox", "vhA", "alice"], {"QUORVEX_MAILBOX_PASSWORD": "secret"},
             "qsite: site key SOFTWARE\\Quorvex3\\vhA: "),
            ("qreg", ["set", SITE, "Boot", "dword", "1"], {}, "qreg: " + SITE + ": "),
            ("qreg", ["get", SITE, "Boot"], {}, "qreg: " + SITE + ": "),
            ("qkeys", ["export-link-key", os.path.join(self.root, "link")], {}, "qkeys: "),
            # A root that is not there, or is a file, is refused: a mistyped one would make a new tree.
            ("qreg", ["--root", os.path.join(self.root, "mistyped"), "list", SITE], {},
             "qreg: root %s: No such file or directory" % os.path.join(self.root, "mistyped")),
            ("qreg", ["--root=" + os.path.join(self.root, "registry", "HKLM"), "list", SITE], {},
             "qreg: root %s: not a folder" % os.path.join(self.root, "registry", "HKLM")),
            # The system's reason the loader cannot be reached, not a result number.
            ("quorvexctl", ["list"], {}, "quorvexctl: cannot reach the loader at %s: No such file or directory "
             "(is pindrel running?)" % self.env["QUORVEX_CONTROL_SOCKET"]),
            ("quorvexctl", ["list"], {"QUORVEX_CONTROL_SOCKET": os.path.join(self.root, "registry", "HKLM")},
             "quorvexctl: cannot reach the loader at %s: Connection refused"
             % os.path.join(self.root, "registry", "HKLM")),
        ]
        for program, args, env, said in cases:
            with self.subTest(program=program, args=args):
                r = self.run_program(program, args, **env)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r)
                self.assertIn(said, r.stderr)
                self.assertNotIn("usage:", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "mistyped")), "a mistyped root is not made")

    def snapshot(self):
        """Every folder and file below the root, with a file's bytes."""
        seen = {}
        for folder, folders, names in os.walk(self.root):
            for name in folders:
                seen[os.path.relpath(os.path.join(folder, name), self.root)] = None
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    seen[os.path.relpath(os.path.join(folder, name), self.root)] = f.read()
        return seen

    def test_qsite_refuses_a_mailbox_name_or_password_no_mailbox_can_have_before_making_anything(self):
        # A new site: its key and the key file, no mail folder yet.
        self.assertEqual(self.run_program("qkeys", ["init"]).returncode, 0)
        for args in (["MailPath", "sz", os.path.join(self.root, "vhA")], ["DomainName", "sz", "a.test"]):
            self.assertEqual(self.run_program("qreg", ["set", SITE] + args).returncode, 0)
        before = self.snapshot()
        cases = [
            # name, password, the message
            ("bob", "p" * 33,
             "qsite: a mailbox password has at most 32 characters (QUORVEX_MAILBOX_PASSWORD has 33)"),
            ("n" * 65, "secret", "qsite: a mailbox name has at most 64 characters: " + "n" * 65),
            ("", "secret", "qsite: a mailbox name cannot be empty or blank"),
            ("  ", "secret", "qsite: a mailbox name cannot be empty or blank"),
        ]
        for name, password, said in cases:
            with self.subTest(name=name, password=password):
                r = self.run_program("qsite", ["add-mailbox", "vhA", name], QUORVEX_MAILBOX_PASSWORD=password)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", said + "\n"))
                self.assertEqual(self.snapshot(), before, "nothing below the root is made or changed")
        # The longest of each is taken.
        r = self.run_program("qsite", ["add-mailbox", "vhA", "n" * 64], QUORVEX_MAILBOX_PASSWORD="p" * 32)
        self.assertEqual((r.returncode, r.stdout), (0, "mailbox %s added\n" % ("n" * 64)), r)

    def test_qsite_call_of_a_site_it_does_not_run_points_to_quorvexctl(self):
        r = self.run_program("qsite", ["call", "vhDemo", "flushqueuedjobs"])
        self.assertEqual((r.returncode, r.stdout), (1, ""), r)
        self.assertIn("qsite: no qsite run drives site vhDemo (", r.stderr)
        self.assertTrue(r.stderr.endswith("a site that the loader runs (pindrel: the demo's, an installed one) is "
                                          "called with: quorvexctl call vhDemo FlushQueuedJobs\n"), r.stderr)


if __name__ == "__main__":
    sys.exit(run_tests())
