#!/usr/bin/env python3
"""qmaildrop processes started together into one site's folder: each draws its own message ids, so every
one of them stores every message, under an id of its own, with its own text in its file."""
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QvSite, SiteTest, run_tests, wait_for  # noqa: E402

QMAILDROP = os.path.join(BIN, "qmaildrop")
PROCESSES = 12
COPIES = 6


def reading_stdin(pid):
    """Whether the process waits in a read of its standard input (true when the system does not say)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return True
    return fields[:2] == ["0", "0x0"] if fields and fields[0] != "running" else False


class QmaildropTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhDrop", "drop.test")
        self.addCleanup(self.site.remove)
        self.site.add_mailbox("alice", "pw-alice")
        # A site that has run once: every table is made (qmaildrop only stores into them).
        self.site.start()
        self.site.stop()

    def test_processes_started_together_store_every_message_under_ids_of_their_own(self):
        procs = []
        for n in range(PROCESSES):
            procs.append((n, subprocess.Popen([QMAILDROP, "--copies", str(COPIES), self.site.mail, "alice"],
                                              env=self.site.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE)))
        for n, proc in procs:
            proc.stdin.write(b"Subject: drop %d\r\n\r\nfrom process %d\r\n" % (n, n))
            proc.stdin.flush()
        # Every process waits for the end of its message; then all of them get it at once and draw
        # their first ids in the same millisecond.
        wait_for(lambda: all(reading_stdin(proc.pid) for _, proc in procs), 30)
        for _, proc in procs:
            proc.stdin.close()
        ids = {}
        for n, proc in procs:
            with proc.stdout, proc.stderr:
                out, err = proc.stdout.read(), proc.stderr.read()
            proc.wait(timeout=120)
            self.check(proc.returncode == 0, "qmaildrop %d exited %d: %s" % (n, proc.returncode, err.decode()))
            for line in out.decode().split():
                self.check(line not in ids, "id %s of process %d also drawn by process %s" % (line, n, ids.get(line)))
                ids[line] = n
        self.assertEqual(len(ids), PROCESSES * COPIES)
        for text, n in ids.items():
            with open(os.path.join(self.site.mail, "SPOOL", "B%s.EML" % text), "rb") as f:
                self.check(b"from process %d\r\n" % n in f.read(), "the file of %s holds process %d's text" % (text, n))
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.site.mail, "DB", "Quorvex.db"), uri=True)
        try:
            entries = db.execute('SELECT COUNT(*) FROM "M_MailBox"').fetchone()[0]
        finally:
            db.close()
        self.assertEqual(entries, PROCESSES * COPIES)


if __name__ == "__main__":
    sys.exit(run_tests())
