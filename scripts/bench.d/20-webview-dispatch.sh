#!/usr/bin/env bash
# Median round trip of a trivial page command through the headless web-view driver, and from a
# real page on the gtk web view (on a private display) as a ratio to it.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
# Quiet when nothing is to be done; the compiler's words when something fails.
out=$(cmake --build "$build" -j "${JOBS:-3}" --target bench_webview_dispatch webview_demo_app 2>&1) ||
  { printf '%s\n' "$out"; exit 1; }
VELTRANE_TEST_WEBVIEW=gtk "$here/tests/support/with-display.sh" \
  "$build/bin/bench_webview_dispatch" 5000 "$build/bin/webview_demo_app"
