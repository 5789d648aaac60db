#!/usr/bin/env python3
"""The console against a running site: starts a site of its own and runs the console's site test
(brondel_console_site_qtest) with the site's administration and SMTP ports, key file and domain: a
mailbox and a virtual host with a virtual mailbox are added in the console and receive mail by SMTP."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import SiteTest, run_console_program, run_tests  # noqa: E402


class ConsoleSiteTest(SiteTest):
    def test_console_against_a_site(self):
        run_console_program(self, "brondel_console_site_qtest", "vhCons", "cons.test")


if __name__ == "__main__":
    sys.exit(run_tests())
