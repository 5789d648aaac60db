#!/usr/bin/python3
"""Account helper binding: a helper next to the program is loaded by absolute path and its exports
bound one by one; a missing helper is a supported state; a broken one is reported, not fatal."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

QSYSINFO = os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "qsysinfo")

# A helper on a domain member: join status 3, controller DC01. Only some exports exist.
FAKE_HELPER = r"""
#include <stdint.h>
#include <string.h>
static void put(uint16_t* out, const char* s) { while (*s) *out++ = (uint16_t)*s++; *out = 0; }
void WinGetDomainName(uint16_t* name, uint32_t* status) {
  if (status) *status = 0;
  if (!name) return;
  put(name, "CORP");
  if (status) *status = 3;
}
uint32_t WinGetPDC(const uint16_t* domain, uint16_t* name) {
  if (domain[0] != 'C') { name[0] = 0; return 1355; }
  put(name, "DC01");
  return 0;
}
int WinIsUserAdmin(void) { return 1; }
"""


def parse(output):
    return dict(line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
                for line in output.splitlines())


class AccountHelperTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvhelper.")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.program = os.path.join(self.bin, "qsysinfo")
        shutil.copy2(QSYSINFO, self.program)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def build_helper(self, path):
        source = os.path.join(self.dir, "helper.c")
        with open(source, "w") as f:
            f.write(FAKE_HELPER)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", path, source], check=True)

    def run_tool(self, *args, cwd=None):
        r = subprocess.run([self.program, *args], capture_output=True, text=True, timeout=60,
                           cwd=cwd or self.dir, env=dict(os.environ, LD_LIBRARY_PATH=self.dir))
        self.assertEqual(r.returncode, 0, r.stderr)
        return parse(r.stdout)

    def test_no_helper_is_a_supported_state(self):
        # A helper in the current folder or on LD_LIBRARY_PATH is never picked up.
        self.build_helper(os.path.join(self.dir, "libHarnwick.so"))
        info = self.run_tool()
        self.assertEqual(info["account-helper"], "none")
        self.assertEqual(info["domain"], "")
        self.assertEqual(info["exports"], "")
        self.assertEqual(info["account-server"], info["computer"])
        self.assertEqual(info["program"], self.program)

    def test_helper_next_to_the_program(self):
        path = os.path.join(self.bin, "libHarnwick.so")
        self.build_helper(path)
        info = self.run_tool()
        self.assertEqual(info["account-helper"], path)
        self.assertEqual(info["exports"], "WinIsUserAdmin WinGetDomainName WinGetPDC")
        self.assertEqual(info["domain"], "CORP")
        self.assertEqual(info["account-server"], "DC01")

    def test_helper_under_the_install_prefix(self):
        path = os.path.join(self.dir, "lib", "quorvex", "libHarnwick.so")
        self.build_helper(path)
        info = self.run_tool()
        self.assertEqual(info["account-helper"], path)
        self.assertEqual(info["account-server"], "DC01")

    def test_broken_helper_is_reported_and_left_out(self):
        with open(os.path.join(self.bin, "libHarnwick.so"), "w") as f:
            f.write("not a library\n")
        info = self.run_tool()
        self.assertEqual(info["account-helper"], "unloadable")
        self.assertEqual(info["exports"], "")
        self.assertEqual(info["account-server"], info["computer"])

    def test_relative_helper_path_is_refused(self):
        self.build_helper(os.path.join(self.dir, "libHarnwick.so"))
        info = self.run_tool("--helper", "libHarnwick.so")
        self.assertEqual(info["account-helper"], "unloadable")


if __name__ == "__main__":
    sys.exit(run_tests())
