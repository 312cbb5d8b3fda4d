#!/usr/bin/env bash
# The tests again in a Debug build with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
# -O1 with line tables only: what the sanitizers' reports need, about half the disk of a plain
# Debug build (the undefined-behaviour checks' data dominates it) and faster tests.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DTAVRILO_SANITIZE=ON -DTAVRILO_BUILD_BENCH=OFF
cmake --build build-asan
left_out=(
  # 30 MiB answers: minutes in a sanitizer build.
  TheSizeLimitReplacesOversizedAnswersWith502
  # These use up every descriptor; the undefined-behaviour sanitizer's type check needs one to
  # probe memory and then reports a false "invalid vptr".
  AcceptSurvivesRunningOutOfDescriptors
  AtTheDescriptorCapANewcomerPushesOutASilentConnection
  CloudCallsFailAloneWhileNoDescriptorIsFree
  RunningOutOfDescriptorsDoesNotEndTheAgent
)
echo "asan: left out: ${left_out[*]}"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600 -LE 'docker|e2e|browser|loop' \
  -E "$(IFS='|'; echo "${left_out[*]}")"
# The event-loop test runs the sanitized scaled agent against the stand-ins and the engine, with
# the slowing shims preloaded (the test tells the agent's sanitizer that its runtime then does
# not come first), on its own after the rest.
ctest --test-dir build-asan --output-on-failure --timeout 600 -L loop
