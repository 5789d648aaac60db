#!/usr/bin/env python3
"""The console's mailing lists against a running site: starts a site of its own with the mailbox "dora" and
runs the console's list test (brondel_lists_site_qtest) with the site's administration and SMTP ports, key
file and domain: a list and a member added in the console receive a posting sent by swaks."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qv_site import BIN, Checks, QvSite  # noqa: E402

PROGRAM = os.path.join(BIN, "tests", "brondel_lists_site_qtest")


def main():
    check = Checks()
    if not os.path.exists(PROGRAM) or shutil.which("swaks") is None:
        check.skip("the console's list test or swaks is not there")
        return check.result()
    site = QvSite("vhConsLists", "lists.test")
    try:
        site.add_mailbox("dora", "dora pw")
        site.start()
        env = dict(site.env, QV_SITE_ADMIN=str(site.admin), QV_SITE_SMTP=str(site.smtp), QV_SITE_DOMAIN="lists.test",
                   QV_SITE_KEY_FILE=os.path.join(site.root, "quorvex.keys"), QV_SITE_ADMIN_PASSWORD="adminpw",
                   QT_QPA_PLATFORM="offscreen")
        r = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=300)
        check(r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout,
              "console list test: %d\n%s\n%s" % (r.returncode, r.stdout[-4000:], r.stderr[-2000:]))
    finally:
        site.remove()
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
