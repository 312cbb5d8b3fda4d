#!/usr/bin/env bash
# Installs what is needed, builds the agent and starts it from ./example with an example
# configuration. Without a reachable cloud the agent stays in autonomous mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The agent needs a Docker engine on its local socket.
bash scripts/start-services.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target agent
bash scripts/example-config.sh example
cd example
exec ../build/src/agent start
