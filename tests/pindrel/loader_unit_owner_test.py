#!/usr/bin/env python3
"""`pindrel -Service` and `pindrel -remove` over each state an administrator may leave the unit in.

The loader's own unit (the one it wrote, or the exact text an older loader wrote) is replaced, with a
line on the standard output and in syslog saying so, or removed. A masked unit, a file of the
administrator's and a unit link to elsewhere are left as they are: the command says why and what to do
on the error output and in syslog, exits 1, and changes neither the unit folder nor the registration.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QREG, SiteTest, run_tests  # noqa: E402

PINDREL = os.path.join(BIN, "pindrel")
APPID = "HKCR\\AppID\\{03ADD308-51B1-43FA-810E-D60D77F8C368}"
OLDER = ("[Unit]\nDescription=Internet e-mail server.\nAfter=network.target\n\n[Service]\nType=notify\n"
         "NotifyAccess=main\nExecStart=\"/usr/local/bin/pindrel\"\nKillMode=mixed\nTimeoutStopSec=420\n\n"
         "[Install]\nWantedBy=multi-user.target\n")


def run(args, env):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


class LoaderUnitOwnerTest(SiteTest):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qv_loader_owner_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.units = os.path.join(self.root, "units")
        self.unit = os.path.join(self.units, "quorvex.service")
        self.link = os.path.join(self.units, "multi-user.target.wants", "quorvex.service")
        self.env = dict(os.environ, QUORVEX_ROOT=self.root, QUORVEX_RUNTIME=os.path.join(self.root, "run"),
                        QUORVEX_SYSTEMD_UNIT_DIR=self.units, QUORVEX_SYSTEMCTL="",
                        QUORVEX_SYSLOG_SOCKET=os.path.join(self.root, "syslog.sock"),
                        QUORVEX_ADMIN_GROUP="qvtestadm", QUORVEX_GROUPADD="/bin/true")
        self.env.pop("NOTIFY_SOCKET", None)
        self.syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.syslog.close)
        self.syslog.bind(self.env["QUORVEX_SYSLOG_SOCKET"])
        self.syslog.settimeout(0.2)

    def logged(self):
        """The texts syslog received since the last call."""
        texts = []
        while True:
            try:
                data = self.syslog.recv(65536).decode(errors="replace")
            except socket.timeout:
                return texts
            texts.append(data.split("]: ", 1)[1] if "]: " in data else data)

    def state(self):
        def entry(path):
            if os.path.islink(path):
                return "link to " + os.readlink(path)
            if not os.path.exists(path):
                return None
            with open(path) as f:
                return f.read()
        return entry(self.unit), entry(self.link), run([QREG, "get", APPID, ""], self.env).stdout.strip()

    def test_each_starting_state(self):
        masked = ("%s is masked (a link to /dev/null), which keeps the service from starting on purpose; the mask "
                  "was left as it is; to %%s the service, unmask it first (systemctl unmask quorvex.service); "
                  "nothing was changed" % self.unit)
        foreign = ("%s is a unit file the service installer did not write (it lacks the installer's first line); "
                   "it was left as it is; to %%s the service, move it away first; nothing was changed" % self.unit)
        linked = ("%s is a unit link (to /opt/q/quorvex.service) the service installer did not make; it was left "
                  "as it is; to %%s the service, move it away first; nothing was changed" % self.unit)
        replaced = "Replaced the earlier unit file %s" % self.unit

        def mask():
            os.symlink("/dev/null", self.unit)

        def write(text):
            def make():
                with open(self.unit, "w") as f:
                    f.write(text)
            return make

        cases = [
            # starting state, how it is made over an installed loader (None: the loader's own unit),
            # what -Service and -remove say when the unit is not the loader's (None: they go ahead)
            ("the loader's own", None, None),
            ("an older loader's", write(OLDER), None),
            ("masked", mask, masked),
            ("the administrator's file", write("[Unit]\nDescription=the administrator's own\n"), foreign),
            ("a link elsewhere", lambda: os.symlink("/opt/q/quorvex.service", self.unit), linked),
        ]
        for what, make, refused in cases:
            for switch, change in (("-Service", "install"), ("-remove", "remove")):
                for path in (self.unit, self.link):
                    if os.path.lexists(path):
                        os.remove(path)
                r = run([PINDREL, "-remove"], self.env)
                self.check(r.returncode == 0, "%s: cleared: %r" % (what, r))
                r = run([PINDREL, "-Service"], self.env)
                self.check(r.returncode == 0 and os.path.exists(self.unit), "%s: installed: %r" % (what, r))
                if make:
                    os.remove(self.unit)
                    make()
                before = self.state()
                self.logged()
                r = run([PINDREL, switch], self.env)
                log = self.logged()
                name = "%s, %s" % (what, switch)
                header = "Install service\n" if switch == "-Service" else "Unload the service\n"
                if refused:
                    kept = "the registration was left as it was" if switch == "-Service" else "the registration was kept"
                    said = ("Couldn't create service %s: " if switch == "-Service" else
                            "Service could not be deleted %s: ") % self.unit + refused % change + "; " + kept
                    self.check(r.returncode == 1 and r.stdout == header and r.stderr == "pindrel: %s\n" % said,
                               "%s: refused and said why: %r" % (name, r))
                    self.check(said in log, "%s: the refusal is in syslog: %r" % (name, log))
                    self.check(self.state() == before, "%s: nothing changed: %r" % (name, self.state()))
                elif switch == "-Service":
                    self.check(r.returncode == 0 and r.stdout == header + replaced + "\n" and r.stderr == "",
                               "%s: replaced and said so: %r" % (name, r))
                    self.check("replaced the earlier unit file %s" % self.unit in log,
                               "%s: the replacement is in syslog: %r" % (name, log))
                    self.check(self.state()[0].startswith("# Written by the Quorvex service installer"),
                               "%s: the new unit is the loader's: %r" % (name, self.state()))
                else:
                    self.check(r.returncode == 0 and r.stdout == header and r.stderr == "",
                               "%s: removed: %r" % (name, r))
                    self.check(self.state() == (None, None, ""), "%s: all gone: %r" % (name, self.state()))


if __name__ == "__main__":
    sys.exit(run_tests())
