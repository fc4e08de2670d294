#!/usr/bin/env bash
# Builds the two Debian packages, quorvia-connect (connector, device service) and quorvia
# (desktop app), from a release tree without tests: bash scripts/package.sh [BUILD_DIR]
# (default build/package). Prints the path of quorvia-connect's .deb, then quorvia's, as the
# last two lines. CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}

bash scripts/install-deps.sh >&2
cmake --preset package -B "$build" >&2
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target package >&2
ls "$build"/packages/quorvia-connect_*.deb
ls "$build"/packages/quorvia_*.deb
