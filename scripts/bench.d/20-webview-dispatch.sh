#!/usr/bin/env bash
# Median round trip of a trivial page command through the headless web-view driver.
set -euo pipefail
build="${VTR_BENCH_BUILD:-/work/main/build-release}"
cmake --build "$build" --target bench_webview_dispatch webview_demo_app >/dev/null
"$build/bin/bench_webview_dispatch" 5000 "$build/bin/webview_demo_app"
