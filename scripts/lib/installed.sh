# Shared by scripts/install and scripts/uninstall: where things go under a prefix, which paths
# belong to it, the staging folder of the program folder, the record, and the user's default
# for the link scheme.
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

# Device and inode of a folder: with its name, what shows that a staging folder is the one
# install made, not another folder renamed to that name.
identity() { stat -c %d:%i -- "$1"; }

# Whether a recorded staging folder is the one install made: a real folder of this user's,
# directly in the prefix's own lib folder, under a staging name, with the recorded identity.
own_staging() {
  local path=$1 id=$2
  [[ ${path%/*} == "$prefix/lib" && ${path##*/} == ".$app_id-install-"?????? ]] || return 1
  [ -d "$prefix/lib" ] && [ ! -L "$prefix/lib" ] || return 1
  [ -d "$path" ] && [ ! -L "$path" ] && [ -O "$path" ] || return 1
  [ -n "$id" ] && [ "$(identity "$path")" = "$id" ]
}

# Writes the record of `entries` whole, or not at all.
save_record() {
  { [ ${#entries[@]} -eq 0 ] || printf '%s\n' "${entries[@]}"; } >"$record.tmp"
  mv -f -- "$record.tmp" "$record"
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

# Whether the launcher of a desktop-file name is in `dir` (an applications folder): the name's
# dashes may stand for subfolders, `vendor-tool.desktop` being `vendor/tool.desktop` too.
launcher_in() {
  local dir=$1 id=$2 head='' rest=$2
  [ -f "$dir/$id" ] && return 0
  while [[ $rest == *-* ]]; do
    head+=${rest%%-*}
    rest=${rest#*-}
    if [ -n "$head" ] && [ -d "$dir/$head" ] && launcher_in "$dir/$head" "$rest"; then return 0; fi
    head+=-
  done
  return 1
}

# Whether a desktop-file name is a launcher in the user's data folders, so that a default
# naming it opens something: a name alone, read from a record, is not.
launcher_exists() {
  local id=$1 d dirs
  [[ $id == ?*.desktop && $id != */* && $id != .* && $id != *[[:cntrl:]]* ]] || return 1
  IFS=: read -r -a dirs <<<"${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  for d in "${dirs[@]}"; do
    [[ $d == /* ]] || continue
    if launcher_in "$d/applications" "$id"; then return 0; fi
  done
  return 1
}
