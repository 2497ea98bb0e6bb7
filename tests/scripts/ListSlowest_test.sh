#!/usr/bin/env bash
# scripts/list-slowest on CTest logs: the slowest tests first with their
# times, at most the count asked for, a test's own output that looks like
# a time not taken for one, and a log without tests said as such.
#   tests/scripts/ListSlowest_test.sh <path of scripts/list-slowest>
set -euo pipefail
list=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect NAME EXPECTED ARG...: the listing is EXPECTED.
expect() {
  local name=$1 expected=$2 got
  shift 2
  got=$("$list" "$@")
  if [ "$got" = "$expected" ]; then
    echo "$name: ok"
  else
    failed=1
    printf '%s: FAILED\n--- expected\n%s\n--- got\n%s\n' "$name" "$expected" "$got"
  fi
}

# entry NUMBER NAME SECONDS [OUTPUT LINE]: one test of a LastTest.log.
entry() {
  cat <<LOG
$1/4 Testing: $2
$1/4 Test: $2
Command: "/build/prog" "--gtest_filter=$2"
Directory: /build
"$2" start time: Dec 14 12:05 UTC
Output:
----------------------------------------------------------
${4:-}
<end of output>
Test time = $3 sec
----------------------------------------------------------
Test Passed.
"$2" end time: Dec 14 12:05 UTC
"$2" time elapsed: 00:00:00
----------------------------------------------------------

LOG
}

{
  echo "Start testing: Dec 14 12:05 UTC"
  echo "----------------------------------------------------------"
  entry 2 Suite.Quick "  0.10"
  entry 1 Suite.Slow " 12.40" "Test time = 99.00 sec"
  entry 4 Params/Suite.Case/1 "  2.50"
  entry 3 Other.Middle "  2.50"
  echo "End testing: Dec 14 12:06 UTC"
} >"$work/LastTest.log"

expect "every test, slowest first, ties by name" \
"slowest tests (4 of 4, which took 17.5 s in all):
    12.40 s  Suite.Slow
     2.50 s  Other.Middle
     2.50 s  Params/Suite.Case/1
     0.10 s  Suite.Quick" \
  "$work/LastTest.log"

expect "only as many as asked for" \
"slowest tests (2 of 4, which took 17.5 s in all):
    12.40 s  Suite.Slow
     2.50 s  Other.Middle" \
  "$work/LastTest.log" 2

printf 'Start testing: Dec 14 12:05 UTC\nEnd testing: Dec 14 12:05 UTC\n' >"$work/empty.log"
expect "a run without tests" "slowest tests: none ran" "$work/empty.log"

exit "$failed"
