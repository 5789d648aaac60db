#!/usr/bin/python3
"""The account helper library (libHarnwick.so and its old-platform build libLisbarra.so) through its
thirteen exports, called with ctypes in child processes that run under nss_wrapper and pam_wrapper over
files of the test's own, so the machine's accounts are never read or changed: the user list (regular
users only, by the login.defs range, its block layout), membership of the mail groups without regard
to case, password checks (a failure's delay left to the engine) and administrative sets through the PAM
service "quorvex", the group tool run by argument vector through its seam, the event log over a syslog
socket of the test, the failure signals of the list and the membership, and exactly thirteen dynamic
exports."""
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

BIN = os.environ.get("QV_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HELPERS = os.path.join(BIN, "harnwick")
MULTIARCH = "/usr/lib/x86_64-linux-gnu"
NSS_WRAPPER = os.path.join(MULTIARCH, "libnss_wrapper.so")
PAM_WRAPPER = os.path.join(MULTIARCH, "libpam_wrapper.so")
PAM_MATRIX = os.path.join(MULTIARCH, "pam_wrapper", "pam_matrix.so")
PAM_MODULES = "/lib/x86_64-linux-gnu/security"
EXPORTS = sorted(["WinAddPrivilege", "WinChangePassword", "WinCheckPassword", "WinCloseEventLog",
                  "WinCreateLocalGroup", "WinEventLogging", "WinGetDomainName", "WinGetPDC", "WinGetUsersList",
                  "WinIsAccountExist", "WinIsLocalGroupMember", "WinIsUserAdmin", "WinOpenEventLog"])
LIST_FAILED = 0xFFFFFFFF
FAKE_NSS = os.path.join(BIN, "tests", "fake_name_service.so")

PASSWD = """root:x:0:0:root:/root:/bin/sh
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
Alice:x:1001:1001:Alice:/home/alice:/bin/sh
bob:x:1002:100:Bob:/home/bob:/bin/sh
carol:x:1003:100:Carol:/home/carol:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
"""
GROUP = """root:x:0:
users:x:100:
Alice:x:1001:
hasmailbox:x:2001:Alice,carol
NoMailbox:x:2002:bob
nogroup:x:65534:
"""
PASSDB = "Alice:wonder:quorvex\nbob:builder:quorvex\n"


def u16(text):
    data = text.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def read_u16(address):
    out = []
    while True:
        unit = ctypes.c_uint16.from_address(address + 2 * len(out)).value
        if unit == 0:
            return bytes(b for u in out for b in u.to_bytes(2, "little")).decode("utf-16-le")
        out.append(unit)


# ---- the child side: one scenario, its results printed as JSON ----

def child(scenario, library):
    h = ctypes.CDLL(library)
    h.WinOpenEventLog.restype = ctypes.c_void_p
    h.WinEventLogging.argtypes = [ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_char_p]
    h.WinCloseEventLog.argtypes = [ctypes.c_void_p]
    h.WinCheckPassword.restype = ctypes.c_uint32
    h.WinCreateLocalGroup.restype = ctypes.c_uint32
    h.WinAddPrivilege.restype = ctypes.c_uint32
    h.WinGetPDC.restype = ctypes.c_uint32
    out = {}

    def users():
        count, block = ctypes.c_uint32(7), ctypes.c_void_p(1)
        h.WinGetUsersList(u16("HOST"), ctypes.byref(count), ctypes.byref(block))
        names = []
        if block.value:
            pointers = (ctypes.c_void_p * count.value).from_address(block.value)
            names = [read_u16(p) for p in pointers]
            # The names follow the pointer table inside the one block, in order.
            out["layout"] = all(pointers[i] == block.value + 8 * count.value + sum(2 * len(n) + 2 for n in names[:i])
                                for i in range(count.value))
            ctypes.CDLL(None).free(block)
        return count.value, names

    if scenario == "accounts":
        out["users"] = users()
        out["exist"] = [h.WinIsAccountExist(None, u16(n)) for n in ("alice", "BOB", "root", "nobody", "zed", "")]
        out["member"] = [h.WinIsLocalGroupMember(None, u.encode(), g.encode()) for u, g in (
            ("Alice", "HASMAILBOX"), ("carol", "hasmailbox"), ("bob", "HASMAILBOX"), ("bob", "NOMAILBOX"),
            ("bob", "users"), ("Alice", "alice"), ("zed", "HASMAILBOX"), ("Alice", "no-such-group"),
            ("Alice", "bad name"), ("alice", "hasmailbox"))]
        out["privilege"] = [h.WinAddPrivilege(None, a.encode(), b"SeServiceLogonRight") for a in (
            "Everyone", "HASMAILBOX", "bob", "zed")]
    elif scenario == "users":
        out["users"] = users()
    elif scenario == "passwords":
        out["check"] = [h.WinCheckPassword(b"", u.encode(), p.encode()) for u, p in (
            ("Alice", "wonder"), ("alice", "wonder"), ("Alice", "wrong"), ("Alice", ""), ("zed", "wonder"),
            ("", "wonder"))]
        out["change"] = [h.WinChangePassword(None, u16(u), u16(p)) for u, p in (
            ("BOB", "n3w pass"), ("", "x"), ("bob", ""))]
    elif scenario == "groups":
        out["create"] = [h.WinCreateLocalGroup(None, u16(g), u16("comment")) for g in (
            "HASMAILBOX", "NOMAILBOX", "wheel", "bad name")]
    elif scenario == "machine":
        status = ctypes.c_uint32(9)
        h.WinGetDomainName(None, ctypes.byref(status))
        out["null buffer status"] = status.value
        name = ctypes.create_string_buffer(b"\xff" * 128)
        h.WinGetDomainName(name, ctypes.byref(status))
        out["domain"] = [read_u16(ctypes.addressof(name)), status.value]
        pdc = ctypes.create_string_buffer(b"\xff" * 128)
        out["pdc"] = [h.WinGetPDC(u16("CORP"), pdc), read_u16(ctypes.addressof(pdc))]
        out["admin"] = h.WinIsUserAdmin()
        source = h.WinOpenEventLog(b"Quorvex")
        out["event"] = [bool(source), h.WinEventLogging(source, 1, 0xC0000003, b"disk full"),
                        h.WinEventLogging(source, 4, 0x40000001, b"Service started"),
                        h.WinCloseEventLog(source), h.WinCloseEventLog(None), bool(h.WinOpenEventLog(None))]
    elif scenario == "membership":
        out["member"] = h.WinIsLocalGroupMember(None, b"Alice", b"HASMAILBOX")
    print(json.dumps(out))


# ---- the parent side ----

class HarnwickTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for needed in (NSS_WRAPPER, PAM_WRAPPER, PAM_MATRIX, os.path.join(HELPERS, "libHarnwick.so")):
            if not os.path.exists(needed):
                raise unittest.SkipTest("missing " + needed)
        ldd = subprocess.run(["ldd", os.path.join(HELPERS, "libHarnwick.so")], capture_output=True, text=True)
        if "libasan" in ldd.stdout or "libtsan" in ldd.stdout:
            raise unittest.SkipTest("a sanitizer build cannot be loaded into python")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvharnwick.")
        self.files = {}
        for name, text in (("passwd", PASSWD), ("group", GROUP), ("passdb", PASSDB),
                           ("login.defs", "# test\nUID_MIN\t\t 1000\nUID_MAX   60000\n")):
            self.files[name] = os.path.join(self.dir, name)
            with open(self.files[name], "w") as f:
                f.write(text)
        self.pam = os.path.join(self.dir, "pam.d")
        os.mkdir(self.pam)
        # Password sets reach a recorder: pam_matrix cannot take an administrative set.
        self.setpw_log = os.path.join(self.dir, "setpw.log")
        recorder = os.path.join(self.dir, "setpw.sh")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s %%s\\n' \"$PAM_USER\" \"$PAM_TYPE\" >> %s\n" % self.setpw_log)
        os.chmod(recorder, 0o755)
        matrix = "%s passdb=%s" % (PAM_MATRIX, self.files["passdb"])
        self.write_pam("auth required %s\naccount required %s\npassword required %s/pam_exec.so %s\n"
                       % (matrix, matrix, PAM_MODULES, recorder))
        self.groupadd_log = os.path.join(self.dir, "groupadd.log")
        self.groupadd = os.path.join(self.dir, "groupadd")
        self.write_tool(0)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_pam(self, text):
        with open(os.path.join(self.pam, "quorvex"), "w") as f:
            f.write(text)

    def write_tool(self, status):
        with open(self.groupadd, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%%s]' \"$a\" >> %s; done\necho >> %s\nexit %d\n"
                    % (self.groupadd_log, self.groupadd_log, status))
        os.chmod(self.groupadd, 0o755)

    def run_child(self, scenario, library="libHarnwick.so", **overrides):
        env = dict(os.environ, LD_PRELOAD="%s:%s" % (NSS_WRAPPER, PAM_WRAPPER),
                   NSS_WRAPPER_PASSWD=self.files["passwd"], NSS_WRAPPER_GROUP=self.files["group"],
                   PAM_WRAPPER="1", PAM_WRAPPER_SERVICE_DIR=self.pam, QUORVEX_LOGIN_DEFS=self.files["login.defs"],
                   QUORVEX_GROUPADD=self.groupadd, QUORVEX_SYSLOG_SOCKET=os.path.join(self.dir, "log.sock"))
        env.update(overrides)
        r = subprocess.run([sys.executable, __file__, "--child", scenario, os.path.join(HELPERS, library)],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_exactly_thirteen_exports(self):
        for library in ("libHarnwick.so", "libLisbarra.so"):
            r = subprocess.run(["nm", "-D", "--defined-only", os.path.join(HELPERS, library)], capture_output=True,
                               text=True, check=True)
            names = sorted(line.split()[-1] for line in r.stdout.splitlines() if line.strip())
            self.assertEqual(names, EXPORTS, library)

    def test_users_groups_and_rights(self):
        out = self.run_child("accounts")
        # Regular users only (root, daemon and nobody are outside the range), in NSS order.
        self.assertEqual(out["users"], [3, ["Alice", "bob", "carol"]])
        self.assertTrue(out["layout"])
        self.assertEqual(out["exist"], [1, 1, 0, 0, 0, 0])
        self.assertEqual(out["member"], [1, 1, 0, 1, 1, 1, 0, 0, 0, 1])
        self.assertEqual(out["privilege"], [0, 0, 0, 1332])

    def test_login_defs_range(self):
        defs = self.files["login.defs"]
        with open(defs, "w") as f:
            f.write("UID_MIN 1002\nUID_MAX 1002\n")
        self.assertEqual(self.run_child("users")["users"], [1, ["bob"]])
        with open(defs, "w") as f:
            f.write("UID_MIN 5000\n")
        self.assertEqual(self.run_child("users")["users"], [0, []])

    def test_failure_signals(self):
        # A passwd source that cannot be read is a failure, not an empty list.
        out = self.run_child("users", NSS_WRAPPER_PASSWD=self.dir)
        self.assertEqual(out["users"], [LIST_FAILED, []])
        # A group source that cannot be read is a failure, not "not a member".
        self.assertEqual(self.run_child("membership", NSS_WRAPPER_GROUP=self.dir)["member"], -1)

    def test_membership_from_the_group_entry(self):
        # Under a stand-in name service whose getgrouplist gives the primary group alone (initgroups
        # cannot be asked), membership still comes from the group's member list; a group lookup that
        # fails is -1, not "not a member".
        if not os.path.exists(FAKE_NSS):
            self.skipTest("missing " + FAKE_NSS)
        nss = os.path.join(self.dir, "nss")
        os.mkdir(nss)
        shutil.copy(self.files["passwd"], os.path.join(nss, "passwd"))
        shutil.copy(self.files["group"], os.path.join(nss, "group"))
        for fault, member in (("initgroups none\n", 1), ("group eagain\n", -1), ("", 1)):
            with open(os.path.join(nss, "fault"), "w") as f:
                f.write(fault)
            out = self.run_child("membership", LD_PRELOAD=FAKE_NSS, QV_FAKE_NSS_DIR=nss)
            self.assertEqual(out["member"], member, fault)

    def test_no_group_is_made_when_its_lookup_fails(self):
        # Whether the mail groups exist cannot be told: none is made beside one the source may hold.
        if not os.path.exists(FAKE_NSS):
            self.skipTest("missing " + FAKE_NSS)
        nss = os.path.join(self.dir, "nss")
        os.mkdir(nss)
        shutil.copy(self.files["passwd"], os.path.join(nss, "passwd"))
        with open(os.path.join(nss, "group"), "w") as f:
            f.write("root:x:0:\nusers:x:100:\n")
        with open(os.path.join(nss, "fault"), "w") as f:
            f.write("group eagain\n")
        out = self.run_child("groups", LD_PRELOAD=FAKE_NSS, QV_FAKE_NSS_DIR=nss)
        self.assertEqual(out["create"][:2], [5, 5])
        self.assertFalse(os.path.exists(self.groupadd_log))

    def test_passwords_through_the_pam_service(self):
        out = self.run_child("passwords")
        # A name in another case is the account's (the engine keeps mailbox names in lower case).
        self.assertEqual(out["check"], [0, 0, 1326, 1326, 1326, 1326])
        self.assertEqual(out["change"], [0, -1, -1])
        with open(self.setpw_log) as f:
            self.assertIn("bob password", f.read().splitlines())
        # A service that refuses: the check gives the logon error, the set -1.
        self.write_pam("auth required %s/pam_deny.so\naccount required %s/pam_permit.so\n"
                       "password required %s/pam_deny.so\n" % (PAM_MODULES, PAM_MODULES, PAM_MODULES))
        out = self.run_child("passwords")
        self.assertEqual(out["check"][0], 1326)
        self.assertEqual(out["change"][0], -1)
        # An account refused by the account stage cannot log on.
        self.write_pam("auth required %s passdb=%s\naccount required %s/pam_deny.so\n"
                       % (PAM_MATRIX, self.files["passdb"], PAM_MODULES))
        self.assertEqual(self.run_child("passwords")["check"][0], 1385)

    def test_a_refused_password_leaves_the_delay_to_the_engine(self):
        # A module asks for a delay after a failure, as pam_unix does: the engine pauses after every
        # refused login itself, so the check does not wait it out (ten minutes here, far beyond the
        # child's time-out).
        matrix = "%s passdb=%s" % (PAM_MATRIX, self.files["passdb"])
        self.write_pam("auth optional %s/pam_faildelay.so delay=600000000\nauth required %s\naccount required %s\n"
                       % (PAM_MODULES, matrix, matrix))
        self.assertEqual(self.run_child("passwords")["check"], [0, 0, 1326, 1326, 1326, 1326])

    def test_mail_groups_through_the_group_tool(self):
        out = self.run_child("groups")
        # HASMAILBOX exists (in lower case); NOMAILBOX exists as "NoMailbox"; others are not made.
        self.assertEqual(out["create"], [1379, 1379, 5, 123])
        self.assertFalse(os.path.exists(self.groupadd_log))
        with open(self.files["group"], "w") as f:
            f.write("root:x:0:\nusers:x:100:\n")
        out = self.run_child("groups")
        self.assertEqual(out["create"], [0, 0, 5, 123])
        with open(self.groupadd_log) as f:
            self.assertEqual(f.read().splitlines(), ["[hasmailbox]", "[nomailbox]"])
        self.write_tool(1)
        self.assertEqual(self.run_child("groups")["create"][:2], [5, 5])

    def test_machine_names_event_log_and_the_old_build(self):
        sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sink.bind(os.path.join(self.dir, "log.sock"))
        sink.settimeout(10)
        try:
            out = self.run_child("machine")
            lines = [sink.recv(4096).decode(), sink.recv(4096).decode()]
        finally:
            sink.close()
        self.assertEqual(out["null buffer status"], 0)
        name, status = out["domain"]
        self.assertIn(status, (1, 2))
        self.assertEqual(status == 2, bool(name))
        self.assertEqual(out["pdc"], [2453, ""])
        self.assertEqual(out["admin"], 1 if os.geteuid() == 0 else 0)
        self.assertEqual(out["event"], [True, 1, 1, 1, 0, False])
        self.assertTrue(lines[0].startswith("<19>") and "Quorvex" in lines[0] and lines[0].endswith("disk full"),
                        lines[0])
        self.assertTrue(lines[1].startswith("<22>") and lines[1].endswith("Service started"), lines[1])
        old = self.run_child("machine", library="libLisbarra.so")
        self.assertEqual(old["admin"], 1)
        self.assertEqual(old["domain"][1], 2)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        sys.exit(run_tests())
