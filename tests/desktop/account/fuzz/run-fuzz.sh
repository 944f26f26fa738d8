#!/usr/bin/env bash
# Builds one of the account fuzz targets with clang (libFuzzer, ASan, UBSan) and runs it for a
# fixed time from a few seeds. Usage: run-fuzz.sh <guard|sse|device_order> <source dir> <build dir> [seconds]
set -euo pipefail

target=${1:?guard or sse}
src=${2:?source dir}
out=${3:?build dir}
seconds=${4:-20}
cxx=${CLANG_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run-fuzz.sh: $cxx not found; install clang and libclang-rt-14-dev (scripts/install-deps)" >&2
  exit 1
fi

mkdir -p "$out"
seeds="$out/$target-seeds"
work="$out/$target-work"
rm -rf "$seeds" "$work"
mkdir -p "$seeds" "$work"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src")
case "$target" in
  guard)
    sources=("$src/desktop/account/guard.cpp" "$src/common/url/url.cpp" "$src/common/url/host.cpp"
             "$src/common/url/encoding.cpp" "$src/common/text/text.cpp")
    libs=$(pkg-config --cflags --libs icu-uc)
    i=0
    for s in "/api/x" "/api/v%31/items?q=a%20b" "/api/x%3F/../../auth/session" "/api//auth/x" "/api/%2e%2e/x" \
             "/api/auth" "/api/a#b" "/api/%C3%A9/\"x\"" "/api/x?y=../../z"; do
      printf '%s' "$s" > "$seeds/seed-$i"; i=$((i + 1))
    done
    ;;
  sse)
    sources=("$src/desktop/account/events_parser.cpp" "$src/common/text/text.cpp")
    libs=""
    i=0
    for s in $'\x03id: 1\r\ndata: a\r\n\r\n' $'\x01event: x\ndata: b\ndata: c\n\n: note\n\n' $'\x05data: \xff\n\n' \
             $'\x02event: bad name\n\n' $'\x04retry: 5\rid\r\r'; do
      printf '%s' "$s" > "$seeds/seed-$i"; i=$((i + 1))
    done
    ;;
  device_order)
    sources=("$src/desktop/account/device_order.cpp" "$src/common/json/json.cpp" "$src/common/url/url.cpp"
             "$src/common/url/host.cpp" "$src/common/url/encoding.cpp" "$src/common/text/text.cpp")
    libs=$(pkg-config --cflags --libs icu-uc)
    fixtures="$src/tests/desktop/account/fixtures"
    cp "$fixtures/work_order.json" "$seeds/seed-order"
    cp "$fixtures/work_order.console.json" "$seeds/seed-console-form"
    i=0
    while IFS= read -r line; do
      printf '%s' "$line" > "$seeds/seed-refusal-$i"; i=$((i + 1))
    done < "$fixtures/refusals.txt"
    ;;
  *) echo "run-fuzz.sh: unknown target $target" >&2; exit 1 ;;
esac
binary="$out/${target}_fuzz"
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" "$src/tests/desktop/account/fuzz/fuzz_$target.cpp" "${sources[@]}" $libs -o "$binary"

# Any crash, sanitizer report or failed check makes libFuzzer exit non-zero.
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/$target-fuzz-" "$work" "$seeds"
