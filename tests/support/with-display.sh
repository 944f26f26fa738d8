#!/bin/sh
# Runs a test program as is, or, when VELTRANE_TEST_WEBVIEW=gtk asks for the real web view,
# against a private X server and session bus of its own. Each run gets its own display
# (Xvfb picks a free number), so parallel test runs never share or race for one.
set -u
if [ "${VELTRANE_TEST_WEBVIEW:-}" != gtk ]; then
  exec "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vtr-display-XXXXXX") || exit 1
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 1280x800x24 5>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
# Xvfb writes the display number once it accepts clients.
n=0
until [ -s "$work/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ $n -ge 1000 ]; then
    echo "with-display: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  n=$((n + 1))
  sleep 0.01
done
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY
unset WAYLAND_DISPLAY

# WebKit's sandbox needs user namespaces; containers (CI runs as root in one) may deny them.
if ! bwrap --ro-bind / / --unshare-user-try --unshare-pid --unshare-ipc --unshare-net true 2>/dev/null; then
  export VELTRANE_TEST_WEBKIT_SANDBOX=off
fi
# GTK and WebKit keep some allocations until exit on purpose.
export LSAN_OPTIONS="suppressions=$here/gtk-lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# No desktop services: settings in memory, local files only.
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory GIO_USE_VFS=local

dbus-run-session --config-file="$here/test-session.conf" -- "$@"
