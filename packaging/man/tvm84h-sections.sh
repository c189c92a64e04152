#!/usr/bin/env bash
# Writes the help2man include file of tvm84h's manual page: the static sections of
# tvm84h.h2m, then a SUBCOMMANDS section made from each subcommand's own --help, so the page
# cannot drift from the program.
# Usage: tvm84h-sections.sh TVM84H STATIC.h2m OUTPUT.h2m
set -euo pipefail
tool=$1
static=$2
out=$3
subcommands=(ports read write read-register write-register scan watch save apply restart
  reset-line bridge)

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
