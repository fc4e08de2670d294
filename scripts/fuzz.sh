#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang-14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each in turn on its seed corpus for a bounded time.
#
#   bash scripts/fuzz.sh [seconds per target] [target...]
#
# 20 s per target by default, as CI runs it; every target when none is named (names as in
# fuzz/, e.g. session_frame). A crash, a sanitizer report or a failed property stops the run
# with a non-zero status; the input that caused it is left as build/fuzz/findings/<target>/.
# New inputs the fuzzer finds go to build/fuzz/found/<target>/, not into the tree: copy the
# ones worth keeping into fuzz/corpus/<target>/ by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

bash scripts/apt-ensure.sh clang-14 libfuzzer-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  found=build/fuzz/found/$t
  findings=build/fuzz/findings/$t
  mkdir -p "$found" "$findings"
  # Frames reach 16384 bytes and payloads go through the vector code in blocks of many bytes;
  # the other parsers are explored faster on short inputs.
  case $t in
    session_frame | base64 | datagrams) max_len=20000 ;;
    *) max_len=4096 ;;
  esac
  echo "== fuzz $t for ${seconds} s"
  build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$found" "fuzz/corpus/$t"
done
