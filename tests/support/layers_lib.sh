# Shared by the layering checks (sourced): the error count, the rank of a folder, the source
# files below the checked folder, the quoted includes of a file, and the cycle check of an edge
# list. The sourcing script sets layers=(...) from the bottom up; one entry may name several
# folders, separated by spaces, that stand side by side on the same layer.

fail=0
err() {
  echo "$1" >&2
  fail=1
}

# The index of the layer that holds folder $1, or -1 when none does.
layer_rank() {
  local i d
  for i in "${!layers[@]}"; do
    for d in ${layers[$i]}; do
      [ "$d" = "$1" ] && { echo "$i"; return; }
    done
  done
  echo -1
}

# Fails with message $1 for every header or source straight in the current folder.
layer_no_loose_files() {
  local f
  for f in *.h *.cpp; do
    [ -e "$f" ] && err "$f: $1"
  done
}

# Every header and source in a sub-folder of the current folder, relative to it, sorted.
layer_sources() {
  find . -mindepth 2 \( -name '*.h' -o -name '*.cpp' \) | sed 's#^\./##' | sort
}

# The quoted includes of file $1, one per line.
layer_includes() {
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$1"
}

# Fails with message $2 and the cycle tsort names when the "from to" pairs in file $1 loop.
layer_no_cycle() {
  local out
  out=$(mktemp)
  if ! tsort "$1" >/dev/null 2>"$out"; then
    err "$2"
    grep -v 'input contains a loop' "$out" | sed 's/^tsort: /  /' >&2
  fi
  rm -f "$out"
}
