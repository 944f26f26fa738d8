#!/usr/bin/env bash
# Parse time of URLs with hosts of many labels and of a URL of 1 MiB: it grows with the input,
# not with its square.
set -euo pipefail
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
out=$(cmake --build "$build" -j "${JOBS:-3}" --target bench_url_hosts 2>&1) || { printf '%s\n' "$out"; exit 1; }
"$build/bin/bench_url_hosts"
