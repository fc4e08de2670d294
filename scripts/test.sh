#!/usr/bin/env bash
# Builds everything and runs the whole test suite: bash scripts/test.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}

bash scripts/install-deps.sh
# The cross build's compiler, libraries and emulator.
if [[ $preset == arm64 ]]; then bash scripts/install-deps-arm64.sh; fi
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
status=0
ctest --preset "$preset" -j "$(nproc)" --timeout 300 || status=$?
bash scripts/skipped-tests.sh "build/$preset"
exit $status
