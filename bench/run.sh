#!/usr/bin/env bash
# Runs every benchmark once (about 4 minutes) and prints their figures. Each benchmark
# reports ratios measured within its own run; absolute times depend on the machine.
#   bench_crc           table-driven CRC against a bitwise reference
#   bench_monitor       monitor append cost, last 10 % over first 10 %, and memory per line
#   run_serial_bench    idle CPU of an open port, a 10 s flood, cost of one poll tick
#   bench_search_walk   a whole search with no module, real and virtual time vs its timings
#   bench_trend         trend append and redraw at 10, 10 000 and 86 400 points, their ratio,
#                       and memory per point
# Usage: bash bench/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${1:-build/bench}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BENCH=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target bench_crc bench_monitor bench_serial_port bench_serial_poll \
  bench_search_walk bench_trend

echo "== CRC: table against bitwise"
"$build/bench/codec/bench_crc" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== Monitor: 200 000 lines"
"$build/bench/console/bench_monitor"
echo "== Serial layer over pseudo-terminals"
bash bench/serial/run_serial_bench.sh "$build"
echo "== Search walk with no module"
"$build/bench/autodetect/bench_search_walk" both
echo "== Trend: a day of points at 1 s"
"$build/bench/trend/bench_trend"
