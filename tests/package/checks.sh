# Sourced by the package tests: named checks that count their failures, and
# the verdict at the end.
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# The single file matching a pattern, as an absolute path; the test ends
# when there is none or more than one.
one() {
  local matches=($1)
  if [ ${#matches[@]} -ne 1 ] || [ ! -f "${matches[0]}" ]; then
    echo "FAIL: expected one package matching $1, found: ${matches[*]}" >&2
    exit 1
  fi
  realpath "${matches[0]}"
}
# Ends the test: exit 1 when a check failed.
end_checks() {
  echo
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
