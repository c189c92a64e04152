#!/usr/bin/env bash
# Idle cost of the whole console window against the floor of a minimal Qt Widgets window
# (see bench_window_idle.cpp), both on one Xvfb server, each over its own pseudo-terminal
# with the port open and nothing on the line. An X display has one input focus, so the two
# take turns (console, floor, floor, console, ...), each alone and focused during its span;
# the CPU time of their main threads is summed per program and compared in this one run.
# With --instructions each runs once under callgrind instead and the instructions executed
# over the span are compared: repeatable, and blind to other load on the machine (but not
# to time spent in the kernel). Target: console / floor <= 1.5.
# Usage: bench/window/run_window_bench.sh [--instructions] [build-dir] [seconds=20] [pairs=2]
# (build-dir: default build/bench; bench/run.sh --smoke runs it with 1 second and 1 pair.)
set -euo pipefail
cd "$(dirname "$0")/../.."
instructions=0
if [ "${1:-}" = "--instructions" ]; then
  instructions=1
  shift
fi
build=${1:-build/bench}
seconds=${2:-20}
pairs=${3:-2}
bin=$build/bench/window/bench_window_idle
if [ ! -x "$bin" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BENCH=ON -DBUILD_TESTING=ON \
    -DTVM_WERROR=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target bench_window_idle
fi

work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 50); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
export QT_QPA_PLATFORM=xcb

if [ "$instructions" -eq 1 ]; then
  for mode in console floor; do
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.$mode" \
      "$bin" "$mode" "$seconds" 2>/dev/null | grep -v '^RESULT'
    # The dump at the end of the span is the part file; its totals line holds the count.
    awk -v m="$mode" '/^totals:/ { print m, $2 }' "$work/cg.$mode".* >>"$work/ir"
  done
  awk '
    { ir[$1] = $2 }
    END {
      printf "== idle, port open, window focused, one Xvfb: instructions over %s s (callgrind)\n", secs
      printf "  console %.2f M, floor %.2f M: ratio %.2f (target <= 1.5)\n", ir["console"] / 1e6, ir["floor"] / 1e6, ir["console"] / ir["floor"]
    }' secs="$seconds" "$work/ir"
  exit 0
fi

for pair in $(seq "$pairs"); do
  if [ $((pair % 2)) -eq 1 ]; then order="console floor"; else order="floor console"; fi
  for mode in $order; do
    "$bin" "$mode" "$seconds" | tee -a "$work/results" | grep -v '^RESULT'
  done
done

awk '
  /^RESULT/ {
    for (i = 3; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
    m = $2; secs[m] += v["seconds"]; thr[m] += v["thread_cpu"]; proc[m] += v["process_cpu"]
    ticks[m] += v["ticks"]; if (v["focused"] != 1) unfocused = 1
  }
  END {
    ct = 100 * thr["console"] / secs["console"]; ft = 100 * thr["floor"] / secs["floor"]
    cp = 100 * proc["console"] / secs["console"]; fp = 100 * proc["floor"] / secs["floor"]
    printf "== idle, port open, window focused, one Xvfb (%.0f s each)\n", secs["console"]
    printf "  main thread: console %.3f %% of one core, floor %.3f %%: ratio %.2f (target <= 1.5)\n", ct, ft, ct / ft
    printf "  per 50 ms tick: console %.1f us, floor %.1f us\n", 1e6 * thr["console"] / ticks["console"], 1e6 * thr["floor"] / ticks["floor"]
    printf "  whole process: console %.3f %%, floor %.3f %%: ratio %.2f\n", cp, fp, cp / fp
    if (unfocused) { print "  a window was not focused for its whole span: figures not comparable"; exit 2 }
  }' "$work/results"
