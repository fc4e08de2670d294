#!/usr/bin/env bash
# Builds quorvia-connect and starts it; arguments go to the program:
#   bash scripts/run.sh -pair -data /tmp/quorvia-demo
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
cmake --preset release >&2
cmake --build --preset release -j "$(nproc)" --target quorvia-connect >&2
exec build/release/cmd/quorvia-connect/quorvia-connect "$@"
