#!/usr/bin/env python3
"""SMTP acceptance and POP3 retrieval benchmark on loopback (run by hand, not by ctest).

Starts a site with qsite (its own installation root, free ports) and measures:
  - SMTP acceptance with Postfix's smtp-source as the load generator: messages per second for 1 and
    20 concurrent sessions, 5 KB messages to a local mailbox; the same load against Postfix's
    smtp-sink (a peer that accepts and discards) is printed beside it as the reference;
  - latency percentiles of one message (connect to the "250" of DATA) for 1 and 20 concurrent
    clients, measured by a small client of this script;
  - POP3 retrieval: messages per second of RETR over the delivered mailbox.

    bench/smtp_bench.py [--messages N] [--build DIR]
smtp-source and smtp-sink come from Debian's postfix package, unpacked by bench/fetch-smtp-source.sh
(Postfix itself is never installed or run).
"""
import argparse
import os
import poplib
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

MESSAGE_SIZE = 5 * 1024


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def postfix_tools(build):
    out = subprocess.run([os.path.join(HERE, "fetch-smtp-source.sh"), build], capture_output=True, text=True,
                         check=True)
    sbin = out.stdout.strip().splitlines()[-1]
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(sbin, "..", "lib", "postfix"))
    return sbin, env


def run_source(sbin, env, port, sessions, messages, recipient):
    args = [os.path.join(sbin, "smtp-source"), "-s", str(sessions), "-m", str(messages), "-l", str(MESSAGE_SIZE),
            "-f", "load@remote.example", "-t", recipient, "-M", "bench.example", "127.0.0.1:%d" % port]
    start = time.monotonic()
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=1800)
    elapsed = time.monotonic() - start
    if r.returncode != 0:
        print("smtp-source failed:", r.stdout, r.stderr)
        return float("nan")
    return messages / elapsed if elapsed > 0 else float("nan")


def latency_run(port, clients, per_client, recipient):
    """Each client sends its messages one session each; returns the seconds of every message."""
    body = b"Subject: latency\r\n\r\n" + (b"x" * 78 + b"\r\n") * (MESSAGE_SIZE // 80) + b".\r\n"
    times = []
    lock = threading.Lock()

    def reply(f):
        line = f.readline()
        while len(line) > 3 and line[3:4] == b"-":
            line = f.readline()
        return line

    def one():
        for _ in range(per_client):
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                f = s.makefile("rb")
                reply(f)
                for command in (b"HELO bench.example", b"MAIL FROM:<load@remote.example>",
                                b"RCPT TO:<%s>" % recipient.encode(), b"DATA"):
                    s.sendall(command + b"\r\n")
                    reply(f)
                s.sendall(body)
                ok = reply(f).startswith(b"250")
                elapsed = time.monotonic() - start
                s.sendall(b"QUIT\r\n")
                reply(f)
            if ok:
                with lock:
                    times.append(elapsed)

    threads = [threading.Thread(target=one) for _ in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return times, time.monotonic() - start


def pop3_retrieval(port, user, password, expected, idle=15.0):
    """Waits until the mailbox holds `expected` messages (or stops growing for `idle` seconds), then
    RETRs them all; messages per second."""
    count = 0
    last_change = time.monotonic()
    while time.monotonic() - last_change < idle:
        pop = poplib.POP3("127.0.0.1", port, timeout=60)
        pop.user(user)
        pop.pass_(password)
        now, _ = pop.stat()
        pop.quit()
        if now != count:
            count, last_change = now, time.monotonic()
        if count >= expected:
            break
        time.sleep(0.5)
    if count == 0:
        return float("nan"), 0
    pop = poplib.POP3("127.0.0.1", port, timeout=60)
    pop.user(user)
    pop.pass_(password)
    start = time.monotonic()
    for i in range(1, count + 1):
        pop.retr(i)
    elapsed = time.monotonic() - start
    pop.quit()
    return count / elapsed, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=2000, help="messages per smtp-source run")
    parser.add_argument("--latency-messages", type=int, default=200, help="messages per latency run")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = parser.parse_args()
    os.environ.setdefault("QV_BINARY_DIR", os.path.abspath(args.build))
    from qv_site import QvSite, free_port, wait_port  # noqa: E402

    sbin, tool_env = postfix_tools(args.build)
    site = QvSite("vhBench", "bench.test")
    sink = None
    try:
        site.add_mailbox("bench", "bench")
        site.start()
        sink_port = free_port()
        sink_args = [os.path.join(sbin, "smtp-sink")]
        if os.geteuid() == 0:
            sink_args += ["-u", "nobody"]  # smtp-sink refuses to run as root without a user to become
        sink = subprocess.Popen(sink_args + ["127.0.0.1:%d" % sink_port, "1000"], env=tool_env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(sink_port)

        print("SMTP acceptance, %d-byte messages, smtp-source as the load generator" % MESSAGE_SIZE)
        print("%-12s %14s %14s" % ("sessions", "quorvex msg/s", "smtp-sink msg/s"))
        sent = 0
        for sessions in (1, 20):
            ours = run_source(sbin, tool_env, site.smtp, sessions, args.messages, "bench@bench.test")
            sent += args.messages
            peer = run_source(sbin, tool_env, sink_port, sessions, args.messages, "bench@bench.test")
            print("%-12d %14.1f %14.1f" % (sessions, ours, peer))

        print("\nLatency of one message (connect to the 250 of DATA)")
        print("%-8s %8s %8s %8s %8s %10s" % ("clients", "p50 ms", "p90 ms", "p99 ms", "max ms", "msg/s"))
        for clients in (1, 20):
            per_client = max(1, args.latency_messages // clients)
            times, elapsed = latency_run(site.smtp, clients, per_client, "bench@bench.test")
            sent += len(times)
            print("%-8d %8.2f %8.2f %8.2f %8.2f %10.1f" % (
                clients, 1000 * percentile(times, 50), 1000 * percentile(times, 90), 1000 * percentile(times, 99),
                1000 * max(times) if times else float("nan"), len(times) / elapsed if elapsed else float("nan")))

        rate, count = pop3_retrieval(site.pop3, "bench", "bench", sent)
        print("\nPOP3 retrieval: %d messages, %.1f msg/s (RETR)" % (count, rate))
    finally:
        if sink:
            sink.terminate()
            sink.wait()
        site.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
