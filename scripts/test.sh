#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Then a short fuzzing run.
# Warnings are errors. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTVM_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== normal build"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (ASan + UBSan)"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DTVM_SANITIZE=ON

echo "== fuzzing (libFuzzer, about 160 s)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTVM_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_codec fuzz_reply fuzz_mbap fuzz_serve_config \
  fuzz_bridge fuzz_readings_log
# -timeout=2: an input that takes longer than 2 s counts as a failure, so a slow path fails too.
mkdir -p build/fuzz/corpus build/fuzz/corpus_reply build/fuzz/corpus_mbap build/fuzz/corpus_serve_config \
  build/fuzz/corpus_bridge build/fuzz/corpus_readings_log
build/fuzz/fuzz/fuzz_codec -max_total_time=30 -timeout=2 -print_final_stats=0 build/fuzz/corpus \
  fuzz/seeds 2>build/fuzz/fuzz.log || { tail -50 build/fuzz/fuzz.log; exit 1; }
echo "fuzz_codec: $(grep -c . build/fuzz/fuzz.log) log lines, no crash"
# Bursts up to 20 480 bytes, as long as a floating line can deliver.
build/fuzz/fuzz/fuzz_reply -max_total_time=30 -timeout=2 -max_len=20480 -print_final_stats=0 \
  build/fuzz/corpus_reply fuzz/seeds_reply 2>build/fuzz/fuzz_reply.log ||
  { tail -50 build/fuzz/fuzz_reply.log; exit 1; }
echo "fuzz_reply: $(grep -c . build/fuzz/fuzz_reply.log) log lines, no crash or slow input"
# A gateway's stream: bursts up to 20 480 bytes too.
build/fuzz/fuzz/fuzz_mbap -max_total_time=30 -timeout=2 -max_len=20480 -print_final_stats=0 \
  build/fuzz/corpus_mbap fuzz/seeds_mbap 2>build/fuzz/fuzz_mbap.log ||
  { tail -50 build/fuzz/fuzz_mbap.log; exit 1; }
echo "fuzz_mbap: $(grep -c . build/fuzz/fuzz_mbap.log) log lines, no crash or slow input"
# Configuration files up to 64 KiB, whatever their length grows to (-len_control=0).
build/fuzz/fuzz/fuzz_serve_config -max_total_time=30 -timeout=2 -max_len=65536 -len_control=0 \
  -print_final_stats=0 build/fuzz/corpus_serve_config fuzz/seeds_serve_config \
  2>build/fuzz/fuzz_serve_config.log || { tail -50 build/fuzz/fuzz_serve_config.log; exit 1; }
echo "fuzz_serve_config: $(grep -c . build/fuzz/fuzz_serve_config.log) log lines, no crash or slow input"

# A master's line and a gateway's stream interleaved, through the bridge's engine.
build/fuzz/fuzz/fuzz_bridge -max_total_time=20 -timeout=2 -max_len=20480 -print_final_stats=0 \
  build/fuzz/corpus_bridge fuzz/seeds_mbap 2>build/fuzz/fuzz_bridge.log ||
  { tail -50 build/fuzz/fuzz_bridge.log; exit 1; }
echo "fuzz_bridge: $(grep -c . build/fuzz/fuzz_bridge.log) log lines, no crash or slow input"
# Files of readings up to 64 KiB.
build/fuzz/fuzz/fuzz_readings_log -max_total_time=20 -timeout=2 -max_len=65536 \
  -print_final_stats=0 build/fuzz/corpus_readings_log fuzz/seeds_readings_log \
  2>build/fuzz/fuzz_readings_log.log || { tail -50 build/fuzz/fuzz_readings_log.log; exit 1; }
echo "fuzz_readings_log: $(grep -c . build/fuzz/fuzz_readings_log.log) log lines, no crash or slow input"

echo "== tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --timeout 600
echo "== tests"
ctest --test-dir build/release -j "$jobs" --timeout 600
