#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each of them for a
# bounded time, several at once.
#   scripts/fuzz.sh [SECONDS] [JOBS] [TARGET...]
# SECONDS per target (default 25), JOBS targets at a time (default: the CPU count, at most
# 8). Each target starts from the corpus kept in fuzz/corpus/NAME; what it finds on the way
# is kept in build-fuzz/corpus/NAME (reused by the next run) and crashing inputs in
# build-fuzz/artifacts/. Fails when any target finds a crash, a hang or a leak.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

secs="${1:-25}"
jobs="${2:-$(nproc)}"
[ "$jobs" -gt 8 ] && jobs=8
shift $(( $# > 2 ? 2 : $# ))

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DPELKO_FUZZ=ON -DPELKO_BUILD_TESTS=OFF \
  -DPELKO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$dir"/fuzz/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

mkdir -p "$dir/artifacts" "$dir/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t="$1"
  local work="$dir/corpus/$t"
  mkdir -p "$work"
  # -timeout: an input that runs longer is a hang; -rss_limit_mb: runaway memory is a fault.
  if "$dir/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
       "$work" "fuzz/corpus/$t" >"$dir/logs/$t.log" 2>&1 </dev/null; then
    echo "fuzz $t: ok ($(grep -E '^Done' "$dir/logs/$t.log" | tail -1))"
  else
    echo "fuzz $t: FAILED, see $dir/logs/$t.log"
    tail -n 40 "$dir/logs/$t.log"
    return 1
  fi
}

pids=()
names=()
failed=0
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  run_one "$t" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
wait || failed=1
exit "$failed"
