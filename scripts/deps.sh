#!/usr/bin/env bash
# Installs the Debian packages the console needs to build, test and run. Idempotent: with
# everything present it installs nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev
  qt6-charts-dev libqt6opengl6-dev
  clang libclang-rt-dev libbenchmark-dev
  xvfb xauth fonts-wqy-zenhei fonts-arphic-uming fonts-liberation2
  mbpoll socat time valgrind
  help2man libcli11-dev
  python3-pymodbus python3-serial-asyncio
  qt6-httpserver-dev qt6-websockets-dev libmosquitto-dev
  mosquitto mosquitto-clients prometheus prometheus-cpp-dev openssl chromium
  # benchmarks only: the service's peer, collectd's modbus plugin (bench/peers); its unit is
  # not started by the benchmark, which runs collectd in the foreground on its own config
  collectd-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
