#!/usr/bin/env bash
# Builds the module and the command-line host, then runs the demo title.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"
exec build/default/bin/orbxam-host demo "$@"
