#!/usr/bin/env bash
# The README's run command: installs what is needed, builds the console and the module
# simulator, starts a simulated TVM84-H on COM1 in a temporary port directory and the console
# on that directory. The simulator stops when the console exits.
#
#   bash scripts/run.sh                      console + simulated module on COM1 (9600 8N1,
#                                            station 1; the console's station 0 reaches it)
#   bash scripts/run.sh --real-ports         console on this machine's serial ports, no simulator
#   bash scripts/run.sh -- --sensor-error    arguments after -- go to the simulator
#                                            (see build/release/src/sim/tvm84h-sim --help)
#
# Without a display ($DISPLAY and $WAYLAND_DISPLAY unset) the console runs under xvfb-run,
# invisibly, and the script says so. TVM84H_BUILD_DIR names another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }
trap 'say "failed at line $LINENO (exit status $?)"' ERR

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
}

real_ports=0
sim_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --real-ports) real_ports=1 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; sim_args=("$@"); break ;;
    *) say "unknown option: $1"; usage >&2; exit 2 ;;
  esac
  shift
done

bash scripts/deps.sh

build=${TVM84H_BUILD_DIR:-build/release}
say "building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVM_WERROR=ON \
  -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target tvm84h-console tvm84h-sim
console="$build/src/app/tvm84h-console"
sim="$build/src/sim/tvm84h-sim"

launcher=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  say "no display (\$DISPLAY and \$WAYLAND_DISPLAY are unset): running the console under" \
      "xvfb-run, where it cannot be seen; close it with Ctrl+C"
  launcher=(xvfb-run -a)
fi

if [ "$real_ports" -eq 1 ]; then
  if [ ${#sim_args[@]} -gt 0 ]; then
    say "simulator arguments are ignored with --real-ports"
  fi
  say "starting the console on this machine's serial ports"
  trap - ERR
  exec "${launcher[@]}" "$console"
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/tvm84h-run.XXXXXX")
portdir="$workdir/ports"
simlog="$workdir/sim.log"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$sim" --port-dir "$portdir" --com 1 "${sim_args[@]}" >"$simlog" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q '^ready:' "$simlog" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    say "the simulator did not start:"
    cat "$simlog" >&2
    exit 1
  fi
  sleep 0.05
done
if ! grep -q '^ready:' "$simlog"; then
  say "the simulator did not get ready within 10 s:"
  cat "$simlog" >&2
  exit 1
fi
say "simulated TVM84-H on COM1 -> $(sed -n 's/^ready: //p' "$simlog")"
say "port directory $portdir (TVM84H_PORT_DIR); the simulator stops when the console exits"

trap - ERR
set +e
TVM84H_PORT_DIR="$portdir" "${launcher[@]}" "$console"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  say "the console exited with status $status"
fi
if ! kill -0 "$sim_pid" 2>/dev/null; then
  sim_status=0
  wait "$sim_pid" || sim_status=$?
  sim_pid=""
  if [ "$sim_status" -ne 0 ]; then
    say "the simulator had stopped before the console (status $sim_status):"
    cat "$simlog" >&2
  fi
fi
exit "$status"
