#!/usr/bin/env bash
# Lists the tests of the last ctest run in build folder $1 that were skipped, each with the
# reason it printed: ctest itself shows only their names.
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[[ -f $log ]] || exit 0
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
     reason { print "  " name ": " $0; reason = 0 }
     /: Skipped$/ { reason = 1 }
     /^skipped: / { print "  " name ": " substr($0, 10) }' "$log" |
  sort -u | sed '1i skipped tests, and why:'
