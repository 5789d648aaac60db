"""End to end on loopback: a qsite site receives mail by SMTP (swaks and smtplib) and its sender
delivers it: to a local mailbox read back by POP3, and to a real SMTP server (aiosmtpd) standing in as
the smart host on a loopback address of its own, where a 550 turns into a bounce in the sender's
mailbox. The remote part needs port 25 on that address (root) and aiosmtpd; without them it is
skipped and the test reports itself skipped (exit 77) once the local part has passed.
"""
import os
import poplib
import random
import smtplib
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests, wait_for  # noqa: E402


def pop3_messages(site, user, password):
    box = poplib.POP3("127.0.0.1", site.pop3, timeout=30)
    try:
        box.user(user)
        box.pass_(password)
        count, _ = box.stat()
        return [b"\r\n".join(box.retr(i + 1)[1]).decode(errors="replace") for i in range(count)]
    finally:
        box.quit()


def start_sink():
    """aiosmtpd on 127.x.y.z:25 (a random loopback address, so parallel runs do not meet)."""
    try:
        from aiosmtpd.controller import Controller
    except ImportError:
        return None, None, None
    if os.geteuid() != 0:
        return None, None, None

    class Sink:
        def __init__(self):
            self.messages = []

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.startswith("reject@"):
                return "550 no such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
            return "250 queued"

    for _ in range(20):
        address = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(0, 255), random.randint(2, 250))
        sink = Sink()
        controller = Controller(sink, hostname=address, port=25)
        try:
            controller.start()
            return controller, sink, address
        except Exception:
            continue
    return None, None, None


class DeliveryTest(SiteTest):
    def test_local_and_smart_host_delivery(self):
        check = self.check
        controller, sink, address = start_sink()
        settings = {}
        if controller:
            settings = {"OperatingMode": ("dword", 2), "OutgoingSMTP": ("sz", address)}
            self.addCleanup(controller.stop)
        site = QvSite("vhDeliver", "mail.test", settings=settings)
        self.addCleanup(site.remove)
        self.print_trace_on_failure(site)
        site.add_mailbox("alice", "alice-pw")
        site.add_mailbox("carol", "carol-pw")
        site.start()

        # Local: swaks to carol, read back by POP3.
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(site.smtp), "--from",
                            "dave@elsewhere.example", "--to", "carol@mail.test", "--header",
                            "Subject: local one", "--body", "hello carol\n.dot line\n"],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "swaks: " + r.stdout[-500:] + r.stderr[-500:])
        got = wait_for(lambda: pop3_messages(site, "carol", "carol-pw"), 60, 0.2)
        if check(got, "local message never reached carol's mailbox"):
            check("Subject: local one" in got[0] and "\r\n.dot line" in got[0], "local message changed: %r" % got[0][-300:])

        if not controller:
            self.skipTest("remote part (needs root and aiosmtpd)")
        with smtplib.SMTP("127.0.0.1", site.smtp, timeout=30) as s:
            s.sendmail("alice@mail.test", ["bob@remote.example"], "Subject: remote one\r\n\r\nto the world\r\n")
            s.sendmail("alice@mail.test", ["reject@remote.example"], "Subject: doomed\r\n\r\nbounce me\r\n")
        if check(wait_for(lambda: sink.messages, 60, 0.2), "remote message never reached the smart host"):
            mail_from, rcpts, content = sink.messages[0]
            check(mail_from == "alice@mail.test" and rcpts == ["bob@remote.example"],
                  "remote envelope %r %r" % (mail_from, rcpts))
            check(b"to the world" in content, "remote content %r" % content[-200:])
        bounce = wait_for(lambda: pop3_messages(site, "alice", "alice-pw"), 60, 0.2)
        if check(bounce, "no bounce in alice's mailbox"):
            text = bounce[0]
            for needle in ("Subject: Mail Daemon Information", "Message to <reject@remote.example>",
                           "550 no such user here", "Subject: doomed"):
                check(needle in text, "bounce lacks %r" % needle)


if __name__ == "__main__":
    sys.exit(run_tests())
