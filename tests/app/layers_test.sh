#!/usr/bin/env bash
# Keeps the desktop program in its floors: every source lives in a floor's folder, includes only
# headers of its own floor or of the floors below it (and the drivers' platform helpers), and
# neither the headers nor the folders of one floor include each other in a cycle.
#   layers_test.sh [DIR]    DIR is app/ (default: beside this script's tree)
set -uo pipefail

dir="${1:-$(cd "$(dirname "$0")/../../app" && pwd)}"
# From the bottom up; folders in one entry stand side by side on the same floor.
layers=("appplatform" "core" "vci network cloud" "shell" "qml")
# The console tools are a program of their own on the Linux layers.
tools_may=(appplatform)

source "$(dirname "$0")/../support/layers_lib.sh"

cd "$dir" || exit 2

layer_no_loose_files "not in a floor's folder (${layers[*]} tools)"

edges=$(mktemp)
folders=$(mktemp)
trap 'rm -f "$edges" "$folders"' EXIT

while IFS= read -r f; do
  from="${f%%/*}"
  own=$(layer_rank "$from")
  if [ "$from" != tools ] && [ "$own" -lt 0 ]; then
    err "$f: in $from/, which is not a floor (${layers[*]} tools)"
    continue
  fi
  while IFS= read -r inc; do
    case "$inc" in
      */*) ;;
      *) continue ;;  # a header beside the file
    esac
    to="${inc%%/*}"
    if [ "$to" = platform ]; then
      continue  # the drivers' platform helpers
    fi
    if [ ! -e "$inc" ]; then
      err "$f includes $inc, which is not in app/"
      continue
    fi
    r=$(layer_rank "$to")
    if [ "$from" = tools ]; then
      case " ${tools_may[*]} " in
        *" $to "*) ;;
        *) err "$f includes $inc: the console tools stand on ${tools_may[*]} only" ;;
      esac
      continue
    fi
    if [ "$to" = tools ] || [ "$r" -lt 0 ]; then
      err "$f includes $inc: $to/ is not a floor"
    elif [ "$r" -gt "$own" ]; then
      err "$f includes $inc: $from/ may include only its own floor and the floors below it"
    fi
    [ "$to" != "$from" ] && echo "$from $to" >>"$folders"
    case "$f" in *.h) echo "$f $inc" >>"$edges" ;; esac
  done < <(layer_includes "$f")
done < <(layer_sources)

layer_no_cycle "$edges" "include cycle among the program's headers:"
sort -u "$folders" -o "$folders"
layer_no_cycle "$folders" "the folders include each other in a cycle:"

[ "$fail" -eq 0 ] && echo "app floors: ${layers[*]}; tools on ${tools_may[*]}: ok"
exit "$fail"
