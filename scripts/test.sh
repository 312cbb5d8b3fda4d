#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test. Extra arguments go to ctest
# (for example: scripts/test.sh -L platform).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVRILO_BUILD:-build}
bash scripts/install-deps.sh
[ -x scripts/start-services.sh ] && bash scripts/start-services.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TAVRILO_CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
