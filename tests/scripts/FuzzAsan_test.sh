#!/usr/bin/env bash
# scripts/fuzz-asan with a stand-in ldd on PATH: the option for a program
# that links the system JSON library, also when that line comes first in a
# listing far longer than a pipe holds; none for one that does not; the
# caller's ASAN_OPTIONS after it.
#   tests/scripts/FuzzAsan_test.sh <path of scripts/fuzz-asan>
set -euo pipefail
options=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The stand-in prints the listing file named after the program.
mkdir "$work/bin"
cat >"$work/bin/ldd" <<'LDD'
#!/usr/bin/env bash
cat "$1.libs"
LDD
chmod +x "$work/bin/ldd"

# expect NAME EXPECTED PROGRAM [ASAN_OPTIONS]
expect() {
  local name=$1 expected=$2 program=$3 got
  got=$(PATH="$work/bin:$PATH" ASAN_OPTIONS=${4:-} "$options" "$program")
  if [ "$got" = "$expected" ]; then
    echo "$name: ok"
  else
    failed=1
    printf '%s: FAILED\n--- expected\n%s\n--- got\n%s\n' "$name" "$expected" "$got"
  fi
}

line='	libjsoncpp.so.25 => /lib/x86_64-linux-gnu/libjsoncpp.so.25 (0x00007f0000000000)'
other='	libssl.so.3 => /lib/x86_64-linux-gnu/libssl.so.3 (0x00007f0000000000)'
printf '%s\n%s\n' "$other" "$line" >"$work/short.libs"
# The JSON library first, then 400 KB more: a reader that stops at the
# first match leaves ldd writing into a closed pipe.
{
  echo "$line"
  for _ in $(seq 6000); do echo "$other"; done
} >"$work/long.libs"
echo "$other" >"$work/none.libs"

expect "links it" "malloc_context_size=2" "$work/short"
expect "links it, listed first of many" "malloc_context_size=2" "$work/long"
expect "does not link it" "" "$work/none"
expect "caller's options after" "malloc_context_size=2:detect_leaks=0" "$work/long" "detect_leaks=0"
expect "caller's options alone" "detect_leaks=0" "$work/none" "detect_leaks=0"

exit $failed
