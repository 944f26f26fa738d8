#!/bin/sh
# The program that `make run` builds, from outside: without a display it says so and starts
# nothing; on a display it shows its window, ignores the test switches and ends on SIGTERM
# with no process left behind.
# Usage: run_test.sh RUN_BUILD_DIR SOURCE_DIR
set -u
bin="$1/bin"
src="$2"
if [ ! -x "$bin/veltrane-desktop" ] || [ ! -x "$bin/veltrane-runtime" ]; then
  echo "no release tree at $1 (built by make run and make test)"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vtr-run-XXXXXX")
app=
trap '[ -n "$app" ] && kill -KILL "$app" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export VELTRANE_DRIVER_SOCKET="$work/driver.sock" VELTRANE_TEST_CONSOLE_ORIGIN="http://127.0.0.1:9"
export VELTRANE_TEST_RUNTIME_BIN=/bin/false VELTRANE_TEST_WEBVIEW=headless

# No sanitizer runtime is linked.
if ldd "$bin/veltrane-desktop" | grep -Eq 'libasan|libubsan|libtsan'; then fail "a sanitizer runtime is linked"; fi

# No display: one line, a failure status, no runtime started.
env -u DISPLAY -u WAYLAND_DISPLAY "$bin/veltrane-desktop" >"$work/out" 2>"$work/err"
rc=$?
[ $rc -ne 0 ] || fail "started without a display"
[ "$(cat "$work/err")" = "Quorlin needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set" ] ||
  fail "unexpected message: $(cat "$work/err")"
# The bridge runtime writes its database when it starts.
[ -z "$(find "$work/home" -name '*.sqlite*' -o -name '*.db' 2>/dev/null)" ] || fail "a runtime ran without a display"

# On a display of its own (the test variable only picks the display for this script).
VELTRANE_TEST_WEBVIEW=gtk exec "$src/tests/support/with-display.sh" sh -c '
  set -u
  fail() { echo "FAIL: $*" >&2; exit 1; }
  "$0/veltrane-desktop" >"$1/out" 2>"$1/err" &
  app=$!
  n=0
  until xwininfo -root -tree 2>/dev/null | grep -q "\"Quorlin\""; do
    kill -0 $app 2>/dev/null || fail "ended early: $(cat "$1/err")"
    [ $n -lt 3000 ] || fail "no window \"Quorlin\" appeared"
    n=$((n + 1)); sleep 0.01
  done
  [ ! -e "$VELTRANE_DRIVER_SOCKET" ] || fail "listened on the test driver socket"
  children=$(pgrep -P $app | tr "\n" " ")
  kill -TERM $app
  wait $app
  rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 143 ] || fail "SIGTERM ended it with status $rc: $(cat "$1/err")"
  n=0
  for c in $children; do
    while kill -0 $c 2>/dev/null && [ "$(cut -d" " -f3 /proc/$c/stat 2>/dev/null)" != Z ]; do
      [ $n -lt 3000 ] || fail "process $c ($(cat /proc/$c/comm 2>/dev/null)) outlived the program"
      n=$((n + 1)); sleep 0.01
    done
  done
  echo ok
' "$bin" "$work"
