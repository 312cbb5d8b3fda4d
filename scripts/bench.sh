#!/usr/bin/env bash
# Builds the product in Release with the benchmarks (no tests), runs every benchmark, the idle
# and soak measurements of the built agent and the references, and prints one table: each
# headline figure beside its aim. Takes about a quarter of an hour after the build.
#
#   scripts/bench.sh [--build-dir DIR] [--jobs N] [--idle-window S] [--soak-life-minutes M]
#                    [--soak-scale F] [--skip-build] [--keep DIR] [--only PARTS]
#
# --only runs some of the parts (comma-separated: benchmarks, ssh, idle, soak); the table shows
# the others as missing. The idle and soak runs need the Docker engine (scripts/start-services.sh)
# and the test image, and the idle run counts the position files' flushes to disk with strace;
# the OpenSSH reference needs sshd and ssh (scripts/install-deps.sh installs them all). Raw
# results (benchmark JSON, idle and soak lines) are kept in --keep DIR when given.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
jobs="$(nproc)"
idle_window=60
soak_life=60
soak_scale=0.05
skip_build=0
keep=""
only="benchmarks,ssh,idle,soak"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --idle-window) idle_window="$2"; shift 2 ;;
    --soak-life-minutes) soak_life="$2"; shift 2 ;;
    --soak-scale) soak_scale="$2"; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --keep) keep="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

say() { echo "bench.sh: $*" >&2; }
# part NAME: whether NAME is one of the parts to run.
part() { [[ ",$only," == *",$1,"* ]]; }

out="$(mktemp -d /tmp/tavrilo-bench.XXXXXX)"
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; fi
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$out"/. "$keep"/; fi
  rm -rf "$out"
}
trap cleanup EXIT

if [ "$skip_build" = 0 ]; then
  say "building the Release product and the benchmarks in $build"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRILO_BUILD_TESTS=OFF \
    -DTAVRILO_BUILD_BENCH=ON "${launcher[@]}" >"$out/cmake.log" 2>&1 || { cat "$out/cmake.log" >&2; exit 1; }
  cmake --build "$build" -j"$jobs" >"$out/build.log" 2>&1 || { tail -40 "$out/build.log" >&2; exit 1; }
fi

strip -o "$out/agent.stripped" "$build/src/agent"
stat -c %s "$out/agent.stripped" >"$out/size.txt"

# The Google benchmarks, one JSON file each.
for b in "$build"/bench/*_bench; do
  part benchmarks || break
  name="$(basename "$b")"
  say "running $name"
  "$b" --benchmark_min_time=0.5 --benchmark_format=json --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json >/dev/null 2>"$out/$name.err" || say "$name failed (see its output)"
done

# OpenSSH over loopback with a pseudo-terminal: the same shell output as the terminal
# benchmark, through sshd and the ssh client with the ChaCha20-Poly1305 cipher.
ssh_reference() {
  local dir="$out/ssh" port
  mkdir -p "$dir" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host" && ssh-keygen -q -t ed25519 -N '' -f "$dir/client"
  cp "$dir/client.pub" "$dir/authorized_keys" && chmod 600 "$dir/authorized_keys"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  # bash started by sshd for a command reads ~/.bashrc only at shell level 1: starting it at
  # level 2 keeps whatever that file does out of the measurement.
  "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f /dev/null -h "$dir/host" -p "$port" \
    -o ListenAddress=127.0.0.1 -o AuthorizedKeysFile="$dir/authorized_keys" -o PermitRootLogin=yes \
    -o StrictModes=no -o UsePAM=no -o PidFile=none -o Ciphers=chacha20-poly1305@openssh.com \
    -o Compression=no -o SetEnv=SHLVL=1 2>"$dir/sshd.log" &
  sshd_pid=$!
  local ssh=(ssh -tt -q -i "$dir/client" -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
    -o BatchMode=yes -o Compression=no -c chacha20-poly1305@openssh.com "$(id -un)@127.0.0.1")
  for _ in $(seq 50); do "${ssh[@]}" true </dev/null >/dev/null 2>&1 && break; sleep 0.1; done
  # Best of three: the time for N bytes of output less the time of a session that prints nothing.
  python3 - "${ssh[@]}" >"$dir/result.json" <<'EOF'
import json, subprocess, sys, time
ssh = sys.argv[1:]
size = 32 << 20
def run(command):
    start = time.perf_counter()
    subprocess.run(ssh + [command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
best = 0.0
for _ in range(3):
    empty = run("true")
    full = run(f"head -c {size} /dev/zero | tr '\\0' x")
    best = max(best, size / max(full - empty, 1e-6))
print(json.dumps({"bytes_per_second": best}))
EOF
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
}
if part ssh; then
  say "running the OpenSSH reference"
  ssh_reference || say "the OpenSSH reference failed"
fi

if part idle; then
  say "measuring the idle agent (three states, all CPUs and 2 CPUs, ${idle_window} s, then the position files' flushes for as long)"
  "$build/bench/agent_idle" idle --agent "$build/src/agent" --window "$idle_window" --windows 1 --warmup 20 \
    --cpus all,2 >"$out/idle.jsonl" 2>"$out/idle.err" || { say "idle run failed"; tail -5 "$out/idle.err" >&2; }
fi

if part soak; then
  say "soak: ${soak_life} minutes of the agent's life at scale ${soak_scale}"
  "$build/bench/agent_idle" soak --agent "$build/bench/agent_scaled" --scale "$soak_scale" \
    --life-minutes "$soak_life" --warmup-minutes 10 --samples 11 >"$out/soak.jsonl" 2>"$out/soak.err" ||
    { say "soak run failed"; tail -5 "$out/soak.err" >&2; }
fi

python3 "$root/scripts/bench_table.py" "$out"
