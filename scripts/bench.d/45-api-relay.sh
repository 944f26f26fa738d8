#!/usr/bin/env bash
# One relayed JSON request through the built desktop against a direct GET of the same fake
# gateway route: medians and their ratio.
set -euo pipefail
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
# Only the figure when it passes; the whole account of a failure.
out=$("$build/bin/bench_api_relay" --gtest_brief=1 2>&1) || { printf '%s\n' "$out"; exit 1; }
grep -E "desktop_api_request" <<<"$out"
