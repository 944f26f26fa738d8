#!/bin/sh
# Builds the account lock and its test with ThreadSanitizer and runs them.
set -eu
src=$1
out=$2
cxx=${3:-g++}
bin="$out/lock_test_tsan"
sources="$src/desktop/account/lock.cpp $src/tests/desktop/account/lock_test.cpp"
headers="$src/desktop/account/lock.hpp $src/desktop/account/records.hpp $src/common/sync/guarded.hpp $src/common/result/result.hpp"
mkdir -p "$out"
stale=1
if [ -x "$bin" ]; then
  stale=0
  for f in $sources $headers "$0"; do
    if [ "$f" -nt "$bin" ]; then stale=1; fi
  done
fi
if [ $stale -eq 1 ]; then
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -g -O1 -fsanitize=thread -fno-omit-frame-pointer -Wall -Wextra -I"$src" $sources \
    -o "$bin.tmp" -lgtest -lgtest_main -pthread
  mv "$bin.tmp" "$bin"
fi
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
log="$out/last-run.log"
if "$bin" >"$log" 2>&1; then
  cat "$log"
  exit 0
fi
# Some kernels randomise mappings more than this sanitizer's runtime can place; run it again
# without address-space randomisation rather than report a failure of the tool.
if grep -q "unexpected memory mapping" "$log" && command -v setarch >/dev/null; then
  exec setarch "$(uname -m)" -R "$bin"
fi
cat "$log"
exit 1
