"""Shared steps of the libFuzzer tests: compile the instrumented sources side by side and link them
(for a target over the engine, with the build's static libraries), then run the target for a bounded
time over a corpus of seeds and report any crash, leak or hang.

QV_FUZZ_SECONDS sets how long each target runs (each test has its own short default, for the test
suite); a longer run is the same test with a larger value."""
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("QV_BINARY_DIR", os.path.join(SRC, "build"))

# AddressSanitizer keeps the stack of every allocation it records for as long as the process runs.
# Past the allocator's own call site, the frames are read by walking frame pointers, which the
# build's libraries, SQLite and the C++ library do not keep: those frames are whatever the registers
# held, nearly every stack is new, and the store of stacks grows by tens of megabytes a minute until
# the run fails for want of memory. Two frames (the allocator and its call site) are always read
# right. A failing input is printed: run it again with FULL_STACKS for whole stacks.
ASAN_OPTIONS = "detect_leaks=1:allocator_may_return_null=1:malloc_context_size=2"
FULL_STACKS = "malloc_context_size=30:fast_unwind_on_malloc=0"


def seconds(default):
    return int(os.environ.get("QV_FUZZ_SECONDS", str(default)))


def build_target(clang, flags, sources, out_dir, target, link_args=()):
    """Compiles each source to an object in out_dir at once, then links target. False on failure."""
    objects, jobs = [], []
    for i, src in enumerate(sources):
        obj = os.path.join(out_dir, "%02d_%s.o" % (i, os.path.basename(src)))
        objects.append(obj)
        jobs.append(subprocess.Popen([clang, *flags, "-c", src, "-o", obj]))
    if any(code != 0 for code in [j.wait() for j in jobs]):
        print("building the fuzz target failed")
        return False
    r = subprocess.run([clang, *flags, *objects, *link_args, "-o", target + ".new"])
    if r.returncode != 0:
        print("linking the fuzz target failed")
        return False
    os.replace(target + ".new", target)
    return True


def cache_value(name):
    try:
        with open(os.path.join(BIN, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def sanitized_build():
    """True for a build with sanitizers of its own (QV_SANITIZE, QV_TSAN): its libraries cannot be
    linked with clang's runtime."""
    return cache_value("QV_SANITIZE") == "ON" or cache_value("QV_TSAN") == "ON"


def engine_libraries():
    """The build's static libraries (the test support library last), found wherever the build puts them."""
    found = []
    for path in glob.glob(os.path.join(BIN, "**", "*.a"), recursive=True):
        rel = os.path.relpath(path, BIN)
        name = os.path.basename(path).lower()
        if rel.startswith("fuzz" + os.sep) or "_deps" in rel or "brondel" in name or "qt" in name:
            continue
        found.append(path)
    return sorted(found)


def _dedupe(flags):
    out, seen = [], set()
    i = 0
    while i < len(flags):
        item = (flags[i], flags[i + 1]) if flags[i] in ("-I", "-isystem", "-D") else (flags[i],)
        if item not in seen:
            seen.add(item)
            out += list(item)
        i += len(item)
    return out


def engine_build_flags():
    """The include folders and definitions the build uses for the engine's and the test support's sources."""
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
    return _dedupe(flags)


def build_engine_target(name, sources):
    """Builds BIN/fuzz/<name> from sources (its own target file first), compiled with instrumentation,
    and the build's static libraries for everything else (the same files' objects in the libraries are
    then not linked). Rebuilt only when a source, a header or a library is newer. The target's path, or
    None when it cannot be built."""
    clang = shutil.which("clang++")
    if not clang:
        print("clang++ is missing: run scripts/install-deps.sh", file=sys.stderr)
        return None
    libs = engine_libraries()
    if not libs:
        print("no static libraries in %s: build first" % BIN, file=sys.stderr)
        return None
    out_dir = os.path.join(BIN, "fuzz")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, name)
    headers = []
    for folder in ("include", "Ostrel", "tests/support", "base", "tier3"):
        headers += glob.glob(os.path.join(SRC, folder, "**", "*.h"), recursive=True)
    newest = max(os.path.getmtime(p) for p in sources + headers + libs)
    if os.path.exists(target) and os.path.getmtime(target) >= newest:
        return target
    flags = ["-std=c++20", "-g", "-O1", "-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=undefined",
             "-fno-sanitize=vptr", *engine_build_flags()]
    # Each target compiles its objects in a folder of its own: targets built at once never share one.
    objects = os.path.join(out_dir, name + ".objects")
    os.makedirs(objects, exist_ok=True)
    ok = build_target(clang, flags, sources, objects, target,
                      ["-Wl,--start-group", *libs, "-Wl,--end-group", "-lsqlite3", "-lboost_regex",
                       "-licui18n", "-licuuc", "-lresolv", "-ldl", "-lpthread"])
    return target if ok else None


def memory_scratch():
    """/dev/shm when it can be written (a site that a target writes all the time lives in memory), else None."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def run_target(target, seeds, seconds, max_len, timeout, prefix, env=None, scratch=None, extra_args=(),
               generated=()):
    """Runs target for `seconds` over a fresh corpus of the seeds (files) and the generated seeds
    ((name, bytes) pairs), with ASAN_OPTIONS unless env sets its own: 0 when nothing failed, else 1
    with the fuzzer's report and the failing inputs printed. The output is returned as well, for checks
    of what the run reached: (code, output)."""
    with tempfile.TemporaryDirectory(prefix=prefix, dir=scratch) as work:
        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus)
        for i, seed in enumerate(seeds):
            shutil.copy(seed, os.path.join(corpus, "seed%03d" % i))
        for name, data in generated:
            with open(os.path.join(corpus, "gen_" + name), "wb") as f:
                f.write(data)
        cmd = [target, "-max_total_time=%d" % seconds, "-timeout=%d" % timeout, "-rss_limit_mb=2048",
               "-max_len=%d" % max_len, "-print_final_stats=1", "-artifact_prefix=" + work + "/", *extra_args,
               corpus]
        run_env = dict(env if env is not None else os.environ, TMPDIR=work)
        run_env.setdefault("ASAN_OPTIONS", ASAN_OPTIONS)
        r = subprocess.run(cmd, cwd=work, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
        tail = r.stdout[-6000:]
        if r.returncode != 0:
            print(tail)
            for crash in glob.glob(os.path.join(work, "crash-*")) + glob.glob(os.path.join(work, "timeout-*")):
                print("artifact:", crash, repr(open(crash, "rb").read()[:600]))
            print("whole allocation stacks: ASAN_OPTIONS=%s:%s %s INPUT" % (run_env["ASAN_OPTIONS"], FULL_STACKS,
                                                                            target))
            return 1, r.stdout
        print(tail[-1500:])
    return 0, r.stdout
