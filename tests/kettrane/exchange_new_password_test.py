#!/usr/bin/env python3
"""kettrane-exchange password refuses a new password that the kit's dialog refuses (blank, only
blanks, or longer than the 32 characters a POP3 login takes) before it connects: exit 1 and the
dialog's message on the error output, and no connection reaches the server's port. A new password of
32 characters is sent."""
import os
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, run_tests  # noqa: E402

EXCHANGE = os.path.join(BIN, "kettrane-exchange")
UNUSABLE = "kettrane-exchange: The new password must have 1 to 32 characters and not only blanks.\n"


class ExchangeNewPasswordTest(unittest.TestCase):
    def setUp(self):
        # A server that refuses every connection at its greeting and counts them.
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        self.stopping = False
        self.serving = threading.Thread(target=self.serve)
        self.serving.start()
        self.addCleanup(self.stop_serving)

    def serve(self):
        while True:
            peer, _ = self.server.accept()
            with peer:
                if self.stopping:  # the test's own connection
                    return
                self.connections += 1
                peer.sendall(b"-ERR not here\r\n")

    def stop_serving(self):
        self.stopping = True
        socket.create_connection(("127.0.0.1", self.port)).close()
        self.serving.join()
        self.server.close()

    def exchange(self, new_password):
        return subprocess.run([EXCHANGE, "--port", str(self.port), "password", "127.0.0.1", "demo"],
                              input="old-password\n%s\n" % new_password, capture_output=True, text=True, timeout=60)

    def test_an_unusable_new_password_is_refused_before_connecting(self):
        for what, new_password in (("empty", ""), ("only blanks", "   "), ("33 characters", "x" * 33)):
            with self.subTest(what):
                r = self.exchange(new_password)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", UNUSABLE))
        self.assertEqual(self.connections, 0, "the exchange connected to the server")

    def test_a_new_password_of_32_characters_is_sent(self):
        r = self.exchange("x" * 32)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("1 "), r)  # the greeting was refused
        self.assertEqual(self.connections, 1)


if __name__ == "__main__":
    sys.exit(run_tests())
