#!/usr/bin/env bash
# Tavrilo agent updater. Started by the agent as a transient systemd unit, so it runs outside
# the agent's process and survives the agent's restart. Every step before the final rename
# leaves the installed agent untouched; the service is interrupted once, at the very end.
set -u

export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

UPGRADE_CHECK_HOST="{{UPGRADE_CHECK_HOST}}"
# The ELF machine number of the processor this agent was built for.
EXPECTED_ELF_MACHINE="{{AGENT_ELF_MACHINE}}"
AGENT_PATH="/opt/tavrilo/agent/agent"
AGENT_DIR="$(dirname "$AGENT_PATH")"
STAGED_AGENT_PATH="$AGENT_DIR/.agent.update.$$"
LOCK_FILE="/run/tavrilo-updater.lock"
LOG_PREFIX="[Tavrilo Updater]"
CHECK_CONNECT_TIMEOUT=15
CHECK_MAX_TIME=60
DOWNLOAD_CONNECT_TIMEOUT=15
DOWNLOAD_MAX_TIME=600

log_info() { logger -t tavrilo-updater -p user.info -- "$LOG_PREFIX $*"; }
log_warn() { logger -t tavrilo-updater -p user.warning -- "$LOG_PREFIX $*"; }
log_error() { logger -t tavrilo-updater -p user.err -- "$LOG_PREFIX $*"; }

# Why the file "$1" is not a 64-bit little-endian ELF executable for this machine; nothing
# when it is one. Reads only the first 20 bytes of its header.
elf_problem() {
  local -a b
  read -r -a b <<<"$(od -An -v -tu1 -N20 -- "$1" 2>/dev/null | tr -s '[:space:]' ' ')"
  if [ "${#b[@]}" -lt 20 ] || [ "${b[0]}" != 127 ] || [ "${b[1]}" != 69 ] || [ "${b[2]}" != 76 ] || [ "${b[3]}" != 70 ]; then
    echo "no ELF header"
  elif [ "${b[4]}" != 2 ]; then
    echo "not a 64-bit ELF file"
  elif [ "${b[5]}" != 1 ]; then
    echo "not little-endian"
  elif [ $((b[16] + 256 * b[17])) != 2 ] && [ $((b[16] + 256 * b[17])) != 3 ]; then
    echo "ELF type $((b[16] + 256 * b[17])) is not an executable"
  elif [ $((b[18] + 256 * b[19])) != "$EXPECTED_ELF_MACHINE" ]; then
    echo "built for ELF machine $((b[18] + 256 * b[19])), this machine is $EXPECTED_ELF_MACHINE"
  fi
}

cleanup() {
  rm -f -- "$STAGED_AGENT_PATH"
}
trap cleanup EXIT

# 1. One updater at a time; the kernel drops the lock however the script ends.
exec 9>"$LOCK_FILE" || {
  log_error "Cannot open lock file $LOCK_FILE"
  exit 1
}
if ! flock -n 9; then
  log_info "Another updater already holds the lock. Nothing to do."
  exit 0
fi

# 2. Leftovers of an earlier run.
log_info "Updater started. Agent path: $AGENT_PATH"
for leftover in "$AGENT_DIR"/.agent.update.*; do
  [ -e "$leftover" ] || continue
  rm -f -- "$leftover"
done

# 3. Architecture of the agent to ask for.
ARCHITECTURE_DETECTED="$(dpkg --print-architecture 2>/dev/null)"
case "$ARCHITECTURE_DETECTED" in
  amd64) ARCHITECTURE_VAL="amd64" ;;
  aarch64 | arm64) ARCHITECTURE_VAL="arm64" ;;
  armhf) ARCHITECTURE_VAL="armv7" ;;
  *)
    log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
    exit 1
    ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

# 4. The installed agent.
if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
  log_error "Agent binary is missing or not executable at $AGENT_PATH"
  exit 1
fi

# 5. Its version and variant.
log_info "Reading current agent version"
VERSION_OUTPUT="$("$AGENT_PATH" version 2>/dev/null)"
if [ -z "$VERSION_OUTPUT" ]; then
  log_error "Could not determine current agent version"
  exit 1
fi
AGENT_VERSION="$(printf '%s\n' "$VERSION_OUTPUT" | head -n 1 | tr -d '[:space:]')"
AGENT_VARIANT="$(printf '%s\n' "$VERSION_OUTPUT" | grep '^variant:' | head -n 1 | cut -d: -f2 | tr -d '[:space:]')"
if [ -z "$AGENT_VERSION" ]; then
  log_error "Could not determine current agent version"
  exit 1
fi
log_info "Current agent version: $AGENT_VERSION (variant: ${AGENT_VARIANT:-pre-manifest})"

# 6. The check address. A raw "+" in a query would arrive as a space.
CHECK_URL="$UPGRADE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL"
if [ -n "$AGENT_VARIANT" ]; then
  CHECK_URL="$CHECK_URL&variant=${AGENT_VARIANT//+/%2B}"
fi
log_info "Checking for update using $CHECK_URL"

# 7. Ask the update service.
if ! response="$(curl -sS --proto '=https' --connect-timeout "$CHECK_CONNECT_TIMEOUT" --max-time "$CHECK_MAX_TIME" "$CHECK_URL" 2>&1)"; then
  log_error "Upgrade check request failed: $response"
  exit 1
fi
# The download address is signed: its query is a credential and reaches no log line.
log_info "Upgrade check response: $(printf '%s' "$response" | sed 's/?[^"]*//g')"

# 8. The three fields, without a JSON parser.
field_after() {
  printf '%s' "$response" | tr ',:}' '\n\n\n' | tr -d '" ' | grep -A1 -E "^[{]?$1\$" | sed -n 2p
}
HAS_LATEST="$(field_after hasLatest)"
LATEST_VERSION="$(field_after latestVersion)"
DOWNLOAD_URL="$(printf '%s' "$response" | sed -n 's/.*"downloadUrl"[[:space:]]*:[[:space:]]*//p' | sed 's/,".*//' | tr -d '"\\' | sed 's/[[:space:]]*}*[[:space:]]*$//')"
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='${DOWNLOAD_URL%%\?*}'"

# 9. Nothing to do.
if [ "$HAS_LATEST" = "true" ]; then
  log_info "Agent is already on the latest version. No update required."
  exit 0
fi

# 10. The updater runs what it downloads: only over https.
case "$DOWNLOAD_URL" in
  https://*) ;;
  *)
    log_error "Upgrade is required, but Tessaline returned no usable download URL"
    exit 1
    ;;
esac

# 11.-12. Download next to the installed agent.
log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
log_info "Downloading replacement agent binary to $STAGED_AGENT_PATH"
if ! download_output="$(curl --fail -sSL --proto '=https' --proto-redir '=https' --connect-timeout "$DOWNLOAD_CONNECT_TIMEOUT" --max-time "$DOWNLOAD_MAX_TIME" -o "$STAGED_AGENT_PATH" "$DOWNLOAD_URL" 2>&1)"; then
  log_error "Agent binary download failed: $download_output"
  exit 1
fi

# 13. Something arrived.
if [ ! -s "$STAGED_AGENT_PATH" ]; then
  log_error "Downloaded agent binary is missing or empty at $STAGED_AGENT_PATH"
  exit 1
fi
log_info "Downloaded replacement agent binary. Size: $(wc -c <"$STAGED_AGENT_PATH" | tr -d '[:space:]') bytes"

# The version check below runs the download as root: it must first be an executable for this
# machine, or it is neither run nor installed.
ELF_PROBLEM="$(elf_problem "$STAGED_AGENT_PATH")"
if [ -n "$ELF_PROBLEM" ]; then
  log_error "Downloaded agent binary is not an executable for this machine ($ELF_PROBLEM). It was not run."
  exit 1
fi

# 14.
if ! chmod +x "$STAGED_AGENT_PATH"; then
  log_error "Failed to make the downloaded agent executable"
  exit 1
fi

# 15. It runs and is the version we were promised.
DOWNLOADED_VERSION="$("$STAGED_AGENT_PATH" version 2>/dev/null | head -n 1 | tr -d '[:space:]')"
if [ -z "$DOWNLOADED_VERSION" ]; then
  log_error "Downloaded agent binary failed version check"
  exit 1
fi
if [ -n "$LATEST_VERSION" ] && [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
  log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
  exit 1
fi
log_info "Downloaded agent binary verified as version $DOWNLOADED_VERSION"

# 16. A rename on the same file system: the running agent keeps its old file.
if ! mv -f -- "$STAGED_AGENT_PATH" "$AGENT_PATH"; then
  log_error "Failed to replace agent binary. The running agent is untouched."
  exit 1
fi
log_info "Agent binary replaced successfully"

# 17.-18. The one interruption of the service.
log_info "Restarting tavrilo service"
if ! service tavrilo restart >/dev/null 2>&1; then
  log_error "Failed to restart tavrilo service after replacement"
  exit 1
fi
log_info "Update to $DOWNLOADED_VERSION completed successfully. Tavrilo service restarted."
exit 0
