#!/usr/bin/env bash
# Builds the URL fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a fixed time,
# seeded from the differential corpus. Usage: run-fuzz.sh <source dir> <build dir> [seconds]
set -euo pipefail

src=${1:?source dir}
out=${2:?build dir}
seconds=${3:-60}
cxx=${CLANG_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run-fuzz.sh: $cxx not found; install clang and libclang-rt-14-dev (scripts/install-deps)" >&2
  exit 1
fi
if ! command -v python3 >/dev/null 2>&1; then
  echo "run-fuzz.sh: python3 is needed to write the seed corpus" >&2
  exit 1
fi

mkdir -p "$out"
binary="$out/url_fuzz"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$src/tests/common/url/fuzz_url.cpp" "$src/common/url/url.cpp" "$src/common/url/host.cpp" \
  "$src/common/url/encoding.cpp" $(pkg-config --cflags --libs icu-uc) -o "$binary"

seeds="$out/url-fuzz-seeds"
work="$out/url-fuzz-work"
rm -rf "$seeds" "$work"
mkdir -p "$seeds" "$work"
python3 - "$src/tests/common/url/corpus.json" "$seeds" <<'PY'
import json, sys
corpus = json.load(open(sys.argv[1], encoding="utf-8"))
texts = {e["input"] for e in corpus["urls"]} | set(corpus["form_parse"])
# Long hosts, each near the largest input the run takes: many labels, many dots, long mark runs.
cap = 65536
for unit in ["\u00e9.", ".", "a.", "\u05d0.", "xn--4db.", "\u3002\u00e9", "\u2488", "a\u0301\u0316"]:
    texts.add("http://" + unit * ((cap - 7) // len(unit.encode("utf-8"))))
for i, text in enumerate(sorted(texts)):
    with open(f"{sys.argv[2]}/seed-{i:04d}", "wb") as f:
        f.write(text.encode("utf-8"))
PY

# Any crash, sanitizer report or failed check makes libFuzzer exit non-zero.
"$binary" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/url-fuzz-" "$work" "$seeds"
