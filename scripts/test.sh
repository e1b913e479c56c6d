#!/usr/bin/env bash
# Builds and runs the whole test suite: an optimised build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, then the Windows x86-64 cross build under Wine when the
# cross compiler and Wine are installed (said clearly when they are not).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# Tests run two per core: many of them spend their time waiting on a child process, a socket or
# (under Wine) the Wine server rather than on the processor.
test_jobs=$((jobs * 2))
for preset in default asan; do
  echo "== ${preset} build ==" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$test_jobs"
done

if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && command -v wine >/dev/null 2>&1; then
  echo "== windows build (MinGW-w64, tests under Wine) ==" >&2
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  ctest --preset windows -j "$test_jobs"
else
  echo "== windows build skipped: the MinGW-w64 cross compiler or Wine is not installed" \
       "(scripts/install-deps.sh installs them when the package archive has them) ==" >&2
fi
