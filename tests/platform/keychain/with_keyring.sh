#!/bin/sh
# Runs a program on a private session bus with an unlocked keyring daemon in a throw-away home.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vtr-keyring.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" VTR_KEYRING_DIR="$tmp/data/keyrings"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
dbus-run-session -- sh -c '
  printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90
  # The daemon serves once it owns the name; wait for that instead of guessing a delay.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1)); [ $i -lt 200 ] || exit 91
    sleep 0.05
  done
  exec "$@"
' keyring "$@"
