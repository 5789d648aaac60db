#!/usr/bin/python3
"""Local clients do not keep the administrator out: clients on 127.0.0.1 that each hold a connection to
the administration port and open the next one as soon as the site drops the last, some saying nothing
after the greeting and some sending one byte of a login answer every second, while qadmin, from the
same address, logs in and runs its command. As many of them as the site keeps places for are all
greeted and held; beyond that, the one waiting longest for its login answer, idle or trickling alike,
makes room for a newcomer, and qadmin still gets in within a few seconds."""
import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import QvSite, SiteTest, run_tests, wait_for  # noqa: E402

GREETING = 12               # version, flags and challenge
LOGIN_SECONDS = 10          # qadmin's login and command: well under the 20 s it tries for
HOG_SECONDS = 120           # the clients give up after this long whatever happens


class Client:
    def __init__(self, trickling):
        self.trickling = trickling
        self.sock = None
        self.got = 0
        self.greeted_at = None
        self.next_byte = 0.0


class Hogs:
    """Clients driven by one thread: each keeps one connection to the port and reconnects at once when
    the site closes it. Idle ones read and say nothing; trickling ones, once greeted, send one byte a
    second. Counts connections, greetings, and how long after its greeting the site closed a trickling
    client's connection."""

    def __init__(self, port, idle, trickling):
        self.port = port
        self.clients = [Client(True) for _ in range(trickling)] + [Client(False) for _ in range(idle)]
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.connections = 0
        self.greeted = 0
        self.held = 0               # connections that have been greeted and are open now
        self.trickler_closed_after = []
        self.selector = selectors.DefaultSelector()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def join(self):
        self.stop.set()
        self.thread.join(timeout=60)
        return not self.thread.is_alive()

    def connect(self, client):
        client.got, client.greeted_at = 0, None
        try:
            client.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except OSError:
            client.sock = None
            return
        client.sock.setblocking(False)
        self.selector.register(client.sock, selectors.EVENT_READ, client)
        with self.lock:
            self.connections += 1

    def drop(self, client):
        self.selector.unregister(client.sock)
        client.sock.close()
        client.sock = None
        if client.greeted_at is not None:
            with self.lock:
                self.held -= 1
                if client.trickling:
                    self.trickler_closed_after.append(time.monotonic() - client.greeted_at)

    def read(self, client):
        try:
            data = client.sock.recv(256)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.drop(client)
            return
        client.got += len(data)
        if client.greeted_at is None and client.got >= GREETING:
            client.greeted_at = time.monotonic()
            client.next_byte = client.greeted_at + 1
            with self.lock:
                self.greeted += 1
                self.held += 1

    def run(self):
        deadline = time.monotonic() + HOG_SECONDS
        try:
            while not self.stop.is_set() and time.monotonic() < deadline:
                for client in self.clients:
                    if client.sock is None:
                        self.connect(client)
                for key, _ in self.selector.select(0.05):
                    self.read(key.data)
                now = time.monotonic()
                for client in self.clients:
                    if client.trickling and client.sock is not None and client.greeted_at is not None \
                            and now >= client.next_byte:
                        client.next_byte = now + 1
                        try:
                            client.sock.send(b"\x00")
                        except OSError:
                            pass
        finally:
            for client in self.clients:
                if client.sock is not None:
                    client.sock.close()

    def counts(self):
        with self.lock:
            return self.connections, self.greeted, self.held, list(self.trickler_closed_after)


class AdminIdleConnectionsTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhAdminIdle", "idle.test")
        self.addCleanup(self.site.remove)
        self.print_trace_on_failure(self.site)
        self.site.start()
        self.qadmin("jobs-list")  # the first login, from this machine, sets the password

    def test_qadmin_gets_in_beside_clients_that_hold_the_port(self):
        cases = [
            # (what, idle, trickling, more than the site keeps places for)
            ("48 idle and 8 trickling clients, all held", 48, 8, False),
            ("160 idle and 8 trickling clients, more than the places", 160, 8, True),
        ]
        for what, idle, trickling, beyond in cases:
            with self.subTest(what):
                hogs = Hogs(self.site.admin, idle, trickling)
                hogs.start()
                try:
                    # Every client has its connection, and the site is greeting them.
                    self.wait_until("the clients hold the port",
                                    lambda: hogs.counts()[0] >= idle + trickling and hogs.counts()[1] >= 4)
                    started = time.monotonic()
                    r = self.site.qadmin("jobs-list", password=self.admin_password, timeout=self.command_timeout)
                    took = time.monotonic() - started
                    self.check(r.returncode == 0, "qadmin got in: %d %s" % (r.returncode, r.stderr))
                    self.check(took < LOGIN_SECONDS, "qadmin got in within %d s: %.1f s" % (LOGIN_SECONDS, took))
                    if not beyond:
                        # The site holds them all at once, greeted.
                        self.check(wait_for(lambda: hogs.counts()[2] >= idle + trickling, 30),
                                   "every client greeted and held: %s" % (hogs.counts(),))
                    else:
                        # The clients that trickle bytes lose their places like the idle ones, long
                        # before the 15 s the login may take.
                        self.wait_until("a trickling client dropped", lambda: hogs.counts()[3], 30)
                        self.check(min(hogs.counts()[3]) < 10, "trickling dropped: %s" % hogs.counts()[3])
                        self.check(hogs.counts()[0] > idle + trickling, "the clients were dropped and came again")
                finally:
                    self.check(hogs.join(), "the clients ended")
                if beyond:
                    self.check(self.site.traced("dropped for a newcomer"), "a drop is traced")
                # With the clients gone, the port serves as before.
                self.qadmin("jobs-list")


if __name__ == "__main__":
    sys.exit(run_tests())
