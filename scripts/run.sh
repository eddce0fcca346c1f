#!/usr/bin/env bash
# Builds the project and runs its main job: for now, a short run of the driver core's
# benchmarks (pool buffers against the heap).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/bench/pool_bench --benchmark_min_time=0.1
