#!/usr/bin/env python3
"""Builds the MIME fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs it for a bounded
time over a corpus seeded with the MIME fixtures, the kept corpus and two generated messages at the
parser's bounds: a multipart nested just past the nesting limit and a body of more parts than one split
keeps. Inputs may be as long as such a message (the fuzzer's length is not grown step by step from
small inputs, which would keep it near the seeds' sizes). Passes when no input crashes, leaks or hangs
it, and the run reached both bounds."""
import glob
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import qv_fuzz  # noqa: E402

SRC = qv_fuzz.SRC
BIN = qv_fuzz.BIN
SECONDS = qv_fuzz.seconds(30)

# The parser's bounds (Ostrel/delivery/mime/MIMEPart.h).
MAX_DEPTH = 32
MAX_PARTS = 4096
# The longest input tried: room for a body of more parts than a split keeps, as the fuzzer changes it.
MAX_LEN = 65536

# The parser (header-only templates), codecs and scanners, and the one base file they need.
SOURCES = [os.path.join(SRC, "tests/delivery/fuzz/mime_fuzz.cpp")]
MIME = os.path.join(SRC, "Ostrel/delivery/mime")
SOURCES += [os.path.join(MIME, f) for f in (
    "MIMECodecs.cpp", "RFC1522Codec.cpp", "MIMEHeaderRegexes.cpp", "MailTextScanner.cpp")]
SOURCES += [os.path.join(SRC, "base/Base64.cpp")]


def nested(depth):
    """A message whose multiparts nest depth levels below the top, an attachment at the bottom."""
    head = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
    tail = ""
    for i in range(1, depth + 1):
        head += "--b%d\r\nContent-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n" % (i - 1, i)
        tail = "--b%d--\r\n" % (i - 1) + tail
    head += "--b%d\r\nContent-Type: application/octet-stream; name=\"x.exe\"\r\n\r\nTVqQ\r\n--b%d--\r\n" % (depth, depth)
    return (head + tail).encode()


def many_parts(count):
    """A message of count parts, each of a short line, in the fewest bytes."""
    return ("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + "--b\r\nx\r\n" * count + "--b--\r\n").encode()


def main():
    clang = shutil.which("clang++")
    if not clang:
        print("clang++ is missing: run scripts/install-deps.sh", file=sys.stderr)
        return 1
    out_dir = os.path.join(BIN, "fuzz")
    objects = os.path.join(out_dir, "mime_fuzz.objects")
    os.makedirs(objects, exist_ok=True)
    target = os.path.join(out_dir, "mime_fuzz")
    headers = glob.glob(os.path.join(SRC, "include", "*.h")) + glob.glob(os.path.join(MIME, "*.h"))
    newest = max(os.path.getmtime(p) for p in SOURCES + headers)
    if not os.path.exists(target) or os.path.getmtime(target) < newest:
        flags = ["-std=c++20", "-g", "-O1", "-fsanitize=fuzzer,address,undefined",
                 "-fno-sanitize-recover=undefined", "-I", MIME, "-I", os.path.join(SRC, "include"), "-I", SRC]
        if not qv_fuzz.build_target(clang, flags, SOURCES, objects, target, ["-lboost_regex"]):
            return 1

    seeds = glob.glob(os.path.join(SRC, "tests/delivery/fixtures/*.eml"))
    seeds += glob.glob(os.path.join(SRC, "tests/delivery/fuzz/corpus/*"))
    generated = [("nested_past_the_limit", nested(MAX_DEPTH + 1)), ("more_parts_than_a_split", many_parts(MAX_PARTS + 2))]
    assert all(len(data) <= MAX_LEN for _, data in generated)
    code, output = qv_fuzz.run_target(target, seeds, SECONDS, max_len=MAX_LEN, timeout=10, prefix="qvfuzz",
                                      extra_args=["-len_control=0"], generated=generated)
    if code != 0:
        return code
    reached = re.search(r"MIME bounds reached: nesting (\d+) inputs, parts (\d+) inputs", output)
    if not reached or int(reached.group(1)) == 0 or int(reached.group(2)) == 0:
        print("the run did not reach both bounds of the parser: %s" % (reached.group(0) if reached else "no report"))
        return 1
    print(reached.group(0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
