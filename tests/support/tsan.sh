#!/bin/sh
# Builds a test from sources with ThreadSanitizer (which cannot share a build with
# AddressSanitizer) and runs it. Usage: tsan.sh BIN CXX SRC_ROOT "LIBS" FILE...
# FILEs are relative to SRC_ROOT; the .cpp ones are compiled, every one makes BIN stale.
set -eu
bin=$1
cxx=$2
src=$3
libs=$4
shift 4
sources=""
stale=1
[ -x "$bin" ] && stale=0
for f in "$@" "$0"; do
  case $f in /*) path=$f ;; *) path="$src/$f" ;; esac
  case $f in *.cpp) sources="$sources $path" ;; esac
  if [ "$stale" -eq 0 ] && [ "$path" -nt "$bin" ]; then stale=1; fi
done
mkdir -p "$(dirname "$bin")"
if [ $stale -eq 1 ]; then
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -g -O1 -fsanitize=thread -fno-omit-frame-pointer -Wall -Wextra -I"$src" $sources \
    -o "$bin.tmp" -lgtest -lgtest_main $libs -pthread
  mv "$bin.tmp" "$bin"
fi
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
log="$bin.last-run.log"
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
