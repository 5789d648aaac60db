#!/usr/bin/python3
"""Idle connections do not keep the administrator out: six clients on 127.0.0.1 that open a
connection to the administration port, send nothing, and open the next one as soon as the site drops
(or turns away) the last, hold the port while qadmin, from the same address, logs in and runs its
command. The site makes room by dropping the waiting connection that has been silent longest."""
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests  # noqa: E402

HOGS = 6
HOG_SECONDS = 60            # each hog gives up after this long ...
HOG_CONNECTIONS = 1000000   # ... or after this many connections (turned away, they come fast)


class Hogs:
    """Threads that each keep one idle connection open to a port, reconnecting at once."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.greeted = 0      # connections that got the site's greeting
        self.connections = 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(HOGS)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)
        return not any(t.is_alive() for t in self.threads)

    def run(self):
        deadline = time.monotonic() + HOG_SECONDS
        for _ in range(HOG_CONNECTIONS):
            if self.stop.is_set() or time.monotonic() > deadline:
                return
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            except OSError:
                continue
            with self.lock:
                self.connections += 1
            with s:
                self.hold(s)

    def hold(self, s):
        """Reads what comes and says nothing until the site closes the connection or the hogs stop
        (the poll's time-out only lets the stop be seen)."""
        got = 0
        while not self.stop.is_set():
            if not select.select([s], [], [], 0.2)[0]:
                continue
            try:
                data = s.recv(64)
            except OSError:
                return
            if not data:
                return
            if got < 12 <= got + len(data):
                with self.lock:
                    self.greeted += 1
            got += len(data)


class AdminIdleConnectionsTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhAdminIdle", "idle.test")
        self.addCleanup(self.site.remove)
        self.print_trace_on_failure(self.site)
        self.site.start()
        self.qadmin("jobs-list")  # the first login, from this machine, sets the password

    def test_qadmin_gets_in_beside_reconnecting_idle_clients(self):
        hogs = Hogs(self.site.admin)
        hogs.start()
        try:
            # Every place the address has is taken before qadmin comes.
            self.wait_until("the idle clients hold the port", lambda: hogs.greeted >= 4)
            r = self.site.qadmin("jobs-list", password=self.admin_password, timeout=self.command_timeout)
            self.check(r.returncode == 0, "qadmin got in: %d %s" % (r.returncode, r.stderr))
            self.check(hogs.connections > HOGS, "the idle clients were dropped and came again")
        finally:
            self.check(hogs.join(), "the idle clients ended")
        self.check(self.site.traced("dropped for a newcomer"), "a drop is traced")
        # With the idle clients gone, the port serves as before.
        self.qadmin("jobs-list")


if __name__ == "__main__":
    sys.exit(run_tests())
