#!/usr/bin/env python3
"""bench/kit_bench.py finds the peer kit beside the repository it sits in (../shared/bench-peers from
the repository's root), wherever that repository is checked out."""
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qv_site import run_tests  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "kit_bench.py")


class KitBenchDefaultTest(unittest.TestCase):
    def test_the_kit_is_found_beside_the_repository(self):
        with tempfile.TemporaryDirectory(prefix="qv_kit_") as top:
            for repository in ("quorvex", os.path.join("checkouts", "other tree")):
                with self.subTest(repository=repository):
                    bench = os.path.join(top, repository, "bench")
                    os.makedirs(bench)
                    shutil.copy(SCRIPT, bench)
                    spec = importlib.util.spec_from_file_location("kit_bench_copy", os.path.join(bench, "kit_bench.py"))
                    module = importlib.util.module_from_spec(spec)
                    spec.loader.exec_module(module)
                    self.assertEqual(module.DEFAULT_KIT,
                                     os.path.join(os.path.dirname(os.path.join(top, repository)), "shared", "bench-peers"))


if __name__ == "__main__":
    sys.exit(run_tests())
