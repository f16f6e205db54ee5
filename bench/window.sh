#!/usr/bin/env bash
# The window's own cost: time from main() to the page's load-finished, and
# resident memory summed over the window's processes (the program, WebKit's
# web process and its network process), for the launcher next to a bare
# WebKitGTK window (bench/bare_window.c) showing the same page. Both run
# under a private Xvfb and session bus with the LD_PRELOAD timer
# (bench/page_timer.c), which reads the memory SETTLE_MS after the load
# finished and then ends the program. Pairs run in turn (bench/pairs.py).
#
#   bench/window.sh
#   ROUNDS=9 bench/window.sh
#   BEFORE=/path/to/older/tarnvale-launcher bench/window.sh   # also against an older build
#   BREAKDOWN=/tmp/smaps bench/window.sh   # also: where the difference lies, mapping by mapping
#
# The page is the one the launcher embeds (the build's page folder); the bare
# window serves that folder under a scheme of its own, so the page's scripts
# run in both windows.
# Printed: the load-time ratio (bare / launcher: 1.00 means equal, below 1
# the launcher is slower), and the launcher's extra resident memory over the
# bare window (rss_mib, per process, and pss_mib where shared pages count
# once), median of the pairwise differences.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${ROUNDS:-7}"
settle_ms="${SETTLE_MS:-2000}"
before="${BEFORE:-}"
breakdown="${BREAKDOWN:-}"
if [ -n "$breakdown" ]; then
  mkdir -p "$breakdown"
  breakdown="$(cd "$breakdown" && pwd)"
fi

source bench/lib.sh
require_tools Xvfb dbus-daemon python3

bare="$(build_driver bare_window)"
build="$(cd "$bench_build_dir" && pwd)"
cmake --build "$bench_build_dir" --target page_timer tarnvale-launcher >/dev/null
launcher="$build/src/app/tarnvale-launcher"
timer="$build/bench/libpage_timer.so"
page_dir="$(sed -n 's/^LAUNCHER_PAGE_DIST_DIR:INTERNAL=//p' "$build/CMakeCache.txt")"
[ -f "$page_dir/index.html" ] || { echo "no index.html in $page_dir" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/window-bench.XXXXXX")"
xvfb_pid=""
bus_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.1; done
bus="$(head -n1 "$work/bus")"

# One run of a program under the timer: a fresh data and temporary folder,
# then the timer's line with load_ms first. With BREAKDOWN, each process's
# smaps is kept as <program>.<run>.<ui|web|net>.
cat >"$work/run-one.sh" <<EOF
#!/bin/sh
home="\$(mktemp -d "$work/run.XXXXXX")"
mkdir -p "\$home/tmp"
smaps=""
[ -n "$breakdown" ] && smaps="PAGE_TIMER_SMAPS=$breakdown/\$(basename "\$1").\$(basename "\$home")"
env \$smaps HOME="\$home" APPDATA="\$home/appdata" XDG_CONFIG_HOME="\$home/config" XDG_CACHE_HOME="\$home/cache" \\
  TMPDIR="\$home/tmp" DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" \\
  PAGE_TIMER_OUT="\$home/timer" PAGE_TIMER_SETTLE_MS="$settle_ms" LD_PRELOAD="$timer" \\
  timeout 60 "\$@" >/dev/null 2>&1
sleep 0.3
line="\$(cat "\$home/timer" 2>/dev/null)"
rm -rf "\$home"
[ -n "\$line" ] || exit 1
echo "\$line"
EOF
chmod +x "$work/run-one.sh"

peers=("bare=$work/run-one.sh '$bare' '$page_dir'")
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "BEFORE is not a program: $before" >&2; exit 1; }
  peers+=("before=$work/run-one.sh '$(cd "$(dirname "$before")" && pwd)/$(basename "$before")'")
fi

echo "page: $page_dir"
compare_pairs --rounds "$rounds" --figure lower --label "window" \
  "launcher=$work/run-one.sh '$launcher'" "${peers[@]}"
if [ -n "$breakdown" ]; then
  echo
  python3 bench/smaps_breakdown.py "$breakdown"
fi
