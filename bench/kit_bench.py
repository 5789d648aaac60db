#!/usr/bin/env python3
"""The peer kit's load against a Quorvex site, with the ratios to the peers (run by hand, not by ctest).

Starts a site (its own installation root, free ports, one mailbox) and runs the kit's pieces against
it: smtp-load.sh at 1 and 20 sessions (acceptance, and end to end until POP3 STAT shows every
message), pop3-load.py at 1 session, the time of a POP3 login + STAT on the filled mailbox, and the
kit's fsync-bench.py (the raw fsync limit, serial and 20 writers: always measured). When the kit's
peers run (its setup-peers.sh wrote /var/tmp/bench-peers/peers.env and their ports answer), the same
load runs against Postfix and Dovecot in the same sitting and the ratios are printed.

    bench/kit_bench.py [--kit DIR] [--count N] [--size BYTES] [--build DIR] [--runs N]

--kit defaults to ../shared/bench-peers beside the repository, or ../../shared/bench-peers (found from this
script's place).
--build names the build whose programs run the site (another tree's build measures that tree).
--runs repeats the whole sitting (fsync limits, the site, the peers) and prints each run's line and
the medians with their ranges: on a shared machine one run says little.

smtp-source comes from Debian's postfix package, unpacked by bench/fetch-smtp-source.sh (Postfix itself
is installed only by the kit's setup-peers.sh, for the peer side).
"""
import argparse
import os
import poplib
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The kit sits beside the repository, ../shared/bench-peers from its root, or one folder further up
# from a worktree kept in a folder of worktrees.
KIT_PLACES = [os.path.normpath(os.path.join(HERE, *up, "shared", "bench-peers")) for up in (("..", ".."),
                                                                                          ("..", "..", ".."))]
DEFAULT_KIT = next((p for p in KIT_PLACES if os.path.isdir(p)), KIT_PLACES[0])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))


def values(text):
    out = {}
    for line in text.splitlines():
        if "=" in line and " " not in line.split("=", 1)[0]:
            key, value = line.split("=", 1)
            out[key] = value
    return out


def run(args, env=None, timeout=1800):
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        print("failed: %s\n%s%s" % (" ".join(args), r.stdout, r.stderr), file=sys.stderr)
    return values(r.stdout)


def number(d, key):
    try:
        return float(d.get(key, "nan"))
    except ValueError:
        return float("nan")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def login_stat_ms(port, user, password, tries=5):
    best = float("inf")
    for _ in range(tries):
        start = time.monotonic()
        pop = poplib.POP3("127.0.0.1", port, timeout=120)
        pop.user(user)
        pop.pass_(password)
        pop.stat()
        best = min(best, (time.monotonic() - start) * 1000)
        pop.quit()
    return best


def main():
    parser = argparse.ArgumentParser(description="The peer kit's load against a Quorvex site, beside the peers.")
    parser.add_argument("--kit", default=DEFAULT_KIT, help="the peer kit's folder (default: %(default)s)")
    parser.add_argument("--count", type=int, default=2000, help="messages per SMTP case (default: %(default)s)")
    parser.add_argument("--size", type=int, default=5000, help="body bytes per message (default: %(default)s)")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="the build that runs the site")
    parser.add_argument("--runs", type=int, default=1, help="sittings, printed with medians (default: 1)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    os.environ.setdefault("QV_BINARY_DIR", os.path.abspath(args.build))

    out = subprocess.run([os.path.join(HERE, "fetch-smtp-source.sh"), args.build], capture_output=True, text=True,
                         check=True)
    sbin = out.stdout.strip().splitlines()[-1]
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(sbin, "..", "lib", "postfix"))
    env["PATH"] = sbin + os.pathsep + env.get("PATH", "")
    smtp_source = os.path.join(sbin, "smtp-source")
    kit_env = dict(env)

    sittings = []
    for run_number in range(1, args.runs + 1):
        sitting = one_sitting(args, kit_env, smtp_source)
        sittings.append(sitting)
        if args.runs > 1:
            print("run %d, %s, load %.1f-%.1f: fsync %.0f/%.0f files/s; %s" % (
                run_number, time.strftime("%H:%M:%S"), sitting["load"][0], sitting["load"][1], sitting["fsync"][1],
                sitting["fsync"][20], "; ".join("%s %.1f/%.1f" % (key, sitting["ours"][key],
                                                                   sitting["peers"][key] if sitting["peers"] else
                                                                   float("nan")) for _, key in ROWS)), flush=True)
    if args.runs == 1:
        print_sitting(args, sittings[0])
    else:
        print_medians(args, sittings)
    return 0


ROWS = [("SMTP accept, 1 session (msg/s)", "accept1"), ("SMTP accept, 20 sessions (msg/s)", "accept20"),
        ("end to end, 20 sessions (msg/s)", "e2e20"), ("POP3 RETR, 1 session (msg/s)", "retr1"),
        ("POP3 login + STAT (ms, best of 5)", "login")]


def one_sitting(args, kit_env, smtp_source):
    from qv_site import QvSite  # noqa: E402

    load_before = os.getloadavg()
    fsync = {}
    for writers in (1, 20):
        d = run([sys.executable, os.path.join(args.kit, "fsync-bench.py"), "--writers", str(writers)])
        fsync[writers] = number(d, "fsync_files_per_s")

    # The site refuses mail only on a disk 99% full (not at its usual 95%): a shared build machine's
    # disk is often fuller than that, and the figures are about throughput, not the disk check.
    site = QvSite("vhBench", "bench.test", settings={"DiskFreespaceRatio": ("dword", "100")})
    try:
        site.add_mailbox("bench", "bench")
        site.start()
        ours = measure_with_source(args.kit, kit_env, smtp_source, site.smtp, site.pop3, "bench.test", "bench",
                                   "bench", args.count, args.size)
    finally:
        site.remove()

    peers = None
    peer_env = "/var/tmp/bench-peers/peers.env"
    if os.path.exists(peer_env):
        p = {}
        for line in open(peer_env):
            if "=" in line:
                k, v = line.strip().split("=", 1)
                p[k] = v.strip("'\"")
        sp, pp = int(p.get("PEER_SMTP_PORT", 2526)), int(p.get("PEER_POP3_PORT", 2110))
        if port_open(sp) and port_open(pp):
            if p.get("PEER_MAILDIR"):
                subprocess.run(["rm", "-rf", p["PEER_MAILDIR"]])
            peers = measure_with_source(args.kit, kit_env, smtp_source, sp, pp, p.get("PEER_DOMAIN", "peer.test"),
                                        p.get("PEER_USER", "benchuser"), p.get("PEER_PASSWORD", "benchpass"),
                                        args.count, args.size)

    load_after = os.getloadavg()
    return {"fsync": fsync, "ours": ours, "peers": peers, "load": (load_before[0], load_after[0])}


def ratio(ours, peer):
    return ours / peer if peer and peer == peer else float("nan")


def print_sitting(args, sitting):
    fsync, ours, peers = sitting["fsync"], sitting["ours"], sitting["peers"]
    print("%d x %d B, one sitting; fsync limit: %.0f files/s serial, %.0f files/s with 20 writers"
          % (args.count, args.size, fsync[1], fsync[20]))
    # The figures are only as good as the machine was quiet: its load is printed with them.
    print("machine: %d cores; load average %.1f at the start, %.1f at the end (1 min)"
          % (os.cpu_count() or 0, sitting["load"][0], sitting["load"][1]))
    print("%-34s %12s %12s %8s" % ("case", "quorvex", "peer", "ratio"))
    for name, key in ROWS:
        peer = peers[key] if peers else float("nan")
        print("%-34s %12.1f %12.1f %8.2f" % (name, ours[key], peer, ratio(ours[key], peer)))
    print("%-34s %12.1f %12s %8.2f" % ("SMTP accept, 20 sessions / fsync limit", ours["accept20"], "",
                                        ratio(ours["accept20"], fsync[20])))
    if not peers:
        print("(no peers running: start them with the kit's setup-peers.sh for the peer column)")


def print_medians(args, sittings):
    def spread(values):
        values = [v for v in values if v == v]
        if not values:
            return "nan"
        return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values)) if max(values) < 10 else \
            "%.0f (%.0f-%.0f)" % (statistics.median(values), min(values), max(values))

    loads = [v for s in sittings for v in s["load"]]
    print("%d x %d B, %d runs; medians (range); load average %.1f-%.1f (1 min)"
          % (args.count, args.size, len(sittings), min(loads), max(loads)))
    print("fsync limit: %s files/s serial, %s files/s with 20 writers"
          % (spread([s["fsync"][1] for s in sittings]), spread([s["fsync"][20] for s in sittings])))
    print("%-34s %20s %20s %20s" % ("case", "quorvex", "peer", "ratio"))
    for name, key in ROWS:
        ours = [s["ours"][key] for s in sittings]
        peers = [s["peers"][key] if s["peers"] else float("nan") for s in sittings]
        print("%-34s %20s %20s %20s" % (name, spread(ours), spread(peers),
                                          spread([ratio(o, p) for o, p in zip(ours, peers)])))


def measure_with_source(kit, env, smtp_source, smtp, pop3, domain, user, password, count, size):
    counter = "%s %d %s %s" % (os.path.join(kit, "pop3-count.py"), pop3, user, password)
    result = {}
    for sessions in (1, 20):
        d = run(["bash", os.path.join(kit, "smtp-load.sh"), "--smtp-source", smtp_source, "--count-cmd", counter,
                 "--poll", "0.1", str(smtp), domain, user, str(count), str(sessions), str(size)], env=env)
        result["accept%d" % sessions] = number(d, "smtp_accept_msgs_per_s")
        result["e2e%d" % sessions] = number(d, "end_to_end_msgs_per_s")
    d = run([sys.executable, os.path.join(kit, "pop3-load.py"), str(pop3), user, password, "--sessions", "1"])
    result["retr1"] = number(d, "pop3_retr_msgs_per_s")
    result["login"] = login_stat_ms(pop3, user, password)
    return result


if __name__ == "__main__":
    sys.exit(main())
