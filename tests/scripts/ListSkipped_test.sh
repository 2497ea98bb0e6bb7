#!/usr/bin/env bash
# scripts/list-skipped on logs in the shapes CTest and GoogleTest write
# them (a LastTest.log excerpt, a program's whole and shuffled run): every
# skipped test once, with its reason, and nothing for passed ones.
#   tests/scripts/ListSkipped_test.sh <path of scripts/list-skipped>
set -euo pipefail
list=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect NAME EXPECTED LOG...: the listing of the logs is EXPECTED.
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

cat >"$work/LastTest.log" <<'LOG'
1/3 Testing: A.Runs
Output:
----------------------------------------------------------
[ RUN      ] A.Runs
[       OK ] A.Runs (0 ms)
[  PASSED  ] 1 test.
<end of output>
Test Passed.
----------------------------------------------------------

2/3 Testing: NatNamespaceTest.HolePunched
Output:
----------------------------------------------------------
[ RUN      ] NatNamespaceTest.HolePunched
/src/tests/natt/NatNamespace_test.cpp:80: Skipped
needs root (network namespaces)
[  SKIPPED ] NatNamespaceTest.HolePunched (0 ms)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] NatNamespaceTest.HolePunched
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------
LOG

cat >"$work/integration_tests.log" <<'LOG'
Note: Randomizing tests' orders with a seed of 4711 .
[ RUN      ] Paths/DelayTest.Gap/direct
/src/tests/natt/DelayedUdpPath_test.cpp:41: Skipped
two lines
of reason
[  SKIPPED ] Paths/DelayTest.Gap/direct (3 ms)
[ RUN      ] NatNamespaceTest.HolePunched
/src/tests/natt/NatNamespace_test.cpp:80: Skipped
needs root (network namespaces)
[  SKIPPED ] NatNamespaceTest.HolePunched (0 ms)
[ RUN      ] Suite.Passes
[       OK ] Suite.Passes (12 ms)
[  SKIPPED ] 2 tests, listed below:
[  SKIPPED ] Paths/DelayTest.Gap/direct
[  SKIPPED ] NatNamespaceTest.HolePunched
LOG

cat >"$work/passed.log" <<'LOG'
[ RUN      ] Suite.Passes
[       OK ] Suite.Passes (12 ms)
[  PASSED  ] 1 test.
LOG

expect "skips of CTest and of a whole run, each named once" \
"skipped tests (2), counted as passed but not run:
  NatNamespaceTest.HolePunched: needs root (network namespaces)
  Paths/DelayTest.Gap/direct: two lines of reason" \
  "$work/LastTest.log" "$work/integration_tests.log"
expect "no skips" "skipped tests: none" "$work/passed.log"
exit "$failed"
