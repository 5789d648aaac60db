#!/usr/bin/env python3
"""bench/kit_bench.py finds the peer kit beside the repository it sits in (../shared/bench-peers from
the repository's root, else ../../shared/bench-peers as from a worktree among others), wherever that
repository is checked out."""
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "kit_bench.py")


def default_kit(bench):
    spec = importlib.util.spec_from_file_location("kit_bench_copy", os.path.join(bench, "kit_bench.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.DEFAULT_KIT


class KitBenchDefaultTest(unittest.TestCase):
    def test_the_kit_is_found_beside_the_repository(self):
        # (the repository, the kit folders there before the script looks, the one it finds)
        cases = [
            ("quorvex", [], "shared"),
            (os.path.join("checkouts", "other tree"), [], os.path.join("checkouts", "shared")),
            ("main", ["shared"], "shared"),
            # A worktree kept in a folder of worktrees finds the kit one folder further up; one
            # beside it comes first.
            (os.path.join("wt", "perf"), ["shared"], "shared"),
            (os.path.join("wt", "both"), [os.path.join("wt", "shared"), "shared"], os.path.join("wt", "shared")),
        ]
        for repository, made, found in cases:
            with self.subTest(repository=repository, made=made):
                with tempfile.TemporaryDirectory(prefix="qv_kit_") as top:
                    bench = os.path.join(top, repository, "bench")
                    os.makedirs(bench)
                    shutil.copy(SCRIPT, bench)
                    for folder in made:
                        os.makedirs(os.path.join(top, folder, "bench-peers"))
                    self.assertEqual(default_kit(bench), os.path.join(top, found, "bench-peers"))


if __name__ == "__main__":
    sys.exit(run_tests())
