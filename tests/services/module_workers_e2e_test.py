#!/usr/bin/python3
"""External modules on a running site whose sender runs two deliveries at once (IssueRate 25): a module
that starts a helper and blocks holds one of them at most, so mail to a mailbox is delivered meanwhile
and the other jobs for the module wait their turn without failing; at the site's stop every module and
every helper it started has ended."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import HelperRuns, QvSite, SiteTest, process_ended, run_tests, wait_for  # noqa: E402

WAIT = 60
DOMAIN = "block.test"


class ModuleWorkersTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhBlock", DOMAIN)
        self.addCleanup(self.site.remove)
        self.print_trace_on_failure(self.site)
        self.site.add_mailbox("alice", "pw-alice")
        # A module that starts a helper and waits for it; its runs are written into the folder named
        # by its argument.
        self.runs = HelperRuns(os.path.join(self.site.root, "runs"))
        self.script = os.path.join(self.site.root, "blocker.sh")
        self.runs.write_script(self.script, "$1")
        self.site.start()
        self.qadmin("settings-set", "IssueRate=25")  # two deliveries at once
        self.qadmin("module-add", "blocker", self.script, '"%s"' % self.runs.folder)
        self.addCleanup(self.runs.kill_leftovers)

    def send(self, to, subject):
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("alice@" + DOMAIN, [to], "Subject: %s\r\n\r\nbody\r\n" % subject)

    def test_blocking_modules_leave_delivery_running_and_end_at_the_stop(self):
        for i in range(4):
            self.send("blocker@" + DOMAIN, "to the module %d" % i)
        self.wait_until("the first module run", lambda: len(self.runs.pids()) >= 2)
        self.send("alice@" + DOMAIN, "meanwhile")
        inbox = self.wait_until("the mailbox delivery", lambda: self.mailbox("alice"), timeout=WAIT)
        self.assertEqual(len(inbox), 1, inbox)  # no delivery notice: the waiting jobs have not failed
        self.assertIn("Subject: meanwhile", inbox[0])
        self.assertEqual(len(self.runs.pids()), 2)  # one module at a time
        self.assertTrue(self.site.traced("External module for name <blocker> waits its turn (running: 1, at most 1 "
                                         "at once)"))
        jobs = self.qadmin("jobs-list").splitlines()
        self.assertEqual(sum(line.endswith("\tblocker@" + DOMAIN) for line in jobs), 4, jobs)

        pids = self.runs.pids()
        self.site.stop()
        self.assertTrue(wait_for(lambda: all(process_ended(pid) for pid in pids), 20), pids)


if __name__ == "__main__":
    sys.exit(run_tests())
