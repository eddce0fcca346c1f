#!/usr/bin/env bash
# Builds the project and runs its main job: a short run of the driver core's benchmarks (pool
# buffers against the heap), then the simulated VCI, vci-sim, on a pipe folder under /tmp, a TCP
# port, UDP discovery and a pty, printing every request and reply. From a terminal it runs until
# Ctrl-C; otherwise it runs for VCI_SIM_SECONDS (default 5) while a scripted client says hello.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/bench/pool_bench --benchmark_min_time=0.1

dir="$(mktemp -d /tmp/pelko-vci-sim.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
sim=(./build/tests/peers/vci-sim --pipe-dir "$dir" --tcp 0 --udp 0 --pty -v)

if [ -t 0 ]; then
  echo "vci-sim: stop it with Ctrl-C"
  "${sim[@]}" || true
  exit 0
fi

sleep "${VCI_SIM_SECONDS:-5}" | "${sim[@]}" | tee "$dir/out" &
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/out" 2>/dev/null | head -n1)"
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -n "$port" ]; then
  # The driver's side of a first exchange: session handshake, a node to listen node 17, then the
  # firmware version and battery voltage requests.
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '\x80\x00\x11\x01\x00\x01\x01\x00\xff\xff\xff\xff\x01\xb7\x74\x00\x52\x80\x00\x09\x01\x00\x02\x03\x30\xb9\x80\x00\x08\x01\x00\x13\x07\x9d\x80\x00\x0f\x01\x00\x14\x45\x27\x11\x00\x00\x00\x00\x11\xf8\x80\x00\x12\x01\x00\x15\x45\x27\x11\x27\x11\x40\x57\x08\x00\x00\x00\xdc\x80\x00\x12\x01\x00\x16\x45\x27\x11\x27\x11\x40\x57\x1b\x00\x00\x00\xcc' >&3
  sleep 1
  exec 3>&-
fi
wait
