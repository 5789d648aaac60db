#!/usr/bin/env python3
"""The install rule: `cmake --install BUILD --prefix DIR` puts the programs in DIR/bin and the plug-ins
and the account helper in DIR/lib/quorvex/, where the installed programs find them; the installed
engine registers its own path, and the installed loader writes a unit that runs itself. The programs
then work by their bare names (qadmin --help, quorvexctl list against a loader run from DIR/bin)."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QvSite, SiteTest, run_tests, wait_port  # noqa: E402

PROGRAMS = ["ostrel", "pindrel", "qadmin", "quorvexctl", "qsite", "qreg", "qkeys", "qmaildrop", "qsysinfo"]
LIBRARIES = ["libHarnwick.so", "libLisbarra.so", "libVarnholt.so", "libTolvenn.so", "libDrumlev.so",
             "libQuessal.so"]


def run(args, env, timeout=120):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


class InstallTest(SiteTest):
    def test_installed_programs_find_each_other(self):
        check = self.check
        prefix = tempfile.mkdtemp(prefix="qv_install_")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        r = run(["cmake", "--install", BIN, "--prefix", prefix], dict(os.environ), timeout=300)
        self.assertEqual(r.returncode, 0, "cmake --install: %s %s" % (r.stdout[-2000:], r.stderr[-2000:]))
        bindir, libdir = os.path.join(prefix, "bin"), os.path.join(prefix, "lib", "quorvex")
        for name in PROGRAMS:
            check(os.access(os.path.join(bindir, name), os.X_OK), "bin/%s installed" % name)
        for name in LIBRARIES:
            check(os.path.isfile(os.path.join(libdir, name)), "lib/quorvex/%s installed" % name)
        check(os.path.isfile(os.path.join(prefix, "share", "quorvex", "quorvex.pam")), "the PAM file installed")
        check(not os.path.exists(os.path.join(bindir, "fakeostrel")), "test programs stay in the build tree")

        site = QvSite("vhInst", "inst.test")
        self.addCleanup(site.remove)
        env = dict(site.env, PATH=bindir + os.pathsep + os.environ.get("PATH", ""),
                   QUORVEX_SYSTEMD_UNIT_DIR=os.path.join(site.root, "units"), QUORVEX_SYSTEMCTL="",
                   QUORVEX_GROUPADD="/bin/true", QUORVEX_ADMIN_GROUP=run(["id", "-gn"], {}).stdout.strip())
        r = run(["qadmin", "--help"], env)
        check(r.returncode == 0 and r.stdout.startswith("usage: qadmin"), "qadmin --help by its bare name: %r" % (r,))
        # The installed helper is found beside the installed programs.
        r = run(["qsysinfo"], env)
        check("account-helper: %s" % os.path.join(libdir, "libHarnwick.so") in r.stdout.splitlines(),
              "qsysinfo finds the installed account helper: %r" % r.stdout)
        # The installed engine registers itself, the installed loader writes a unit that runs itself.
        check(run(["ostrel", "-RegServer"], env).returncode == 0, "ostrel -RegServer")
        r = run(["qreg", "get", "HKCR\\Quorvex.ServerSite\\CLSID", ""], env)
        clsid = r.stdout.strip()
        r = run(["qreg", "get", "HKCR\\CLSID\\%s\\LocalServer32" % clsid, ""], env)
        check(r.stdout.strip() == os.path.join(bindir, "ostrel"), "the engine registered at %r" % r.stdout)
        check(run(["pindrel", "-Service"], env).returncode == 0, "pindrel -Service")
        with open(os.path.join(env["QUORVEX_SYSTEMD_UNIT_DIR"], "quorvex.service")) as f:
            unit = f.read().splitlines()
        check('ExecStart="%s"' % os.path.join(bindir, "pindrel") in unit, "the unit runs the installed loader: %r" % unit)
        loader = subprocess.Popen(["pindrel", "--foreground"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_loader, loader)
        check(wait_port(site.smtp), "the installed loader started the site")
        r = run(["quorvexctl", "list"], env)
        check(r.returncode == 0 and any(line.split()[:3] == ["vhinst", "inst.test", "running"]
                                        for line in r.stdout.splitlines()[1:] if line),
              "quorvexctl list by its bare name: %r" % (r,))

    def stop_loader(self, loader):
        loader.terminate()
        _, err = loader.communicate(timeout=120)
        self.check("does not exist" not in err, "no warning about a missing group: %r" % err)


if __name__ == "__main__":
    sys.exit(run_tests())
