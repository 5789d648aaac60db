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
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_fuzz  # noqa: E402

SRC = qv_fuzz.SRC
SECONDS = qv_fuzz.seconds(25)

# Compiled with instrumentation; the same files' objects in the libraries are then not linked.
SOURCES = [os.path.join(SRC, "tests/server/fuzz/session_fuzz.cpp")]
SOURCES += [os.path.join(SRC, "Ostrel/server", f) for f in (
    "ClientThread_SMTP.cpp", "ClientThread_SMTP_Checks.cpp", "ClientThread_SMTP_Data.cpp",
    "ClientThread_SMTP_Auth.cpp", "SMTPCommand.cpp", "SMTPDataReceiver.cpp",
    "ClientThread_POP3.cpp", "POP3Command.cpp", "POP3MessageCopy.cpp", "POP3SessionListing.cpp")]
SOURCES += [os.path.join(SRC, "Ostrel/delivery/mime/MailTextScanner.cpp"), os.path.join(SRC, "base/SocketObject.cpp")]


def main():
    if qv_fuzz.sanitized_build():
        print("this build has sanitizers of its own: the session fuzz target is built in a plain build only")
        return 77  # reported to ctest as skipped
    target = qv_fuzz.build_engine_target("session_fuzz", SOURCES)
    if not target:
        return 1
    # The site of the POP3 sessions lives in memory where it can: its files are written all the time.
    seeds = sorted(glob.glob(os.path.join(SRC, "tests/server/fuzz/corpus/*")))
    code, _ = qv_fuzz.run_target(target, seeds, SECONDS, max_len=20000, timeout=20, prefix="qvsessfuzz",
                                 scratch=qv_fuzz.memory_scratch())
    return code


if __name__ == "__main__":
    sys.exit(main())
