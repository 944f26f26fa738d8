#!/usr/bin/env bash
# Time from the supervisor's start_all to a healthy bridge runtime (real program), median of runs.
set -euo pipefail
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
"$build/bin/bench_supervisor_start" "$build/bin/veltrane-runtime" "${VTR_BENCH_SUPERVISOR_RUNS:-7}"
