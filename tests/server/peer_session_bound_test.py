#!/usr/bin/env python3
"""One address cannot take every SMTP or POP3 session place of a site.

The attack: 300 idle connections from 127.0.0.1 to each of the SMTP and the POP3 port of a site with
the default 257 places. The site gives that address half of its places (128) and answers the busy
line beyond them; a sender from another address (127.0.0.10) is served at once while every idle
connection is still open: smtplib delivers a message and poplib reads it back.
"""
import os
import poplib
import smtplib
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

IDLE = 300
PLACES = 257
OTHER = "127.0.0.10"


class POP3From(poplib.POP3):
    """poplib's client connecting from the other address (poplib has no source address of its own)."""

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(OTHER, 0))


def first_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(256)
        if not chunk:
            break
        data += chunk
    return data


def flood(port):
    """Opens IDLE connections from 127.0.0.1 one after the other; returns the open sockets and the
    first line each got."""
    sockets, lines = [], []
    for _ in range(IDLE):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        sockets.append(s)
        lines.append(first_line(s))
    return sockets, lines


class PeerSessionBoundTest(SiteTest):
    def test_one_address_cannot_take_every_place(self):
        site = QvSite("vhBound", "bound.test", settings={"ServerMaxConnections": ("dword", str(PLACES))})
        self.addCleanup(site.remove)
        self.print_trace_on_failure(site)
        site.add_mailbox("alice", "secret")
        site.start()
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])

        smtp_idle, lines = flood(site.smtp)
        idle += smtp_idle
        greeted = sum(1 for line in lines if line.startswith(b"220 "))
        busy = sum(1 for line in lines if line == b"421 System is too busy! Please try again later.\r\n")
        self.check(greeted == PLACES // 2 and busy == IDLE - greeted, "SMTP: %d greeted, %d busy" % (greeted, busy))

        pop3_idle, lines = flood(site.pop3)
        idle += pop3_idle
        greeted = sum(1 for line in lines if line.startswith(b"+OK"))
        busy = sum(1 for line in lines if line == b"-ERR System too busy! Please try again later.\r\n")
        self.check(greeted == PLACES // 2 and busy == IDLE - greeted, "POP3: %d greeted, %d busy" % (greeted, busy))

        # Every idle session is still open; a client from another address is served at once.
        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30, source_address=(OTHER, 0)) as smtp:
            refused = smtp.sendmail("bob@example.org", ["alice@bound.test"],
                                    b"Subject: through\r\n\r\nserved beside the idle ones\r\n")
            self.check(refused == {}, "smtplib from %s: %r" % (OTHER, refused))

        def stored():
            """The message as poplib from the other address reads it, once delivered (the local
            delivery runs on the sender's thread after the 250 reply)."""
            pop = POP3From("127.0.0.1", site.pop3, timeout=30)
            try:
                pop.user("alice")
                pop.pass_("secret")
                return b"\n".join(pop.retr(1)[1]) if pop.stat()[0] else None
            finally:
                pop.quit()
        body = self.wait_until("the message in alice's mailbox", stored)
        self.check(b"served beside the idle ones" in body, "the message read back")


if __name__ == "__main__":
    sys.exit(run_tests())
