#!/usr/bin/env bash
# The manual page lists exactly the options of the program's option table, each with the value
# it takes: compared with the program's own listing (-h), which that table writes.
#
#   bash tests/cmd/man_page_options_test.sh PROGRAM PAGE.scd
set -uo pipefail
program=$1
page=$2

listing=$("$program" -h 2>&1 >/dev/null)
status=$?
if ((status != 0)); then
  echo "FAIL  $program -h: status $status"
  exit 1
fi
# "  -parent-pid int" in the listing, "*-parent-pid* _int_" in the page.
from_program=$(sed -En 's/^  -([a-z][a-z-]*)( (int|string))?$/\1 \3/p' <<<"$listing")
from_page=$(sed -En 's/^\*-([a-z][a-z-]*)\*( _([a-z]+)_)?$/\1 \3/p' "$page")

if [[ -z $from_program ]]; then
  echo "FAIL  no options in the listing of $program -h:"
  echo "$listing"
  exit 1
fi
if ! out=$(diff <(sort <<<"$from_program") <(sort <<<"$from_page")); then
  echo "FAIL  options of $page ('>') differ from the program's ('<'):"
  echo "$out"
  exit 1
fi
echo "ok    $page lists the $(wc -l <<<"$from_program") options of the program"
