#!/usr/bin/env bash
# Starts the services the integration tests use: a Docker engine (when none answers) and a
# small test image built from busybox-static, since nothing can be pulled from the internet.
# Idempotent. Never fails the caller: when the engine cannot start it says why, and the tests
# that need it report themselves skipped.
set -u

SOCK=/var/run/docker.sock
LOG=${TAVRILO_DOCKERD_LOG:-/var/log/tavrilo-dockerd.log}
IMAGE=${TAVRILO_TEST_IMAGE:-tavrilo-test/busybox:latest}

SHIM=/usr/local/libexec/tavrilo/runc-shim

# CAP_SYS_RESOURCE is capability 24.
lacks_sys_resource() {
  local bnd
  bnd=$(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status)
  [ -n "$bnd" ] && [ $(( (16#$bnd >> 24) & 1 )) -eq 0 ]
}

engine_answers() {
  [ -S "$SOCK" ] && curl -sf --max-time 5 --unix-socket "$SOCK" http://docker/_ping >/dev/null 2>&1
}

start_engine() {
  if engine_answers; then
    return 0
  fi
  if ! command -v dockerd >/dev/null 2>&1; then
    echo "start-services: dockerd is not installed; Docker tests will be skipped" >&2
    return 1
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "start-services: dockerd needs root; Docker tests will be skipped" >&2
    return 1
  fi
  local runtime_args=()
  if lacks_sys_resource; then
    # Privileged containers need every capability; where the bounding set lacks
    # CAP_SYS_RESOURCE, a shim drops it from each container before runc starts it.
    install -D -m 0755 "$(dirname "$0")/runc-shim.sh" "$SHIM"
    runtime_args=(--add-runtime "tavrilo-shim=$SHIM" --default-runtime tavrilo-shim)
    echo "start-services: the capability bounding set lacks CAP_SYS_RESOURCE; privileged containers run through $SHIM"
  fi
  echo "start-services: starting dockerd (log in $LOG)"
  nohup dockerd --iptables=false --ip6tables=false --bridge=none --storage-driver=vfs \
    "${runtime_args[@]}" >"$LOG" 2>&1 </dev/null &
  for _ in $(seq 1 60); do
    if engine_answers; then
      return 0
    fi
    sleep 0.5
  done
  echo "start-services: dockerd did not answer on $SOCK within 30 s; Docker tests will be skipped." >&2
  echo "start-services: last lines of $LOG:" >&2
  tail -n 20 "$LOG" >&2 || true
  return 1
}

prepare_image() {
  if docker image inspect "$IMAGE" >/dev/null 2>&1; then
    return 0
  fi
  # busybox-static installs a self-contained /bin/busybox that runs in an empty root.
  local bb=/bin/busybox
  [ -x "$bb" ] || bb=$(command -v busybox || true)
  if [ -z "$bb" ] || [ ! -x "$bb" ]; then
    echo "start-services: busybox-static is not installed; cannot build $IMAGE" >&2
    return 1
  fi
  local root
  root=$(mktemp -d)
  mkdir -p "$root/bin" "$root/tmp" "$root/etc"
  cp "$bb" "$root/bin/busybox"
  for tool in sh echo sleep seq cat ls printf date true false env wc head tail yes; do
    ln -s busybox "$root/bin/$tool"
  done
  echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
  if tar -C "$root" -c . | docker import --change 'ENV PATH=/bin' --change 'CMD ["/bin/sh"]' - "$IMAGE" >/dev/null; then
    echo "start-services: test image $IMAGE ready"
  else
    echo "start-services: could not import $IMAGE" >&2
  fi
  rm -rf "$root"
}

if start_engine; then
  prepare_image
fi
exit 0
