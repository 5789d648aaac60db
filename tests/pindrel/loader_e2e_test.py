#!/usr/bin/env python3
"""End to end: the service loader as an operator and the service manager use it.

- Registration: `pindrel /rEgSeRvEr` writes the unit file (Type=notify, KillMode=mixed), the AppID
  values and the class Control, and asks the (fake) group tool for the administrators' group; a
  second registration leaves one unit; `pindrel -REMOVE` takes it all away; the loader, not started by
  the service manager, ends without serving, and an unknown token is a usage error; unregistered, the
  service does not run while `pindrel --foreground` does. A registration, a reinstall or a removal
  whose service manager cannot be asked or fails says what failed, exits 1 and leaves the unit, its
  link and the registration as they were.
- The service run, started as systemd would (a fake NOTIFY_SOCKET read here), with the fake engine:
  READY=1, the control socket's mode and group, "Bad service request" on SIGHUP, STOPPING=1 and
  "Service stopped" twice on SIGTERM, exit 0.
- An update of a running site is stored for its next start: quorvexctl says so, and list shows the
  record the site runs on (with a note) until it starts again.
- Two real sites through `pindrel --foreground`: `quorvexctl list` shows both running, mail sent by
  SMTP to each is read back by POP3, `quorvexctl call` reaches a site's engine (its stop stays with
  the loader), a start whose SMTP port is taken is reported by `quorvexctl start` and shown by
  `list` as "partial", and SIGTERM stops both engines and the loader exits 0 within the unit's stop time-out.
- An engine killed with SIGKILL: syslog and the loader's error output name the site, the signal and
  that the site is down; the list shows it stopped and it starts again.
"""
import os
import poplib
import shutil
import signal
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QREG, QvSite, SiteTest, process_ended, run_tests, wait_for, wait_port  # noqa: E402

PINDREL = os.path.join(BIN, "pindrel")
QUORVEXCTL = os.path.join(BIN, "quorvexctl")
FAKE_ENGINE = os.path.join(BIN, "fakeostrel")
APPID = "HKCR\\AppID\\{03ADD308-51B1-43FA-810E-D60D77F8C368}"
STOP_TIMEOUT = 420  # the unit's TimeoutStopSec


class Datagrams:
    """A datagram socket bound at a path: the fake syslog socket or the fake NOTIFY_SOCKET."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.seen = []

    def until(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not predicate(self.seen):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536).decode(errors="replace")
            except socket.timeout:
                return False
            # A syslog line ends with the event's text after "]: ".
            self.seen.append(data.split("]: ", 1)[1] if "]: " in data else data)
        return True

    def drain(self, seconds=0.3):
        self.until(lambda seen: False, seconds)
        return self.seen


def environment(root, **extra):
    env = dict(os.environ, QUORVEX_ROOT=root, QUORVEX_RUNTIME=os.path.join(root, "run"),
               QUORVEX_SYSTEMD_UNIT_DIR=os.path.join(root, "units"), QUORVEX_SYSTEMCTL="",
               QUORVEX_SYSLOG_SOCKET=os.path.join(root, "syslog.sock"), QV_ENGINE_IDLE_MS="300",
               QUORVEX_ADMIN_GROUP="qvtestadm", QUORVEX_GROUPADD=os.path.join(root, "groupadd"))
    env.pop("NOTIFY_SOCKET", None)
    env.update(extra)
    for folder in ("run", "units"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    # The fake group tool notes what it was asked and makes nothing.
    with open(env["QUORVEX_GROUPADD"], "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> %s/groupadd.log\n" % root)
    os.chmod(env["QUORVEX_GROUPADD"], 0o755)
    return env


def run(args, env):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)


def qreg_get(env, key, name):
    r = run([QREG, "get", key, name], env)
    return r.stdout.strip() if r.returncode == 0 else None


def ctl(env, *args):
    return run([QUORVEXCTL] + list(args), env)


def listed(env):
    """quorvexctl list as {site: (domain, state)} (the table ends at a blank line)."""
    r = ctl(env, "list")
    sites = {}
    for line in r.stdout.splitlines()[1:]:
        if not line:
            break
        parts = line.split()
        sites[parts[0]] = (parts[1], parts[2])
    return sites


def row(text, site):
    """The words of a site's line in quorvexctl list."""
    for line in text.splitlines()[1:]:
        if line.split()[:1] == [site]:
            return line.split()
    return None


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
            except (OSError, IndexError):
                pass
    return found


def registration(check):
    root = tempfile.mkdtemp(prefix="qv_loader_reg_")
    env = environment(root)
    unit = os.path.join(root, "units", "quorvex.service")

    # Unregistered, the service does not run; from a shell the loader needs no registration.
    r = run([PINDREL], dict(env, NOTIFY_SOCKET=os.path.join(root, "notify.sock")))
    check(r.returncode == 1 and "not registered" in r.stderr, "an unregistered service does not run: %r" % (r,))
    loader = subprocess.Popen([PINDREL, "--foreground"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        check(wait_for(lambda: ctl(env, "version").returncode == 0, 30, 0.05),
              "an unregistered loader runs in the foreground and answers")
        loader.send_signal(signal.SIGTERM)
        check(loader.wait(timeout=60) == 0, "and stops on SIGTERM with 0")
    finally:
        if loader.poll() is None:
            loader.kill()
            loader.wait()
    check(os.listdir(os.path.join(root, "units")) == [] and not os.path.exists(os.path.join(root, "groupadd.log")),
          "no unit written and no group asked for by a run in the foreground")

    for attempt in range(2):
        r = run([PINDREL, "/rEgSeRvEr"], env)
        said = "Install service\n" + ("Replaced the earlier unit file %s\n" % unit if attempt else "")
        check(r.returncode == 0 and r.stdout == said, "registration %d: %r" % (attempt, r))
    check(sorted(os.listdir(os.path.join(root, "units"))) == ["multi-user.target.wants", "quorvex.service"],
          "one unit after two registrations")
    text = open(unit).read() if os.path.exists(unit) else ""
    for line in ("Type=notify", "KillMode=mixed", "TimeoutStopSec=%d" % STOP_TIMEOUT,
                 'ExecStart="%s"' % os.path.realpath(PINDREL), 'Environment="QUORVEX_ROOT=%s"' % root,
                 "WantedBy=multi-user.target"):
        check(line in text.splitlines(), "unit line %s" % line)
    check(qreg_get(env, APPID, "") == "Quorvex", "AppID default value")
    check(qreg_get(env, APPID, "LocalService") == "Quorvex", "AppID LocalService")
    check(qreg_get(env, APPID, "ServiceParameters") == "-Service", "AppID ServiceParameters")
    check(qreg_get(env, "HKCR\\Quorvex.Control", "") == "Control Class", "ProgID Quorvex.Control")
    check(qreg_get(env, "HKCR\\CLSID\\{BFF264CF-71C8-40FC-A9E9-431D59953097}\\LocalServer32", "")
          == os.path.realpath(PINDREL), "Control's LocalServer32")
    with open(os.path.join(root, "groupadd.log")) as f:
        check(f.read() == "qvtestadm\nqvtestadm\n", "the administrators' group asked for in lower case")

    # Not started by the service manager, the loader serves nothing; an unknown token is a usage error.
    syslog = Datagrams(env["QUORVEX_SYSLOG_SOCKET"])
    r = run([PINDREL], env)
    check(r.returncode == 1 and "service manager" in r.stderr, "a plain start ends: %r" % (r,))
    r = run([PINDREL, "-install"], env)
    check(r.returncode == 2 and r.stderr.startswith("pindrel: unknown argument -install\n"),
          "an unknown token is a usage error: %r" % (r,))
    check(syslog.drain() == [], "nothing logged by a start outside the service manager")

    r = run([PINDREL, "-REMOVE"], env)
    check(r.returncode == 0 and r.stdout == "Unload the service\n", "removal: %r" % (r,))
    check(not os.path.exists(unit), "unit removed")
    check(not os.path.lexists(os.path.join(root, "units", "multi-user.target.wants", "quorvex.service")),
          "wants link removed")
    check(qreg_get(env, APPID, "") is None, "AppID removed")
    check(qreg_get(env, "HKCR\\Quorvex.Control", "") is None, "ProgID removed")


def installed(env, root):
    """The unit file's text, its wants link's target and the registration's LocalService and
    LocalServer32, each None when missing."""
    unit = os.path.join(root, "units", "quorvex.service")
    link = os.path.join(root, "units", "multi-user.target.wants", "quorvex.service")
    text = open(unit).read() if os.path.exists(unit) else None
    target = os.readlink(link) if os.path.islink(link) else None
    return (text, target, qreg_get(env, APPID, "LocalService"),
            qreg_get(env, "HKCR\\CLSID\\{BFF264CF-71C8-40FC-A9E9-431D59953097}\\LocalServer32", ""))


def failing_service_manager(check):
    """A registration, a reinstall or a removal whose service manager cannot take the change says
    what failed, exits 1 and leaves the unit, its link and the registration as they were."""
    root = tempfile.mkdtemp(prefix="qv_loader_mgr_")
    refusing = os.path.join(root, "refusing-systemctl")
    with open(refusing, "w") as f:
        f.write("#!/bin/sh\necho \"Failed to reload daemon: Access denied\" >&2\nexit 1\n")
    os.chmod(refusing, 0o755)
    missing = os.path.join(root, "no-such-systemctl")
    unit = os.path.join(root, "units", "quorvex.service")
    nothing = (None, None, None, None)
    cases = [
        (refusing, refusing + " daemon-reload exited with 1"),
        (missing, "cannot run " + missing + ": No such file or directory"),
    ]
    for program, why in cases:
        env = environment(root, QUORVEX_SYSTEMCTL=program)
        failed = "the service manager did not reload its units: " + why
        r = run([PINDREL, "-Service"], env)
        check(r.returncode == 1 and r.stdout == "Install service\n" and
              "Couldn't create service %s: %s; no unit was left" % (unit, failed) in r.stderr and
              "nothing was registered" in r.stderr,
              "%s: registration fails and says why: %r" % (program, r))
        check(installed(env, root) == nothing, "%s: a failed registration leaves nothing: %r"
              % (program, installed(env, root)))

        # Over an installed unit (changed by hand, so that the one put back can be told from a new one).
        check(run([PINDREL, "-Service"], environment(root)).returncode == 0, "installed without a manager to ask")
        with open(unit, "a") as f:
            f.write("# changed by hand\n")
        before = installed(env, root)
        r = run([PINDREL, "-Service"], env)
        check(r.returncode == 1 and "Service could not be deleted" not in r.stderr and
              "Couldn't create service %s: %s; the previous unit file and its link were put back" % (unit, failed)
              in r.stderr, "%s: a reinstall fails and says what it did: %r" % (program, r))
        check(installed(env, root) == before, "%s: a failed reinstall leaves the unit and the registration: %r"
              % (program, installed(env, root)))

        r = run([PINDREL, "-remove"], env)
        check(r.returncode == 1 and r.stdout == "Unload the service\n" and
              "Service could not be deleted %s: %s; the unit file and its link were put back" % (unit, failed)
              in r.stderr and "the registration was kept" in r.stderr,
              "%s: removal fails and says why: %r" % (program, r))
        check(installed(env, root) == before, "%s: a failed removal leaves the unit and the registration: %r"
              % (program, installed(env, root)))
        check(run([PINDREL, "-remove"], environment(root)).returncode == 0 and installed(env, root) == nothing,
              "%s: removed without a manager to ask" % program)

    # A registry that cannot take the registration (a file where the type library's key goes): the
    # unit just installed and what was registered go again.
    env = environment(root)
    blocker = os.path.join(root, "registry", "HKCR", "typelib")
    shutil.rmtree(blocker, ignore_errors=True)  # the empty key the removals left
    open(blocker, "w").close()
    r = run([PINDREL, "-Service"], env)
    check(r.returncode == 1 and "pindrel: Couldn't register the service: registry error" in r.stderr and
          "; no unit was left; what was registered was removed\n" in r.stderr, "registry refusal said: %r" % (r,))
    check(installed(env, root) == nothing and qreg_get(env, APPID, "") is None,
          "a registration the registry refused leaves nothing: %r" % (installed(env, root),))
    os.remove(blocker)

    # A manager that takes the change: a reinstall replaces the unit in place and only reloads.
    logging = os.path.join(root, "logging-systemctl")
    with open(logging, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> %s/systemctl.log\n" % root)
    os.chmod(logging, 0o755)
    env = environment(root, QUORVEX_SYSTEMCTL=logging)
    for attempt in range(2):
        r = run([PINDREL, "-Service"], env)
        said = "Install service\n" + ("Replaced the earlier unit file %s\n" % unit if attempt else "")
        check(r.returncode == 0 and r.stdout == said and r.stderr == "",
              "registration %d with a manager: %r" % (attempt, r))
    with open(os.path.join(root, "systemctl.log")) as f:
        check(f.read() == "daemon-reload\ndaemon-reload\n", "each registration only reloads the manager")
    check(installed(env, root)[0] is not None and installed(env, root)[1] == "../quorvex.service", "installed")


def write_site(env, key, domain, boot=0):
    site = "HKLM\\SOFTWARE\\Quorvex3\\" + key
    for args in (["DomainName", "sz", domain], ["MailPath", "sz", "/srv/" + key],
                 ["Addresses", "binary", "0100007f19006e000000"], ["Boot", "dword", str(boot)]):
        r = run([QREG, "set", site] + args, env)
        assert r.returncode == 0, r.stderr


def service_run_as_systemd_starts_it(check):
    root = tempfile.mkdtemp(prefix="qv_loader_svc_")
    env = environment(root, NOTIFY_SOCKET=os.path.join(root, "notify.sock"),
                      QV_FAKE_ENGINE_LOG=os.path.join(root, "engine.log"), QUORVEX_ADMIN_GROUP="ROOT")
    notify = Datagrams(env["NOTIFY_SOCKET"])
    syslog = Datagrams(env["QUORVEX_SYSLOG_SOCKET"])
    check(run([FAKE_ENGINE, "-RegServer"], env).returncode == 0, "fake engine registered")
    check(run([PINDREL, "-Service"], env).returncode == 0, "loader registered")
    write_site(env, "vhb", "b.test", 0)
    write_site(env, "vha", "a.test", 2)
    loader = subprocess.Popen([PINDREL], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        check(notify.until(lambda seen: "READY=1" in seen), "READY=1 reported")
        check(syslog.until(lambda seen: "Service started" in seen), "Service started logged")
        check(syslog.until(lambda seen: "Invoke server [a.test]" in seen) and
              syslog.seen.index("Invoke server [b.test]") < syslog.seen.index("Invoke server [a.test]"),
              "sites invoked in boot order")
        sites = listed(env)
        check(sites == {"vha": ("a.test", "running"), "vhb": ("b.test", "running")}, "both running: %r" % sites)
        # The administrators' group (found whatever its case) may use the socket: 0660, group root.
        st = os.stat(os.path.join(root, "run", "pindrel.sock"))
        check(stat.S_IMODE(st.st_mode) == 0o660 and st.st_gid == 0, "control socket 0660 root:root")
        # A second loader would start every site again on the same ports: it refuses to run.
        r = run([PINDREL, "--foreground"], env)
        check(r.returncode == 1 and "another loader" in r.stderr, "second loader refused: %r" % (r,))
        check(listed(env) == {"vha": ("a.test", "running"), "vhb": ("b.test", "running")}, "first loader unharmed")
        r = ctl(env, "stop", "VHA")
        check(r.returncode == 0, "stop VHA: %r" % (r,))
        r = ctl(env, "remove", "vhb")
        check(r.returncode == 1 and "remove vhb: the site is running: stop it first" in r.stderr,
              "removal of a running site refused: %r" % (r,))
        # Each refusal of the loader is said as what it is.
        r = ctl(env, "add", "Bad", "bad.test", "127.0.0.1:0:110:0")
        check(r.returncode == 1 and "add Bad: the loader refused the record (SITE must be \"vh\"" in r.stderr,
              "a key name the loader would not read back: %r" % (r,))
        r = ctl(env, "stop", "vhnone")
        check(r.returncode == 1 and r.stderr == "quorvexctl: vhnone: unknown site\n", "stop of an unknown site: %r" % (r,))
        r = ctl(env, "start", "vhb")
        check(r.returncode == 1 and "start vhb: the site is running already (-2)" in r.stderr, "start twice: %r" % (r,))
        r = ctl(env, "add", "vhc", "c.test", "127.0.0.1:0:110:0", "--mailpath", "/srv/c")
        check(r.returncode == 0, "add: %r" % (r,))
        check(qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3\\vhc", "Boot") == "2", "added site's boot level stored")
        r = ctl(env, "start", "vhc")
        check(r.returncode == 0, "start vhc: %r" % (r,))
        check(listed(env).get("vhc") == ("c.test", "running"), "vhc running")
        # A running site reads its record when it starts: an update is for its next start, and the
        # list shows what the site runs on until then.
        r = ctl(env, "update", "vhc", "127.0.0.1:0:111:0")
        check(r.returncode == 0 and r.stdout == "update vhc: done\nvhc goes on running as it started; the change "
              "takes effect at its next start (quorvexctl stop vhc, then start vhc)\n", "update of a running site: %r" % (r,))
        r = ctl(env, "list")
        check(row(r.stdout, "vhc") == ["vhc", "c.test", "running", "2", "/srv/c", "127.0.0.1:0:110:0"] and
              "\n\nvhc was changed since it started: listed as it runs, the change takes effect at its next start\n"
              in r.stdout, "listed as it runs, the change noted: %r" % r.stdout)
        r = ctl(env, "update", "vhc", "--mailpath", "/srv/c2")
        check(r.returncode == 1 and "give DOMAIN, the addresses and --mailpath together" in r.stderr,
              "a partial update over a change waiting for the next start is refused: %r" % (r,))
        check(qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3\\vhc", "MailPath") == "/srv/c", "the refused update wrote nothing")
        check(ctl(env, "stop", "vhc").returncode == 0 and ctl(env, "start", "vhc").returncode == 0, "vhc restarted")
        r = ctl(env, "list")
        check(row(r.stdout, "vhc") == ["vhc", "c.test", "running", "2", "/srv/c", "127.0.0.1:0:111:0"] and
              "changed since" not in r.stdout, "after its restart the site runs on the change: %r" % r.stdout)
        r = ctl(env, "update", "vhc", "127.0.0.1:0:111:0")
        check(r.returncode == 0 and r.stdout == "update vhc: done\n", "an update that changes nothing: %r" % (r,))
        # Two listeners on one port would keep one of them from starting: add and update refuse such
        # addresses, say which listeners clash, and store nothing.
        stored = qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3\\vhc", "Addresses")
        for args, clash in [
                (["add", "vhd", "d.test", "127.0.0.1:2525:2525:2417"],
                 "the SMTP listener on 127.0.0.1:2525 and the POP3 listener on 127.0.0.1:2525"),
                (["add", "vhd", "d.test", "127.0.0.1:2525:2110:2525"],
                 "the administration listener on 127.0.0.1:2525 and the SMTP listener on 127.0.0.1:2525"),
                (["add", "vhd", "d.test", "127.0.0.1:0:25:0"],
                 "the SMTP listener on 127.0.0.1:25 and the POP3 listener on 127.0.0.1:25"),
                (["add", "vhd", "d.test", "127.0.0.1:2525:2110:2417", "0.0.0.0:2526:2111:2417"],
                 "the administration listener on 127.0.0.1:2417 and the administration listener on 0.0.0.0:2417"),
                (["update", "vhc", "127.0.0.1:2525:2525:2525"],
                 "the administration listener on 127.0.0.1:2525 and the SMTP listener on 127.0.0.1:2525"),
                (["update", "vhc", "c2.test", "127.0.0.1:2110:2110:0", "--mailpath", "/srv/c"],
                 "the SMTP listener on 127.0.0.1:2110 and the POP3 listener on 127.0.0.1:2110")]:
            r = ctl(env, *args)
            check(r.returncode == 1 and r.stdout == "" and
                  r.stderr == "quorvexctl: %s %s: the loader refused the addresses: %s cannot share one port (-9)\n"
                  % (args[0], args[1], clash), "%s refused: %r" % (args, r))
        check("vhd" not in listed(env) and qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3\\vhd", "Addresses") is None,
              "no refused site stored")
        check(qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3\\vhc", "Addresses") == stored and
              qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3\\vhc", "DomainName") == "c.test", "the refused update wrote nothing")
        loader.send_signal(signal.SIGHUP)
        check(syslog.until(lambda seen: "Bad service request" in seen), "SIGHUP: Bad service request")
        loader.send_signal(signal.SIGTERM)
        check(notify.until(lambda seen: "STOPPING=1" in seen), "STOPPING=1 reported")
        check(loader.wait(timeout=60) == 0, "loader exits 0")
        syslog.drain()
        check(syslog.seen.count("Service stopped") == 2, "Service stopped written twice: %r" % syslog.seen)
        check(syslog.seen.count("Stopping server [b.test]") == 1 and "Stopping server [c.test]" in syslog.seen,
              "running sites stopped")
        check("Stop server error." not in syslog.seen, "no stop error")
        check(not os.path.exists(os.path.join(root, "run", "pindrel.sock")), "control socket removed")
        with open(env["QV_FAKE_ENGINE_LOG"]) as f:
            log = f.read()
        check(log.count(" exit") == 4, "every engine ended (vhc's twice): %r" % log)
    finally:
        if loader.poll() is None:
            loader.kill()
            loader.wait()


def an_engine_killed_is_said(check):
    """An engine killed with SIGKILL (as the kernel's out-of-memory killer does) is said on the
    loader's error output and in syslog: which site, how its process ended, and that the site is
    down; quorvexctl list shows it stopped, and it starts again."""
    root = tempfile.mkdtemp(prefix="qv_loader_kill_")
    env = environment(root, QV_FAKE_ENGINE_LOG=os.path.join(root, "engine.log"), QUORVEX_ADMIN_GROUP="ROOT")
    syslog = Datagrams(env["QUORVEX_SYSLOG_SOCKET"])
    check(run([FAKE_ENGINE, "-RegServer"], env).returncode == 0, "fake engine registered")
    write_site(env, "vhk", "k.test")
    loader = subprocess.Popen([PINDREL, "--foreground"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        check(wait_for(lambda: listed(env) == {"vhk": ("k.test", "running")}, 30, 0.05), "vhk running")
        engines = children_of(loader.pid)
        check(len(engines) == 1, "one engine process: %r" % engines)
        os.kill(engines[0], signal.SIGKILL)
        said = ("Server [k.test] ended unexpectedly: the engine of site vhk (process %d) was killed by signal 9 "
                "(Killed); the site is down until it is started again (quorvexctl start vhk)" % engines[0])
        check(syslog.until(lambda seen: said in seen), "syslog says which engine ended and how: %r" % syslog.seen)
        check(listed(env) == {"vhk": ("k.test", "stopped")}, "listed as stopped")
        check(ctl(env, "start", "vhk").returncode == 0 and listed(env) == {"vhk": ("k.test", "running")},
              "started again")
        loader.send_signal(signal.SIGTERM)
        _, err = loader.communicate(timeout=60)
        check(loader.returncode == 0, "loader exits 0")
        check("pindrel: " + said + "\n" in err, "the loader's error output says it too: %r" % err)
    finally:
        if loader.poll() is None:
            loader.kill()
            loader.communicate()


def send(port, to, subject):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.sendmail("sender@example.net", [to], "From: sender@example.net\r\nTo: %s\r\nSubject: %s\r\n\r\nhello\r\n"
                   % (to, subject))


def pop3_subjects(port, user, password):
    box = poplib.POP3("127.0.0.1", port, timeout=30)
    try:
        box.user(user)
        box.pass_(password)
        subjects = []
        for i in range(1, len(box.list()[1]) + 1):
            for line in box.retr(i)[1]:
                if line.startswith(b"Subject: "):
                    subjects.append(line[9:].decode())
        return subjects
    finally:
        box.quit()


def two_real_sites(check):
    root = tempfile.mkdtemp(prefix="qv_loader_e2e_")
    one = QvSite("vhone", "one.test", root=root)
    two = QvSite("vhtwo", "two.test", root=root)
    one.add_mailbox("alice", "secret1")
    two.add_mailbox("bob", "secret2")
    env = environment(root)
    check(run([PINDREL, "-Service"], env).returncode == 0, "loader registered")
    begin = time.monotonic()
    loader = subprocess.Popen([PINDREL, "--foreground"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        check(wait_port(one.smtp) and wait_port(two.smtp), "both sites answer SMTP")
        check(wait_for(lambda: listed(env) == {"vhone": ("one.test", "running"), "vhtwo": ("two.test", "running")},
                       30, 0.05),
              "quorvexctl list shows both running: %r" % listed(env))
        engines = children_of(loader.pid)
        check(len(engines) == 2, "two engine processes: %r" % engines)
        send(one.smtp, "alice@one.test", "to one")
        send(two.smtp, "bob@two.test", "to two")
        check(wait_for(lambda: pop3_subjects(one.pop3, "alice", "secret1") == ["to one"], 30, 0.05), "alice got her mail")
        check(wait_for(lambda: pop3_subjects(two.pop3, "bob", "secret2") == ["to two"], 30, 0.05), "bob got his mail")
        # A member of a running site's engine through the loader's relay.
        r = ctl(env, "call", "VHONE", "Version")
        check(r.returncode == 0 and r.stdout == "12290\n", "call Version: %r" % (r,))
        r = ctl(env, "call", "vhtwo", "FlushQueuedJobs")
        check(r.returncode == 0, "call FlushQueuedJobs: %r" % (r,))
        r = ctl(env, "call", "vhtwo", "StopService")
        check(r.returncode == 1, "the site's stop stays with the loader: %r" % (r,))
        check(listed(env)["vhtwo"] == ("two.test", "running"), "vhtwo still running after the refused stop")
        r = ctl(env, "call", "vhtwo", "NoSuchMember")
        check(r.returncode == 2, "an unknown member is a usage error: %r" % (r,))
        # A start whose SMTP port another program holds: the caller is told, the list shows it.
        check(ctl(env, "stop", "vhtwo").returncode == 0, "vhtwo stopped")
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", two.smtp))
        holder.listen()
        try:
            r = ctl(env, "start", "vhtwo")
            missing = "the SMTP listener on 127.0.0.1:%d" % two.smtp
            check(r.returncode == 1 and r.stdout == "" and "runs without %s" % missing in r.stderr,
                  "a start without its SMTP listener is reported: %r" % (r,))
            r = ctl(env, "list")
            check(listed(env).get("vhtwo") == ("two.test", "partial") and
                  "\n\nvhtwo runs without %s (it could not start" % missing in r.stdout,
                  "the list shows the site running without its SMTP listener: %r" % r.stdout)
            check(pop3_subjects(two.pop3, "bob", "secret2") == ["to two"], "its POP3 listener serves")
            check(ctl(env, "stop", "vhtwo").returncode == 0, "vhtwo stopped again")
        finally:
            holder.close()
        r = ctl(env, "start", "vhtwo")
        check(r.returncode == 0 and r.stdout == "start vhtwo: done\n", "a start with every listener: %r" % (r,))
        check(listed(env).get("vhtwo") == ("two.test", "running") and "runs without" not in ctl(env, "list").stdout,
              "listed as running again")
        check(wait_port(two.smtp), "vhtwo answers SMTP again")
        engines = children_of(loader.pid)
        stop = time.monotonic()
        loader.send_signal(signal.SIGTERM)
        code = loader.wait(timeout=STOP_TIMEOUT)
        check(code == 0, "loader exits 0 on SIGTERM (%r)" % code)
        check(time.monotonic() - stop < 30, "stopped well within the unit's stop time-out")
        check(all(wait_for(lambda: process_ended(pid), 10, 0.05) for pid in engines), "both engines ended")
        for site in (one, two):
            check("Terminating" in site.trace(), "%s stopped through StopService" % site.name)
        print("end to end in %.1f s" % (time.monotonic() - begin))
    finally:
        if loader.poll() is None:
            loader.kill()
            loader.wait()


class LoaderTest(SiteTest):
    def test_registration(self):
        registration(self.check)

    def test_failing_service_manager(self):
        failing_service_manager(self.check)

    def test_service_run_as_systemd_starts_it(self):
        service_run_as_systemd_starts_it(self.check)

    def test_an_engine_killed_is_said(self):
        an_engine_killed_is_said(self.check)

    def test_two_real_sites(self):
        two_real_sites(self.check)


if __name__ == "__main__":
    sys.exit(run_tests())
