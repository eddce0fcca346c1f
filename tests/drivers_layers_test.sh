#!/usr/bin/env bash
# Keeps the drivers in their floors: every source lives in a floor's folder, includes only
# headers of its own floor or of the floors below it, and the headers include each other
# without a cycle. From the bottom up: the Linux layers, the transport core's
# own floors, the J2534 library, then the RP1210 library, which stands on the J2534 engine.
#   drivers_layers_test.sh [DIR]    DIR is drivers/ (default: beside this script's tree)
set -uo pipefail

dir="${1:-$(cd "$(dirname "$0")/../drivers" && pwd)}"
layers=(platform transport/base transport/port transport/stack transport/service transport/detect
        j2534 rp1210)

source "$(dirname "$0")/support/layers_lib.sh"

cd "$dir" || exit 2

# The floor of a path below drivers/: the transport core's floors are its sub-folders.
floor_of() {
  case "$1" in
    transport/*/*) local rest="${1#transport/}"; echo "transport/${rest%%/*}" ;;
    transport/*) echo transport ;;
    */*) echo "${1%%/*}" ;;
    *) echo . ;;
  esac
}

layer_no_loose_files "not in a floor's folder (${layers[*]})"

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r f; do
  from=$(floor_of "$f")
  own=$(layer_rank "$from")
  if [ "$own" -lt 0 ]; then
    err "$f: in $from/, which is not a floor (${layers[*]})"
    continue
  fi
  while IFS= read -r inc; do
    case "$inc" in
      */*) path="$inc" ;;
      *)
        # A header beside the file, else a library's public header.
        path="$(dirname "$f")/$inc"
        [ -e "$path" ] || path=$(ls -d */include/"$inc" 2>/dev/null | head -n 1)
        if [ -z "$path" ]; then
          err "$f includes $inc, which is neither beside it nor a library's public header"
          continue
        fi
        ;;
    esac
    if [ ! -e "$path" ]; then
      err "$f includes $inc, which is not in drivers/"
      continue
    fi
    to=$(floor_of "$path")
    r=$(layer_rank "$to")
    if [ "$r" -lt 0 ]; then
      err "$f includes $inc: $to/ is not a floor"
    elif [ "$r" -gt "$own" ]; then
      err "$f includes $inc: $from/ may include only its own floor and the floors below it"
    fi
    case "$f" in *.h) echo "$f $path" >>"$edges" ;; esac
  done < <(layer_includes "$f")
done < <(layer_sources)

layer_no_cycle "$edges" "include cycle among the drivers' headers:"

[ "$fail" -eq 0 ] && echo "driver floors: ${layers[*]}: ok"
exit "$fail"
