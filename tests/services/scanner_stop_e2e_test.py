#!/usr/bin/python3
"""The antivirus plug-in at the site's stop, on a running site: a scanner still scanning a message when
the site stops (one that starts a helper and waits for it) ends with everything it started, instead of
running on with no parent."""
import base64
import os
import smtplib
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import HelperRuns, QvSite, SiteTest, process_ended, run_tests, wait_for  # noqa: E402

WAIT = 60
DOMAIN = "scanstop.test"


class ScannerStopTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhScanStop", DOMAIN)
        self.addCleanup(self.site.remove)
        self.print_trace_on_failure(self.site)
        # A scanner that starts a helper and waits for it; its runs are written into the folder
        # QV_SCAN_RUNS names.
        self.runs = HelperRuns(os.path.join(self.site.root, "runs"))
        self.site.env["QV_SCAN_RUNS"] = self.runs.folder
        scanner = os.path.join(self.site.root, "scanner.sh")
        self.runs.write_script(scanner, "$QV_SCAN_RUNS")
        self.site.add_mailbox("alice", "pw-alice")
        self.site.start()
        # Class 0 (loopback) has its attachments scanned, by the AVG plug-in over the script; the
        # plug-in is loaded at the next start.
        settings = dict(line.split("=", 1) for line in self.qadmin("settings-get").splitlines())
        trust = [int(v) for v in settings["TrustDomains"].split(",")]
        flags = (trust[0] | trust[1] << 16) | 0x100
        trust[0], trust[1] = flags & 0xFFFF, flags >> 16
        self.qadmin("settings-set", "TrustDomains=" + ",".join(map(str, trust)), "VirusScannerPlugInType=2",
                    "VirusScannerPath=" + scanner)
        self.site.stop()
        self.site.start()
        self.addCleanup(self.runs.kill_leftovers)

    def send(self):
        text = "\r\n".join(["From: <alice@%s>" % DOMAIN, "To: <alice@%s>" % DOMAIN, "Subject: scanned",
                            "MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="zz"', "", "--zz",
                            "Content-Type: text/plain", "", "hello", "--zz",
                            'Content-Type: application/octet-stream; name="a.zip"',
                            "Content-Transfer-Encoding: base64", "", base64.b64encode(b"data").decode(),
                            "--zz--", ""])
        try:
            with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
                s.sendmail("alice@" + DOMAIN, ["alice@" + DOMAIN], text)
        except (smtplib.SMTPException, OSError):
            pass  # the stop ends the session before the scan has an outcome

    def test_a_scan_in_progress_ends_with_its_helpers_at_the_stop(self):
        sender = threading.Thread(target=self.send, daemon=True)
        sender.start()
        self.wait_until("the scanner's start", lambda: len(self.runs.pids()) >= 2)
        pids = self.runs.pids()
        self.site.stop()
        sender.join(WAIT)
        self.assertTrue(wait_for(lambda: all(process_ended(pid) for pid in pids), 20),
                        "still running: %r" % [pid for pid in pids if not process_ended(pid)])


if __name__ == "__main__":
    sys.exit(run_tests())
