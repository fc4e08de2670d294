#!/usr/bin/env bash
# The self-test of a built Quorvia.app, as CI runs it: the pass line alone on standard output,
# exit status 0, and no self-test folder left in the user's temporary folder.
#   bash scripts/macos-smoke.sh path/to/Quorvia.app
set -euo pipefail
app=$1
# The folder the app's NSFileManager.temporaryDirectory names.
tmp=${TMPDIR:-$(getconf DARWIN_USER_TEMP_DIR)}
status=0
out=$("$app/Contents/MacOS/Quorvia" --smoke-test) || status=$?
printf '%s\n' "$out"
[[ $status -eq 0 ]] || { echo "exit status $status" >&2; exit 1; }
[[ $out == "Tavrel native WebKit startup and default-deny UI OK." ]] || exit 1
left=$(find "$tmp/trelmo" -mindepth 1 -maxdepth 1 -name 'tavrel-smoke-*' 2>/dev/null | wc -l)
[[ $left -eq 0 ]] || { echo "$left self-test folders left in $tmp/trelmo" >&2; exit 1; }
