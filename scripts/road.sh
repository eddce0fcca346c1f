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
build="${1:-build}"
host="${ROAD_HOST:-127.0.0.1}"
# auto: an address of this run alone, so that runs side by side do not meet.
if [ "$host" = auto ]; then host="127.78.$((($$ >> 8) & 255)).$((1 + $$ % 250))"; fi
case "$host" in 127.*) ;; *) echo "ROAD_HOST must be a loopback address (127.x.y.z)" >&2; exit 2 ;; esac
lib="$build/drivers/j2534/Pelko J2534.so"
sim="$build/tests/peers/vci-sim"
demo="$build/tests/clients/j2534_road"

dir="$(mktemp -d /tmp/pelko-road.XXXXXX)"
mkdir "$dir/pipes" "$dir/nopipes" "$dir/data" "$dir/sysfs"
mkfifo "$dir/sim.in"
simpid=""
cleanup() {
  exec 3>&- 2>/dev/null || true  # end of its input stops vci-sim
  if [ -n "$simpid" ]; then wait "$simpid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$sim" --pipe-dir "$dir/pipes" --tcp 0 --udp --host "$host" <"$dir/sim.in" >"$dir/sim.out" 2>&1 &
simpid=$!
exec 3>"$dir/sim.in"
for _ in $(seq 100); do
  grep -q '^udp ' "$dir/sim.out" && break
  kill -0 "$simpid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^udp ' "$dir/sim.out"; then
  echo "vci-sim did not start:" >&2
  cat "$dir/sim.out" >&2
  exit 1
fi
echo "vci-sim (the simulated VCI) serves:"
sed 's/^/  /' "$dir/sim.out"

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
  wait "$simpid" || true
fi
exit "$rc"
