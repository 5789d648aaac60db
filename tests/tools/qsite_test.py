#!/usr/bin/env python3
"""End to end: the engine registered with -RegServer, a site started and stopped through qsite.

After `qsite --root R run vhDemo` has run and been stopped, the installation holds what a start
writes (VER, MAILPATH, DatabaseVersionInRegistry, the settings), the mail folder its four folders and
tables, the trace log its start and stop lines, and the engine process is gone. Bad site names and a
missing site key are refused; SIGTERM to the engine itself stops the site cleanly.
"""
import ctypes
import os
import select
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import SiteTest, free_port, run_tests  # noqa: E402

BIN = os.environ.get("QV_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
OSTREL = os.path.join(BIN, "ostrel")
QSITE = os.path.join(BIN, "qsite")
QREG = os.path.join(BIN, "qreg")
SITE_KEY = "HKLM\\SOFTWARE\\Quorvex3\\vhDemo"
TABLES = ["M_ACCOUNTS", "M_MailBoxAliases", "M_MailArchive", "M_Documents", "M_Subscribers",
          "M_MailingLists", "M_AutoResponder", "M_ExternalModules", "M_UpstreamQueue", "M_MailBox",
          "M_Outbound", "M_ExternalPOP3", "M_VirtualHosts", "M_VirtualMailboxes", "M_QueuedETRN"]



def run(args, env, **kw):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120, **kw)


def qreg_get(env, key, name):
    r = run([QREG, "get", key, name], env)
    return r.stdout.strip() if r.returncode == 0 else None


def write_site(env, smtp, pop3, admin):
    entry = (0x7F000001).to_bytes(4, "little") + smtp.to_bytes(2, "little") + \
        pop3.to_bytes(2, "little") + admin.to_bytes(2, "little")
    for args in (["DomainName", "sz", "demo.test"], ["Addresses", "binary", entry.hex()]):
        r = run([QREG, "set", SITE_KEY] + args, env)
        assert r.returncode == 0, r.stderr


def read_until(proc, marker, timeout=60):
    """Lines of the process's output up to and including the one holding marker."""
    fd = proc.stdout.fileno()
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = data.decode(errors="replace").split("\n")
        if any(marker in line for line in lines[:-1]):
            return lines[:-1]
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
        elif proc.poll() is not None:
            break
    return data.decode(errors="replace").split("\n")


def engine_pid(lines):
    for line in lines:
        if line.startswith("engine process "):
            return int(line.split()[2])
    return None


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def trace_text(mail):
    logs = os.path.join(mail, "LOG")
    text = ""
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            text += f.read()
    return text


def start_site(env, root):
    proc = subprocess.Popen([QSITE, "--root", root, "run", "vhDemo"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    lines = read_until(proc, "running")
    return proc, lines


class QsiteTest(SiteTest):
    def test_registration_run_and_stop(self):
        check = self.check
        root = tempfile.mkdtemp(prefix="qsite_test_")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        env = dict(os.environ, QUORVEX_ROOT=root, QUORVEX_RUNTIME=os.path.join(root, "run"),
                   QV_ENGINE_IDLE_MS="300")
        os.makedirs(env["QUORVEX_RUNTIME"])

        # Registration: the ProgID leads to this engine.
        r = run([OSTREL, "-RegServer"], env)
        check(r.returncode == 0 and "install service" in r.stdout, "ostrel -RegServer: %r" % (r,))
        check(qreg_get(env, "HKCR\\CLSID\\{4DE9992B-8B24-477A-B0F2-3ED45209F9B0}\\LocalServer32", "")
              == os.path.realpath(OSTREL), "LocalServer32 names the engine")

        r = run([QSITE, "--root", root, "version"], env)
        check(r.returncode == 0 and r.stdout.strip() == "0x3002", "qsite version: %r" % (r,))

        # A site key without a mail folder, listening on ports free now.
        write_site(env, free_port(), free_port(), free_port())
        proc, lines = start_site(env, root)
        check(any(l == "RunService(vhDemo) = 0" for l in lines), "RunService answers 0: %r" % lines)
        pid = engine_pid(lines)
        check(pid is not None and not process_gone(pid), "engine process runs while the site runs")
        proc.send_signal(signal.SIGTERM)
        out, err = (x.decode() for x in proc.communicate(timeout=60))
        check(proc.returncode == 0, "qsite ends with 0 after SIGTERM: %r %r" % (out, err))
        check("StopService = 0" in out, "StopService answers 0: %r" % out)
        # qsite waits for the engine to end; it is gone by now.
        check(pid is None or process_gone(pid), "engine process gone after the client let go")

        mail = os.path.join(root, "vhDemo") + "/"
        check(qreg_get(env, SITE_KEY, "MAILPATH") == mail, "MAILPATH written back below the root")
        check(qreg_get(env, "HKLM\\SOFTWARE\\Quorvex3", "VER") == "300", "VER = 300")
        check(qreg_get(env, SITE_KEY, "DatabaseVersionInRegistry") == "771", "DatabaseVersionInRegistry")
        check(qreg_get(env, SITE_KEY, "ServerMaxConnections") == "257", "ServerMaxConnections saved")
        check(qreg_get(env, SITE_KEY, "TCPTimeOut") == "600000", "TCPTimeOut saved")
        name_hash = qreg_get(env, SITE_KEY, "NameHash") or ""
        check(len(name_hash) == 32, "a 16-byte NameHash: %r" % name_hash)
        for folder in ("LOG", "SPOOL", "DB", "PREPROC"):
            check(os.path.isdir(os.path.join(mail, folder)), "folder %s exists" % folder)
        db = os.path.join(mail, "DB", "Quorvex.db")
        check(os.path.isfile(db), "table database exists")
        if os.path.isfile(db):
            con = sqlite3.connect(db)
            names = {row[0].lower() for row in con.execute("SELECT name FROM sqlite_master")}
            con.close()
            for table in TABLES:
                check(any(table.lower() in n for n in names), "table %s exists" % table)
        log = trace_text(mail)
        check("SOFTWARE\\Quorvex3\\vhDemo" in log, "trace log names the site key")
        check("Site vhDemo started" in log, "trace log has the start line")
        check("Terminating" in log, "trace log has the stop line")

        # Refused names and a missing site: -1, exit 1, and the engine still ends.
        for name in ("../vhDemo", "vh/Demo", "vh\\Demo", ".", "x" * 300, "vhMissing"):
            r = run([QSITE, "--root", root, "run", name], env)
            check(r.returncode == 1 and "RunService(%s) = -1" % name in r.stdout,
                  "RunService(%r) refused: %r" % (name, r))
        check(not os.path.exists(os.path.join(root, "vhMissing")), "a missing site makes no folder")

        # SIGTERM to the engine itself: the site stops cleanly and qsite notices the engine ended.
        write_site(env, free_port(), free_port(), free_port())
        proc, lines = start_site(env, root)
        pid = engine_pid(lines)
        check(pid is not None, "second start names its engine: %r" % lines)
        if pid:
            before = log.count("Terminating")
            os.kill(pid, signal.SIGTERM)
            out, err = (x.decode() for x in proc.communicate(timeout=60))
            check(proc.returncode == 1 and "engine process ended" in err,
                  "qsite reports the ended engine: %r %r" % (out, err))
            check(process_gone(pid), "engine gone after SIGTERM")
            check(trace_text(mail).count("Terminating") == before + 1, "SIGTERM stopped the site")
        else:
            proc.kill()
            proc.wait()

        # The client vanishes without StopService: the engine stops the site itself and ends after its
        # idle time. As subreaper this test gets the orphaned engine and waits for it.
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0:
            before = trace_text(mail).count("Terminating")
            proc, lines = start_site(env, root)
            pid = engine_pid(lines)
            proc.kill()
            proc.wait()
            if pid:
                _, status = os.waitpid(pid, 0)
                check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                      "engine ends by itself with 0 once its client vanished: %r" % status)
                check(trace_text(mail).count("Terminating") == before + 1, "the orphaned site was stopped")
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

        # The demo mailbox helper: the password only through the environment.
        r = run([QSITE, "--root", root, "add-mailbox", "vhDemo", "demo"], env)
        check(r.returncode == 2, "add-mailbox without a password refused")
        menv = dict(env, QUORVEX_MAILBOX_PASSWORD="s3cret")
        r = run([QSITE, "--root", root, "add-mailbox", "vhDemo", "demo"], menv)
        check(r.returncode == 0, "add-mailbox adds: %r" % (r,))
        r = run([QSITE, "--root", root, "add-mailbox", "vhDemo", "demo"], menv)
        check(r.returncode == 1, "add-mailbox twice answers 1: %r" % (r,))
        con = sqlite3.connect(db)
        dump = "\n".join(con.iterdump())
        con.close()
        check("s3cret" not in dump, "the password is not stored in the clear")


if __name__ == "__main__":
    sys.exit(run_tests())
