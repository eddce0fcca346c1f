#!/usr/bin/env bash
# Tries the desktop program with no hardware and no network, after a build: the simulated VCI
# (vci-sim) answers the program's command frames on a pty that a fake sysfs tree lists as the
# VCI's USB serial adapter, the fake console tools stand in for netstat, ipconfig and netsh, and
# the fake cloud offers newer firmware, so that the information page shows its update mark. The
# program's folders, settings and temporary files are in a scratch folder; everything stays on
# loopback. Quitting the program (its close button or the tray menu's Quit) or Ctrl-C ends all
# of it and removes the scratch folder.
#   scripts/try-app.sh [BUILD_DIR]
# TRY_KEEP=1 keeps the scratch folder; TRY_SECONDS=N ends the program after N seconds;
# TRY_UNTIL=REGEX (an extended regular expression) ends it as soon as a request line of the fake
# cloud matches, TRY_SECONDS still the upper limit (the program then runs in the background:
# Ctrl-C does not reach it). Without a display set QT_QPA_PLATFORM=offscreen (nothing to see, the
# log still tells).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build="${1:-build}"
app="$build/app/PK-J2534_ToolBox"
sim="$build/tests/peers/vci-sim"
console="$build/tests/peers/fakeconsole"
cloud="$build/tests/peers/fakecloud"
for f in "$app" "$sim" "$console" "$cloud"; do
  if [ ! -x "$f" ]; then
    echo "$f is missing; build it first:" >&2
    echo "  cmake -S . -B $build -G Ninja && cmake --build $build --target PK-J2534_ToolBox vci-sim fakeconsole fakecloud" >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: run it on a desktop, or with QT_QPA_PLATFORM=offscreen to see it work in the log only." >&2
  exit 1
fi
# The offscreen platform has no OpenGL: the screens are drawn by the software renderer there.
if [ "${QT_QPA_PLATFORM:-}" = offscreen ]; then export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"; fi
# A loopback address of this run for the VCI's WiFi address: nothing ever leaves the machine.
host="$(run_loopback 79)"

dir="$(mktemp -d /tmp/pelko-try.XXXXXX)"
mkdir -p "$dir/data" "$dir/install/bin" "$dir/tmp" "$dir/config" "$dir/cache" "$dir/share" "$dir/runtime" "$dir/console/wlan"
chmod 700 "$dir/runtime"
peer_dir="$dir"
cleanup() {
  stop_peers  # the end of their input stops vci-sim and the fake cloud
  if [ "${TRY_KEEP:-0}" = 1 ]; then echo "Scratch folder kept: $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

# The simulated VCI, of the R6 family (the cloud has firmware for it), on its pty.
start_peer sim "$sim" --cmd --cmd-type 6 --sysfs "$dir/sysfs"
await_peer sim "export PELKO_SYSFS_ROOT="

start_peer cloud "$cloud"
await_peer cloud "export PELKO_CLOUD_URL="
url="$(sed -n 's/^export PELKO_CLOUD_URL=//p' "$dir/cloud.out")"

# The console tools: no TCP connection to the VCI, no wireless link up, one wireless interface
# that hears nothing (the WiFi window lists no network).
for tool in netstat ipconfig netsh; do ln -s "$(realpath "$console")" "$dir/console/$tool"; done
answer() {
  mkdir -p "$dir/console/answers/$1/1"
  printf '%b' "$2" >"$dir/console/answers/$1/1/stdout"
}
answer "netstat -ano" '\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n'
answer "ipconfig" '\r\nWindows IP Configuration\r\n'
answer "ipconfig %2Fall" '\r\nWindows IP Configuration\r\n'
echo WLAN >"$dir/console/wlan/interfaces"
: >"$dir/console/wlan/visible"

export PELKO_PROGRAMDATA="$dir/data" PELKO_APP_DIR="$dir/install/bin"
export PELKO_SYSFS_ROOT="$dir/sysfs" PELKO_CONSOLE_TOOLS="$dir/console"
export PELKO_CLOUD_URL="$url" PELKO_GEOIP_URLS="$url/geo/a $url/geo/b $url/geo/c"
export PELKO_VCI_HOST="$host"
export TMPDIR="$dir/tmp" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/share"

log="$build/try-app.log"
echo "vci-sim (a VCI-R6 at firmware 2.5): $(sed -n 's/^cmd pty //p' "$dir/sim.out"), listed in $dir/sysfs"
echo "fake cloud: $url (offers firmware 9.9)"
echo "The program's folders: $dir (its output goes to $log)"
echo "Starting PK-J2534_ToolBox; the VCI's page follows within some 15 s. Quit it to end."
rc=0
if [ -n "${TRY_UNTIL:-}" ]; then
  if [ -n "${TRY_SECONDS:-}" ]; then
    timeout --preserve-status -s TERM "$TRY_SECONDS" "$app" runas >"$log" 2>&1 &
  else
    "$app" runas >"$log" 2>&1 &
  fi
  apppid=$!
  while kill -0 "$apppid" 2>/dev/null; do
    if grep -Eq "^fakecloud: .*($TRY_UNTIL)" "$dir/cloud.out"; then
      kill -TERM "$apppid" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  wait "$apppid" || rc=$?
  if [ "$rc" = 143 ]; then rc=0; fi  # ended by the time limit or on the awaited request
elif [ -n "${TRY_SECONDS:-}" ]; then
  timeout --preserve-status -s TERM "$TRY_SECONDS" "$app" runas >"$log" 2>&1 || rc=$?
  if [ "$rc" = 143 ]; then rc=0; fi  # ended by the time limit
else
  "$app" runas >"$log" 2>&1 || rc=$?
fi
echo "PK-J2534_ToolBox ended ($rc); requests the fake cloud answered:"
sed -n 's/^fakecloud: /  /p' "$dir/cloud.out" | sort | uniq -c
exit "$rc"
