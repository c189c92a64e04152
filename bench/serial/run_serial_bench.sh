#!/usr/bin/env bash
# Serial layer load figures over pseudo-terminals (about 110 s):
#   idle CPU of one open port with the 50 ms poll over 30 s (target < 0.3 % of a core),
#   a 10 s flood with GetData on every OnComm and without GetData,
#   the cost of one idle poll tick, real layer against the fake,
#   50 unplug/replug cycles of the device: open fds, CPU and idle CPU before and after.
# With --smoke each runs once as briefly as it can (about 11 s), for breakage only
# (bench/run.sh --smoke).
# Usage: bench/serial/run_serial_bench.sh [--smoke] [build-dir, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/../.."
smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
build=${1:-build/bench}
bin=$build/bench/serial
if [ ! -x "$bin/bench_serial_port" ] || [ ! -x "$bin/bench_serial_poll" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BENCH=ON -DBUILD_TESTING=ON \
    -DTVM_WERROR=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target bench_serial_port bench_serial_poll
fi
timefmt='  /usr/bin/time: %e s wall, %U s user + %S s system = %P of one core, max RSS %M KiB'

if [ "$smoke" -eq 1 ]; then
  idle=1 flood=1 cycles=2 cycle_idle=0.2 min_time=0.001
else
  idle=30 flood=10 cycles=50 cycle_idle=5 min_time=1
fi
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" idle "$idle"
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" flood "$flood"
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" flood "$flood" --no-getdata
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" unplug "$cycles" "$cycle_idle"
"$bin/bench_serial_poll" --benchmark_min_time="$min_time"
