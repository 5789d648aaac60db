#!/usr/bin/python3
"""The content filter and the background scanner on a running site, with real clients on loopback:
header rules set with qadmin refuse matching mail over SMTP, and a rule that cannot be decided refuses
it for now; an EICAR attachment is refused at receipt; attachments named in the removal list are cut
out; large messages are held and scanned in the background (infected: purged, the local sender
notified; clean: delivered); a site restarted with held messages in every scan state resumes each of
them. The scanner is the AVG plug-in over a fake scanner program."""
import base64
import os
import smtplib
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

FAKES = os.path.join(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "tests", "virusscanners", "fakes")
EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
THRESHOLD = 4096
WAIT = 60


def message(sender, to, subject, attachments=(), padding=0):
    lines = ["From: <%s>" % sender, "To: <%s>" % to, "Subject: %s" % subject, "MIME-Version: 1.0",
             'Content-Type: multipart/mixed; boundary="zz"', "", "--zz", "Content-Type: text/plain", "",
             "hello"]
    lines += ["x" * 70] * (padding // 72 + 1 if padding else 0)
    for name, content in attachments:
        lines += ["--zz", 'Content-Type: application/octet-stream; name="%s"' % name,
                  "Content-Transfer-Encoding: base64", "", base64.b64encode(content.encode()).decode()]
    lines += ["--zz--", ""]
    return "\r\n".join(lines)


class ContentFilterTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhScan", "scan.test")
        self.gate = os.path.join(self.site.root, "gate")
        self.site.env["QV_FAKE_GATE"] = self.gate
        open(self.gate, "w").close()
        for name in ("alice", "bob", "carol"):
            self.site.add_mailbox(name, "pw-" + name)
        self.site.start()
        # The first login from this machine sets the administration password.
        self.qadmin("mailbox-list")

    def tearDown(self):
        self.site.remove()

    def settings(self):
        return dict(line.split("=", 1) for line in self.qadmin("settings-get").splitlines())

    def enable_filter(self):
        """Class 0 (loopback) gets header rules, removal and the scan; the AVG plug-in over the fake
        scanner; a small online threshold. The plug-in is loaded at the next start."""
        trust = [int(v) for v in self.settings()["TrustDomains"].split(",")]
        flags = (trust[0] | trust[1] << 16) | 0x8 | 0x40 | 0x100
        trust[0], trust[1] = flags & 0xFFFF, flags >> 16
        self.qadmin("settings-set", "TrustDomains=" + ",".join(map(str, trust)), "VirusScannerPlugInType=2",
                    "VirusScannerPath=" + os.path.join(FAKES, "avg.sh"), "ScanOnlineThreshold=%d" % THRESHOLD,
                    "RemoveAttachmentFilter=*.exe;*.pif")
        after = self.settings()
        self.assertEqual(after["VirusScannerPlugInType"], "2")
        self.assertEqual(after["VirusScannerPath"], os.path.join(FAKES, "avg.sh"))
        self.restart()

    def restart(self):
        self.site.stop()
        self.site.start()
        self.assertNotIn("Cannot load antivirus module", self.site.trace())

    def send(self, sender, to, text):
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail(sender, [to], text)

    def refused(self, sender, to, text):
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            with self.assertRaises(smtplib.SMTPDataError) as e:
                s.sendmail(sender, [to], text)
        return e.exception.smtp_code, e.exception.smtp_error.decode()

    def with_subject(self, user, subject):
        return [m for m in self.mailbox(user) if "Subject: " + subject in m]

    def archive(self):
        db = sqlite3.connect(os.path.join(self.site.mail, "DB", "Quorvex.db"), timeout=WAIT)
        try:
            return {name: check for name, check in db.execute('SELECT "FROMNAME", "CHECK" FROM "M_MailArchive"')}
        finally:
            db.close()

    def test_filter_at_receipt_and_in_the_background(self):
        self.enable_filter()
        self.qadmin("rules-set", "3:FORBIDDEN", "0:^nobody:here$", "4:.*")
        self.assertEqual(self.qadmin("rules-get").splitlines(), ["3:FORBIDDEN", "0:^nobody:here$", "4:.*"])

        code, text = self.refused("carol@scan.test", "alice@scan.test", message("carol@scan.test", "alice@scan.test",
                                                                               "this is FORBIDDEN"))
        self.assertEqual((code, text), (521, "Mail header contains forbidden string pattern."))
        self.send("carol@scan.test", "alice@scan.test", message("carol@scan.test", "alice@scan.test",
                                                              "only forbidden in small letters"))

        code, text = self.refused("carol@scan.test", "alice@scan.test",
                                  message("carol@scan.test", "alice@scan.test", "small virus",
                                          [("virus.zip", EICAR)]))
        self.assertEqual((code, text), (521, "Blocked by antivirus module."))

        self.send("carol@scan.test", "alice@scan.test",
                  message("carol@scan.test", "alice@scan.test", "with tools",
                          [("tool.exe", "MZ tool"), ("notes.txt", "keep me")]))

        # Above the threshold: held, scanned in the background.
        self.send("bob@scan.test", "alice@scan.test",
                  message("bob@scan.test", "alice@scan.test", "large virus", [("virus.zip", EICAR)], THRESHOLD))
        self.send("carol@scan.test", "alice@scan.test",
                  message("carol@scan.test", "alice@scan.test", "large clean", [("fine.zip", "clean")], THRESHOLD))

        notice = self.wait_until("the notice to bob", lambda: self.with_subject("bob", "Returned Mail: Mail may contain virus"))
        self.assertIn("The original message had delivery problems.", notice[0])
        self.assertIn("Files infected", notice[0])  # the scanner's report
        self.wait_until("the large clean message", lambda: self.with_subject("alice", "large clean"))
        inbox = self.mailbox("alice")
        subjects = [line for m in inbox for line in m.split("\r\n") if line.startswith("Subject: ")]
        self.assertIn("Subject: only forbidden in small letters", subjects)
        self.assertNotIn("Subject: this is FORBIDDEN", subjects)
        self.assertNotIn("Subject: small virus", subjects)
        self.assertNotIn("Subject: large virus", subjects)
        tools = self.with_subject("alice", "with tools")[0]
        self.assertNotIn("tool.exe", tools)
        self.assertIn("notes.txt", tools)
        self.wait_until("the purge", lambda: "bob" not in self.archive())
        self.assertEqual(os.listdir(os.path.join(self.site.mail, "PREPROC", "VIR0")), [])

        self.qadmin("rules-set")
        self.assertEqual(self.qadmin("rules-get"), "")
        self.send("carol@scan.test", "alice@scan.test", message("carol@scan.test", "alice@scan.test", "FORBIDDEN now"))

    def test_a_rule_that_cannot_be_decided_refuses_for_now(self):
        """A Subject crafted so that the rule's search runs into the expression engine's limit does not
        pass as if the rule had not matched: 451 at the end of DATA (the client tries again), the rule
        named in the trace."""
        self.enable_filter()
        self.qadmin("rules-set", "3:(a*)*$")
        self.assertEqual(self.refused("carol@scan.test", "alice@scan.test",
                                      message("carol@scan.test", "alice@scan.test", "normal")),
                         (521, "Mail header contains forbidden string pattern."))
        self.assertEqual(self.refused("carol@scan.test", "alice@scan.test",
                                      message("carol@scan.test", "alice@scan.test", "a" * 30 + "b")),
                         (451, "Mail header cannot be checked now. Try again later."))
        self.assertTrue(self.site.traced("Header rule 1 (3:(a*)*$) cannot be decided for this message; refused for now"))
        self.assertEqual(self.mailbox("alice"), [])

    def test_restart_resumes_every_scan_state(self):
        self.enable_filter()
        os.remove(self.gate)  # background scans wait at the gate from now on
        # One large message per state; the sender's name tells them apart. Infected ones end up purged
        # when they are scanned; 'H' is released without a scan, 'G' purged without one.
        plan = {"held.b": ("B", True), "held.c": ("C", False), "held.d": ("D", True), "held.e": ("E", False),
                "held.g": ("G", False), "held.h": ("H", True)}
        for sender, (_, infected) in plan.items():
            content = EICAR if infected else "clean"
            self.send(sender + "@scan.test", "alice@scan.test",
                      message(sender + "@scan.test", "alice@scan.test", "state " + sender,
                              [("a.zip", content)], THRESHOLD))
        self.wait_until("the scans to begin", lambda: self.site.trace().count("Background scanning <") >= len(plan))
        self.site.kill_engine()
        db = sqlite3.connect(os.path.join(self.site.mail, "DB", "Quorvex.db"), timeout=WAIT)
        with db:
            for sender, (state, _) in plan.items():
                db.execute('UPDATE "M_MailArchive" SET "CHECK"=? WHERE "FROMNAME"=?', (state, sender))
        db.close()
        self.assertEqual({k: v for k, v in self.archive().items() if k in plan}, {k: v[0] for k, v in plan.items()})

        open(self.gate, "w").close()
        self.site.start()
        delivered = {"held.c", "held.e", "held.h"}
        for sender in delivered:
            self.wait_until("delivery of " + sender, lambda: self.with_subject("alice", "state " + sender))
        self.wait_until("the purges", lambda: not (set(plan) - delivered) & set(self.archive()))
        subjects = [line for m in self.mailbox("alice") for line in m.split("\r\n") if line.startswith("Subject: ")]
        for sender in set(plan) - delivered:
            self.assertNotIn("Subject: state " + sender, subjects)
        # The released and delivered messages are ready ('A') or gone; none stays held.
        for sender, check in self.archive().items():
            self.assertNotIn(check, "BCDEGH", sender)


if __name__ == "__main__":
    sys.exit(run_tests())
