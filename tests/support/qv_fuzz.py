"""Shared steps of the libFuzzer tests: compile the instrumented sources side by side and link them,
then run the target for a bounded time over a corpus of seeds and report any crash, leak or hang."""
import glob
import os
import shutil
import subprocess
import tempfile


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


def run_target(target, seeds, seconds, max_len, timeout, prefix, env=None, scratch=None):
    """Runs target for `seconds` over a fresh corpus of the seeds: 0 when nothing failed, else 1 with the
    fuzzer's report and the failing inputs printed."""
    with tempfile.TemporaryDirectory(prefix=prefix, dir=scratch) as work:
        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus)
        for i, seed in enumerate(seeds):
            shutil.copy(seed, os.path.join(corpus, "seed%03d" % i))
        cmd = [target, "-max_total_time=%d" % seconds, "-timeout=%d" % timeout, "-rss_limit_mb=2048",
               "-max_len=%d" % max_len, "-print_final_stats=1", "-artifact_prefix=" + work + "/", corpus]
        run_env = dict(env if env is not None else os.environ, TMPDIR=work)
        r = subprocess.run(cmd, cwd=work, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
        tail = r.stdout[-6000:]
        if r.returncode != 0:
            print(tail)
            for crash in glob.glob(os.path.join(work, "crash-*")) + glob.glob(os.path.join(work, "timeout-*")):
                print("artifact:", crash, repr(open(crash, "rb").read()[:600]))
            return 1
        print(tail[-1500:])
    return 0
