#!/usr/bin/env bash
# Writes the help2man include file of tvm84h's manual page: the static sections of
# tvm84h.h2m, then a SUBCOMMANDS section with one part per subcommand, made from its own --help.
# The subcommands are those `tvm84h --help` lists, so a new one gets its part without an edit
# here; tests/packaging checks the built page against the program.
# Usage: tvm84h-sections.sh TVM84H STATIC.h2m OUTPUT.h2m
set -euo pipefail
tool=$1
static=$2
out=$3
# The names under "Subcommands:" in the tool's help, in its order.
mapfile -t subcommands < <("$tool" --help |
  awk 'tolower($0) ~ /^subcommands:/ {on = 1; next} on && /^[^ ]/ {on = 0} on && /^  [a-z]/ {print $1}')
if [ ${#subcommands[@]} -eq 0 ]; then
  echo "tvm84h-sections.sh: no subcommands in '$tool --help'" >&2
  exit 1
fi

roff() {  # plain text as roff: backslashes and leading dots or quotes made literal
  sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/' -e 's/-/\\-/g'
}

{
  cat "$static"
  echo
  echo "[SUBCOMMANDS]"
  for sub in "${subcommands[@]}"; do
    echo ".SS \"tvm84h $sub\""
    echo ".nf"
    "$tool" "$sub" --help | sed -e "s#^Usage: [^ ]*tvm84h#Usage: tvm84h#" | roff
    echo ".fi"
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
