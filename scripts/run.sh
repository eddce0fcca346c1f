#!/usr/bin/env bash
# Builds the project and runs its main job: the J2534 driver's road against the simulated VCI
# (scripts/road.sh). From a terminal the simulated VCI then keeps serving until Ctrl-C; otherwise
# the job ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
echo "Building (log in build/build.log)..."
if ! cmake --build build -j "$(nproc)" >build/build.log 2>&1; then
  tail -n 40 build/build.log >&2
  exit 1
fi
exec bash scripts/road.sh build
