#!/usr/bin/env python3
"""Real POP3 clients against a site started by qsite on loopback.

Mail is put into the mailboxes with qmaildrop before the site starts. poplib logs in with USER/PASS
and APOP, lists, reads (RETR and TOP: a message with "." lines comes back byte-identical, LIST sizes
equal what RETR delivers, also for a stored file with bare LF line ends), deletes and undoes (DELE +
RSET), and uses the private commands (VERZ, XSENDER, CHPW, CHFW, CHCC, DELALL); curl reads a
message and the list through pop3://; fetchmail fetches and deletes a whole mailbox. Each login lists
the mailbox as it is after arrivals, another session's deletion and a restart.
"""
import os
import poplib
import shutil
import smtplib
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, QvSite, SiteTest, run_tests, wait_for, wait_port  # noqa: E402

QMAILDROP = os.path.join(BIN, "qmaildrop")



DOTS = (b"From: carol@example.org\r\nSubject: dots\r\n\r\n"
        b".leading dot\r\n..two dots\r\n.\r\nmiddle\r\n. \r\nend\r\n")
BIG = b"Subject: big\r\n\r\n" + b"".join(b"line %06d of a longer message\r\n" % i for i in range(8000))
# Stored as is: bare LF line ends, which RETR sends as CR LF.
RAW = b"Subject: raw\n\nline a\nline b\r\nline c\n.\r\n"


def drop(site, mailbox, message, raw=False, sender="carol@example.org"):
    args = [QMAILDROP] + (["--raw"] if raw else []) + ["--from", sender, site.mail, mailbox]
    r = subprocess.run(args, input=message, capture_output=True, timeout=60, env=site.env)
    if r.returncode != 0:
        raise RuntimeError("qmaildrop: %r" % (r,))
    return r.stdout.decode().strip()


def connect(site):
    return poplib.POP3("127.0.0.1", site.pop3, timeout=30)


def login(site, user, password):
    p = connect(site)
    p.user(user)
    p.pass_(password)
    return p


def message_lines(original):
    return original.rstrip(b"\r\n").split(b"\r\n")


def check_poplib(check, site, ids):
    p = login(site, "alice", "secret")
    count, total = p.stat()
    check(count == 3, "STAT counts 3: %r" % count)
    _, listing, _ = p.list()
    sizes = {int(n): int(s) for n, s in (line.split() for line in listing)}
    _, uidl, _ = p.uidl()
    check([line.split()[1].decode() for line in uidl] == ids, "UIDL gives the stored ids: %r" % uidl)
    got = {}
    for n in (1, 2, 3):
        _, lines, octets = p.retr(n)
        got[n] = lines
        check(octets == sizes[n], "LIST size of %d equals RETR's octets: %d %d" % (n, sizes[n], octets))
        check(lines[0] == b"X-UIDL: " + ids[n - 1].encode(), "X-UIDL first: %r" % lines[0])
    check(total == sum(sizes.values()), "STAT total is the sum of the sizes")
    check(got[1][1:] == message_lines(DOTS), "dot lines come back byte-identical: %r" % got[1][1:])
    check(got[2][1:] == message_lines(BIG), "the long message comes back whole")
    check(got[3][1:] == [b"Subject: raw", b"", b"line a", b"line b", b"line c"], "bare LF: %r" % got[3])
    _, top, _ = p.top(1, 2)
    check(top[1:] == [b"From: carol@example.org", b"Subject: dots", b"", b".leading dot", b"..two dots"],
          "TOP 1 2: %r" % top)
    # DELE + RSET, then QUIT: nothing goes.
    p.dele(1)
    p.dele(2)
    check(len(p.list()[1]) == 1, "LIST hides deleted messages")
    _, uidl, _ = p.uidl()
    check([line.split()[1].decode() for line in uidl] == ids,
          "UIDL still names the deleted messages: %r" % uidl)
    try:
        p.dele(1)
        check(False, "DELE of a deleted message is an error")
    except poplib.error_proto:
        pass
    p.rset()
    p.quit()
    p = login(site, "alice", "secret")
    check(p.stat()[0] == 3, "DELE + RSET + QUIT removed nothing")
    # A session that breaks off deletes nothing.
    p.dele(1)
    p.close()
    p = login_retry(site, "alice", "secret")
    check(p.stat()[0] == 3, "a dropped session removed nothing")
    p.quit()
    return got


def login_retry(site, user, password):
    """Logs in once the previous session of the mailbox has given its lock back."""
    for _ in range(200):
        try:
            return login(site, user, password)
        except poplib.error_proto as e:
            if b"Mailbox locked" not in e.args[0]:
                raise
        time.sleep(0.05)
    raise RuntimeError("mailbox stays locked")


def check_apop_and_private_commands(check, site):
    p = connect(site)
    check(p.getwelcome().startswith(b"+OK Quorvex.3 TR0303<"), "greeting: %r" % p.getwelcome())
    check(p._shortcmd("VERZ") == b"+OK 0220", "VERZ before login")
    resp = p.apop("alice", "secret")
    check(resp == b"+OK alice has 3 messages.", "APOP login: %r" % resp)
    check(p._shortcmd("XSENDER 1") == b"+OK <carol@example.org>", "XSENDER")
    check(p._shortcmd("CHPW n3w-pass") == b"+OK Please use CHPW to confirm the new password again.", "CHPW 1")
    check(p._shortcmd("CHPW n3w-pass") == b"+OK Password changed.", "CHPW 2")
    check(p._shortcmd("CHFW dave@example.net") == b"+OK ", "CHFW")
    check(p._shortcmd("CHCC dave@example.net") == b"+OK ", "CHCC")
    check(p._shortcmd("CHFW") == b"+OK ", "CHFW without an address clears")
    try:
        p._shortcmd("CHFW nohost")
        check(False, "CHFW without a host is refused")
    except poplib.error_proto as e:
        check(e.args[0] == b"-ERR Parameter error. Please try CHFW user@host or CHFW", "CHFW refusal: %r" % e)
    p.dele(3)
    p.quit()
    try:
        login(site, "alice", "secret")
        check(False, "the old password no longer logs in")
    except poplib.error_proto:
        pass
    p = login(site, "alice", "n3w-pass")
    check(p.stat()[0] == 2, "DELE + QUIT removed message 3")
    p.quit()


def check_curl(check, site, got):
    base = "pop3://127.0.0.1:%d/" % site.pop3
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "alice:n3w-pass", base + "1"], capture_output=True,
                       timeout=90)
    check(r.returncode == 0, "curl RETR: %r" % (r.stderr,))
    check(r.stdout == b"\r\n".join(got[1]) + b"\r\n", "curl receives message 1 as poplib did: %r" % r.stdout[:200])
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "alice:n3w-pass", base], capture_output=True,
                       timeout=90)
    check(r.returncode == 0 and r.stdout.startswith(b"1 ") and len(r.stdout.splitlines()) == 2,
          "curl LIST: %r %r" % (r.stdout, r.stderr))


def check_fetchmail(check, site, work):
    out = os.path.join(work, "fetched")
    os.makedirs(out)
    store = os.path.join(work, "store.sh")
    with open(store, "w") as f:
        f.write('#!/bin/sh\ncat > "$1/msg.$$"\n')
    os.chmod(store, 0o700)
    rc = os.path.join(work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('set no bouncemail\n'
                'poll 127.0.0.1 with proto POP3 service %d timeout 60 no uidl:\n'
                '  user "bob" there with password "builder" is "bob" here\n'
                '  options fetchall no keep sslproto ""\n'
                '  mda "%s %s"\n' % (site.pop3, store, out))
    os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
    env = dict(os.environ, HOME=work)
    r = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-N", "-d0", "--pidfile", os.path.join(work, "pid")],
                       capture_output=True, text=True, timeout=300, env=env)
    check(r.returncode == 0, "fetchmail fetched: %r %r" % (r.stdout, r.stderr))
    files = sorted(os.listdir(out))
    check(len(files) == 3, "fetchmail delivered 3 messages: %r" % files)
    bodies = b"".join(open(os.path.join(out, name), "rb").read() for name in files)
    for marker in (b"Subject: bob 0", b"Subject: bob 1", b"Subject: bob 2", b"line 007999 of a longer"):
        check(marker in bodies, "fetched mail holds %r" % marker)
    p = login_retry(site, "bob", "builder")
    check(p.stat()[0] == 0, "fetchmail emptied the mailbox")
    p.quit()


def check_listing_follows_the_mailbox(check, site):
    """Each login lists the mailbox as it is: after arrivals, after another session's deletion and
    after a restart of the engine with a message put in while it was down."""
    def listing(expected, what):
        p = login_retry(site, "frank", "frank-pw")
        count, total = p.stat()
        _, uidl, _ = p.uidl()
        _, lines, _ = p.list()
        sizes = [int(line.split()[1]) for line in lines]
        octets = [p.retr(n)[2] for n in range(1, count + 1)]
        p.quit()
        check(count == expected and len(uidl) == count, "%s: %d messages listed: %r" % (what, expected, uidl))
        check(sizes == octets and total == sum(sizes), "%s: LIST sizes are RETR's octets and STAT their sum" % what)
        return [line.split()[1] for line in uidl]

    first = listing(2, "first login")
    s = smtplib.SMTP("127.0.0.1", site.smtp, timeout=30)
    for i in range(2):
        s.sendmail("carol@example.org", ["frank@pop.test"], b"Subject: frank new %d\r\n\r\nnew\r\n" % i)
    s.quit()

    def delivered():
        p = login_retry(site, "frank", "frank-pw")
        count = p.stat()[0]
        p.quit()
        return count == 4
    wait_for(delivered, 60)
    arrived = listing(4, "after arrivals")
    check(arrived[:2] == first, "arrivals come after the messages listed before")
    p = login_retry(site, "frank", "frank-pw")
    p.dele(2)
    p.quit()
    after = listing(3, "after another session's deletion")
    check(after == [arrived[0]] + arrived[2:], "the deleted message is gone: %r" % after)
    site.stop()
    drop(site, "frank", b"Subject: frank while down\r\n\r\nhello\r\n")
    site.start()
    check(wait_port(site.pop3), "POP3 answers after the restart")
    restarted = listing(4, "after a restart")
    check(restarted[:3] == after, "the restarted engine lists the same messages, then the new one")


class Pop3ClientsTest(SiteTest):
    def test_real_clients(self):
        check = self.check
        work = tempfile.mkdtemp(prefix="pop3_clients_")
        site = QvSite("vhPop", "pop.test")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        self.addCleanup(site.remove)
        site.add_mailbox("alice", "secret")
        site.add_mailbox("bob", "builder")
        site.add_mailbox("erin", "erin-pw")
        ids = [drop(site, "alice", DOTS), drop(site, "alice", BIG), drop(site, "alice", RAW, raw=True)]
        for i in range(3):
            drop(site, "bob", b"Subject: bob %d\r\n\r\nhello\r\n" % i + (BIG if i == 2 else b""))
        for i in range(2):
            drop(site, "erin", b"Subject: erin %d\r\n\r\nhi\r\n" % i)
        site.add_mailbox("frank", "frank-pw")
        for i in range(2):
            drop(site, "frank", b"Subject: frank %d\r\n\r\nhi\r\n" % i)
        site.start()
        check(wait_port(site.pop3), "POP3 answers")
        got = check_poplib(check, site, ids)
        check_apop_and_private_commands(check, site)
        check_curl(check, site, got)
        check_fetchmail(check, site, work)
        # DELALL + QUIT empties a mailbox.
        p = login(site, "erin", "erin-pw")
        check(p._shortcmd("DELALL") == b"+OK ", "DELALL")
        check(p.stat()[0] == 0, "DELALL marks every message")
        p.quit()
        p = login_retry(site, "erin", "erin-pw")
        check(p.stat()[0] == 0, "DELALL + QUIT emptied the mailbox")
        p.quit()
        trace = site.trace()
        for secret in ("secret", "n3w-pass", "builder", "erin-pw"):
            check(secret not in trace, "no password %s in the trace log" % secret)
        check_listing_follows_the_mailbox(check, site)


if __name__ == "__main__":
    sys.exit(run_tests())
