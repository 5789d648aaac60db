#!/usr/bin/env python3
"""Builds the local delivery fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs whole
messages through a site's content filter and local delivery (lists, auto-responders, documents, the
external-module lookup, aliases, forwarding, mailboxes, the postmaster) for a bounded time, from a
corpus of messages whose header fields take every form (empty, blank, folded, repeated) and of list
commands, loop marks and attachments. Passes when no input crashes, leaks, hangs or breaks a check of
the target (a stored message without its one end line, a reference or a file left behind).

The services, the delivery and the header readers are compiled here with instrumentation; everything
else comes from the static libraries of the build. A build with sanitizers of its own (QV_SANITIZE,
QV_TSAN) cannot be linked with clang's runtime: there the test says so and is reported as skipped."""
import glob
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_fuzz  # noqa: E402

SRC = qv_fuzz.SRC
SECONDS = qv_fuzz.seconds(25)

# Compiled with instrumentation; the same files' objects in the libraries are then not linked.
SOURCES = [os.path.join(SRC, "tests/services/fuzz/delivery_fuzz.cpp")]
SOURCES += [os.path.join(SRC, "Ostrel/services", f) for f in (
    "AutoMailBack.cpp", "DocBaseManager.cpp", "ListMailCopy.cpp", "MailingListManager.cpp",
    "MboxAliasService.cpp", "ContentManager.cpp")]
SOURCES += [os.path.join(SRC, "Ostrel/delivery", f) for f in (
    "LocalDelivery.cpp", "MailAttachments.cpp", "MailHeaderRules.cpp", "mime/MailTextScanner.cpp",
    "mime/MIMEMail.cpp", "mime/RFC1522Codec.cpp", "mime/MIMECodecs.cpp", "mime/PartNames.cpp")]
SOURCES += [os.path.join(SRC, "tier3/MainMsgService.cpp"), os.path.join(SRC, "base/TextUtil.cpp")]


def main():
    if qv_fuzz.sanitized_build():
        print("this build has sanitizers of its own: the local delivery fuzz target is built in a plain build only")
        return 77  # reported to ctest as skipped
    target = qv_fuzz.build_engine_target("delivery_fuzz", SOURCES)
    if not target:
        return 1
    seeds = sorted(glob.glob(os.path.join(SRC, "tests/services/fuzz/corpus/*")))
    # Inputs of any length from the start (no slow growth from short ones): a part cut short at the end
    # of a long message is reached within the bounded run.
    code, _ = qv_fuzz.run_target(target, seeds, SECONDS, max_len=20000, timeout=20, prefix="qvdelivfuzz",
                                 scratch=qv_fuzz.memory_scratch(), extra_args=["-len_control=0"])
    return code


if __name__ == "__main__":
    sys.exit(main())
