#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. Exits non-zero on any failure.
#   QV_SANITIZE=1 scripts/test.sh   AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   QV_TSAN=1 scripts/test.sh       ThreadSanitizer build (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build
flags=()
if [ "${QV_SANITIZE:-0}" = 1 ]; then build=build-asan; flags+=(-DQV_SANITIZE=ON); fi
if [ "${QV_TSAN:-0}" = 1 ]; then
  build=build-tsan; flags+=(-DQV_TSAN=ON)
  # Reports whose synchronisation happens inside a library the build does not instrument.
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
