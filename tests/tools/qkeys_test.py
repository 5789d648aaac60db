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
QREG = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "qreg")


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

    def test_init_makes_no_new_keys_in_place_of_a_lost_file(self):
        """A key file lost from an installation that holds data enciphered under it is restored, never
        made anew: new keys would leave every stored secret unreadable."""
        self.assertEqual(self.qkeys("init").returncode, 0)
        os.remove(self.keyfile)
        env = dict(os.environ, QUORVEX_ROOT=self.root)
        # What a site the engine started leaves: its settings written to its key.
        r = subprocess.run([QREG, "set", "HKLM\\SOFTWARE\\Quorvex3\\vhKeys", "DatabaseVersionInRegistry", "dword",
                            "771"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.qkeys("init")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("is missing, yet the installation holds data enciphered under it (the settings of site "
                      "vhKeys); restore the key file from its backup", r.stderr)
        self.assertFalse(os.path.exists(self.keyfile))


if __name__ == "__main__":
    sys.exit(run_tests())
