#!/bin/sh
# Runs a test program as is, or, when VELTRANE_TEST_WEBVIEW=gtk asks for the real web view,
# against a private X server and session bus of its own. Each run gets its own display, so
# parallel test runs never share or race for one.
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

# The number is chosen here, under a lock that every run on the machine shares, and not by
# Xvfb: left to itself, an Xvfb in another network namespace does not see this one's abstract
# socket, takes the same number and replaces its socket file, which the sandboxed web process
# needs. A number is free while no socket file or lock file of it exists.
lock=/tmp/vtr-display.lock
[ -e "$lock" ] || : >>"$lock"
exec 6<"$lock"
flock 6
display=0
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -displayfd 5 -nolisten tcp -noreset -screen 0 1280x800x24 \
  5>"$work/display" 6>&- 2>"$work/xvfb.log" &
xvfb=$!
# Xvfb writes the display number once it accepts clients.
n=0
until [ -s "$work/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ $n -ge 3000 ]; then
    echo "with-display: Xvfb did not start on :$display" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  n=$((n + 1))
  sleep 0.01
done
exec 6>&-
DISPLAY=:$display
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
