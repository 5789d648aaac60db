"""A site of its own for end-to-end tests and benchmarks: a fresh installation root, the engine
registered, a site key on 127.0.0.1 with free ports, mailboxes made with `qsite add-mailbox`, and the
site run by `qsite run` in the background.

    site = QvSite("vhMail", "mail.test")
    site.add_mailbox("alice", "secret")
    site.start()                 # returns once SMTP and POP3 accept connections
    ... smtplib.SMTP("127.0.0.1", site.smtp) ...
    site.kill_engine()           # SIGKILL of the engine process (crash tests)
    site.stop(); site.remove()
"""
import os
import poplib
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("QV_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
OSTREL = os.path.join(BIN, "ostrel")
QSITE = os.path.join(BIN, "qsite")
QREG = os.path.join(BIN, "qreg")
QADMIN = os.path.join(BIN, "qadmin")


_given_ports = set()


def is_unwritten_spare(path):
    """Whether path is a spare message file no message has been written into yet."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return st.st_size == 0 and st.st_mtime_ns == 1_000_000_000


def free_port():
    """A port on 127.0.0.1 that nothing listens on now and that this process has not been given
    before (the kernel may hand a just-released port out again, and two sites must never share one)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port


def wait_for(condition, timeout=60.0, step=0.1):
    """Asks condition() again every step seconds until it gives a true value or timeout seconds have
    passed: that value, else the last false one (a test asserts on it with its own message)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def _greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(5)
            try:
                s.recv(1)  # the greeting: a session runs behind the listener
            except OSError:
                pass
            return True
    except OSError:
        return False


def wait_port(port, timeout=30.0):
    return wait_for(lambda: _greets(port), timeout, 0.05)


def files_below(root):
    """Every folder and file below root, as paths relative to it, sorted."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, folders, names in os.walk(root) for name in folders + names)


def process_ended(pid):
    """No such process, or a zombie that its parent has not reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


class HelperRuns:
    """Runs of a shell script that starts a helper and waits for it, as a pipeline or a network helper
    would: each run writes its own pid and its helper's into a file of its own in the folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)

    def write_script(self, path, folder_ref):
        """Writes the script at path; folder_ref is how the script names the folder ("$1", or a
        variable of its environment)."""
        runs = '"%s"' % folder_ref
        with open(path, "w") as f:
            f.write("#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > %s/$$.part && mv %s/$$.part %s/$$.pids\nwait\n"
                    % (runs, runs, runs))
        os.chmod(path, 0o755)

    def pids(self):
        found = []
        for name in os.listdir(self.folder):
            if name.endswith(".pids"):
                with open(os.path.join(self.folder, name)) as f:
                    found += [int(p) for p in f.read().split()]
        return found

    def kill_leftovers(self):
        for pid in self.pids():
            if not process_ended(pid):
                os.kill(pid, 9)


class QvSite:
    def __init__(self, name="vhMail", domain="mail.test", root=None, settings=None):
        self.name = name
        self.domain = domain
        self.root = root or tempfile.mkdtemp(prefix="qv_site_")
        self.mail = os.path.join(self.root, name)
        self.key = "HKLM\\SOFTWARE\\Quorvex3\\" + name
        self.env = dict(os.environ, QUORVEX_ROOT=self.root, QUORVEX_RUNTIME=os.path.join(self.root, "run"),
                        QV_ENGINE_IDLE_MS="300")
        os.makedirs(self.env["QUORVEX_RUNTIME"], exist_ok=True)
        self.proc = None
        self.engine = None
        self._run([OSTREL, "-RegServer"])
        self._pick_ports()
        self.set("DomainName", "sz", domain)
        self.set("MailPath", "sz", self.mail)
        self.set("Boot", "dword", "0")
        for name_, (kind, value) in (settings or {}).items():
            self.set(name_, kind, value)

    def _run(self, args, env=None):
        r = subprocess.run(args, env=env or self.env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("%s: %s %s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def _pick_ports(self):
        """Free ports for the three listeners on 127.0.0.1, written to the site key."""
        self.smtp, self.pop3, self.admin = free_port(), free_port(), free_port()
        entry = (0x7F000001).to_bytes(4, "little") + self.smtp.to_bytes(2, "little") + \
            self.pop3.to_bytes(2, "little") + self.admin.to_bytes(2, "little")
        self._run([QREG, "set", self.key, "Addresses", "binary", entry.hex()])
        self._own_ports = True

    def set(self, name, kind, value):
        self._run([QREG, "set", self.key, name, kind, str(value)])
        if name == "Addresses":
            self._own_ports = False  # the test's own entries: never picked again

    def add_mailbox(self, name, password):
        self._run([QSITE, "--root", self.root, "add-mailbox", self.name, name],
                  env=dict(self.env, QUORVEX_MAILBOX_PASSWORD=password))

    def start(self, timeout=60.0):
        """Runs the site. A port found free can be taken by a parallel test before the engine binds
        it; the engine then runs without that listener and says so: with ports of its own the site is
        stopped and started again on new ones."""
        for _ in range(3):
            missing = self._start_once(timeout)
            if not missing:
                return
            self.stop()
            self._pick_ports()
        raise RuntimeError("a listener could not start three times: %s" % missing)

    def _start_once(self, timeout):
        self.proc = subprocess.Popen([QSITE, "--root", self.root, "run", self.name], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and b"running" not in data:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                data += chunk
            elif self.proc.poll() is not None:
                break
        self.engine = None
        for line in data.decode(errors="replace").splitlines():
            if line.startswith("engine process "):
                self.engine = int(line.split()[2])
        if b"running" not in data:
            # qsite's output may end a moment before qsite does: its error output (the engine's
            # reason among it) is whole only once it has ended.
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            raise RuntimeError("site did not start: %s %s" % (data.decode(errors="replace"),
                                                            self.proc.stderr.read().decode(errors="replace")
                                                            if self.proc.poll() is not None else ""))
        # What the start wrote to the error output so far (the pipe stays open for the run).
        errors = b""
        fd = self.proc.stderr.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            errors += chunk
        errors = errors.decode(errors="replace")
        if "could not start" in errors and self._own_ports:
            return errors  # a listener is missing: the caller starts the site again on new ports
        if not wait_port(self.smtp):
            raise RuntimeError("SMTP port %d does not answer" % self.smtp)
        return ""

    def kill_engine(self):
        """SIGKILL of the engine process, then the end of qsite (which sees its engine gone)."""
        if self.engine:
            try:
                os.kill(self.engine, signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    os.kill(self.engine, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.02)
        if self.proc:
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.engine = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.engine:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    os.kill(self.engine, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
        self.proc = None
        self.engine = None

    def trace(self):
        logs = os.path.join(self.mail, "LOG")
        text = ""
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        return text

    def qadmin(self, *args, password="adminpw", timeout=60, **env):
        """Runs qadmin against the site's administration port with the password given; env adds
        variables to the site's environment (None takes one out). Returns the finished process."""
        e = dict(self.env, QUORVEX_ADMIN_PASSWORD=password)
        for name, value in env.items():
            if value is None:
                e.pop(name, None)
            else:
                e[name] = value
        return subprocess.run([QADMIN, "--port", str(self.admin), *args], env=e, capture_output=True, text=True,
                              timeout=timeout)

    def traced(self, text, timeout=60.0):
        """Whether the trace log holds text, waiting for it: the log is written behind the engine's
        threads, so a line may come after the reply that caused it."""
        return wait_for(lambda: text in self.trace(), timeout, 0.05)

    def spool_files(self):
        """The message files in SPOOL, without the spares a running engine makes ahead (empty and
        modified at 1 s past 1970 until their first write)."""
        spool = os.path.join(self.mail, "SPOOL")
        if not os.path.isdir(spool):
            return []
        return sorted(name for name in os.listdir(spool) if not is_unwritten_spare(os.path.join(spool, name)))

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def run_console_program(case, program, name, domain, mailboxes=()):
    """Runs one of the console's tests against a running site (tests/brondel/SiteConsole.h) for the
    unittest case: starts a site of its own with the mailboxes given (name, password), passes its
    ports, key file, domain and administration password in QV_SITE_* variables, and checks the
    program's one test passed (the case is skipped when the program or swaks is not there)."""
    path = os.path.join(BIN, "tests", program)
    if not os.path.exists(path) or shutil.which("swaks") is None:
        case.skipTest("%s or swaks is not there" % program)
    site = QvSite(name, domain)
    case.addCleanup(site.remove)
    for mailbox, password in mailboxes:
        site.add_mailbox(mailbox, password)
    site.start()
    env = dict(site.env, QV_SITE_ADMIN=str(site.admin), QV_SITE_SMTP=str(site.smtp), QV_SITE_DOMAIN=domain,
               QV_SITE_KEY_FILE=os.path.join(site.root, "quorvex.keys"), QV_SITE_ADMIN_PASSWORD="adminpw",
               QT_QPA_PLATFORM="offscreen")
    r = subprocess.run([path], env=env, capture_output=True, text=True, timeout=300)
    case.assertTrue(r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout,
                    "%s: %d\n%s\n%s" % (program, r.returncode, r.stdout[-4000:], r.stderr[-2000:]))


class SiteTest(unittest.TestCase):
    """Base of the cases that drive a site: a check that lets the case go on after a failure (each
    failed one is reported with what it checked, and the case fails), and a wait that fails the case,
    saying what it waited for."""

    def check(self, condition, what):
        if not condition:
            caller = sys._getframe(1)
            what = "%s (%s:%d)" % (what, os.path.basename(caller.f_code.co_filename), caller.f_lineno)
        with self.subTest(what):
            self.assertTrue(condition, what)
        return condition

    def print_trace_on_failure(self, site):
        """Prints the end of the site's trace log when the case has failed (a cleanup: register it
        after the site's removal, so that it runs before)."""
        def show():
            result = self._outcome.result
            if any(getattr(case, "test_case", case) is self for case, _ in result.failures + result.errors):
                print(site.trace()[-4000:])
        self.addCleanup(show)

    admin_password = "adminpw"
    command_timeout = 60

    def qadmin(self, *args):
        """Runs qadmin against self.site with the case's administration password and returns its
        output; the case fails unless it exits 0."""
        r = self.site.qadmin(*args, password=self.admin_password, timeout=self.command_timeout)
        self.assertEqual(r.returncode, 0, "%s: %s" % (args, r.stderr))
        return r.stdout

    def wait_until(self, what, condition, timeout=60.0, step=0.1):
        value = wait_for(condition, timeout, step)
        if not value:
            self.fail("timed out waiting for " + what)
        return value

    def mailbox(self, user, delete=False):
        """The messages in user's mailbox on self.site, read by POP3 with the tests' password "pw-USER";
        with delete, the mailbox is emptied."""
        p = poplib.POP3("127.0.0.1", self.site.pop3, timeout=self.command_timeout)
        try:
            p.user(user)
            p.pass_("pw-" + user)
            count = len(p.list()[1])
            messages = [b"\r\n".join(p.retr(i + 1)[1]).decode(errors="replace") for i in range(count)]
            if delete:
                for i in range(count):
                    p.dele(i + 1)
            return messages
        finally:
            p.quit()

    def queue_empty(self):
        return self.qadmin("jobs-list").strip() == ""

    def wait_idle(self):
        """Waits until the site's outbound queue is empty; the case fails with what is left otherwise."""
        if not wait_for(self.queue_empty, self.command_timeout):
            self.fail("the outbound queue did not drain: %s" % self.qadmin("jobs-list"))


def run_tests():
    """Runs the unittest cases of the test file that calls it (its __main__), each by name: the exit
    code for ctest, 1 after a failure or an error, else 77 (skipped) when a case was skipped because
    something it needs is not there, else 0."""
    result = unittest.main(module="__main__", argv=[sys.argv[0], "-v"], exit=False).result
    if not result.wasSuccessful():
        return 1
    return 77 if result.skipped else 0


def run_tests_in_own_namespace(marker):
    """Runs the calling test file's cases inside a user and mount namespace of their own, where they
    may mount file systems: the file runs again there, with the environment variable marker set to 1.
    The exit code for ctest; 77 (skipped) when no such namespace can be made here."""
    if os.environ.get(marker) == "1":
        return run_tests()
    if shutil.which("unshare") is None or shutil.which("mount") is None or \
            subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("skipped: no user and mount namespace can be made here")
        return 77
    main_file = os.path.abspath(sys.modules["__main__"].__file__)
    return subprocess.run(["unshare", "-rm", sys.executable, main_file],
                          env=dict(os.environ, **{marker: "1"})).returncode
