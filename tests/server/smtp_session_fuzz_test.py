#!/usr/bin/env python3
"""Builds the session fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs whole SMTP
and POP3 sessions over a fake socket for a bounded time, from a corpus of real dialogues, pipelined
commands and smuggling attempts. Passes when no input crashes, leaks, hangs or breaks a check of the
target (a stored message with no end line or with a NUL byte, a message stored without recipient).

The session code (and the socket's line reading) is compiled here with instrumentation; everything
else comes from the static libraries of the build, compiled as the build compiles them. A build with
sanitizers of its own (QV_SANITIZE, QV_TSAN) cannot be linked with clang's runtime: there the test
says so and is reported as skipped."""
import glob
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_fuzz  # noqa: E402

SRC = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("QV_BINARY_DIR", os.path.join(SRC, "build"))
SECONDS = int(os.environ.get("QV_FUZZ_SECONDS", "25"))

# Compiled with instrumentation; the same files' objects in the libraries are then not linked.
SOURCES = [os.path.join(SRC, "tests/server/fuzz/session_fuzz.cpp")]
SOURCES += [os.path.join(SRC, "Ostrel/server", f) for f in (
    "ClientThread_SMTP.cpp", "ClientThread_SMTP_Checks.cpp", "ClientThread_SMTP_Data.cpp",
    "ClientThread_SMTP_Auth.cpp", "SMTPCommand.cpp", "SMTPDataReceiver.cpp",
    "ClientThread_POP3.cpp", "POP3Command.cpp", "POP3MessageCopy.cpp", "POP3SessionListing.cpp")]
SOURCES += [os.path.join(SRC, "Ostrel/delivery/mime/MailTextScanner.cpp"), os.path.join(SRC, "base/SocketObject.cpp")]


def cache_value(name):
    try:
        with open(os.path.join(BIN, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def libraries():
    """The build's static libraries (the test support library last), found wherever the build puts them."""
    found = []
    for path in glob.glob(os.path.join(BIN, "**", "*.a"), recursive=True):
        rel = os.path.relpath(path, BIN)
        name = os.path.basename(path).lower()
        if rel.startswith("fuzz" + os.sep) or "_deps" in rel or "brondel" in name or "qt" in name:
            continue
        found.append(path)
    return sorted(found)


def build_flags():
    """The include folders and definitions the build uses for the engine's and the test support's sources."""
    import json
    import shlex
    flags = []
    with open(os.path.join(BIN, "compile_commands.json")) as f:
        commands = json.load(f)
    for entry in commands:
        if not entry["file"].endswith(("Ostrel/server/ClientThread_SMTP.cpp", "/EngineFixture.cpp")):
            continue
        words = entry.get("arguments") or shlex.split(entry["command"])
        i = 0
        while i < len(words):
            w = words[i]
            if w in ("-I", "-isystem", "-D") and i + 1 < len(words):
                flags += [w, words[i + 1]]
                i += 1
            elif w.startswith(("-I", "-D")) or w.startswith("-isystem"):
                flags.append(w)
            i += 1
    return dedupe(flags)


def dedupe(flags):
    out, seen = [], set()
    i = 0
    while i < len(flags):
        item = (flags[i], flags[i + 1]) if flags[i] in ("-I", "-isystem", "-D") else (flags[i],)
        if item not in seen:
            seen.add(item)
            out += list(item)
        i += len(item)
    return out


def build(out_dir, target):
    clang = shutil.which("clang++")
    if not clang:
        print("clang++ is missing: run scripts/install-deps.sh", file=sys.stderr)
        return False
    libs = libraries()
    if not libs:
        print("no static libraries in %s: build first" % BIN, file=sys.stderr)
        return False
    headers = []
    for folder in ("include", "Ostrel", "tests/support", "base", "tier3"):
        headers += glob.glob(os.path.join(SRC, folder, "**", "*.h"), recursive=True)
    newest = max(os.path.getmtime(p) for p in SOURCES + headers + libs)
    if os.path.exists(target) and os.path.getmtime(target) >= newest:
        return True
    flags = ["-std=c++20", "-g", "-O1", "-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=undefined",
             "-fno-sanitize=vptr", *build_flags()]
    return qv_fuzz.build_target(clang, flags, SOURCES, out_dir, target,
                                ["-Wl,--start-group", *libs, "-Wl,--end-group", "-lsqlite3", "-lboost_regex",
                                 "-licui18n", "-licuuc", "-lresolv", "-ldl", "-lpthread"])


def main():
    if cache_value("QV_SANITIZE") == "ON" or cache_value("QV_TSAN") == "ON":
        print("this build has sanitizers of its own: the session fuzz target is built in a plain build only")
        return 77  # reported to ctest as skipped
    out_dir = os.path.join(BIN, "fuzz")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "session_fuzz")
    if not build(out_dir, target):
        return 1

    # The site of the POP3 sessions lives in memory where it can: its files are written all the time.
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    seeds = sorted(glob.glob(os.path.join(SRC, "tests/server/fuzz/corpus/*")))
    # Allocation stacks of 8 frames, not 30: recording them is a fifth of the POP3 sessions' time,
    # and a failing input is printed to be run again.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:malloc_context_size=8")
    return qv_fuzz.run_target(target, seeds, SECONDS, max_len=20000, timeout=20, prefix="qvsessfuzz", env=env,
                              scratch=scratch)


if __name__ == "__main__":
    sys.exit(main())
