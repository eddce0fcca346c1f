#!/usr/bin/env bash
# Keeps the transport core in its layers: every source lives in a layer folder, includes only
# headers of its own layer or of the layers below it (and the platform layer), and the
# headers include each other without a cycle.
#   layers_test.sh [DIR]    DIR is drivers/transport (default: beside this script's tree)
set -uo pipefail

dir="${1:-$(cd "$(dirname "$0")/../../drivers/transport" && pwd)}"
# From the bottom up.
layers=(base port stack service detect)

source "$(dirname "$0")/../support/layers_lib.sh"

cd "$dir" || exit 2

layer_no_loose_files "not in a layer folder (${layers[*]})"

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r f; do
  layer="${f%%/*}"
  own=$(layer_rank "$layer")
  if [ "$own" -lt 0 ]; then
    err "$f: in $layer/, which is not a layer (${layers[*]})"
    continue
  fi
  while IFS= read -r inc; do
    case "$inc" in
      transport/*/*)
        to="${inc#transport/}"
        to="${to%%/*}"
        r=$(layer_rank "$to")
        if [ "$r" -lt 0 ]; then
          err "$f includes $inc: $to/ is not a layer"
        elif [ "$r" -gt "$own" ]; then
          err "$f includes $inc: $layer/ may include only the layers below it"
        fi
        [ ! -e "${inc#transport/}" ] && err "$f includes $inc, which does not exist"
        case "$f" in *.h) echo "$f ${inc#transport/}" >>"$edges" ;; esac
        ;;
      transport/*) err "$f includes $inc, which is in no layer" ;;
      platform/*) ;;
      */*) err "$f includes $inc: the transport core stands below the driver libraries" ;;
    esac
  done < <(layer_includes "$f")
done < <(layer_sources)

layer_no_cycle "$edges" "include cycle among the transport headers:"

[ "$fail" -eq 0 ] && echo "transport layers: ${layers[*]}: ok"
exit "$fail"
