#!/usr/bin/env bash
# Runs the real-window screenshot check on an X screen of its own:
#   screens_xvfb.sh PROGRAM SCALE DPI SHOT_DIR [test arguments]
# starts Xvfb on a free display (1920x1080 logical pixels, times SCALE, at DPI dots per inch), a plain
# window manager on it, then PROGRAM on the xcb platform with QT_SCALE_FACTOR=SCALE; the shots go
# to SHOT_DIR. PELKO_SHOT_FONT, when set, names a font file that stands in for the bundled font;
# without it the program runs without its font, as on most installs. Exits 77 (a skip) when Xvfb
# is not installed.
set -u
prog=$1 scale=$2 dpi=$3 shots=$4
shift 4

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (Debian package xvfb, see scripts/setup.sh): no real-window screenshots taken"
  exit 77
fi
if ! command -v openbox >/dev/null 2>&1; then
  echo "openbox is not installed (Debian package openbox, see scripts/setup.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
xvfb=0 wm=0
cleanup() {
  [ "$wm" != 0 ] && kill "$wm" 2>/dev/null
  [ "$xvfb" != 0 ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the descriptor.
Xvfb -displayfd 3 -screen 0 "$((1920 * scale))x$((1080 * scale))x24" -dpi "$dpi" -nolisten tcp \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
echo "Xvfb on $DISPLAY, scale $scale, $dpi dpi"

HOME="$work" openbox --sm-disable >"$work/wm.log" 2>&1 &
wm=$!

rm -rf "$shots"
mkdir -p "$shots"
# In the sanitizer builds: what the xcb platform's libraries keep until the end, and how they hand
# events between their threads, is not ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/screens_xvfb.lsan"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(dirname "$0")/screens_xvfb.tsan"
PELKO_TEST_QPA=xcb QT_SCALE_FACTOR="$scale" PELKO_SHOT_DIR="$shots" "$prog" "$@"
rc=$?
echo "Shots: $shots/index.html"
exit $rc
