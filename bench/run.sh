#!/usr/bin/env bash
# Runs every benchmark once (about 35 minutes) and prints their figures. Each benchmark
# reports ratios measured within its own run; absolute times depend on the machine.
#   bench_crc           table-driven CRC against a bitwise reference
#   bench_mbap          Modbus TCP replies with made-up ids dropped: counted only, against a
#                       line of text built for each (as -v shows them)
#   bench_reply         reply finder and mismatch explanation over 20 KiB bursts (runs of 0xFF
#                       and 0x00, noise, near-frames) against one CRC pass, and their ratio
#   bench_monitor       monitor append cost, last 10 % over first 10 %, and memory per line
#   run_serial_bench    idle CPU of an open port, a 10 s flood, cost of one poll tick
#   bench_search_walk   a whole search with no module, real and virtual time vs its timings
#   run_window_bench    the whole window idle with its port open, against a minimal Qt
#                       window reading a port alike, under Xvfb: CPU and instructions
#   bench_cli           tvm84h per read vs mbpoll, scan vs the window's walk, watch at 115200,
#                       ten modules on one line: rounds/s and the 1-247 station walk
#   bench_trend         trend append and redraw at 10, 10 000 and 86 400 points, their ratio,
#                       and memory per point
#   bench_log           a week of readings at 10 s from ten modules (604 800 rows) opened and
#                       drawn by the log window, against a plain read and a naive parse
#   run_serve_bench     tvm84h serve on ten modules at 115200 for 10 minutes: CPU, memory at
#                       start and end, rounds/s against tvm84h watch -i 0
#   peers.py            tvm84h against mbpoll over Modbus TCP (a pymodbus server answering at
#                       once, and the simulator) and over a pty paced as a real line, beside
#                       the wire time; tvm84h serve against collectd's modbus plugin on ten
#                       simulated modules behind Modbus TCP (CPU a reading, rounds/s, RSS,
#                       private dirty); the cost of a request lost on a 19200 line; the CPU
#                       of a one-read process against mbpoll's
#
# Usage: bash bench/run.sh [--smoke] [build-dir]
#   build-dir   default build/bench: Release, TVM_BENCH=ON, BUILD_TESTING=ON, warnings as
#               errors; bench/serial/run_serial_bench.sh and bench/window/run_window_bench.sh
#               build and use the same directory
#   --smoke     for breakage only (CI runs it): builds the benchmarks and runs each once with
#               the shortest options it has (about 100 s after the build), each one's output
#               in <build-dir>/smoke/<step>.log. Judges no figure: fails only when a benchmark
#               crashes, exits non-zero or reports an error (Google Benchmark's
#               "ERROR OCCURRED"), and then prints that step's log
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
bash scripts/deps.sh
build=${1:-build/bench}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BENCH=ON -DBUILD_TESTING=ON \
  -DTVM_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_crc bench_mbap bench_reply bench_monitor \
  bench_serial_port bench_serial_poll bench_search_walk bench_window_idle bench_cli bench_trend bench_log \
  tvm84h tvm84h-sim

if [ "$smoke" -eq 1 ]; then
  logs=$build/smoke
  rm -rf "$logs"
  mkdir -p "$logs"
  # step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log and prints its time.
  step() {
    local name=$1 start status=0
    shift
    start=$(date +%s%N)
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ] && grep -q 'ERROR OCCURRED' "$logs/$name.log"; then
      status=error
    fi
    if [ "$status" != 0 ]; then
      cat "$logs/$name.log" >&2
      echo "bench smoke: $name failed (exit status $status): $*" >&2
      exit 1
    fi
    printf 'bench smoke: %-18s %5.1f s\n' "$name" "$(( $(date +%s%N) - start ))e-9"
  }
  brief=--benchmark_min_time=0.001  # Google Benchmark: one short round per benchmark
  total=$(date +%s%N)
  step crc "$build/bench/codec/bench_crc" "$brief"
  step reply "$build/bench/device/bench_reply" "$brief"
  step mbap "$build/bench/mbap/bench_mbap" "$brief"
  step monitor "$build/bench/console/bench_monitor" "$brief"
  step serial bash bench/serial/run_serial_bench.sh --smoke "$build"
  step search_walk "$build/bench/autodetect/bench_search_walk" none
  step window bash bench/window/run_window_bench.sh "$build" 1 1
  step window_callgrind bash bench/window/run_window_bench.sh --instructions "$build" 1
  step cli_reads "$build/bench/cli/bench_cli" reads 2
  step cli_scan "$build/bench/cli/bench_cli" scan 1
  step cli_watch "$build/bench/cli/bench_cli" watch 2
  step cli_shared "$build/bench/cli/bench_cli" shared 2
  step trend "$build/bench/trend/bench_trend" --night-minutes=10 "$brief"
  step log "$build/bench/trend/bench_log" --days=1 --runs=1
  step serve bash bench/serve/run_serve_bench.sh --smoke "$build"
  step peers /usr/bin/python3 bench/peers/peers.py --smoke --build "$build"
  printf 'bench smoke: every benchmark ran once in %.0f s (logs in %s)\n' \
    "$(( $(date +%s%N) - total ))e-9" "$logs"
  exit 0
fi

echo "== CRC: table against bitwise"
"$build/bench/codec/bench_crc" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== Modbus TCP replies dropped: counted only, against described"
"$build/bench/mbap/bench_mbap" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== Reply finder and mismatch explanation against one CRC pass"
"$build/bench/device/bench_reply"
echo "== Monitor: 200 000 lines"
"$build/bench/console/bench_monitor"
echo "== Serial layer over pseudo-terminals"
bash bench/serial/run_serial_bench.sh "$build"
echo "== Search walk with no module"
"$build/bench/autodetect/bench_search_walk" both
echo "== Whole window at idle, against a minimal Qt Widgets window"
bash bench/window/run_window_bench.sh "$build"
bash bench/window/run_window_bench.sh --instructions "$build" 10
echo "== tvm84h: reads against mbpoll, scan against the window's walk, watch for 60 s"
"$build/bench/cli/bench_cli" all
echo "== Trend: a day of points at 1 s"
"$build/bench/trend/bench_trend"
echo "== Log window: a week of readings at 10 s from ten modules"
"$build/bench/trend/bench_log"
echo "== tvm84h serve: ten modules at 115200 for 10 minutes, against watch"
bash bench/serve/run_serve_bench.sh "$build"
echo "== Against the peers: mbpoll over Modbus TCP and a paced pty, collectd, one read"
/usr/bin/python3 bench/peers/peers.py --build "$build"
