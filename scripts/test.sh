#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh          plain build in build/
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh tsan     ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

variant="${1:-plain}"
case "$variant" in
  plain) dir=build;      opts=() ;;
  asan)  dir=build-asan; opts=(-DPELKO_ASAN=ON -DPELKO_BUILD_BENCH=OFF) ;;
  tsan)  dir=build-tsan; opts=(-DPELKO_TSAN=ON -DPELKO_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac

jobs="$(nproc)"
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" </dev/null
