#!/usr/bin/python3
"""qadmin against a running site on loopback: mailboxes, settings with clamped values, IP lists,
classified domains, a virtual host with its virtual mailboxes, the jobs, the administration password,
and the one administration session that idle connections cannot keep from an administrator; the line
each change prints and the reason each refusal gives; its exit status for bad arguments, refusals and a port that is no
administration port, its help with every setting, and what it says of empty lists."""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import free_port, run_tests  # noqa: E402

BIN = os.environ.get("QV_BINARY_DIR", "build")
OSTREL = os.path.join(BIN, "ostrel")
QSITE = os.path.join(BIN, "qsite")
QREG = os.path.join(BIN, "qreg")
QADMIN = os.path.join(BIN, "qadmin")
SITE = "vhAdm"
KEY = "HKLM\\SOFTWARE\\Quorvex3\\" + SITE
WAIT = 60


def serve_until(listener, stop, handle):
    """Accepts connections on listener until stop is set, runs handle on each, then closes it."""
    listener.settimeout(0.1)
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        with conn:
            handle(conn)


class RunningSite:
    """A site started by qsite on 127.0.0.1 with ports found free at run time."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qvadmin.")
        self.env = dict(os.environ, QUORVEX_ROOT=self.root,
                        QUORVEX_RUNTIME=os.path.join(self.root, "run"))
        for name in ("QUORVEX_ADMIN_PASSWORD", "QUORVEX_MAILBOX_PASSWORD", "QUORVEX_NEW_ADMIN_PASSWORD"):
            self.env.pop(name, None)
        os.makedirs(self.env["QUORVEX_RUNTIME"])
        self.smtp, self.pop3, self.admin = free_port(), free_port(), free_port()
        self.run([OSTREL, "-RegServer"])
        entry = struct.pack("<IHHH", 0x7F000001, self.smtp, self.pop3, self.admin)
        for name, kind, value in (("DomainName", "sz", "adm.test"),
                                  ("MailPath", "sz", os.path.join(self.root, "mail")),
                                  ("Addresses", "binary", entry.hex())):
            self.run([QREG, "--root", self.root, "set", KEY, name, kind, value])
        self.proc = subprocess.Popen([QSITE, "--root", self.root, "run", SITE], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.wait_for_line("RunService(%s) = 0" % SITE)

    def run(self, argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=WAIT)
        if r.returncode != 0:
            raise RuntimeError("%s: %d %s" % (argv, r.returncode, r.stderr))

    def wait_for_line(self, wanted):
        seen = []
        while True:
            ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
            line = self.proc.stdout.readline() if ready else ""
            if not line:
                self.stop()
                raise RuntimeError("site did not start: %s %s" % (seen, self.proc.stderr.read()))
            seen.append(line.strip())
            if line.strip() == wanted:
                return

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def qadmin(self, *args, password="adminpw", **env):
        e = dict(self.env)
        if password is not None:
            e["QUORVEX_ADMIN_PASSWORD"] = password
        e.update(env)
        return subprocess.run([QADMIN, "--port", str(self.admin), *args], env=e, capture_output=True,
                              text=True, timeout=WAIT)


class QadminTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = RunningSite()
        # The first login from this machine sets the administration password.
        r = cls.site.qadmin("mailbox-list")
        if r.returncode != 0:
            cls.site.close()
            raise RuntimeError("first login: %d %s" % (r.returncode, r.stderr))

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def ok(self, *args, **kw):
        r = self.site.qadmin(*args, **kw)
        self.assertEqual(r.returncode, 0, "%s: %s" % (args, r.stderr))
        return r.stdout

    def refused(self, *args, **kw):
        r = self.site.qadmin(*args, **kw)
        self.assertEqual(r.returncode, 1, "%s: %s %s" % (args, r.stdout, r.stderr))
        self.assertTrue(r.stderr)

    def test_mailboxes(self):
        out = self.ok("mailbox-add", "Alice", "--fullname", "Alice Example", "--quota", "5000",
                      QUORVEX_MAILBOX_PASSWORD="pw1")
        self.assertEqual(out, "mailbox alice added\n")
        self.refused("mailbox-add", "alice", QUORVEX_MAILBOX_PASSWORD="other")
        self.assertIn("alice\t0\t5000", self.ok("mailbox-list").splitlines())
        self.ok("mailbox-password", "alice", QUORVEX_MAILBOX_PASSWORD="pw2")
        # A password no POP3 login could use is refused before it is sent.
        for command in (("mailbox-password", "alice"), ("mailbox-add", "carol")):
            for password in ("p" * 33, "   "):
                r = self.site.qadmin(*command, QUORVEX_MAILBOX_PASSWORD=password)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("the password must have 1 to 32 characters", r.stderr)
        self.ok("mailbox-password", "alice", QUORVEX_MAILBOX_PASSWORD="p" * 32)
        self.ok("mailbox-forward", "alice", "copy", "bob@example.org")
        self.refused("mailbox-forward", "", "forward", "bob@example.org")
        self.ok("mailbox-forward", "alice", "none")
        self.assertEqual(self.ok("mailbox-delete", "ALICE"), "mailbox ALICE deleted\n")
        self.assertNotIn("alice", self.ok("mailbox-list"))
        # The server would answer the deletion of an unknown name as done: qadmin refuses it.
        r = self.site.qadmin("mailbox-delete", "alice")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "qadmin: mailbox-delete: no mailbox alice\n"))

    def test_words_that_look_like_options_are_the_commands_values(self):
        # A value, a remark or a module's command line "-h" or "--help" is stored, not taken for help.
        self.assertEqual(self.ok("mailbox-add", "dash", "--fullname", "-h", QUORVEX_MAILBOX_PASSWORD="pw"),
                         "mailbox dash added\n")
        self.ok("mailbox-delete", "dash")
        self.ok("doc-add", "dashdoc", "--help")
        self.assertIn("dashdoc\tempty\t--help", self.ok("doc-list").splitlines())
        self.ok("doc-delete", "dashdoc")
        # Right after the command it asks for the usage; elsewhere it is a word the command does not take.
        r = self.site.qadmin("mailbox-add", "-h")
        self.assertTrue(r.returncode == 0 and r.stdout.startswith("usage: qadmin"), r.stderr)
        for args in (["mailbox-add", "dash", "-h"], ["iplists-set", "ClassBFilter", "--help"]):
            with self.subTest(args=args):
                r = self.site.qadmin(*args, QUORVEX_MAILBOX_PASSWORD="pw")
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("unknown argument " + args[2], r.stderr)

    def test_settings_are_clamped(self):
        before = dict(line.split("=", 1) for line in self.ok("settings-get").splitlines())
        self.assertNotIn("BrondelAdminPassword", before)
        self.ok("settings-set", "IssueRate=999999", "MaxReceiver=77", "SmartHostUsername=relay",
                "SmartHostPassword=relaypw")
        after = dict(line.split("=", 1) for line in self.ok("settings-get").splitlines())
        self.assertEqual(after["IssueRate"], "1000")
        self.assertEqual(after["MaxReceiver"], "77")
        self.assertEqual(after["SmartHostPassword"], "***")
        r = self.site.qadmin("settings-set", "NoSuchSetting=1")
        self.assertEqual(r.returncode, 2)
        # The settings change left the administration password alone.
        self.ok("jobs-list")

    def test_ip_lists_and_classified_domains(self):
        self.ok("iplists-set", "ClassBFilter", "10.0.0.0-10.0.0.255", "192.168.7.1")
        lines = self.ok("iplists-get").splitlines()
        self.assertIn("ClassBFilter exclude=0 192.168.7.1 10.0.0.0-10.0.0.255", lines)
        self.ok("domains-set", "example.org=1", "spam.test=3")
        self.assertEqual(self.ok("domains-get").splitlines(), ["example.org=1", "spam.test=3"])
        self.assertTrue(os.path.exists(os.path.join(self.site.root, "mail", "DB", "ClassifiedDomains.list")))

    def test_virtual_host(self):
        added = self.ok("vhost-add", "Virtual.Test").strip()
        self.assertRegex(added, r"^virtual host virtual\.test added \(token \d+\)$")
        self.refused("vhost-add", "virtual.test")
        self.assertIn("virtual.test", self.ok("vhost-list"))
        self.assertEqual(self.ok("vhost-delete", "virtual.test"),
                         "virtual host virtual.test deleted, with its virtual mailboxes\n")
        self.assertNotIn("virtual.test", self.ok("vhost-list"))
        self.refused("vhost-delete", "virtual.test")

    def test_idle_connections_do_not_keep_the_administrator_out(self):
        """Clients on two loopback addresses that connect, stay idle until they are dropped and
        connect again: each is greeted at once, and qadmin logs in all the same."""
        stop = threading.Event()
        held = threading.Semaphore(0)

        def idle_client(source):
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", self.site.admin), timeout=WAIT,
                                                  source_address=(source, 0)) as s:
                        s.settimeout(0.1)
                        greeted = False
                        while not stop.is_set():
                            try:
                                data = s.recv(64)
                            except socket.timeout:
                                continue
                            if not data:
                                break
                            if not greeted:
                                greeted = True
                                held.release()
                except OSError:
                    pass
                stop.wait(0.05)

        clients = [threading.Thread(target=idle_client, args=("127.0.0.1",)) for _ in range(3)]
        clients += [threading.Thread(target=idle_client, args=("127.0.0.2",)) for _ in range(8)]
        for t in clients:
            t.start()
        try:
            for _ in range(3 + 8):  # the machine's own addresses have no bound of their own
                self.assertTrue(held.acquire(timeout=WAIT))
            for _ in range(3):
                self.ok("mailbox-list")
        finally:
            stop.set()
            for t in clients:
                t.join()

    def test_port_that_greets_nobody_is_told_as_it_is(self):
        """A port that closes every connection at once, and one that takes connections and says
        nothing: qadmin tries each for its time (the link's time-out, 20 s) and says which it was."""
        cases = [
            ("closes at once", True, "closed every connection before its greeting"),
            ("takes connections and says nothing", False,
             "accepted the connection but sent no greeting within 20 seconds"),
        ]
        stop = threading.Event()
        listeners, servers, runs = [], [], []
        try:
            for _, closes, _ in cases:
                listener = socket.socket()
                listeners.append(listener)
                listener.bind(("127.0.0.1", 0))
                listener.listen(8)  # the other one never accepts: the kernel takes its connections
                if closes:
                    servers.append(threading.Thread(target=serve_until, args=(listener, stop, lambda conn: None)))
                    servers[-1].start()
                runs.append(subprocess.Popen(
                    [QADMIN, "--port", str(listener.getsockname()[1]), "mailbox-list"],
                    env=dict(self.site.env, QUORVEX_ADMIN_PASSWORD="adminpw"), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True))
            for (what, _, said), run in zip(cases, runs):
                out, err = run.communicate(timeout=WAIT)
                self.assertEqual((run.returncode, out), (1, ""), "%s: %s" % (what, err))
                self.assertIn(said, err, what)
                self.assertEqual(err.count("\n"), 1, err)
        finally:
            stop.set()
            for server in servers:
                server.join()
            for listener in listeners:
                listener.close()
            for run in runs:
                if run.poll() is None:
                    run.kill()
                    run.communicate()

    def test_open_session_is_named(self):
        """A login refused because another session is open names that session's address; qadmin
        tries for a while first (a fake administration port that always answers so)."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            stop = threading.Event()

            def answer(conn):
                conn.sendall(b"\x00\x00\x03\x00" + b"\x00" * 4 + b"\x12\x34\x56\x78")
                got = b""
                while len(got) < 32:
                    chunk = conn.recv(32 - len(got))
                    if not chunk:
                        break
                    got += chunk
                conn.sendall(b"\x00\x04" + socket.inet_aton("127.0.0.9"))

            server = threading.Thread(target=serve_until, args=(listener, stop, answer))
            server.start()
            try:
                started = time.monotonic()
                r = subprocess.run([QADMIN, "--port", str(port), "mailbox-list"],
                                   env=dict(self.site.env, QUORVEX_ADMIN_PASSWORD="adminpw"),
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("another administration session is open (from 127.0.0.9)", r.stderr)
                self.assertGreater(time.monotonic() - started, 2)
            finally:
                stop.set()
                server.join()

    def test_usage_and_connection_errors(self):
        self.assertEqual(self.site.qadmin("no-such-command").returncode, 2)
        self.assertEqual(self.site.qadmin("mailbox-list", password=None).returncode, 2)
        # Nothing listens there: a failure with a message, exit 1.
        r = subprocess.run([QADMIN, "--port", str(free_port()), "mailbox-list"],
                           env=dict(self.site.env, QUORVEX_ADMIN_PASSWORD="adminpw"),
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot reach the administration port", r.stderr)
        # The site's SMTP and POP3 ports answer in another protocol: said once, exit 1.
        for port in (self.site.smtp, self.site.pop3):
            r = subprocess.run([QADMIN, "--port", str(port), "mailbox-list"],
                               env=dict(self.site.env, QUORVEX_ADMIN_PASSWORD="adminpw"),
                               capture_output=True, text=True, timeout=WAIT)
            self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertIn("127.0.0.1:%d is not an administration port" % port, r.stderr)

    def test_bad_arguments(self):
        """Usage errors exit 2 and refusals 1, each with a message on stderr and nothing on stdout."""
        long_name = "a" * 65
        cases = [
            # (arguments, expected exit status, part of the message)
            (["--port", "7x", "mailbox-list"], 2, "a port is a number from 1 to 65535"),
            (["--port", "0", "mailbox-list"], 2, "a port is a number from 1 to 65535"),
            (["--port", "65536", "mailbox-list"], 2, "a port is a number from 1 to 65535"),
            (["--port", "-1", "mailbox-list"], 2, "a port is a number from 1 to 65535"),
            (["--port", " 25", "mailbox-list"], 2, "a port is a number from 1 to 65535"),
            (["--port"], 2, "--port needs a value"),
            (["--bogus", "mailbox-list"], 2, "unknown option --bogus"),
            (["-x", "mailbox-list"], 2, "unknown option -x"),
            ([], 2, "no command"),
            (["no-such-command"], 2, "unknown command no-such-command"),
            (["mailbox-add"], 2, "a mailbox name is needed"),
            (["mailbox-add", "a b"], 2, "is no mailbox name"),
            (["mailbox-add", "x@y.test"], 2, "is no mailbox name"),
            (["mailbox-add", ".dot"], 2, "is no mailbox name"),
            (["mailbox-add", "a..b"], 2, "is no mailbox name"),
            (["mailbox-add", "<a>"], 2, "is no mailbox name"),
            (["mailbox-add", long_name], 2, "is no mailbox name"),
            (["mailbox-add", "ok", "--quota", "-5"], 2, "bad --quota"),
            (["mailbox-add", "ok", "--quota=-5"], 2, "bad --quota"),
            (["mailbox-add", "ok", "--quota"], 2, "--quota needs a number"),
            (["mailbox-add", "ok", "--colour", "red"], 2, "unknown argument --colour"),
            (["mailbox-forward", "x", "sideways"], 2, "mode must be none, forward or copy"),
            (["mailbox-forward", "x", "forward", "no-at-sign"], 2, "an address user@host is needed"),
            (["settings-set"], 2, "NAME=VALUE is needed"),
            (["settings-set", "NoSuchSetting=1"], 2, "unknown setting"),
            (["settings-set", "IssueRate"], 2, "NAME=VALUE expected, not IssueRate"),
            (["settings-set", "MaxMailSize"], 2, "NAME=VALUE expected, not MaxMailSize"),
            (["settings-set", "IssueRate=lots"], 2, "bad value"),
            (["settings-set", "DialupAt=1,x"], 2, "bad value"),
            (["iplists-set", "NoList"], 2, "unknown list NoList"),
            (["iplists-set", "ClassBFilter", "10.0.0.300"], 2, "bad address range"),
            (["iplists-set", "ClassBFilter", "--exclude=1"], 2, "--exclude takes no value"),
            (["domains-set", "example.org"], 2, "DOMAIN=CLASS expected"),
            (["rules-set", "9:x"], 2, "selector 0 to 4"),
            (["vhost-add"], 2, "a domain is needed"),
            # A list takes no argument (a name meant for another command, say).
            (["mailbox-list", "alice"], 2, "mailbox-list takes no argument"),
            (["settings-get", "MaxMailSize"], 2, "settings-get takes no argument"),
            (["vhost-list", "conv.test"], 2, "vhost-list takes no argument"),
            (["jobs-list", "x"], 2, "jobs-list takes no argument"),
            (["iplists-get", "ClassAFilter"], 2, "iplists-get takes no argument"),
            (["domains-get", "x"], 2, "domains-get takes no argument"),
            (["rules-get", "x"], 2, "rules-get takes no argument"),
            (["alias-list", "sales"], 2, "alias-list takes no argument"),
            (["responder-list", "x"], 2, "responder-list takes no argument"),
            (["doc-list", "x"], 2, "doc-list takes no argument"),
            (["mailbox-delete", "nobody"], 1, "no mailbox nobody"),
            (["vhost-delete", "none.test"], 1, "no virtual host none.test"),
            (["mailbox-add", "postmaster-twice"], None, None),  # made here, refused below
            (["mailbox-add", "postmaster-twice"], 1, "refused: a mailbox postmaster-twice exists"),
            (["vmailbox-add", "conv.test", "bob"], 2, "DOMAIN NAME ADDRESS"),
            (["vmailbox-add", "conv.test", "a b", "x@y.test"], 2, "DOMAIN NAME ADDRESS"),
            (["vmailbox-list"], 2, "a virtual host's domain is needed"),
            (["vmailbox-delete", "conv.test"], 2, "DOMAIN NAME"),
            (["vmailbox-add", "none.test", "bob", "x@y.test"], 1, "no virtual host none.test"),
            (["settings-set", "PostMasterFlag=4"], 1, "PostMasterFlag 4 needs a postmaster address"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.site.qadmin(*args, QUORVEX_MAILBOX_PASSWORD="pw")
                if code is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    continue
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertTrue(r.stderr.startswith("qadmin: "), r.stderr)
                self.assertEqual(r.stdout, "")
        self.ok("mailbox-delete", "postmaster-twice")

    def test_each_change_says_what_it_did(self):
        """Each change prints one line saying what was done; a refusal says why when a look at the
        site's lists can tell. A value the site changes is said as stored."""
        pw = {"QUORVEX_MAILBOX_PASSWORD": "pw"}
        token = re.compile(r"^virtual host conv\.test added \(token \d+\)\n$")
        cases = [
            # (arguments, environment, exit status, standard output (0) or the message (1, 2))
            (["mailbox-add", "Carol"], pw, 0, "mailbox carol added\n"),
            (["mailbox-add", "carol"], pw, 1, "mailbox-add: refused: a mailbox carol exists"),
            (["mailbox-password", "carol"], pw, 0, "password of mailbox carol changed\n"),
            (["mailbox-password", "nobody"], pw, 1, "mailbox-password: no mailbox nobody"),
            (["mailbox-forward", "carol", "copy", "x@example.org"], {}, 0,
             "mailbox carol keeps its mail and forwards a copy to x@example.org\n"),
            (["mailbox-forward", "carol", "forward", "x@example.org"], {}, 0,
             "mailbox carol forwards its mail to x@example.org\n"),
            (["mailbox-forward", "carol", "none"], {}, 0, "mailbox carol forwards nothing\n"),
            (["alias-add", "Sales", "carol"], {}, 0, "alias sales added: its mail goes to carol\n"),
            (["alias-add", "sales", "x@example.org"], {}, 1, "alias-add: refused: an alias sales exists"),
            (["alias-add", "carol", "x@example.org"], {}, 1, "alias-add: refused: a mailbox carol exists"),
            (["mailbox-add", "sales"], pw, 1, "mailbox-add: refused: an alias sales exists"),
            (["alias-delete", "sales"], {}, 0, "alias sales deleted\n"),
            (["alias-delete", "sales"], {}, 1, "alias-delete: no alias sales"),
            (["doc-add", "Price"], {}, 0, "document price added (empty until its owner mails it)\n"),
            (["doc-add", "price"], {}, 1, "doc-add: refused: a document price exists"),
            (["responder-add", "info", "nothing"], {}, 1, "responder-add: refused: no document nothing"),
            (["responder-add", "Info", "price"], {}, 0, "auto-responder info added: it answers with the document price\n"),
            (["responder-add", "info", "price"], {}, 1, "responder-add: refused: an auto-responder info exists"),
            (["responder-delete", "info"], {}, 0, "auto-responder info deleted\n"),
            (["doc-delete", "price"], {}, 0, "document price deleted\n"),
            (["doc-delete", "price"], {}, 1, "doc-delete: no document price"),
            (["vhost-add", "Conv.Test"], {}, 0, token),
            (["vhost-add", "conv.test"], {}, 1, "vhost-add: refused: the virtual host conv.test exists"),
            (["vhost-add", "adm.test"], {}, 1, "vhost-add: refused: adm.test is the site's own domain"),
            (["vhost-add", "Mail.Adm.Test"], {}, 1, "vhost-add: refused: mail.adm.test is the site's own domain"),
            (["vhost-add", "localhost"], {}, 1, "vhost-add: refused: localhost is the site's own domain"),
            (["domains-set", "own.test=64"], {}, 0, "classified domains set: 1 domain\n"),
            (["vhost-add", "own.test"], {}, 1, "vhost-add: refused: own.test is one of the site's own domains (classified 64)"),
            (["domains-set"], {}, 0, "classified domains set: 0 domains\n"),
            (["vmailbox-add", "conv.test", "Bob", "carol@adm.test"], {}, 0,
             "virtual mailbox bob@conv.test added: its mail goes to carol@adm.test\n"),
            (["vmailbox-add", "conv.test", "bob", "dan@example.org"], {}, 1,
             "vmailbox-add: refused: bob@conv.test exists"),
            (["vmailbox-list", "CONV.test"], {}, 0, "bob\tcarol@adm.test\n"),
            (["vmailbox-forward", "conv.test", "bob", "Dan@Example.ORG"], {}, 0,
             "virtual mailbox bob@conv.test changed: its mail goes to Dan@example.org\n"),
            (["vmailbox-list", "conv.test"], {}, 0, "bob\tdan@example.org\n"),
            (["vmailbox-forward", "conv.test", "eve", "dan@example.org"], {}, 1, "no virtual mailbox eve@conv.test"),
            (["vmailbox-delete", "conv.test", "BOB"], {}, 0, "virtual mailbox bob@conv.test deleted\n"),
            (["vmailbox-delete", "conv.test", "bob"], {}, 1, "vmailbox-delete: no virtual mailbox bob@conv.test"),
            (["vhost-delete", "conv.test"], {}, 0, "virtual host conv.test deleted, with its virtual mailboxes\n"),
            (["settings-set", "ReSendInterval=1"], {}, 0,
             "settings set: ReSendInterval=3 (given 1; the site keeps 3)\n"),
            (["settings-set", "resendinterval=12", "MaxReceiver=5"], {}, 0, "settings set: ReSendInterval=12, MaxReceiver=5\n"),
            (["settings-set", "PostMasterUser=pm", "PostMasterHost=adm.test", "PostMasterFlag=4"], {}, 0,
             "settings set: PostMasterUser=pm, PostMasterHost=adm.test, PostMasterFlag=4\n"),
            (["settings-set", "PostMasterFlag=0", "PostMasterUser=", "PostMasterHost="], {}, 0,
             "settings set: PostMasterFlag=0, PostMasterUser=, PostMasterHost=\n"),
            (["iplists-set", "ClassDFilter", "10.9.0.0-10.9.0.255", "10.8.0.1"], {}, 0, "ClassDFilter set: 2 ranges\n"),
            (["iplists-set", "ClassDFilter"], {}, 0, "ClassDFilter set: 0 ranges\n"),
            (["rules-set", "3:^spam"], {}, 0, "header rules set: 1 rule\n"),
            # Selector 4 is taken (stored lists may hold it), and what it does is said.
            (["rules-set", "3:^spam", "4:.*"], {}, 0,
             "header rules set: 2 rules (1 on selector 4, which matches no field: it never refuses a message)\n"),
            (["rules-set"], {}, 0, "header rules set: 0 rules\n"),
            (["mailbox-delete", "carol"], {}, 0, "mailbox carol deleted\n"),
        ]
        for args, env, code, said in cases:
            with self.subTest(args=args):
                r = self.site.qadmin(*args, **env)
                self.assertEqual(r.returncode, code, r.stderr)
                if code != 0:
                    self.assertEqual(r.stdout, "")
                    self.assertIn(said, r.stderr)
                elif isinstance(said, str):
                    self.assertEqual((r.stdout, r.stderr), (said, ""))
                else:
                    self.assertRegex(r.stdout, said)

    def test_help_lists_every_setting(self):
        r = subprocess.run([QADMIN, "--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("usage: qadmin"))
        self.assertIn("exit status: 0 done; 1 a failure", r.stdout)
        names = [line.split("=", 1)[0] for line in self.ok("settings-get").splitlines()]
        self.assertIn("MaxMailSize", names)
        help_lines = r.stdout.splitlines()
        for name in names:
            self.assertIn("  " + name, help_lines, "--help explains %s" % name)
        self.assertIn("taking no effect in the engine: SenderRecvTest, MaxReceiver, DefaultCharset", r.stdout)
        self.assertIn("SELECTOR: 0 From, 1 To, 2 CC, 3 Subject; PATTERN", r.stdout)
        self.assertIn('(4, "ALL" in the console, matches no field: a rule on it is kept but never refuses a message)',
                      r.stdout)

    def test_empty_lists_say_so(self):
        # Standard output stays empty for scripts; standard error says what is empty.
        cases = [
            (["rules-get"], "no header rules"),
            (["jobs-list"], "no outbound jobs"),
            (["alias-list"], "no aliases"),
            (["responder-list"], "no auto-responders"),
            (["doc-list"], "no documents"),
            (["list-list"], "no mailing lists"),
            (["robot-list"], "no POP3 robot accounts"),
            (["module-list"], "no external modules"),
            (["dialup-entries"], "no phone book entries"),
            (["list-add", "quiet"], None),
            (["member-list", "Quiet"], "no members of Quiet"),
            (["list-delete", "quiet"], None),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = self.site.qadmin(*args)
                if said is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", "qadmin: %s\n" % said))

    def test_zz_administration_password(self):
        # Runs last: the password changes for the whole site.
        pwfile = os.path.join(self.site.root, "admin.pw")
        with open(pwfile, "w") as f:
            f.write("adminpw\n")
        self.ok("--password-file", pwfile, "jobs-list", password=None)
        self.refused("admin-password", password="wrong", QUORVEX_NEW_ADMIN_PASSWORD="newpw")
        self.assertEqual(self.ok("admin-password", QUORVEX_NEW_ADMIN_PASSWORD="newpw"),
                         "administration password changed\n")
        self.refused("mailbox-list")
        self.ok("mailbox-list", password="newpw")


if __name__ == "__main__":
    sys.exit(run_tests())
