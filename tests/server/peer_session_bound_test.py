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
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import Checks, QvSite  # noqa: E402

check = Checks()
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


def main():
    site = QvSite("vhBound", "bound.test", settings={"ServerMaxConnections": ("dword", str(PLACES))})
    idle = []
    try:
        site.add_mailbox("alice", "secret")
        site.start()

        smtp_idle, lines = flood(site.smtp)
        idle += smtp_idle
        greeted = sum(1 for line in lines if line.startswith(b"220 "))
        busy = sum(1 for line in lines if line == b"421 System is too busy! Please try again later.\r\n")
        check(greeted == PLACES // 2 and busy == IDLE - greeted, "SMTP: %d greeted, %d busy" % (greeted, busy))

        pop3_idle, lines = flood(site.pop3)
        idle += pop3_idle
        greeted = sum(1 for line in lines if line.startswith(b"+OK"))
        busy = sum(1 for line in lines if line == b"-ERR System too busy! Please try again later.\r\n")
        check(greeted == PLACES // 2 and busy == IDLE - greeted, "POP3: %d greeted, %d busy" % (greeted, busy))

        # Every idle session is still open; a client from another address is served at once.
        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30, source_address=(OTHER, 0)) as smtp:
            refused = smtp.sendmail("bob@example.org", ["alice@bound.test"],
                                    b"Subject: through\r\n\r\nserved beside the idle ones\r\n")
            check(refused == {}, "smtplib from %s: %r" % (OTHER, refused))
        # The local delivery runs on the sender's thread after the 250 reply: wait for it.
        deadline = time.monotonic() + 30
        while True:
            pop = POP3From("127.0.0.1", site.pop3, timeout=30)
            try:
                pop.user("alice")
                pop.pass_("secret")
                count, _ = pop.stat()
                if count or time.monotonic() > deadline:
                    check(count == 1, "poplib from %s sees the message: %d" % (OTHER, count))
                    if count:
                        body = b"\n".join(pop.retr(1)[1])
                        check(b"served beside the idle ones" in body, "the message read back")
                    break
            finally:
                pop.quit()
            time.sleep(0.05)
    finally:
        for s in idle:
            s.close()
        site.remove()
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
