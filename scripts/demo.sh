#!/usr/bin/env bash
# Runs the mail server on its demo site (127.0.0.1, high ports, a root folder of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "demo: the engine (ostrel) is not built yet; nothing to run."
exit 0
