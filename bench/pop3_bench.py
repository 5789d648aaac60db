#!/usr/bin/env python3
"""POP3 retrieval benchmark on loopback (run by hand, not by ctest).

Starts a site with qsite (its own installation root, free ports), puts N messages of a given size
into each of C mailboxes with qmaildrop, then measures with poplib:
  - the first LIST of a full mailbox (the sizes are computed from the message files);
  - RETR of every message: messages per second and megabytes per second, for 1 client and for C
    concurrent clients (one mailbox each: a mailbox is open in one session at a time);
  - the same for TOP n 10.

    bench/pop3_bench.py [--messages N] [--size BYTES] [--clients C] [--build DIR]
"""
import argparse
import os
import poplib
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))


def message(size):
    line = b"x" * 76 + b"\r\n"
    body = line * max(1, size // len(line))
    return b"From: load@bench.example\r\nSubject: pop3 bench\r\n\r\n" + body


def fill(site, qmaildrop, mailbox, count, size):
    subprocess.run([qmaildrop, "--copies", str(count), site.mail, mailbox], input=message(size), check=True,
                   capture_output=True, timeout=3600)


def retrieve(port, user, password, command, results, index):
    p = poplib.POP3("127.0.0.1", port, timeout=120)
    p.user(user)
    p.pass_(password)
    start = time.monotonic()
    listing = p.list()[1]
    list_seconds = time.monotonic() - start
    octets = 0
    start = time.monotonic()
    for line in listing:
        n = int(line.split()[0])
        octets += (p.retr(n) if command == "RETR" else p.top(n, 10))[2]
    seconds = time.monotonic() - start
    p.quit()
    results[index] = (len(listing), octets, seconds, list_seconds)


def run(site, users, command):
    results = [None] * len(users)
    threads = [threading.Thread(target=retrieve, args=(site.pop3, u, "pw-" + u, command, results, i))
               for i, u in enumerate(users)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - start
    messages = sum(r[0] for r in results)
    octets = sum(r[1] for r in results)
    first_list = max(r[3] for r in results)
    return messages / wall, octets / wall / 1e6, first_list


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=500)
    ap.add_argument("--size", type=int, default=5 * 1024)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    os.environ["QV_BINARY_DIR"] = os.path.abspath(args.build)
    from qv_site import QvSite  # noqa: E402 (reads QV_BINARY_DIR)

    qmaildrop = os.path.join(os.path.abspath(args.build), "qmaildrop")
    site = QvSite("vhBench", "bench.test")
    try:
        users = ["user%02d" % i for i in range(args.clients)]
        for u in users:
            site.add_mailbox(u, "pw-" + u)
        start = time.monotonic()
        for u in users:
            fill(site, qmaildrop, u, args.messages, args.size)
        print("stored %d x %d messages of %d bytes in %.1f s" % (len(users), args.messages, args.size,
                                                                  time.monotonic() - start))
        site.start()
        for command in ("RETR", "TOP"):
            for group in (users[:1], users):
                rate, mbps, first_list = run(site, group, command)
                print("%-4s %2d client(s): %8.0f messages/s  %7.1f MB/s  (first LIST of %d: %.3f s)"
                      % (command, len(group), rate, mbps, args.messages, first_list))
                # The messages stay (no DELE), so every round reads the same mailboxes.
    finally:
        site.remove()


if __name__ == "__main__":
    main()
