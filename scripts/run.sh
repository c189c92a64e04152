#!/usr/bin/env bash
# The README's run command: installs what is needed, builds the console and the module
# simulator, starts a simulated TVM84-H on COM1 in a temporary port directory and the console
# on that directory. The simulator stops when the console exits.
#
#   bash scripts/run.sh                      console + simulated module on COM1, at the baud
#                                            rate the console will select, 8N1, station 1
#                                            (the console's station 0 reaches it too)
#   bash scripts/run.sh --real-ports         console on this machine's serial ports, no simulator
#   bash scripts/run.sh -- --sensor-error    arguments after -- go to the simulator
#                                            (see build/release/src/sim/tvm84h-sim --help)
#
# The simulated module runs at the rate the console's stored settings select (group Config,
# key Baudrate, in ~/.config/tvm84h-console/tvm84h-console.conf), so Open and a Read get a
# reading. With nothing stored yet (the first run) the console would start at "300", a rate
# no TVM84-H runs at: the script stores position 5 ("9600", the module's factory rate) first,
# as an Open at 9600 would. A stored rate the module cannot run (300, 600, 43000, 56000) is
# left alone; the module then runs at 9600 and the printed steps say to choose it.
#
# Without a display ($DISPLAY and $WAYLAND_DISPLAY unset) the console runs under xvfb-run,
# invisibly, and the script says so. TVM84H_BUILD_DIR names another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }
trap 'say "failed at line $LINENO (exit status $?)"' ERR

usage() {  # the comment block at the top
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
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

# The console's per-user settings (an INI file): group Config, keys ComPort and Baudrate,
# list positions as text. Absent keys read as 0; text that is not a position of the list
# leaves the list without a selection.
settings="${XDG_CONFIG_HOME:-$HOME/.config}/tvm84h-console/tvm84h-console.conf"
combt_rates=(300 600 1200 2400 4800 9600 19200 38400 43000 56000 57600 115200)
factory_position=5  # 9600
# Rates a TVM84-H runs at that the console can also open (it cannot open 43000 or 56000).
module_rates=" 1200 2400 4800 9600 19200 38400 57600 115200 "

stored() {  # stored KEY: the key's text in group Config; status 1 when it is absent
  [ -f "$settings" ] || return 1
  awk -v key="$1" '
    /^\[.*\]\r?$/ { group = ($0 ~ /^\[Config\]\r?$/); next }
    group { i = index($0, "="); k = substr($0, 1, i - 1); gsub(/[ \t]/, "", k)
            if (i > 0 && k == key) { v = substr($0, i + 1); gsub(/^[ \t]+|[ \t\r]+$/, "", v)
                                     found = 1 } }
    END { if (found) print v; exit !found }' "$settings"
}

position_of() {  # position_of TEXT COUNT: the list position the console selects, or -1
  if [[ "$1" =~ ^[0-9]{1,9}$ ]] && [ "$((10#$1))" -lt "$2" ]; then
    echo "$((10#$1))"
  else
    echo -1
  fi
}

if ! baud_text=$(stored Baudrate); then
  mkdir -p "$(dirname "$settings")"
  if [ -f "$settings" ] && grep -q '^\[Config\]' "$settings"; then
    sed -i "/^\[Config\]/a Baudrate=$factory_position" "$settings"
  else
    if [ -s "$settings" ] && [ -n "$(tail -c 1 "$settings")" ]; then
      echo >>"$settings"
    fi
    printf '[Config]\nBaudrate=%s\n' "$factory_position" >>"$settings"
  fi
  baud_text=$factory_position
  say "first run: stored the baud rate 9600 (list position $factory_position, the module's" \
      "factory rate) in $settings; the console's own first choice, 300, is no rate a TVM84-H" \
      "runs at"
fi
baud_position=$(position_of "$baud_text" ${#combt_rates[@]})
console_rate=""
[ "$baud_position" -ge 0 ] && console_rate=${combt_rates[$baud_position]}
module_rate=$console_rate
if [[ "$module_rates" != *" $console_rate "* ]]; then
  module_rate=9600
fi
port_text=$(stored ComPort) || port_text=0

# Arguments after -- come last, so a --baud among them wins over this one.
"$sim" --port-dir "$portdir" --com 1 --baud "$module_rate" "${sim_args[@]}" >"$simlog" 2>&1 &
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

# What the operator does to get a reading: only Open and a Read when the console's stored
# choices match the simulated module (always so on the first run).
ready_fields=$(sed -n \
  's/^ready: .*(station \([0-9]*\), \([0-9]*\) 8\([NOE]\)\([12]\))$/\1 \2 \3 \4/p' "$simlog")
if [ -z "$ready_fields" ]; then
  say "cannot read the simulator's line settings from its ready line:"
  cat "$simlog" >&2
  exit 1
fi
read -r sim_station sim_rate sim_parity sim_stop <<<"$ready_fields"
case "$sim_parity" in
  O) parity_name=Odd ;;
  E) parity_name=Even ;;
  *) parity_name=None ;;
esac
line="$sim_rate $parity_name"
steps=()
[ "$(position_of "$port_text" 1)" -eq 0 ] || steps+=("choose COM1")
[ "$console_rate" = "$sim_rate" ] || steps+=("choose $sim_rate")
[ "$parity_name" = None ] || steps+=("choose $parity_name")
if [ "$sim_stop" != 1 ]; then
  line="$line, $sim_stop stop bits"
  steps+=("choose $sim_stop stop bits")
fi
steps+=("press Open" "then any Read button")
printf 'Port COM1 is a simulated module at %s, station %s (0 reaches it too): ' "$line" "$sim_station"
(IFS=,; echo "${steps[*]}" | sed 's/,/, /g; s/$/./')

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
