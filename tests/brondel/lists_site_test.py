#!/usr/bin/env python3
"""The console's mailing lists against a running site: starts a site of its own with the mailbox "dora" and
runs the console's list test (brondel_lists_site_qtest) with the site's administration and SMTP ports, key
file and domain: a list and a member added in the console receive a posting sent by swaks."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import run_console_program  # noqa: E402

if __name__ == "__main__":
    sys.exit(run_console_program("brondel_lists_site_qtest", "vhConsLists", "lists.test", [("dora", "dora pw")]))
