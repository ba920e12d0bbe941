# Sourced by the package and install checks. "check DESCRIPTION COMMAND..." runs the command and
# prints "ok" or "FAIL" with the description, counting each in passes and failures.
# shellcheck shell=bash
passes=0
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
    passes=$((passes + 1))
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
