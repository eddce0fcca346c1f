#!/usr/bin/env bash
# The J2534 driver's road against the simulated VCI, seen from a client: vci-sim serves a pipe,
# a TCP port and UDP discovery on a loopback address, and the demo client j2534_road loads the
# driver by path and walks the road twice, once finding the VCI on its pipe and once by UDP
# discovery and TCP. Nothing leaves the machine: discovery goes to the loopback address only.
# From a terminal vci-sim then keeps serving for a client of your own until Ctrl-C; otherwise
# the script ends by itself.
#   scripts/road.sh [BUILD_DIR]      (ROAD_HOST: the loopback address to use, default 127.0.0.1;
#                                     auto picks one for this run)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build="${1:-build}"
host="${ROAD_HOST:-127.0.0.1}"
# auto: an address of this run alone, so that runs side by side do not meet.
if [ "$host" = auto ]; then host="$(run_loopback 78)"; fi
case "$host" in 127.*) ;; *) echo "ROAD_HOST must be a loopback address (127.x.y.z)" >&2; exit 2 ;; esac
lib="$build/drivers/j2534/Pelko J2534.so"
sim="$build/tests/peers/vci-sim"
demo="$build/tests/clients/j2534_road"

dir="$(mktemp -d /tmp/pelko-road.XXXXXX)"
mkdir "$dir/pipes" "$dir/nopipes" "$dir/data" "$dir/sysfs"
peer_dir="$dir"
cleanup() {
  stop_peers  # end of its input stops vci-sim
  rm -rf "$dir"
}
trap cleanup EXIT

start_peer vci-sim "$sim" --pipe-dir "$dir/pipes" --tcp 0 --udp --host "$host"
await_peer vci-sim 'udp ' 100
echo "vci-sim (the simulated VCI) serves:"
sed 's/^/  /' "$dir/vci-sim.out"

# Only loopback: discovery requests go to $host, and the in-use test looks for $host:2021.
export PELKO_PROGRAMDATA="$dir/data" PELKO_SYSFS_ROOT="$dir/sysfs"
export PELKO_DISCOVERY_ADDR="$host" PELKO_VCI_HOST="$host"

rc=0
echo
echo "== 1. The VCI on its pipe"
PELKO_PIPE_DIR="$dir/pipes" timeout 60 "$demo" "$lib" --console "$dir/console-pipe.log" || rc=1
echo
echo "== 2. The VCI on TCP, found by UDP discovery on $host"
PELKO_PIPE_DIR="$dir/nopipes" timeout 60 "$demo" "$lib" --console "$dir/console-tcp.log" || rc=1
echo
if [ "$rc" -eq 0 ]; then echo "Both roads done."; else echo "A road failed (see above)." >&2; fi

if [ -t 0 ] && [ "$rc" -eq 0 ]; then
  echo
  echo "vci-sim keeps serving; a client of your own finds it with"
  echo "  PELKO_PIPE_DIR=$dir/pipes PELKO_DISCOVERY_ADDR=$host PELKO_VCI_HOST=$host"
  echo "Stop it with Ctrl-C."
  wait "${peer_pids[vci-sim]}" || true
fi
exit "$rc"
