#!/usr/bin/env bash
# Runs one fuzz target (the CTest test "fuzz.<target>", label fuzz, of a TAVRILO_FUZZ build) for
# TAVRILO_FUZZ_SECONDS seconds (default 60) from its seed corpus with its dictionary. Fails on
# a finding; the input that shows it is kept in build-fuzz/findings/<target>/, the run's output
# in build-fuzz/runs/<target>.log. Run from the source tree (CTest does).
#
#   bash scripts/fuzz-one.sh TARGET PROGRAM
set -euo pipefail
t=$1 program=$2
seconds=${TAVRILO_FUZZ_SECONDS:-60}
corpus=build-fuzz/corpus/$t findings=build-fuzz/findings/$t out=build-fuzz/runs
mkdir -p "$corpus" "$findings" "$out"
dict=()
[ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
# Leaks are checked as well; a single input may take at most 10 s and 2 GiB.
if ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "fuzz/corpus/$t" \
    >"$out/$t.log" 2>&1; then
  echo ok >"$out/$t.status"
else
  echo finding >"$out/$t.status"
  exit 1
fi
