#!/usr/bin/env python3
"""A site in dial-up mode end to end: its phone-book entry's programs create, test and remove a flag
file; `qsite call SITE LaunchDialing` starts a session that dials (the flag file appears, the dial-up
user reaches the up program in its environment), sends the mail queued for the provider to the
upstream SMTP server, lets the POP3 robot collect a remote mailbox from a fake provider on
127.0.0.2:110 (stored for alice, read back with poplib), and hangs up (the flag file is gone);
qadmin lists the phone-book entries."""
import os
import poplib
import smtplib
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QREG, QSITE, QvSite, SiteTest, run_tests, wait_for  # noqa: E402



def read_line(conn):
    line = b""
    while not line.endswith(b"\r\n"):
        b = conn.recv(1)
        if not b:
            return None
        line += b
    return line[:-2].decode(errors="replace")


class Upstream(threading.Thread):
    """An SMTP server that accepts every message (the provider's relay)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.messages = []

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"220 upstream\r\n")
                rcpts, data = [], None
                while True:
                    line = read_line(conn)
                    if line is None:
                        break
                    if data is not None:
                        if line == ".":
                            self.messages.append((rcpts, "\r\n".join(data)))
                            rcpts, data = [], None
                            conn.sendall(b"250 queued\r\n")
                        else:
                            data.append(line)
                        continue
                    verb = line[:4].upper()
                    if verb == "RCPT":
                        rcpts.append(line[line.find("<") + 1:line.find(">")])
                    if verb == "DATA":
                        data = []
                        conn.sendall(b"354 go on\r\n")
                    elif verb == "QUIT":
                        conn.sendall(b"221 bye\r\n")
                        break
                    else:
                        conn.sendall(b"250 ok\r\n")


class Provider(threading.Thread):
    """A POP3 server on 127.0.0.2:110 holding one message for me/pw."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.message = b"From: Dora <dora@far.example>\r\nSubject: collected\r\n\r\nfrom afar\r\n"
        self.deleted = False

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"+OK ready\r\n")
                dele = False
                while True:
                    line = read_line(conn)
                    if line is None:
                        break
                    verb = line.split(" ")[0].upper()
                    have = 0 if self.deleted else 1
                    if verb == "PASS" and line[5:] != "pw":
                        conn.sendall(b"-ERR bad\r\n")
                    elif verb == "STAT":
                        conn.sendall(b"+OK %d %d\r\n" % (have, have * len(self.message)))
                    elif verb == "UIDL":
                        conn.sendall(b"+OK\r\n" + (b"1 m1\r\n" if have else b"") + b".\r\n")
                    elif verb == "LIST":
                        conn.sendall(b"+OK 1 %d\r\n" % len(self.message))
                    elif verb == "RETR":
                        conn.sendall(b"+OK\r\n" + self.message + b".\r\n")
                    elif verb == "DELE":
                        dele = True
                        conn.sendall(b"+OK\r\n")
                    elif verb == "QUIT":
                        self.deleted = self.deleted or dele
                        conn.sendall(b"+OK bye\r\n")
                        break
                    else:
                        conn.sendall(b"+OK\r\n")


class DialupTest(SiteTest):
    def test_queued_mail_and_robot_over_the_dialled_link(self):
        check = self.check
        upstream = Upstream()
        upstream.start()
        self.addCleanup(upstream.sock.close)
        provider_sock = socket.socket()
        self.addCleanup(provider_sock.close)
        provider_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        robot_skipped = None
        try:
            provider_sock.bind(("127.0.0.2", 110))
            provider_sock.listen(4)
            provider = Provider(provider_sock)
            provider.start()
        except OSError as e:
            provider = None
            robot_skipped = "POP3 robot part: 127.0.0.2:110 cannot be bound (%s)" % e

        site = QvSite("vhDial", "dial.test", settings={
            "OperatingMode": ("dword", 1), "DialupEntry": ("sz", "provider"), "DialupUser": ("sz", "dialer"),
            "DialupDuration": ("dword", 600), "DialupFailedRetry": ("dword", 0), "OutgoingSMTP": ("sz", "127.0.0.1"),
            "OutgoingSMTPPort": ("dword", upstream.port)})
        flag = os.path.join(site.root, "link-up")
        dialled = os.path.join(site.root, "dialled")
        book = site.key + "\\Phonebook\\provider"
        for name, value in (("Up", '/bin/sh -c "touch %s; echo $QUORVEX_DIALUP_USER >> %s"' % (flag, dialled)),
                            ("Down", "/bin/rm -f " + flag), ("Check", "/usr/bin/test -e " + flag)):
            site._run([QREG, "set", book, name, "sz", value])
        site._run([QREG, "set", book, "Timeout", "dword", "30"])
        self.addCleanup(site.remove)
        self.print_trace_on_failure(site)
        site.add_mailbox("alice", "alice-pw")
        site.start()

        qadmin = site.qadmin
        r = qadmin("dialup-entries")
        check(r.returncode == 0 and r.stdout.splitlines() == ["provider"], "dialup-entries: %r %r" % (r.stdout, r.stderr))
        if provider:
            r = qadmin("robot-add", "me@127.0.0.2", "alice@dial.test", QUORVEX_ROBOT_PASSWORD="pw")
            check(r.returncode == 0, "robot-add: %r" % r.stderr)

        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as s:
            s.sendmail("alice@dial.test", ["bob@remote.example"], "Subject: upstream one\r\n\r\nvia the provider\r\n")

        # The delivery queues the mail for the provider; each call starts one session.
        def dial_and_look():
            r = subprocess.run([QSITE, "--root", site.root, "call", site.name, "LaunchDialing"], env=site.env,
                               capture_output=True, text=True, timeout=60)
            check(r.returncode == 0, "LaunchDialing: %d %r" % (r.returncode, r.stderr))
            wait_for(lambda: site.trace().count("seconds elapsed") + site.trace().count("Nothing to do") >= calls[0],
                     30, 0.2)
            return bool(upstream.messages)
        calls = [0]

        def one_more():
            calls[0] += 1
            return dial_and_look()
        if check(wait_for(one_more, 90, 0.2), "the queued mail never reached the upstream server"):
            rcpts, text = upstream.messages[0]
            check(rcpts == ["bob@remote.example"] and "via the provider" in text, "upstream got %r" % upstream.messages)
        check(wait_for(lambda: not os.path.exists(flag), 30, 0.2), "the flag file stayed after the session")
        check(os.path.exists(dialled) and "dialer" in open(dialled).read(),
              "the up program did not run with the dial-up user in its environment")
        if provider:
            def collected():
                box = poplib.POP3("127.0.0.1", site.pop3, timeout=30)
                try:
                    box.user("alice")
                    box.pass_("alice-pw")
                    return [b"\r\n".join(box.retr(i + 1)[1]).decode(errors="replace")
                            for i in range(box.stat()[0])]
                finally:
                    box.quit()
            got = []
            if check(wait_for(lambda: (got.__setitem__(slice(None), collected()) or
                                       any("from afar" in m for m in got)), 60, 0.2),
                     "the robot's message never reached alice: %r" % got):
                text = [m for m in got if "from afar" in m][0]
                check("Received: From 127.0.0.2 [127.0.0.2] by dial.test" in text, "robot trace line: %r" % text[:400])
            check(provider.deleted, "the collected message was not deleted at the provider")
        if robot_skipped:
            self.skipTest(robot_skipped)


if __name__ == "__main__":
    sys.exit(run_tests())
