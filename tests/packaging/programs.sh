#!/usr/bin/env bash
# The programs against what is shipped with them: `--version` of each program gives the
# version the build was made with, and tvm84h's manual page has a part for every subcommand
# `tvm84h --help` lists.
# Usage: programs.sh VERSION TVM84H TVM84H-SIM TVM84H-CONSOLE TVM84H.1
set -euo pipefail
version=$1 tool=$2 sim=$3 console=$4 page=$5
fail=0

for program in "$tool" "$sim" "$console"; do
  name=$(basename "$program")
  got=$("$program" --version)
  if [ "$got" != "$name $version" ]; then
    echo "FAIL: '$name --version' says '$got', not '$name $version'" >&2
    fail=1
  fi
done

# The subcommands as the tool lists them: the indented names under "Subcommands:".
subcommands=$("$tool" --help | awk 'tolower($0) ~ /^subcommands:/ {on = 1; next}
                                    on && /^[^ ]/ {on = 0} on && /^  [a-z]/ {print $1}')
[ -n "$subcommands" ] || { echo "FAIL: '$tool --help' lists no subcommand" >&2; exit 1; }
headings=$(sed -n 's/\\-/-/g; /^\.SS /p' "$page")  # a '-' may come escaped as \-
for sub in $subcommands; do
  if ! grep -qxF ".SS \"tvm84h $sub\"" <<<"$headings"; then
    echo "FAIL: $page has no part for 'tvm84h $sub'" >&2
    fail=1
  fi
done
[ "$fail" -eq 0 ] && echo "ok: --version of 3 programs, $(wc -w <<<"$subcommands") subcommands in $page"
exit "$fail"
