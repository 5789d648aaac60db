#!/usr/bin/env python3
"""Builds the MIME fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs it for a bounded
time over a corpus seeded with the MIME fixtures. Passes when no input crashes, leaks or hangs it."""
import glob
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_fuzz  # noqa: E402

SRC = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("QV_BINARY_DIR", os.path.join(SRC, "build"))
SECONDS = int(os.environ.get("QV_FUZZ_SECONDS", "30"))

# The parser (header-only templates), codecs and scanners, and the one base file they need.
SOURCES = [os.path.join(SRC, "tests/delivery/fuzz/mime_fuzz.cpp")]
MIME = os.path.join(SRC, "Ostrel/delivery/mime")
SOURCES += [os.path.join(MIME, f) for f in (
    "MIMECodecs.cpp", "RFC1522Codec.cpp", "MIMEHeaderRegexes.cpp", "MailTextScanner.cpp")]
SOURCES += [os.path.join(SRC, "base/Base64.cpp")]


def main():
    clang = shutil.which("clang++")
    if not clang:
        print("clang++ is missing: run scripts/install-deps.sh", file=sys.stderr)
        return 1
    out_dir = os.path.join(BIN, "fuzz")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "mime_fuzz")
    headers = glob.glob(os.path.join(SRC, "include", "*.h")) + glob.glob(os.path.join(MIME, "*.h"))
    newest = max(os.path.getmtime(p) for p in SOURCES + headers)
    if not os.path.exists(target) or os.path.getmtime(target) < newest:
        flags = ["-std=c++20", "-g", "-O1", "-fsanitize=fuzzer,address,undefined",
                 "-fno-sanitize-recover=undefined", "-I", MIME, "-I", os.path.join(SRC, "include"), "-I", SRC]
        if not qv_fuzz.build_target(clang, flags, SOURCES, out_dir, target, ["-lboost_regex"]):
            return 1

    seeds = glob.glob(os.path.join(SRC, "tests/delivery/fixtures/*.eml"))
    seeds += glob.glob(os.path.join(SRC, "tests/delivery/fuzz/corpus/*"))
    return qv_fuzz.run_target(target, seeds, SECONDS, max_len=65536, timeout=10, prefix="qvfuzz")


if __name__ == "__main__":
    sys.exit(main())
