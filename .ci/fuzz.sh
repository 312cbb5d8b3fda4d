#!/usr/bin/env bash
# Every fuzz target for a short bounded time (30 s each unless TAVRILO_FUZZ_SECONDS says
# otherwise), as many at once as there are processors. Any finding fails CI; the input that
# shows it is left in build-fuzz/findings/<target>/. Longer runs: scripts/fuzz.sh by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz.sh --seconds "${TAVRILO_FUZZ_SECONDS:-30}" --jobs "$(nproc)"
