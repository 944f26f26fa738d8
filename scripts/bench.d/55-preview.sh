#!/usr/bin/env bash
# The landing preview serving a 100 MiB file against nginx serving the same file in the same
# run: medians and their ratio; then the file to a slow reader and fast ones side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="${VTR_BENCH_BUILD:-$here/build-release}"
[ -x "$build/bin/veltrane-desktop" ] || { echo "preview: $build/bin/veltrane-desktop not built"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "preview: nginx missing (nginx-light)"; exit 1; }
PATH="$PATH:/usr/sbin" python3 "$here/scripts/bench.d/55-preview.py" "$build" "$here/tests/drivers"
