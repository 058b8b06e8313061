#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the whole test suite.
# With --sanitize the unit tests are built and run under AddressSanitizer and
# UndefinedBehaviorSanitizer instead, in build-sanitize/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
if [ "${1:-}" = "--sanitize" ]; then
  dir="$here/build-sanitize"
  # The analysis object deliberately lives until the process ends, so leak
  # reports say nothing; every other finding fails the run.
  export ASAN_OPTIONS="detect_leaks=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  "$here/scripts/build.sh" "$dir" -DKAVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1"
else
  dir="$here/build"
  "$here/scripts/build.sh" "$dir"
fi
cd "$dir"
# A test that hangs fails after ten minutes instead of holding up the run.
ctest --output-on-failure -j "$jobs" --timeout 600
