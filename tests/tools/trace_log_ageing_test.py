#!/usr/bin/env python3
"""`cmake --install` puts the rule that ages out the sites' trace logs into PREFIX/lib/tmpfiles.d/
quorvex.conf; systemd-tmpfiles --clean with it (over a copy of the default installation root) removes
a day's file last written more than 30 days ago from every site's LOG folder, whenever it was read,
and keeps newer ones and every other file of the installation. The cleaning part is skipped where
systemd-tmpfiles is missing."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, run_tests  # noqa: E402

DAY = 86400


class TraceLogAgeingTest(unittest.TestCase):
    def test_the_installed_rule_removes_month_old_trace_files_only(self):
        prefix = tempfile.mkdtemp(prefix="qv_install_rule_")
        self.addCleanup(shutil.rmtree, prefix, True)
        r = subprocess.run(["cmake", "--install", BIN, "--prefix", prefix], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        rule = os.path.join(prefix, "lib", "tmpfiles.d", "quorvex.conf")
        self.assertTrue(os.path.isfile(rule), "the rule is installed")
        tmpfiles = shutil.which("systemd-tmpfiles")
        if tmpfiles is None:
            self.skipTest("systemd-tmpfiles is missing")

        # A copy of the default installation root, each file last written so many days ago.
        system = tempfile.mkdtemp(prefix="qv_tmpfiles_root_")
        self.addCleanup(shutil.rmtree, system, True)
        root = os.path.join(system, "var", "lib", "quorvex")
        files = {
            "vhA/LOG/20261101.log": 40, "vhA/LOG/20261114.log": 31, "vhA/LOG/20261116.log": 29,
            "vhA/LOG/20261215.log": 0, "vhB/LOG/20260601.log": 200, "vhB/LOG/20261215.log": 0,
            "vhA/DB/quorvex.db": 400, "vhA/SPOOL/B0000000100000002000000003.EML": 400,
            "registry/HKLM/software/quorvex3/vhA/values": 400, "quorvex.keys": 400,
        }
        now = time.time()
        for name, days in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("x\n")
            # Read today, written then: the age is that of its last write.
            os.utime(path, (now, now - days * DAY))
        r = subprocess.run([tmpfiles, "--clean", "--root=" + system, rule], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r)
        left = sorted(os.path.relpath(os.path.join(folder, name), root)
                      for folder, _, names in os.walk(root) for name in names)
        self.assertEqual(left, sorted(name for name, days in files.items() if days < 30 or "/LOG/" not in name))


if __name__ == "__main__":
    sys.exit(run_tests())
