#!/usr/bin/python3
"""qreg: round trips of every value type, names without case, exit codes, concurrent writers."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

QREG = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "qreg")
SITE = "HKLM\\SOFTWARE\\Quorvex3\\vhA"


class QregTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvqreg.")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def qreg(self, *args, root=True):
        cmd = [QREG] + (["--root", self.root] if root else []) + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60)

    def ok(self, *args):
        r = self.qreg(*args)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        return r.stdout

    def test_every_type_round_trips(self):
        cases = [
            ("Boot", "dword", "3", "3"),
            ("Big", "dword", "0xFFFFFFFF", "4294967295"),
            ("Zero", "dword", "0", "0"),
            ("DomainName", "sz", "example.org", "example.org"),
            ("Spaces", "sz", "C:\\mail dir\\x", "C:\\mail dir\\x"),
            ("Empty", "sz", "", ""),
            ("Addresses", "binary", "0100007F19006E00790961", "0100007f19006e00790961".lower()),
            ("NoBytes", "binary", "", ""),
        ]
        for name, typ, value, shown in cases:
            self.ok("set", SITE, name, typ, value)
        for name, typ, value, shown in cases:
            self.assertEqual(self.ok("get", SITE, name), shown + "\n", name)
        listing = self.ok("list", SITE).splitlines()
        self.assertEqual(listing, [f"{n}\t{t}\t{s}" for n, t, v, s in cases])

    def test_names_match_without_case(self):
        self.ok("set", "HKLM\\SOFTWARE\\Quorvex3\\vhA", "Boot", "dword", "3")
        self.assertEqual(self.ok("get", "hklm\\software\\QUORVEX3\\VHA", "boot"), "3\n")
        self.ok("set", "HKLM\\SOFTWARE\\Quorvex3\\vhB", "Boot", "dword", "1")
        self.assertEqual(self.ok("list", "HKEY_LOCAL_MACHINE\\Software\\quorvex3").splitlines(),
                         ["vhA\\", "vhB\\"])

    def test_exit_codes(self):
        self.ok("set", SITE, "Boot", "dword", "1")
        missing = [
            ("get", SITE, "Nothing"),
            ("get", SITE + "\\Sub", "Boot"),
            ("list", SITE + "\\Sub"),
            ("delete", SITE, "Nothing"),
            ("delete", SITE + "\\Sub"),
        ]
        for args in missing:
            r = self.qreg(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stderr.strip(), args)
        errors = [
            (),
            ("get", SITE),
            ("frobnicate", SITE),
            ("get", "HKCU\\Software", "x"),
            ("set", SITE, "V", "qword", "1"),
            ("set", SITE, "V", "dword", "-1"),
            ("set", SITE, "V", "dword", "4294967296"),
            ("set", SITE, "V", "dword", "12abc"),
            ("set", SITE, "V", "binary", "abc"),
            ("set", SITE, "V", "binary", "zz"),
            ("delete", "HKLM"),
        ]
        for args in errors:
            r = self.qreg(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.strip(), args)
        self.assertEqual(self.ok("get", SITE, "Boot"), "1\n")

    def test_root_comes_from_the_environment_without_option(self):
        env = dict(os.environ, QUORVEX_ROOT=self.root)
        r = subprocess.run([QREG, "set", SITE, "X", "sz", "env"], env=env, capture_output=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.ok("get", SITE, "X"), "env\n")

    def test_delete_value_and_tree(self):
        self.ok("set", SITE + "\\Inner", "V", "dword", "1")
        self.ok("set", SITE, "W", "dword", "2")
        self.ok("delete", SITE, "w")
        self.assertEqual(self.qreg("get", SITE, "W").returncode, 1)
        self.ok("delete", SITE)
        self.assertEqual(self.qreg("list", SITE).returncode, 1)
        self.assertEqual(self.ok("list", "HKLM\\SOFTWARE\\Quorvex3"), "")

    def test_two_processes_writing_one_key_lose_nothing(self):
        self.ok("set", SITE, "Start", "dword", "0")
        failures = []

        def writer(tag):
            for i in range(25):
                r = self.qreg("set", SITE, f"{tag}{i}", "dword", str(i))
                if r.returncode != 0:
                    failures.append(r.stderr)

        threads = [threading.Thread(target=writer, args=(t,)) for t in ("A", "B")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        names = {line.split("\t")[0] for line in self.ok("list", SITE).splitlines()}
        want = {"Start"} | {f"{t}{i}" for t in "AB" for i in range(25)}
        self.assertEqual(names, want)


if __name__ == "__main__":
    sys.exit(run_tests())
