#!/usr/bin/env bash
# One relayed JSON request through the built desktop against a direct GET of the same fake
# gateway route: medians and their ratio.
set -euo pipefail
build="${VTR_BENCH_BUILD:-/work/main/build-release}"
"$build/bin/bench_api_relay" --gtest_brief=1 | grep -E "desktop_api_request|FAILED"
