#!/usr/bin/env python3
"""`pindrel -Service` and `pindrel -remove` on a unit folder or a registry store that is mounted
read-only (a bind mount in a user and mount namespace of the test's own, so no root is needed): each
fails with exit 1, leaves the unit, its link and the registration as they were, and says "nothing was
changed" (or that nothing was registered) where nothing was, never that something "could not be put
back". Skipped where unshare cannot make the namespace."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QREG, files_below, run_tests_in_own_namespace  # noqa: E402

INSIDE = "QV_LOADER_READ_ONLY_NAMESPACE"
PINDREL = os.path.join(BIN, "pindrel")
APPID = "HKCR\\AppID\\{03ADD308-51B1-43FA-810E-D60D77F8C368}"
RO = "Read-only file system"


def run(args, env):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


class ReadOnly:
    """The folder mounted read-only over itself while the block runs."""

    def __init__(self, folder):
        self.folder = folder

    def __enter__(self):
        subprocess.run(["mount", "--bind", self.folder, self.folder], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.folder], check=True)

    def __exit__(self, *exc):
        subprocess.run(["umount", self.folder], check=True)


class LoaderReadOnlyTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qv_loader_ro_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.units = os.path.join(self.root, "units")
        self.registry = os.path.join(self.root, "registry")
        os.makedirs(self.units)
        os.makedirs(self.registry)
        self.env = dict(os.environ, QUORVEX_ROOT=self.root, QUORVEX_RUNTIME=os.path.join(self.root, "run"),
                        QUORVEX_SYSTEMD_UNIT_DIR=self.units, QUORVEX_SYSTEMCTL="",
                        QUORVEX_SYSLOG_SOCKET=os.path.join(self.root, "syslog.sock"),
                        QUORVEX_ADMIN_GROUP="qvtestadm", QUORVEX_GROUPADD="/bin/true")
        self.env.pop("NOTIFY_SOCKET", None)
        self.unit = os.path.join(self.units, "quorvex.service")
        self.link = os.path.join(self.units, "multi-user.target.wants", "quorvex.service")

    def state(self):
        """Every file below the unit folder and the registry store, with its bytes or link target."""
        seen = {}
        for top in (self.units, self.registry):
            for folder, subfolders, files in os.walk(top):
                for name in subfolders + files:
                    path = os.path.join(folder, name)
                    if os.path.islink(path):
                        seen[path] = "-> " + os.readlink(path)
                    elif os.path.isfile(path):
                        with open(path, "rb") as f:
                            seen[path] = f.read()
                    else:
                        seen[path] = "folder"
        return seen

    def refused(self, args, said):
        before = self.state()
        r = run([PINDREL] + args, self.env)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn(said, r.stderr)
        self.assertNotIn("could not be put back", r.stderr)
        self.assertEqual(self.state(), before, "%s changed the installation" % args)

    def test_a_read_only_unit_folder_changes_nothing_and_says_so(self):
        with ReadOnly(self.units):
            self.refused(["-Service"], "pindrel: Couldn't create service %s: %s: %s; nothing was changed; "
                                       "nothing was registered\n" % (self.unit, self.unit, RO))
        self.assertEqual(files_below(self.units), [])
        self.assertEqual(run([PINDREL, "-Service"], self.env).returncode, 0)
        with open(self.unit, "a") as f:
            f.write("# changed by hand\n")
        with ReadOnly(self.units):
            self.refused(["-Service"], "pindrel: Couldn't create service %s: %s: %s; nothing was changed; "
                                       "the registration was left as it was\n" % (self.unit, self.unit, RO))
            self.refused(["-remove"], "pindrel: Service could not be deleted %s: %s: %s; nothing was changed; "
                                      "the registration was kept\n" % (self.unit, self.link, RO))
        self.assertEqual(run([PINDREL, "-remove"], self.env).returncode, 0)

    def test_a_read_only_registry_leaves_no_unit_and_says_nothing_was_registered(self):
        with ReadOnly(self.registry):
            r = run([PINDREL, "-Service"], self.env)
            self.assertEqual(r.returncode, 1, r)
            self.assertIn("pindrel: Couldn't register the service: registry error ", r.stderr)
            self.assertTrue(r.stderr.endswith("; no unit was left; nothing was registered\n"), r.stderr)
        self.assertEqual(files_below(self.units), [])
        self.assertEqual(files_below(self.registry), [])

        # Installed, then removed while the store is read-only: the unit goes, the registration stays
        # as it was, and the removal says so.
        self.assertEqual(run([PINDREL, "-Service"], self.env).returncode, 0)
        registry = {k: v for k, v in self.state().items() if k.startswith(self.registry)}
        with ReadOnly(self.registry):
            r = run([PINDREL, "-remove"], self.env)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("pindrel: the unit was removed, but not the registration: registry error ", r.stderr)
        self.assertTrue(r.stderr.endswith("; the registration was left as it was; run pindrel -remove again\n"),
                        r.stderr)
        self.assertEqual({k: v for k, v in self.state().items() if k.startswith(self.registry)}, registry)
        self.assertEqual(run([QREG, "get", APPID, "LocalService"], self.env).stdout, "Quorvex\n")
        self.assertEqual(run([PINDREL, "-remove"], self.env).returncode, 0)


if __name__ == "__main__":
    # In a namespace of its own, where it may mount folders read-only.
    sys.exit(run_tests_in_own_namespace(INSIDE))
