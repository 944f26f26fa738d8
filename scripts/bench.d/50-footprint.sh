#!/usr/bin/env bash
# The release desktop on the real web view, idle on its offline page, beside WebKitGTK's own
# MiniBrowser showing one local page, on one private display and session bus in the same run:
# - memory: PSS summed over each program's process tree 8 s after its window appeared; target: the
#   desktop's at most 1.2 times MiniBrowser's;
# - start: from the program's start to the X server's map of its first window; target: the
#   desktop's at most 1.0 times MiniBrowser's.
# Medians of 3 rounds, the two programs taking turns.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="${VTR_BENCH_BUILD:-$here/build-release}"
desktop="${RUN_BUILD:-$here/build-run}/bin/veltrane-desktop"
mini="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/webkit2gtk-4.1/MiniBrowser"
[ -x "$desktop" ] || { echo "footprint: $desktop not built (make run-build)"; exit 1; }
[ -x "$mini" ] || { echo "footprint: $mini missing (libwebkit2gtk-4.1-0)"; exit 1; }
out=$(cmake --build "$build" -j "${JOBS:-3}" --target vtr-map-clock 2>&1) || { printf '%s\n' "$out"; exit 1; }
VELTRANE_TEST_WEBVIEW=gtk "$here/tests/support/with-display.sh" \
  python3 "$here/scripts/bench.d/footprint.py" "$build/bin/vtr-map-clock" "$desktop" "$mini" \
  "$here/desktop/pages/offline.html"
