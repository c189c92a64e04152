#!/usr/bin/env bash
# Writes the starting inputs of fuzz_reply into fuzz/seeds_reply/. Each input is the six bytes
# of a request body (station, function, register, quantity or value) and then the burst.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p seeds_reply
read1='\x01\x03\x00\x00\x00\x01'          # read station 1, register 0000, one register
echo1='\x01\x03\x00\x00\x00\x01\x84\x0A'  # that request, as an adapter echoes it
reply1='\x01\x03\x02\x00\xEB\xF8\x0B'     # the module's reply: one register, 00 EB
write1='\x01\x06\x00\x01\x00\x03'         # write 0003 to register 0001 of station 1

printf "${read1}${reply1}" >seeds_reply/read_reply.bin
printf "${read1}${echo1}${reply1}" >seeds_reply/echo_then_reply.bin
printf "${read1}${echo1}" >seeds_reply/echo_only.bin
printf "${read1}"'\x01\x83\x02\xC0\xF1' >seeds_reply/exception.bin
printf "${read1}"'\x02\x03\x02\x00\xEB\xBC\x0B' >seeds_reply/other_station.bin
printf "${write1}${write1}"'\x98\x0B' >seeds_reply/write_echo.bin
{ printf "${read1}"; head -c 256 /dev/zero | tr '\0' '\377'; } >seeds_reply/ff_run.bin
