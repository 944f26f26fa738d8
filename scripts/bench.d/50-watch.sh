#!/usr/bin/env bash
# The repository watch over a 10,000-file tree: an idle pass told by inotify that nothing changed,
# against a pass that walks the tree, medians in the same run, as a ratio.
set -euo pipefail
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
[ -x "$build/bin/bench_watch" ] || { echo "watch: $build/bin/bench_watch not built"; exit 1; }
"$build/bin/bench_watch"
