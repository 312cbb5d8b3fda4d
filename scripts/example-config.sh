#!/usr/bin/env bash
# Writes an example configuration into DIR/config/default.yml unless one is there already.
# The agent adds the device's Noise private key to this file, so it is created readable by
# its owner only (mode 0600), whatever the umask.
# Usage: scripts/example-config.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
config="$1/config/default.yml"
[ -e "$config" ] && exit 0
mkdir -p "$1/config"
(
  umask 077
  cat > "$config" <<'YML'
agent_id: "example-agent"
agent_secret: "example-secret"
http_port: 8523
YML
)
echo "wrote $config"
