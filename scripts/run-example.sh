#!/usr/bin/env bash
# Installs what is needed, builds the agent and starts it from ./example with an example
# configuration. Without a reachable cloud the agent stays in autonomous mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The agent needs a Docker engine on its local socket.
bash scripts/start-services.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRILO_BUILD_TESTS=OFF -DTAVRILO_BUILD_BENCH=OFF
cmake --build build --target agent
mkdir -p example/config
if [ ! -f example/config/default.yml ]; then
  cat > example/config/default.yml <<'YML'
agent_id: "example-agent"
agent_secret: "example-secret"
http_port: 8523
YML
fi
cd example
exec ../build/src/agent start
