#!/usr/bin/env bash
# Builds the Debian packages (debian/, debhelper) with dpkg-buildpackage from a copy of the
# working tree in build/deb/, checks the console's menu entry and AppStream data, and runs
# lintian. Installs the build dependencies (debian/control) and the checking tools first.
#
#   bash scripts/package.sh           build/deb/<package>_<version>_<arch>.deb for the
#                                     packages tvm84h-console (the window), tvm84h (the
#                                     command-line tool) and tvm84h-sim (the simulator)
#   bash scripts/package.sh --check   also check that the tool alone installs no Qt Gui or
#                                     Widgets library and no font, install every package with
#                                     apt-get, run every installed program once (the console
#                                     offscreen, on a simulated module, quitting by itself),
#                                     then remove them
#
# The package build runs the test suite, as Debian builds do; DEB_BUILD_OPTIONS=nocheck
# skips it (CI runs the tests on their own). Lintian errors fail the script; its other
# findings are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "package.sh: $*" >&2; }
trap 'say "failed at line $LINENO (exit status $?)"' ERR

usage() {  # the comment block at the top
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}

check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    -h|--help) usage; exit 0 ;;
    *) say "unknown option: $1"; usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
apt_updated=0
apt_install() {  # apt_install PACKAGE...: installs those that are missing
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  if [ "$apt_updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

nocheck=0
case " ${DEB_BUILD_OPTIONS:-} ${DEB_BUILD_PROFILES:-} " in
  *" nocheck "*) nocheck=1 ;;
esac
profiles=()       # for dpkg's tools
apt_profiles=()   # for apt-get
if [ "$nocheck" -eq 1 ]; then
  profiles=(-Pnocheck)
  apt_profiles=(--build-profiles=nocheck)
fi

apt_install dpkg-dev debhelper lintian appstream desktop-file-utils man-db
if ! dpkg-checkbuilddeps "${profiles[@]}" >/dev/null 2>&1; then
  say "installing the build dependencies from debian/control"
  [ "$apt_updated" -eq 1 ] || $SUDO apt-get update -qq
  apt_updated=1
  $SUDO apt-get build-dep -y -qq --no-install-recommends "${apt_profiles[@]}" ./ >/dev/null
fi

source_pkg=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
out=build/deb
tree="$out/$source_pkg-$version"
rm -rf "$out"
mkdir -p "$tree"
# The working tree: in a git checkout as git sees it (tracked and new files, not the ignored
# ones), otherwise everything but the build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$tree"
else
  tar --anchored --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi

jobs=$(nproc)
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs" ;;
esac
say "building $source_pkg $version (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)"
(cd "$tree" && dpkg-buildpackage -us -uc -b "${profiles[@]}") >"$out/build.log" 2>&1 || {
  tail -60 "$out/build.log" >&2
  say "dpkg-buildpackage failed; the whole log is $out/build.log"
  exit 1
}
changes=$(ls "$out"/*.changes)
deb_of() {  # deb_of PACKAGE: the package's file in $out
  ls "$out/${1}_${version}_"*.deb
}
# The binary packages debian/control declares (not the -dbgsym ones debhelper adds).
mapfile -t packages < <(cd "$tree" && dh_listpackages)
debs=()
for pkg in "${packages[@]}"; do
  debs+=("$(deb_of "$pkg")")
done
console_deb=$(deb_of tvm84h-console)
tool_deb=$(deb_of tvm84h)
say "built: ${debs[*]}"

# The menu entry and the AppStream data as the package installs them.
root="$out/root"
mkdir -p "$root"
dpkg-deb -x "$console_deb" "$root"
desktop-file-validate "$root"/usr/share/applications/*.desktop
appstreamcli validate-tree --no-net "$root" >"$out/appstream.log" 2>&1 || {
  cat "$out/appstream.log" >&2
  say "appstreamcli found errors in the package's AppStream data"
  exit 1
}
say "desktop entry and AppStream data valid"

say "lintian $(basename "$changes")"
lintian --fail-on error --display-info "$changes" || {
  say "lintian found errors"
  exit 1
}

[ "$check" -eq 1 ] || exit 0

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvm84h-package.XXXXXX")
installed=0
sim_pid=""
finish() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  if [ "$installed" -eq 1 ]; then
    $SUDO apt-get remove -y -qq "${packages[@]}" >/dev/null || true
  fi
}
trap finish EXIT

# The tool alone, as a headless logger installs it: everything apt-get would install for it
# on a system with no package installed yet (an empty dpkg status) holds no Qt Gui, Widgets
# or other graphical Qt library and no font.
: >"$scratch/empty-status"
tool_alone() {
  apt-get -s -o Dir::State::Status="$scratch/empty-status" install --no-install-recommends \
    "./$tool_deb" >"$scratch/tool-alone.log" 2>&1
}
# Resolving from nothing needs the package lists, which a machine may not have fetched yet.
if ! tool_alone && [ "$apt_updated" -eq 0 ]; then
  $SUDO apt-get update -qq
  apt_updated=1
  tool_alone || true
fi
grep -q '^Inst tvm84h ' "$scratch/tool-alone.log" || {
  cat "$scratch/tool-alone.log" >&2
  say "apt-get cannot resolve $(basename "$tool_deb") alone"
  exit 1
}
mapfile -t pulled < <(awk '$1 == "Inst" { print $2 }' "$scratch/tool-alone.log")
gui=$(printf '%s\n' "${pulled[@]}" |
  grep -E '^(libqt6(gui|widgets|opengl|openglwidgets|charts)6|qt6-qpa-plugins|fonts-.*|fontconfig|libx11-6|libgl1|libegl1)$' |
  tr '\n' ' ' || true)
if [ -n "$gui" ]; then
  say "installing $(basename "$tool_deb") alone pulls graphical packages: $gui"
  exit 1
fi
say "$(basename "$tool_deb") alone: ${#pulled[@]} packages on an empty system, no Qt Gui, Widgets or font"

# Install every package, run every program they put in /usr/bin once, remove them.
say "installing ${packages[*]}"
installed=1
$SUDO apt-get install -y -qq --no-install-recommends "${debs[@]/#/./}" >/dev/null

programs=()
for pkg in "${packages[@]}"; do
  mapfile -t own < <(dpkg -L "$pkg" | grep '^/usr/bin/')
  [ ${#own[@]} -gt 0 ] || { say "$pkg installs no program"; exit 1; }
  programs+=("${own[@]}")
done
for exe in "${programs[@]}"; do
  name=$(basename "$exe")
  man -w "$name" >/dev/null || { say "no manual page for $name"; exit 1; }
  if [ "$name" = tvm84h-console ]; then
    continue  # below, on a simulated module
  fi
  "$exe" --help >"$scratch/$name.help" 2>&1 || {
    cat "$scratch/$name.help" >&2
    say "$exe --help failed"
    exit 1
  }
  say "$exe --help: $(head -1 "$scratch/$name.help")"
done

# `tvm84h serve` runs the service program from /usr/libexec: the installed tool must find it.
/usr/bin/tvm84h serve --check --config /etc/tvm84h/serve.ini >"$scratch/serve-check.log" 2>&1 || {
  cat "$scratch/serve-check.log" >&2
  say "the installed tvm84h serve --check failed on the shipped configuration"
  exit 1
}
say "/usr/bin/tvm84h serve --check: $(head -1 "$scratch/serve-check.log")"

# The console takes no command line: it starts offscreen on a simulated module's port and
# quits by itself half a second after its main window shows (TVM84H_QUIT_AFTER_MS).
/usr/bin/tvm84h-sim --port-dir "$scratch/ports" --com 1 >"$scratch/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready:' "$scratch/sim.log" && break
  sleep 0.05
done
grep -q '^ready:' "$scratch/sim.log" || { cat "$scratch/sim.log" >&2; exit 1; }
if ! HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_RUNTIME_DIR="$scratch" \
    QT_QPA_PLATFORM=offscreen TVM84H_PORT_DIR="$scratch/ports" TVM84H_QUIT_AFTER_MS=500 \
    timeout 60 /usr/bin/tvm84h-console >"$scratch/console.log" 2>&1; then
  cat "$scratch/console.log" >&2
  say "the installed console did not start and quit by itself"
  exit 1
fi
say "/usr/bin/tvm84h-console: started offscreen, showed its main window and quit"

say "removing ${packages[*]}"
$SUDO apt-get remove -y -qq "${packages[@]}" >/dev/null
installed=0
for pkg in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    say "$pkg is still installed"
    exit 1
  fi
done
say "installed, ran and removed ${packages[*]}"
