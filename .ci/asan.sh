#!/usr/bin/env bash
# The tests again in a Debug build with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRILO_SANITIZE=ON -DTAVRILO_BUILD_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600 -LE 'docker|e2e|browser' \
    -E 'TheSizeLimitReplacesOversizedAnswersWith502'  # 30 MiB answers: minutes in a Debug sanitizer build
