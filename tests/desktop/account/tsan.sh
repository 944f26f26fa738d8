#!/bin/sh
# Builds the account lock and its test with ThreadSanitizer and runs them.
set -eu
src=$1
out=$2
cxx=${3:-g++}
mkdir -p "$out"
"$cxx" -std=c++20 -g -O1 -fsanitize=thread -fno-omit-frame-pointer -Wall -Wextra -I"$src" \
  "$src/desktop/account/lock.cpp" "$src/tests/desktop/account/lock_test.cpp" \
  -o "$out/lock_test_tsan" -lgtest -lgtest_main -pthread
# second_deadlock_stack helps read a report; halt_on_error makes any race fail the test.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" exec "$out/lock_test_tsan"
