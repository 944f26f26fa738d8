# Shared by scripts/install and scripts/uninstall: where things go under a prefix, which paths
# belong to it, and the user's default for the link scheme.
# shellcheck shell=bash

app_id=quorlin
scheme=x-scheme-handler/quorlin

# Sets the paths below a prefix (absolute, its links resolved, no control character).
layout() {
  prefix=$1
  program_dir=$prefix/lib/$app_id
  record=$prefix/share/$app_id/installed
  applications=$prefix/share/applications
  launcher=$applications/$app_id.desktop
  link=$prefix/bin/$app_id
  icons=$prefix/share/icons/hicolor
  config_home=${XDG_CONFIG_HOME:-$HOME/.config}
  mimeapps=$config_home/mimeapps.list
}

# Whether a path is the prefix or lies below it once its links are resolved, and names no `..`:
# text alone would let `<prefix>/../x` or a link inside the prefix reach elsewhere.
within_prefix() {
  local resolved
  case "/$1/" in */../*) return 1 ;; esac
  [[ $1 == /* ]] || return 1
  resolved=$(realpath -m -- "$1") || return 1
  [[ $resolved == "$prefix" || $resolved == "$prefix"/* ]]
}

# The value of `$scheme=` in the [Default Applications] group of a mimeapps.list, or nothing.
scheme_default() {
  [ -f "$1" ] || return 0
  awk -v prefix="$scheme=" '
    index($0, "[Default Applications]") == 1 { inside = 1; next }
    index($0, "[") == 1 { inside = 0; next }
    inside && index($0, prefix) == 1 { print substr($0, length(prefix) + 1); exit }
  ' "$1"
}
