#!/usr/bin/env python3
"""The site's MaxMailSize and the client's Message-ID, over SMTP with smtplib and read back with poplib.

MaxMailSize refuses a larger message at the end of DATA with the session's size reply (552), the
session goes on, and a change through `qadmin settings-set` takes effect at the next message; EHLO
advertises nothing new. A client's well-formed Message-ID is stored and read back as sent; a message
without one, or with a malformed one, gets the server's.
"""
import os
import poplib
import re
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

SERVER_ID = re.compile(rb"^Message-ID: <[0-9A-F]{24}@size\.test>\r?$", re.M)


def message(subject, size=0, message_id=None):
    lines = ["From: carol@remote.example", "To: alice@size.test", "Subject: " + subject]
    if message_id is not None:
        lines.append("Message-ID: " + message_id)
    body = "\r\n".join(["x" * 70] * (size // 72 + 1)) if size else "hello"
    return ("\r\n".join(lines) + "\r\n\r\n" + body + "\r\n").encode()


def send(site, data):
    """The reply to DATA: (code, text)."""
    with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
        smtp.ehlo("client.example")
        smtp.mail("carol@remote.example")
        smtp.rcpt("alice@size.test")
        return smtp.data(data)


def retrieve_all(site, count, timeout=30.0):
    """Alice's messages once `count` of them were delivered (delivery is asynchronous)."""
    deadline = time.monotonic() + timeout
    while True:
        pop = poplib.POP3("127.0.0.1", site.pop3, timeout=30)
        try:
            pop.user("alice")
            pop.pass_("pw")
            n = len(pop.list()[1])
            if n >= count or time.monotonic() > deadline:
                return [b"\r\n".join(pop.retr(i + 1)[1]) for i in range(n)]
        finally:
            pop.quit()
        time.sleep(0.1)


def header_of(text):
    return text.split(b"\r\n\r\n", 1)[0]


class MailSizeMessageIdTest(SiteTest):
    def test_size_limit_and_message_ids(self):
        check = self.check
        site = QvSite("vhSize", "size.test", settings={"MaxMailSize": ("dword", "4096")})
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "pw")
        site.start()

        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as smtp:
            code, text = smtp.ehlo("client.example")
            check(code == 250 and text.decode().splitlines()[1:] == ["AUTH LOGIN"],
                  "EHLO advertises AUTH LOGIN only: %r" % text)
            # Too large: refused at the end of DATA, and the session goes on.
            smtp.mail("carol@remote.example")
            smtp.rcpt("alice@size.test")
            code, text = smtp.data(message("large", size=8000))
            check(code == 552, "a message above MaxMailSize gets 552: %r" % ((code, text),))
            smtp.mail("carol@remote.example")
            smtp.rcpt("alice@size.test")
            code, text = smtp.data(message("kept id", message_id="<thread.1@client.example>"))
            check(code == 250, "the next message of the session is taken: %r" % ((code, text),))

        for subject, mid in (("no id", None), ("bad id", "not-an-id"), ("two ats", "<a@b@c>")):
            code, text = send(site, message(subject, message_id=mid))
            check(code == 250, "%s: %r" % (subject, (code, text)))

        # The administration changes the limit: the next message is measured against the new one.
        r = site.qadmin("settings-set", "MaxMailSize=20000")
        check(r.returncode == 0, "settings-set MaxMailSize: %r" % (r,))
        code, text = send(site, message("large after the change", size=8000))
        check(code == 250, "8000 bytes under a limit of 20000: %r" % ((code, text),))
        code, text = send(site, message("too large after the change", size=30000))
        check(code == 552, "30000 bytes over a limit of 20000: %r" % ((code, text),))

        texts = {}
        for text in retrieve_all(site, 5):
            subject = re.search(rb"^Subject: ([^\r\n]*)", text, re.M)
            texts[subject.group(1).decode() if subject else "?"] = text
        check(sorted(texts) == sorted(["kept id", "no id", "bad id", "two ats", "large after the change"]),
              "alice got the accepted messages: %r" % sorted(texts))
        kept = header_of(texts.get("kept id", b""))
        check(kept.count(b"Message-ID:") == 1 and b"\r\nMessage-ID: <thread.1@client.example>" in kept,
              "the client's Message-ID is kept: %r" % kept)
        for subject in ("no id", "bad id", "two ats"):
            header = header_of(texts.get(subject, b""))
            check(header.count(b"Message-ID:") == 1 and SERVER_ID.search(header),
                  "%s: one Message-ID, the server's: %r" % (subject, header))


if __name__ == "__main__":
    sys.exit(run_tests())
