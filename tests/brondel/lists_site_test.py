#!/usr/bin/env python3
"""The console's mailing lists against a running site: starts a site of its own with the mailbox "dora" and
runs the console's list test (brondel_lists_site_qtest) with the site's administration and SMTP ports, key
file and domain: a list and a member added in the console receive a posting sent by swaks."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import SiteTest, run_console_program, run_tests  # noqa: E402


class ListsSiteTest(SiteTest):
    def test_lists_console_against_a_site(self):
        run_console_program(self, "brondel_lists_site_qtest", "vhConsLists", "lists.test", [("dora", "dora pw")])


if __name__ == "__main__":
    sys.exit(run_tests())
