#!/usr/bin/python3
"""External modules on a running site whose sender runs two deliveries at once (IssueRate 25): a module
that starts a helper and blocks holds one of them at most, so mail to a mailbox is delivered meanwhile
and the other jobs for the module wait their turn without failing; at the site's stop every module and
every helper it started has ended."""
import os
import smtplib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests, wait_for  # noqa: E402

WAIT = 60
DOMAIN = "block.test"
# Starts a helper and waits for it, as a pipeline or a network helper would; each run writes
# "SHELL HELPER" into a file of its own in the folder named by its argument.
SCRIPT = """#!/bin/sh
sleep 600 &
echo "$$ $!" > "$1/$$.part" && mv "$1/$$.part" "$1/$$.pids"
wait
"""


def ended(pid):
    """No such process, or a zombie that its parent has not reaped yet."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


class ModuleWorkersTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhBlock", DOMAIN)
        self.addCleanup(self.site.remove)
        self.print_trace_on_failure(self.site)
        self.site.add_mailbox("alice", "pw-alice")
        self.runs = os.path.join(self.site.root, "runs")
        os.makedirs(self.runs)
        self.script = os.path.join(self.site.root, "blocker.sh")
        with open(self.script, "w") as f:
            f.write(SCRIPT)
        os.chmod(self.script, 0o755)
        self.site.start()
        self.qadmin("settings-set", "IssueRate=25")  # two deliveries at once
        self.qadmin("module-add", "blocker", self.script, '"%s"' % self.runs)
        self.addCleanup(self.kill_leftovers)

    def pids(self):
        found = []
        for name in os.listdir(self.runs):
            if name.endswith(".pids"):
                with open(os.path.join(self.runs, name)) as f:
                    found += [int(p) for p in f.read().split()]
        return found

    def kill_leftovers(self):
        for pid in self.pids():
            if not ended(pid):
                os.kill(pid, 9)

    def send(self, to, subject):
        with smtplib.SMTP("127.0.0.1", self.site.smtp, timeout=WAIT) as s:
            s.sendmail("alice@" + DOMAIN, [to], "Subject: %s\r\n\r\nbody\r\n" % subject)

    def test_blocking_modules_leave_delivery_running_and_end_at_the_stop(self):
        for i in range(4):
            self.send("blocker@" + DOMAIN, "to the module %d" % i)
        self.wait_until("the first module run", lambda: len(self.pids()) >= 2)
        self.send("alice@" + DOMAIN, "meanwhile")
        inbox = self.wait_until("the mailbox delivery", lambda: self.mailbox("alice"), timeout=WAIT)
        self.assertEqual(len(inbox), 1, inbox)  # no delivery notice: the waiting jobs have not failed
        self.assertIn("Subject: meanwhile", inbox[0])
        self.assertEqual(len(self.pids()), 2)  # one module at a time
        self.assertTrue(self.site.traced("External module for name <blocker> waits its turn (running: 1, at most 1 "
                                         "at once)"))
        jobs = self.qadmin("jobs-list").splitlines()
        self.assertEqual(sum(line.endswith("\tblocker@" + DOMAIN) for line in jobs), 4, jobs)

        pids = self.pids()
        self.site.stop()
        self.assertTrue(wait_for(lambda: all(ended(pid) for pid in pids), 20), pids)


if __name__ == "__main__":
    sys.exit(run_tests())
