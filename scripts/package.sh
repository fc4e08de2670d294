#!/usr/bin/env bash
# Builds the Debian package (connector, desktop app, device service) from a release tree
# without tests: bash scripts/package.sh [BUILD_DIR]   (default build/package)
# Prints the path of the .deb as the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}

bash scripts/install-deps.sh >&2
cmake --preset package -B "$build" >&2
cmake --build "$build" -j "$(nproc)" --target package >&2
ls "$build"/packages/quorvia-connect_*.deb
