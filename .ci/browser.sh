#!/usr/bin/env bash
# The local page in headless Chromium: installs the browser and the pinned playwright-core,
# then runs the browser-labelled tests of the main build (which must not skip here).
# Screenshots at desktop and phone sizes are kept in build/tests/browser/screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --browser
[ -x scripts/start-services.sh ] && bash scripts/start-services.sh
TAVRILO_REQUIRE_BROWSER=1 ctest --test-dir build --output-on-failure -j 2 --timeout 600 -L browser
