#!/usr/bin/python3
"""qkeys: creates the key file once, checks it, exports the link key for a console."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

QKEYS = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "qkeys")


class QkeysTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvkeys.")
        self.keyfile = os.path.join(self.root, "quorvex.keys")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def qkeys(self, *args):
        return subprocess.run([QKEYS, "--root", self.root, *args], capture_output=True, text=True,
                              timeout=60)

    def test_init_check_and_export(self):
        self.assertEqual(self.qkeys("check").returncode, 1)
        self.assertEqual(self.qkeys("init").returncode, 0)
        first = open(self.keyfile, "rb").read()
        self.assertEqual(len(first), 92)
        self.assertEqual(stat.S_IMODE(os.stat(self.keyfile).st_mode), 0o600)
        self.assertEqual(self.qkeys("init").returncode, 0)
        self.assertEqual(open(self.keyfile, "rb").read(), first)  # never drawn again
        self.assertEqual(self.qkeys("check").returncode, 0)

        link = os.path.join(self.root, "console.link")
        self.assertEqual(self.qkeys("export-link-key", link).returncode, 0)
        exported = open(link, "rb").read()
        self.assertEqual(exported[:8], b"QVLINK01")
        self.assertEqual(exported[8:24], first[8 + 48:8 + 64])  # stored key 4
        self.assertEqual(stat.S_IMODE(os.stat(link).st_mode), 0o600)
        self.assertEqual(self.qkeys("export-link-key", link).returncode, 1)

    def test_damaged_file_is_reported_and_kept(self):
        self.assertEqual(self.qkeys("init").returncode, 0)
        with open(self.keyfile, "r+b") as f:
            f.truncate(60)
        for cmd in ("check", "init"):
            r = self.qkeys(cmd)
            self.assertEqual(r.returncode, 1, cmd)
            self.assertIn("truncated", r.stderr)
            self.assertEqual(os.path.getsize(self.keyfile), 60)


if __name__ == "__main__":
    sys.exit(run_tests())
