#!/usr/bin/env python3
"""A site started by qsite listens on every configured address and port, and refuses past its
session maximum with the busy lines.

The site's "Addresses" hold three entries on loopback addresses with ports found free at run time:
127.0.0.1 (all three listeners), 127.0.0.3 (all three) and 127.0.0.4 (SMTP and POP3, no
administration listener). With ServerMaxConnections 1, smtplib and poplib see the busy replies while
another client holds the one session, and swaks delivers once the place is free again. Restarted on a
mail volume below the free-space low-water mark, the site refuses SMTP and still serves POP3.
"""
import os
import poplib
import smtplib
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, free_port, run_tests  # noqa: E402



def entry(address, smtp, pop3, admin):
    return (address.to_bytes(4, "little") + smtp.to_bytes(2, "little") + pop3.to_bytes(2, "little") +
            admin.to_bytes(2, "little"))


def first_line(address, port):
    try:
        with socket.create_connection((address, port), timeout=30) as s:
            s.settimeout(30)
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                data += chunk
            return data
    except ConnectionRefusedError:
        return None


def greeting(address, port):
    """The first line of a session behind the listener, or None when the connection is refused. The
    site admits one session at a time: the previous probe's session may still be ending."""
    deadline = time.monotonic() + 30
    while True:
        line = first_line(address, port)
        if line is None or b"too busy" not in line or time.monotonic() > deadline:
            return line
        time.sleep(0.05)


def connects(address, port):
    try:
        with socket.create_connection((address, port), timeout=30):
            return True
    except OSError:
        return False


def held(connect, busy_error):
    """A client holding the one session place (an earlier probe's session may still hold it)."""
    deadline = time.monotonic() + 30
    while True:
        try:
            return connect()
        except busy_error:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class SiteListenersTest(SiteTest):
    def test_addresses_places_and_full_disk(self):
        check = self.check
        site = QvSite("vhListen", "listen.test", settings={"ServerMaxConnections": ("dword", "1")})
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "secret")
        ports = {name: free_port() for name in ("smtp3", "pop33", "admin3", "smtp4", "pop34")}
        addresses = (entry(0x7F000001, site.smtp, site.pop3, site.admin) +
                     entry(0x7F000003, ports["smtp3"], ports["pop33"], ports["admin3"]) +
                     entry(0x7F000004, ports["smtp4"], ports["pop34"], 0xFFFF))
        site.set("Addresses", "binary", addresses.hex())
        site.start()

        smtp_ports = [("127.0.0.1", site.smtp), ("127.0.0.3", ports["smtp3"]), ("127.0.0.4", ports["smtp4"])]
        pop3_ports = [("127.0.0.1", site.pop3), ("127.0.0.3", ports["pop33"]), ("127.0.0.4", ports["pop34"])]
        for address, port in smtp_ports:
            line = greeting(address, port)
            check(line is not None and line.startswith(b"220 "), "SMTP on %s:%d: %r" % (address, port, line))
        for address, port in pop3_ports:
            line = greeting(address, port)
            check(line is not None and line.startswith(b"+OK"), "POP3 on %s:%d: %r" % (address, port, line))
        for address, port in [("127.0.0.1", site.admin), ("127.0.0.3", ports["admin3"])]:
            check(connects(address, port), "administration on %s:%d" % (address, port))
        # A listener exists only on its own address.
        check(not connects("127.0.0.4", ports["admin3"]), "no administration listener on 127.0.0.4")
        check(not connects("127.0.0.3", ports["smtp4"]), "127.0.0.4's SMTP port is not open on 127.0.0.3")
        for address, port in smtp_ports:
            text = "Create SMTP server at %x:%d" % (int.from_bytes(socket.inet_aton(address), "big"), port)
            check(site.traced(text), "trace line %r" % text)

        # One session at a time: the second client is refused with the busy line.
        first = held(lambda: smtplib.SMTP("127.0.0.1", site.smtp, timeout=30), smtplib.SMTPConnectError)
        try:
            smtplib.SMTP("127.0.0.1", site.smtp, timeout=30)
            check(False, "second SMTP client admitted")
        except smtplib.SMTPConnectError as e:
            check(e.smtp_code == 421 and e.smtp_error == b"System is too busy! Please try again later.",
                  "SMTP busy reply: %r" % (e.args,))
        first.quit()

        first = held(lambda: poplib.POP3("127.0.0.1", site.pop3, timeout=30), poplib.error_proto)
        try:
            poplib.POP3("127.0.0.1", site.pop3, timeout=30)
            check(False, "second POP3 client admitted")
        except poplib.error_proto as e:
            check(e.args[0] == b"-ERR System too busy! Please try again later.", "POP3 busy reply: %r" % (e.args,))
        first.quit()
        check(site.traced("POP3 server is too busy"), "POP3 busy traced")

        # The place is free again: swaks delivers through the same listener.
        deadline = time.monotonic() + 30
        while True:
            r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(site.smtp), "--from",
                                "bob@example.org", "--to", "alice@listen.test", "--timeout", "30"],
                               capture_output=True, text=True, timeout=120)
            if r.returncode == 0 or time.monotonic() > deadline or "too busy" not in r.stdout:
                break
            time.sleep(0.05)
        check(r.returncode == 0, "swaks delivery: %s" % r.stdout[-600:])

        # Below the free-space low-water mark (5%) SMTP refuses every connection; POP3 still serves.
        site.stop()
        site.env["QV_MAIL_VOLUME_SPACE"] = "499/10000"
        site.start()
        line = greeting("127.0.0.1", site.smtp)
        check(line == b"421 Storage is full. Please try again later.\r\n", "SMTP on a full disk: %r" % line)
        check(site.traced("Disk full (499)"), "disk-full trace line")
        line = greeting("127.0.0.1", site.pop3)
        check(line is not None and line.startswith(b"+OK"), "POP3 on a full disk: %r" % line)


if __name__ == "__main__":
    sys.exit(run_tests())
