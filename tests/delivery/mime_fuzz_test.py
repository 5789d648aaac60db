#!/usr/bin/env python3
"""Builds the MIME fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs it for a bounded
time over a corpus seeded with the MIME fixtures. Passes when no input crashes, leaks or hangs it."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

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
        objects, jobs = [], []
        for i, src in enumerate(SOURCES):  # compiled side by side, then linked
            obj = os.path.join(out_dir, "%02d_%s.o" % (i, os.path.basename(src)))
            objects.append(obj)
            jobs.append(subprocess.Popen([clang, *flags, "-c", src, "-o", obj]))
        if any(code != 0 for code in [j.wait() for j in jobs]):
            print("building the fuzz target failed", file=sys.stderr)
            return 1
        r = subprocess.run([clang, *flags, *objects, "-lboost_regex", "-o", target + ".new"])
        if r.returncode != 0:
            print("linking the fuzz target failed", file=sys.stderr)
            return 1
        os.replace(target + ".new", target)

    with tempfile.TemporaryDirectory(prefix="qvfuzz") as work:
        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus)
        seeds = glob.glob(os.path.join(SRC, "tests/delivery/fixtures/*.eml"))
        seeds += glob.glob(os.path.join(SRC, "tests/delivery/fuzz/corpus/*"))
        for i, seed in enumerate(seeds):
            shutil.copy(seed, os.path.join(corpus, "seed%03d" % i))
        cmd = [target, "-max_total_time=%d" % SECONDS, "-timeout=10", "-rss_limit_mb=2048",
               "-max_len=65536", "-print_final_stats=1", "-artifact_prefix=" + work + "/", corpus]
        r = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        tail = r.stdout[-6000:]
        if r.returncode != 0:
            print(tail)
            for crash in glob.glob(os.path.join(work, "crash-*")) + glob.glob(os.path.join(work, "timeout-*")):
                print("artifact:", crash, repr(open(crash, "rb").read()[:400]))
            return 1
        print(tail[-1500:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
