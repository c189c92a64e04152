#!/usr/bin/env bash
# Serial layer load figures over pseudo-terminals (about 110 s):
#   idle CPU of one open port with the 50 ms poll over 30 s (target < 0.3 % of a core),
#   a 10 s flood with GetData on every OnComm and without GetData,
#   the cost of one idle poll tick, real layer against the fake,
#   50 unplug/replug cycles of the device: open fds, CPU and idle CPU before and after.
# Usage: bench/serial/run_serial_bench.sh [build-dir configured with -DTVM_BENCH=ON]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
if [ ! -x "$build/bench/serial/bench_serial_port" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVM_BENCH=ON -DBUILD_TESTING=ON >/dev/null
  cmake --build "$build" --target bench_serial_port bench_serial_poll
fi
bin=$build/bench/serial
timefmt='  /usr/bin/time: %e s wall, %U s user + %S s system = %P of one core, max RSS %M KiB'

/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" idle 30
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" flood 10
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" flood 10 --no-getdata
/usr/bin/time -f "$timefmt" "$bin/bench_serial_port" unplug 50 5
"$bin/bench_serial_poll" --benchmark_min_time=1
