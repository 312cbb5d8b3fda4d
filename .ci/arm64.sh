#!/usr/bin/env bash
# The agent and its tests cross-built for arm64 (the devices' processor) and the tests run
# under qemu-aarch64. Byte order, alignment and type sizes differ from the host's there; the
# Noise vectors, the SigV4 examples, the zip/zstd decoders and the framing codecs are where
# that would show.
#
# Each test program runs through the emulator (CMake's cross-compiling emulator). Tests that
# start arm64 programs themselves (the agent, the stand-alone fakes, death tests re-running
# their own program) need the kernel to hand those to qemu as well: the run happens in a user
# namespace with a binfmt_misc instance of its own (Linux 6.7 and later), which changes nothing
# outside it. Where that cannot be had, those tests are left out and listed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVRILO_ARM64_BUILD:-build-arm64}

bash scripts/install-deps.sh --arm64

# Runs "$@" in a user namespace where arm64 executables start through qemu. User ids 0-65535
# map to themselves (tests drop to "nobody" to see permissions apply).
with_arm64_binfmt() {
  local go pid rc=0
  go=$(mktemp -u)
  mkfifo "$go"
  # The namespace's first shell waits until its user ids are mapped, then starts a second one,
  # which (root of the namespace) mounts binfmt_misc, registers qemu and runs "$@".
  TAVRILO_BINFMT=":tavrilo-aarch64:M::\\x7f\\x45\\x4c\\x46\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$(command -v qemu-aarch64-static):F" \
  unshare --user --mount -- bash -c '
    read -r _ < "$0" && exec bash -c "
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      echo \"\$TAVRILO_BINFMT\" > /proc/sys/fs/binfmt_misc/register &&
      exec \"\$@\"" bash "$@"' "$go" "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    sleep 0.01
  done
  if { echo "0 0 65536" > "/proc/$pid/uid_map" && echo "0 0 65536" > "/proc/$pid/gid_map"; } 2>/dev/null; then
    echo go 1<>"$go"   # read-write: never blocks, even when the reader has gone
  else
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" || rc=$?
  rm -f "$go"
  return "$rc"
}

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void) { return 0; }\n' | aarch64-linux-gnu-gcc -x c - -o "$probe_dir/probe"
# Test folders not built, and single tests not run (ctest -E patterns), each with the reason.
# The folders are left out for the time a 2-core CI machine has, not for the processor: the
# host run covers them, and the byte-level code they use (bundles, the engine client and its
# log framing, the links' codecs) is tested here through its own folders.
left_out_areas=(
  "deploy|deployments against the Docker engine, minutes of emulated engine round trips"
  "e2e|the agent in a device namespace of its own against the Docker engine"
  "loop|the agent's event-loop lateness, timed in a device namespace against the Docker engine (the e2e rig)"
  "browser|a headless Chromium drives the local page (a stage of its own)"
)
left_out_tests=()
if with_arm64_binfmt "$probe_dir/probe" 2>/dev/null; then
  binfmt=yes
else
  binfmt=no
  echo "arm64: no binfmt_misc of our own here; arm64 programs cannot start arm64 programs"
  left_out_areas+=(
    "cli|starts the arm64 agent as a child process"
    "fakes_bin|stand-alone fakes, used only by tests that start them"
  )
  left_out_tests+=(
    "DeathTest\.|Login\.AnUnsupportedOperatingSystemEndsTheProcess|SystemFiles\.UnsupportedOperatingSystemIsFatal|NoiseIdentity\.UnwritableFileStillGivesAPair|death tests re-run the arm64 test program in a child"
    "FakeBrokerProgram\.|starts the arm64 fake broker program"
    "UpdaterRun\.(ReplacesTheAgentAndRestartsTheServiceOnce|EveryRefusalLeavesTheInstalledAgentAlone)|the updater runs the arm64 fake release it downloaded"
  )
fi

areas=()
for entry in "${left_out_areas[@]}"; do areas+=("${entry%%|*}"); done
skip_areas=$(IFS=';'; echo "${areas[*]}")
cmake -S . -B "$build" -G Ninja --toolchain cmake/toolchain-aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release \
  -DTAVRILO_BUILD_BENCH=OFF "-DTAVRILO_SKIP_TEST_AREAS=$skip_areas" ${TAVRILO_ARM64_CMAKE_ARGS:-}
cmake --build "$build"

stripped="$build/agent.stripped"
aarch64-linux-gnu-strip -o "$stripped" "$build/src/agent"
echo "arm64: stripped agent $(stat -c %s "$stripped") bytes; it needs:"
aarch64-linux-gnu-readelf -d "$stripped" | sed -n 's/.*Shared library: \[\(.*\)]$/  \1/p'

if [ "$binfmt" = yes ]; then
  echo "arm64: arm64 programs start arm64 programs through binfmt_misc in a user namespace"
fi
exclude=()
if [ ${#left_out_areas[@]} -gt 0 ] || [ ${#left_out_tests[@]} -gt 0 ]; then
  echo "arm64: left out of the run under qemu:"
  for entry in "${left_out_areas[@]}"; do echo "  test folder ${entry%%|*}: ${entry#*|}"; done
  patterns=()
  for entry in "${left_out_tests[@]}"; do
    patterns+=("${entry%|*}")
    echo "  ${entry##*|}:"
    ctest --test-dir "$build" -N -R "${entry%|*}" | sed -n 's/^ *Test *#[0-9]*: /    /p'
  done
  if [ ${#patterns[@]} -gt 0 ]; then exclude=(-E "$(IFS='|'; echo "${patterns[*]}")"); fi
fi

run=(ctest --test-dir "$build" -L arm64 --output-on-failure -j "$(nproc)" --timeout 600 "${exclude[@]}" "$@")
if [ "$binfmt" = yes ]; then
  with_arm64_binfmt "${run[@]}"
else
  "${run[@]}"
fi
