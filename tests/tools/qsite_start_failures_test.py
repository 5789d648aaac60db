#!/usr/bin/env python3
"""`qsite run` tells the operator why a site runs without a listener or does not start at all, on its
error output and in the system log (a fake syslog socket here): a port taken by another program, a
site that already runs (a second engine is refused and the first one is left alone), a damaged site
record and a mail folder that cannot be made. After SIGTERM, qsite stops the site and ends its engine
with a stop signal, as Ctrl-C does, instead of letting it wait out its idle time."""
import glob
import os
import select
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QSITE, QvSite, SiteTest, run_tests  # noqa: E402

SITE = "vhFail"


class Syslog:
    """The fake syslog socket: the events' texts, after the "]: " of each line."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)

    def texts(self, wanted=None, timeout=10.0):
        """Every text received so far; waits up to timeout for one holding `wanted`."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                data = self.sock.recv(65536).decode(errors="replace")
                seen.append(data.split("]: ", 1)[1] if "]: " in data else data)
                continue
            except BlockingIOError:
                pass
            if wanted is None or any(wanted in t for t in seen) or time.monotonic() > deadline:
                return seen
            select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))


class Run:
    """`qsite run SITE` in the background, its output read up to "running" or its end."""

    def __init__(self, site, env=None):
        self.proc = subprocess.Popen([QSITE, "--root", site.root, "run", SITE], env=env or site.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        deadline = time.monotonic() + 60
        while b"running" not in self.out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1)
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if ready and not chunk:
                break
            self.out += chunk
        self.running = b"running" in self.out

    def stop(self, sig=signal.SIGTERM):
        """Stops it; (exit code, all of stdout, all of stderr, seconds the stop took)."""
        started = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, (self.out + out).decode(), err.decode(), time.monotonic() - started


def listening(port):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def new_site():
    site = QvSite(SITE, "fail.test")
    site.env["QUORVEX_SYSLOG_SOCKET"] = os.path.join(site.root, "syslog.sock")
    return site, Syslog(site.env["QUORVEX_SYSLOG_SOCKET"])


def taken_ports(check):
    """A site runs on with the listeners it could start, and names the one it could not."""
    site, syslog = new_site()
    try:
        # RunService's answer: the missing listener's bit (1 administration, 2 SMTP, 4 POP3 of the first entry).
        for kind, port, bit in (("SMTP", site.smtp, 2), ("POP3", site.pop3, 4), ("administration", site.admin, 1)):
            line = "site %s: the %s listener on 127.0.0.1:%d could not start: the address is already in use" % (
                SITE, kind, port)
            with listening(port):
                run = Run(site)
                code, out, err, _ = run.stop()
            check(run.running and code == 0, "%s port taken: the site still runs and stops: %r %r" % (kind, out, err))
            check("RunService(%s) = %d" % (SITE, bit) in out, "%s port taken: RunService names it: %r" % (kind, out))
            check("ostrel: " + line in err, "%s port taken: said on the error output: %r" % (kind, err))
            check(any("Quorvex " + line in t for t in syslog.texts(line)), "%s port taken: in the system log" % kind)

        # Neither SMTP nor POP3: no site at all, and the reason.
        with listening(site.smtp), listening(site.pop3):
            run = Run(site)
            code, out, err, _ = run.stop()
        why = "site %s failed to start: no SMTP or POP3 listener could start" % SITE
        check(not run.running and code == 1 and "RunService(%s) = -1" % SITE in out,
              "no mail listener: the start fails: %r %r" % (out, err))
        check("ostrel: " + why in err, "no mail listener: the reason on the error output: %r" % err)
        check(any("Quorvex " + why in t for t in syslog.texts(why)), "no mail listener: in the system log")
    finally:
        site.remove()


def already_running(check):
    """A second engine for a running site is refused; the running one is left alone."""
    site, syslog = new_site()
    try:
        # This engine keeps its usual idle time: the stop below must not wait it out.
        first = Run(site, {k: v for k, v in site.env.items() if k != "QV_ENGINE_IDLE_MS"})
        check(first.running, "first run starts: %r" % first.out)
        second = Run(site)
        code, out, err, _ = second.stop()
        check(code == 1 and "site %s is already running" % SITE in err,
              "a second qsite run is refused: %r %r" % (out, err))
        # Without qsite's own socket (as when the loader runs the site) the engine refuses it.
        os.unlink(os.path.join(site.root, "run", "qsite-%s.sock" % SITE))
        third = Run(site)
        code, out, err, _ = third.stop()
        said = "site %s is already running" % SITE
        check(code == 1 and "RunService(%s) = -1" % SITE in out and "ostrel: " + said in err,
              "a second engine is refused: %r %r" % (out, err))
        check(any(said in t for t in syslog.texts(said)), "the refusal is in the system log")
        check(site.traced("Site %s started" % SITE) and site.trace().count("Site %s started" % SITE) == 1, "one engine wrote the trace log's start")
        with socket.create_connection(("127.0.0.1", site.smtp), timeout=10) as s:
            check(s.recv(64).startswith(b"220"), "the first engine still serves SMTP")
        code, out, err, _ = first.stop(signal.SIGTERM)
        check(code == 0 and "StopService = 0" in out, "the first run stops on SIGTERM: %r %r" % (out, err))
        # Once the site has stopped, qsite ends its engine with a stop signal, as Ctrl-C does,
        # instead of letting it wait out its idle time.
        check(site.trace().count("Local server: signal 15, ending") == 1, "the engine ended on SIGTERM")
        # Once it stopped, the site starts again.
        again = Run(site)
        code, out, err, _ = again.stop()
        check(again.running and code == 0, "the site starts again after its stop: %r %r" % (out, err))
    finally:
        site.remove()


def damaged_records(check):
    """A start that cannot read its record or make its folder says why."""
    cases = [
        ("a damaged site record", lambda site: damage_key(check, site),
         "Cannot open the site key SOFTWARE\\Quorvex3\\%s (key record is corrupt)" % SITE),
        ("a mail folder below a file", lambda site: folder_below_file(site),
         "Cannot create the folders below "),
    ]
    for name, spoil, reason in cases:
        site, syslog = new_site()
        try:
            spoil(site)
            run = Run(site)
            code, out, err, _ = run.stop()
            check(not run.running and code == 1, "%s: the start fails: %r %r" % (name, out, err))
            prefix = "site %s failed to start: " % SITE
            check(("ostrel: " + prefix + reason) in err, "%s: the reason on the error output: %r" % (name, err))
            check(any(prefix + reason in t for t in syslog.texts(prefix)), "%s: the reason in the system log" % name)
        finally:
            site.remove()


def damage_key(check, site):
    records = [p for p in glob.glob(os.path.join(site.root, "registry", "**", "@key"), recursive=True)
               if os.path.basename(os.path.dirname(p)).lower() == SITE.lower()]
    check(len(records) == 1, "one record file for the site key: %r" % records)
    for path in records:
        with open(path, "r+b") as f:
            f.seek(0)
            f.write(b"\xff" * 16)


def folder_below_file(site):
    blocker = os.path.join(site.root, "a-file")
    with open(blocker, "w") as f:
        f.write("not a folder\n")
    site.set("MailPath", "sz", os.path.join(blocker, "mail"))


class StartFailuresTest(SiteTest):
    def test_taken_ports(self):
        taken_ports(self.check)

    def test_already_running(self):
        already_running(self.check)

    def test_damaged_records(self):
        damaged_records(self.check)


if __name__ == "__main__":
    sys.exit(run_tests())
