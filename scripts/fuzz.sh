#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) in build-fuzz with clang and the address and
# undefined-behaviour sanitizers, then runs each target for a given time from its seed corpus
# with its dictionary. Fails when any target finds something; the input that shows it is kept
# in build-fuzz/findings/<target>/ (replay it with: build-fuzz/fuzz/fuzz_<target> <file>).
#
#   bash scripts/fuzz.sh [--seconds N] [--jobs J] [--no-install] [TARGET...]
#
# N: seconds per target (default 60); J: targets run at once (default: half the processors,
# at least 1). Without TARGETs every target runs. Inputs the runs find worth keeping collect
# in build-fuzz/corpus/<target>/ and are used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 1 ] || jobs=1
install=yes
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-install) install=no; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

[ "$install" = yes ] && bash scripts/install-deps.sh --fuzz

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DTAVRILO_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
cmake --build build-fuzz --target fuzz_targets

out=build-fuzz/runs
rm -rf "$out"
mkdir -p "$out"
# Each target is the CTest test fuzz.<target> (label fuzz), which runs scripts/fuzz-one.sh.
filter=()
[ ${#targets[@]} -gt 0 ] && filter=(-R "^fuzz\\.($(IFS='|'; echo "${targets[*]}"))\$")
TAVRILO_FUZZ_SECONDS=$seconds ctest --test-dir build-fuzz -L fuzz -j "$jobs" \
  --timeout $(( seconds + 300 )) "${filter[@]}" || true

if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
failed=0
printf '%-20s %12s %10s %8s  %s\n' target executions "exec/s" corpus result
for t in "${targets[@]}"; do
  log=$out/$t.log
  mkdir -p "build-fuzz/corpus/$t"; touch "$log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "build-fuzz/corpus/$t" -type f | wc -l)
  status=$(cat "$out/$t.status" 2>/dev/null || echo "did not run")
  printf '%-20s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$units" "$status"
  if [ "$status" != ok ]; then
    failed=1
    echo "---- $t: what it found (full log: $log)"
    grep -E '^(==[0-9]+==|==fuzz==|SUMMARY|artifact_prefix|Test unit written|.*runtime error)' "$log" | head -n 20 || true
    tail -n 30 "$log"
  fi
done
exit $failed
