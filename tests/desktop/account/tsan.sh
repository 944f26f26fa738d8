#!/bin/sh
# Builds the account lock and its test with ThreadSanitizer and runs them.
set -eu
src=$1
exec sh "$src/tests/support/tsan.sh" "$2/lock_test_tsan" "${3:-g++}" "$src" "" \
  desktop/account/lock.cpp tests/desktop/account/lock_test.cpp desktop/account/lock.hpp desktop/account/records.hpp \
  common/sync/guarded.hpp common/result/result.hpp "$0"
