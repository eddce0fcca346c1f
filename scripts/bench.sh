#!/usr/bin/env bash
# Runs the benchmarks briefly and prints one table of the figures that matter: a request's
# round trip through the J2534 API and through the service layer next to a raw client's round
# trip to the same simulated VCI, frames per second written and read, the idle CPU of an open
# device, and the memory after a soak. Everything stays on loopback addresses.
#   scripts/bench.sh [BUILD_DIR]     (BENCH_QUICK=1: shorter runs, rougher figures;
#                                     SOAK_FRAMES: frames of the soak, default 200000)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
for p in bench/road_bench bench/portdrv_bench tests/soak/soak; do
  if [ ! -x "$build/$p" ]; then
    echo "missing $build/$p: build first (bash scripts/test.sh)" >&2
    exit 1
  fi
done
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  road_args=(--quick); min_time=0.2; frames="${SOAK_FRAMES:-20000}"
else
  road_args=(--idle-seconds 5); min_time=1; frames="${SOAK_FRAMES:-200000}"
fi

tmp="$(mktemp -d /tmp/pelko-bench.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

# The round trips once as the scheduler places the threads, once with the driver's threads
# and the simulated VCI (in the bench's process) pinned to one CPU, where a thread hand-off
# costs a context switch and no wake-up of an idle CPU.
pin_cpu="${BENCH_PIN_CPU:-$(( $(nproc) - 1 ))}"
echo "running road_bench (the driver by path against the simulated VCI)..." >&2
"$build/bench/road_bench" "${road_args[@]}" >"$tmp/road" 2>/dev/null
echo "running road_bench pinned to CPU $pin_cpu..." >&2
taskset -c "$pin_cpu" "$build/bench/road_bench" --round-trips-only "${road_args[@]}" >"$tmp/road_pinned" 2>/dev/null || true
echo "running portdrv_bench (the service layer over real transports)..." >&2
"$build/bench/portdrv_bench" --benchmark_filter=ServiceRequest --benchmark_min_time="$min_time" \
  >"$tmp/portdrv" 2>/dev/null
echo "running rx_bench (the driver's receive side: latency, read rate, idle wake-ups)..." >&2
rx_args=(); [ "${BENCH_QUICK:-0}" = 1 ] && rx_args=(--quick)
{ [ -x "$build/bench/rx_bench" ] && "$build/bench/rx_bench" "${rx_args[@]}" >"$tmp/rx" 2>/dev/null; } || true
echo "running the soak ($frames frames with link drops)..." >&2
soak_rc=0
"$build/tests/soak/soak" --frames "$frames" --seed 1 >"$tmp/soak" 2>&1 || soak_rc=$?

# road_bench: the value on a line of a section ("Pipe" or "TCP"); ROAD_FILE picks the run.
road() {  # section, line pattern, field number
  awk -v sec="$1" -v pat="$2" -v f="$3" '
    /^[A-Za-z]/ { in_sec = index($0, sec) == 1 }
    in_sec && index($0, pat) { print $f; exit }' "${ROAD_FILE:-$tmp/road}"
}
# portdrv_bench: a counter of one benchmark.
counter() {  # benchmark name, counter
  grep "^$1" "$tmp/portdrv" | tr ' ' '\n' | awk -F= -v c="$2" '$1 == c { printf "%.1f", $2 + 0 }'
}

api_pipe="$(road Pipe 'PassThruWriteMsgs' 5)"; api_pipe_raw="$(road Pipe 'PassThruWriteMsgs' 10)"
api_tcp="$(road TCP 'PassThruWriteMsgs' 5)"; api_tcp_raw="$(road TCP 'PassThruWriteMsgs' 10)"
svc_pipe="$(counter BM_ServiceRequestUnixSocket drv_us)"; svc_pipe_raw="$(counter BM_ServiceRequestUnixSocket raw_us)"
svc_tcp="$(counter BM_ServiceRequestTcp drv_us)"; svc_tcp_raw="$(counter BM_ServiceRequestTcp raw_us)"
idle="$(awk '/% of a core/ { print $1; exit }' "$tmp/road")"
rss_start="$(awk '/RSS at start/ { print $4; exit }' "$tmp/soak")"
rss_end="$(awk '/RSS at end/ { print $4; exit }' "$tmp/soak")"
rss_growth="$(sed -n 's/.*growth since \([+-][0-9]*\) KiB.*/\1/p' "$tmp/soak")"
soak_result="$(tail -n 1 "$tmp/soak")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2fx", a / b; else print "-" }'; }

echo
echo "Figures on $(uname -n), $(date +%Y-%m-%d) ($(nproc) cores)"
echo
echo "| figure | pipe (Unix socket) | TCP loopback |"
echo "|---|---|---|"
printf '| request round trip, J2534 API (PassThruWriteMsgs, one CAN frame) | %s us | %s us |\n' "${api_pipe:--}" "${api_tcp:--}"
printf '| request round trip, service layer (one small request) | %s us | %s us |\n' "${svc_pipe:--}" "${svc_tcp:--}"
printf '| raw socket round trip to the same VCI (J2534 run / service run) | %s / %s us | %s / %s us |\n' \
  "${api_pipe_raw:--}" "${svc_pipe_raw:--}" "${api_tcp_raw:--}" "${svc_tcp_raw:--}"
printf '| J2534 API / raw, service layer / raw | %s, %s | %s, %s |\n' \
  "$(ratio "$api_pipe" "$api_pipe_raw")" "$(ratio "$svc_pipe" "$svc_pipe_raw")" \
  "$(ratio "$api_tcp" "$api_tcp_raw")" "$(ratio "$svc_tcp" "$svc_tcp_raw")"
pin_pipe="$(ROAD_FILE="$tmp/road_pinned" road Pipe 'PassThruWriteMsgs' 5)"
pin_pipe_raw="$(ROAD_FILE="$tmp/road_pinned" road Pipe 'PassThruWriteMsgs' 10)"
pin_tcp="$(ROAD_FILE="$tmp/road_pinned" road TCP 'PassThruWriteMsgs' 5)"
pin_tcp_raw="$(ROAD_FILE="$tmp/road_pinned" road TCP 'PassThruWriteMsgs' 10)"
printf '| pinned to one CPU: request round trip, J2534 API / raw socket | %s / %s us | %s / %s us |\n' \
  "${pin_pipe:--}" "${pin_pipe_raw:--}" "${pin_tcp:--}" "${pin_tcp_raw:--}"
printf '| pinned to one CPU: J2534 API / raw | %s | %s |\n' "$(ratio "$pin_pipe" "$pin_pipe_raw")" \
  "$(ratio "$pin_tcp" "$pin_tcp_raw")"
printf '| CAN frames/s written (batches of 100) | %s | %s |\n' "$(road Pipe 'written in batches' 6)" "$(road TCP 'written in batches' 6)"
printf '| CAN frames/s read (batches of 100) | %s | %s |\n' "$(road Pipe 'read in batches' 6)" "$(road TCP 'read in batches' 6)"
printf '| CAN frames/s echoed, written and read (batches of 50) | %s | %s |\n' "$(road Pipe 'echoed' 6)" "$(road TCP 'echoed' 6)"
printf '| idle CPU, open device with a CAN channel | %s %% of a core | |\n' "${idle:--}"
printf '| memory (RSS) after a soak of %s frames with link drops | %s KiB (start %s KiB, %s KiB after warm-up); %s | |\n' \
  "$frames" "${rss_end:--}" "${rss_start:--}" "${rss_growth:--}" "$soak_result"
if [ -s "$tmp/rx" ]; then
  echo
  echo "Receive side (build/bench/rx_bench):"
  sed -n '3,$p' "$tmp/rx"
fi
exit "$soak_rc"
