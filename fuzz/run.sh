#!/bin/bash
# Runs fuzz targets one after another, each for a bounded time.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET ...]     (targets default to all)
#
# Each target reads the seeds of fuzz/corpus/<name>/ (never written to) and
# grows its own working corpus in BUILD_DIR/fuzz-corpus/<name>/, which later
# runs start from. Logs go to BUILD_DIR/fuzz-logs/<name>.log; an input that
# crashes, leaks, hangs or breaks a checked property is saved under
# BUILD_DIR/fuzz-artifacts/ and fails the run (status 1) after all targets ran.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET ...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(parse defargs expr compile)

# One input taking longer than this is reported as a hang: every target
# handles a few kilobytes, so even a quadratic step stays far below it.
per_input_timeout=10
status=0
mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"
for name in "${targets[@]}"; do
  name=${name#fuzz_}
  binary="$build/fuzz/fuzz_$name"
  work="$build/fuzz-corpus/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work"
  if [ ! -x "$binary" ]; then
    echo "fuzz $name: $binary is missing (build the fuzz_all target)" >&2
    status=1
    continue
  fi
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$binary" "$work" "$here/corpus/$name" \
      -dict="$here/vantle.dict" -max_total_time="$seconds" -timeout="$per_input_timeout" \
      -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds}s, ${cov:-cov: ?}, corpus $(ls "$work" | wc -l)"
  else
    echo "fuzz $name: FAILED (status $rc); last lines of $log:" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
