#!/usr/bin/env bash
# tvm84h serve polling ten simulated modules on one line at 115200 bit/s as fast as the line
# goes (interval = 0), for N minutes: its CPU time and resident memory at the start and the
# end (from /proc), and its rounds per second against `tvm84h watch -s 1-10 -i 0` on the same
# line in the same run, with their ratio.
#
#   bash bench/serve/run_serve_bench.sh [--minutes N] [--smoke] [build-dir]
#
# --minutes N   how long the service runs (default 10); watch runs min(N minutes, 60 s)
# --smoke       10 s of each, to check that the benchmark works
# Rounds of the service are counted from its /metrics: each round of ten modules is twenty
# requests (temperature and humidity; the one read of each random-id is left out by taking the
# counters after a warm-up). Rounds of watch are its CSV rows divided by ten.
set -euo pipefail
cd "$(dirname "$0")/../.."

minutes=10
smoke=0
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --smoke) smoke=1; shift ;;
    *) build=$1; shift ;;
  esac
done
tool="$build/src/cli/tvm84h"
sim="$build/src/sim/tvm84h-sim"
if [ ! -x "$tool" ] || [ ! -x "$sim" ]; then
  cmake --build "$build" --target tvm84h tvm84h-sim >/dev/null
fi
if [ "$smoke" = 1 ]; then
  serve_s=10
  watch_s=10
else
  serve_s=$((minutes * 60))
  watch_s=$((serve_s < 60 ? serve_s : 60))
fi
warmup_s=2

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ports"
export TVM84H_PORT_DIR="$work/ports"
unset JOURNAL_STREAM

"$sim" --port-dir "$work/ports" --com 3 --stations 1-10 --baud 115200 --no-drift \
  >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready:' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  echo "[prometheus]"
  echo "listen = 127.0.0.1:$port"
  echo "[line.bench]"
  echo "port = COM3"
  echo "baud = 115200"
  echo "interval = 0"
  for s in $(seq 1 10); do echo "module.$s = m$s"; done
} >"$work/serve.ini"

"$tool" serve --config "$work/serve.ini" 2>"$work/serve.err" &
serve_pid=$!
pids+=($serve_pid)

requests() {
  curl -s "http://127.0.0.1:$port/metrics" | awk '/^tvm84h_requests_total\{line="bench"\}/ {print $2}'
}
cpu_s() {  # user + system seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

sleep "$warmup_s"
r0=$(requests)
t0=$(date +%s.%N)
cpu0=$(cpu_s "$serve_pid")
rss0=$(rss_kib "$serve_pid")
sleep "$serve_s"
r1=$(requests)
t1=$(date +%s.%N)
cpu1=$(cpu_s "$serve_pid")
rss1=$(rss_kib "$serve_pid")
kill -TERM "$serve_pid"
wait "$serve_pid" || true

"$tool" watch -p COM3 -b 115200 -s 1-10 -i 0 -f csv -d "$watch_s" >"$work/watch.csv" 2>"$work/watch.err"
watch_rows=$(($(wc -l <"$work/watch.csv") - 1))

python3 - "$r0" "$r1" "$t0" "$t1" "$cpu0" "$cpu1" "$rss0" "$rss1" "$watch_rows" "$watch_s" <<'PY'
import sys
r0, r1, t0, t1, c0, c1, m0, m1, rows, ws = map(float, sys.argv[1:])
elapsed = t1 - t0
serve_rounds = (r1 - r0) / 20 / elapsed
watch_rounds = rows / 10 / ws
print(f"service: {elapsed:.1f} s, {serve_rounds:.2f} rounds/s (10 modules, 115200 bit/s)")
print(f"service CPU: {100 * (c1 - c0) / elapsed:.1f} % of one core; "
      f"RSS {m0 / 1024:.1f} MiB at start, {m1 / 1024:.1f} MiB at end "
      f"({(m1 - m0):+.0f} KiB)")
print(f"watch -i 0: {ws:.0f} s, {watch_rounds:.2f} rounds/s")
print(f"ratio service/watch: {serve_rounds / watch_rounds:.3f}")
PY
