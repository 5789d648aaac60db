#!/usr/bin/env python3
"""The client kit's programs: "kettrane setup"/"install" writes the menu group (entry, group, merge
menu) under XDG_DATA_HOME / XDG_CONFIG_HOME, files that pass desktop-file-validate, also for a program
path full of characters that need quoting; "remove"/"uninstall" deletes them, in any case of letters;
"--help" prints the usage and a start without a display says why, neither needing one;
kettrane-gallery renders the dialog to PNG files; kettrane-exchange keeps the usage conventions and
names the word of a usage error.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import BIN, SiteTest, run_tests  # noqa: E402

KETTRANE = os.path.join(BIN, "kettrane")
GALLERY = os.path.join(BIN, "kettrane-gallery")
EXCHANGE = os.path.join(BIN, "kettrane-exchange")
VALIDATE = shutil.which("desktop-file-validate")


def run(args, env=None, **kw):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60, **kw)


def exec_argument(value):
    """The program path named by an Exec value (one quoted argument), undoing both escape levels."""
    text, i = "", 0
    while i < len(value):  # the string value's own escapes
        if value[i] == "\\" and i + 1 < len(value):
            text += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            text += value[i]
            i += 1
    text = text.replace("%%", "%")
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        return None
    out, i, inner = "", 0, text[1:-1]
    while i < len(inner):
        if inner[i] == "\\":
            i += 1
        out += inner[i]
        i += 1
    return out


def menu_files(data, config):
    return {
        "entry": os.path.join(data, "applications", "quorvex-kettrane.desktop"),
        "group": os.path.join(data, "desktop-directories", "quorvex-mail.directory"),
        "menu": os.path.join(config, "menus", "applications-merged", "quorvex-mail.menu"),
    }


def keys(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def menu_round_trip(check, root, program, setup_word, remove_word):
    data, config = os.path.join(root, "data"), os.path.join(root, "config")
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config, HOME=os.path.join(root, "home"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("QT_QPA_PLATFORM", None)  # no user interface is started for these words
    files = menu_files(data, config)
    r = run([program, setup_word], env)
    check(r.returncode == 0, "%s: exit 0: %r" % (setup_word, r))
    for name, path in files.items():
        check(os.path.isfile(path), "%s: %s written" % (setup_word, name))
    if not all(os.path.isfile(p) for p in files.values()):
        return
    for name in ("entry", "group"):
        v = run([VALIDATE, files[name]])
        check(v.returncode == 0 and not (v.stdout + v.stderr).strip(),
              "%s passes desktop-file-validate without a remark: %s %s" % (name, v.stdout, v.stderr))
    entry = keys(files["entry"])
    check(entry.get("Name") == "Quorvex Client Tool", "entry name: %r" % entry)
    check(exec_argument(entry.get("Exec", "")) == program, "Exec names %r: %r" % (program, entry.get("Exec")))
    check(keys(files["group"]).get("Name") == "Quorvex Mail", "group name")
    menu = ET.parse(files["menu"]).getroot()
    sub = menu.find("Menu")
    check(menu.findtext("Name") == "Applications" and sub is not None and sub.findtext("Name") == "Quorvex Mail"
          and sub.findtext("Directory") == "quorvex-mail.directory"
          and sub.findtext("Include/Filename") == "quorvex-kettrane.desktop", "menu merge file")

    r = run([program, remove_word], env)
    check(r.returncode == 0, "%s: exit 0: %r" % (remove_word, r))
    for name, path in files.items():
        check(not os.path.exists(path), "%s: %s removed" % (remove_word, name))
    r = run([program, remove_word], env)
    check(r.returncode == 0, "%s again: nothing to remove is no failure" % remove_word)


class KitProgramsTest(SiteTest):
    def test_menus_and_exchange_usage(self):
        check = self.check
        root = tempfile.mkdtemp(prefix="qv_kettrane_")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        if not VALIDATE:
            check(False, "desktop-file-validate is missing (desktop-file-utils)")
        else:
            menu_round_trip(check, os.path.join(root, "plain"), os.path.abspath(KETTRANE), "SETUP", "remove")
            # A program folder whose name needs every kind of quoting in an Exec value.
            odd = os.path.join(root, 'odd $HOME `x` %u "q" back\\slash')
            os.makedirs(odd)
            program = os.path.join(odd, "kettrane")
            shutil.copy(KETTRANE, program)
            menu_round_trip(check, os.path.join(root, "odd"), program, "Install", "UNINSTALL")

        out = os.path.join(root, "gallery")
        os.makedirs(out)
        r = run([GALLERY, out], dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        check(r.returncode == 0, "gallery runs: %r" % r)
        for name in ("kettrane-dialog.png", "kettrane-dialog-filled.png"):
            path = os.path.join(out, name)
            ok = os.path.isfile(path) and os.path.getsize(path) > 1000
            if ok:
                with open(path, "rb") as f:
                    ok = f.read(8) == b"\x89PNG\r\n\x1a\n"
            check(ok, "gallery wrote %s" % name)
        check(run([GALLERY]).returncode == 2, "gallery without a folder: usage error")
        check(run([GALLERY, os.path.join(root, "missing")]).returncode == 1, "gallery into a missing folder fails")

        # --help and a start without a display need no display and never abort.
        headless = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            headless.pop(name, None)
        r = run([KETTRANE, "--help"], headless)
        check((r.returncode, r.stderr) == (0, "") and r.stdout.startswith("usage: kettrane")
              and "POP3 port 110" in r.stdout, "kettrane --help without a display: %r" % r)
        r = run([KETTRANE], headless)
        check(r.returncode == 1 and r.stdout == "" and r.stderr.startswith("kettrane: no display"),
              "kettrane without a display says why: %r" % r)

        # An unknown word is a usage error (no dialog), and a menu change that fails says why.
        for args, said in ((["--bogus"], "kettrane: unknown command: --bogus"),
                           (["setup", "now"], "kettrane: unknown command: setup now")):
            r = run([KETTRANE] + args, headless)
            lines = r.stderr.splitlines()
            check(r.returncode == 2 and r.stdout == "" and lines[:1] == [said]
                  and lines[1:2] and lines[1].startswith("usage: kettrane"), "kettrane %r: %r" % (args, r))
        blocked = os.path.join(root, "blocked")
        with open(blocked, "w"):
            pass  # a file where the menu folders go
        r = run([KETTRANE, "setup"], dict(headless, XDG_DATA_HOME=blocked, XDG_CONFIG_HOME=blocked))
        check(r.returncode == 1 and r.stdout == "" and r.stderr.startswith("kettrane: setup: cannot write " + blocked)
              and "Not a directory" in r.stderr, "a failing setup says why: %r" % r)

        r = run([EXCHANGE, "--help"])
        check(r.returncode == 0 and r.stdout.startswith("usage:"), "exchange --help")
        # A usage error exits 2, saying first which word is missing, unknown or wrong, then the usage.
        for args, said in (([], "no operation"), (["frobnicate"], "unknown operation frobnicate"),
                           (["--bogus", "clear", "h", "u"], "unknown option --bogus"),
                           (["password", "h"], "password takes HOST USER"),
                           (["forward", "h", "u", "x"], "forward takes HOST USER FORWARD-USER FORWARD-DOMAIN"),
                           (["--port"], "--port needs a port number from 1 to 65535"),
                           (["--port", "0", "clear", "h", "u"], "--port 0: a port is a number from 1 to 65535"),
                           (["--port", "", "clear", "h", "u"], "--port : a port is a number from 1 to 65535")):
            r = run([EXCHANGE] + args, input="")
            lines = r.stderr.splitlines()
            check(r.returncode == 2 and r.stdout == "" and lines[:1] == ["kettrane-exchange: " + said]
                  and lines[1:2] and lines[1].startswith("usage: kettrane-exchange"),
                  "exchange usage error %r: %r" % (args, r))


if __name__ == "__main__":
    sys.exit(run_tests())
