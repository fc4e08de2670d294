# The package tests' bookkeeping, sourced by each: a line per check, and the count at the end.
passed=0
failed=0
pass() {
  echo "ok    $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL  $1"
  shift
  for line in "$@"; do echo "      $line"; done
  failed=$((failed + 1))
}
# check NAME COMMAND...: passes when the command succeeds; its output is shown on failure.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$name"; else fail "$name" "$out"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
