#!/usr/bin/env python3
"""Site values an operator stored with another type than their own (`qreg set KEY MaxMailSize sz ...`): the
site never takes them for something else. It starts with those settings' defaults, says which values and
why in its trace log, and leaves them in the key as the operator stored them, through its start and
through administration changes of other settings; a value that guards the site (an administration password
or an IP list it cannot read) refuses the start, naming the value. Lines of its list files that it does
not understand stay in them."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import QREG, QvSite, SiteTest, run_tests  # noqa: E402

WRONG = {
    "MaxMailSize": "5000000",
    "DialupAt": "08:00",
}


class SiteValuesTest(SiteTest):
    def setUp(self):
        self.site = QvSite("vhValues", "values.test")
        self.addCleanup(self.site.remove)
        self.print_trace_on_failure(self.site)
        self.site.add_mailbox("alice", "pw-alice")

    def stored(self):
        r = subprocess.run([QREG, "list", self.site.key], env=self.site.env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [line.split("\t") for line in r.stdout.splitlines()]
        return {fields[0]: fields[1:] for fields in lines if fields and fields[0] in WRONG}

    def test_values_of_another_type_run_as_their_defaults_and_stay_as_stored(self):
        for name, text in WRONG.items():
            self.site.set(name, "sz", text)
        before = self.stored()
        domains = os.path.join(self.site.mail, "DB", "ClassifiedDomains.list")
        with open(domains, "wb") as f:
            f.write(b"a note\r\n64 typo.test\r\n1,trusted.example\r\n")
        self.assertEqual(sorted(before), sorted(WRONG))
        self.site.start()
        settings = self.qadmin("settings-get")
        self.check("MaxMailSize=-1\n" in settings, "MaxMailSize runs as its default: %s" % settings)
        for name, kind in (("MaxMailSize", "REG_DWORD"), ("DialupAt", "REG_BINARY")):
            self.check(self.site.traced("Site value %s of HKLM\\SOFTWARE\\Quorvex3\\vhValues is stored as REG_SZ, "
                                        "not as %s: it is not used" % (name, kind)),
                       "the trace log names %s and why" % name)
        # An administration change of another setting writes the record, and leaves these.
        self.qadmin("settings-set", "IssueRate=300")
        self.site.stop()
        self.assertEqual(self.stored(), before, "the values stay as the operator stored them")
        with open(domains, "rb") as f:
            self.assertEqual(f.read(), b"1,trusted.example\r\na note\r\n64 typo.test\r\n",
                             "every line of the list file stays")

        self.site.set("BrondelAdminPassword", "sz", "secret")
        self.site.set("ClassAFilter", "sz", "10.0.0.0-10.0.0.255")
        with self.assertRaises(RuntimeError) as refused:
            self.site.start()
        self.site.stop()
        for name in ("BrondelAdminPassword", "ClassAFilter"):
            self.assertIn("Site value %s of HKLM\\SOFTWARE\\Quorvex3\\vhValues is stored as REG_SZ, "
                          "not as REG_BINARY" % name, str(refused.exception) + self.site.trace())


if __name__ == "__main__":
    sys.exit(run_tests())
