#!/usr/bin/env bash
# Runs each fuzz target of build/fuzz for a bounded time, one worker each, starting from
# its checked-in seeds (tests/fuzz/corpus/<name>, never written to). A crash, sanitizer
# report, failed check, time-out or memory blow-up fails the run, and the input that
# caused it is printed in base64 and as a hex dump.
#   tests/fuzz/run_fuzzers.sh [seconds per target] [target ...]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VEXO_FUZZ_BIN:-$root/build/fuzz/bin}
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$bin"/fuzz_*; do targets+=("$(basename "$exe")"); done
fi

# The null and object-size checks are built recoverable so that the sanitizer presets'
# suppressions (Thrust's null-system idiom) can apply; every report still stops the run.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ -f "$root/tests/support/ubsan.supp" ]; then
  UBSAN_OPTIONS="$UBSAN_OPTIONS:suppressions=$root/tests/support/ubsan.supp"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  dir=$work/$name
  mkdir -p "$dir/corpus"
  # One OpenMP thread: the fuzzer is one worker, and its time goes to new inputs.
  # -close_fd_mask=1 silences the libraries' own reports on standard output.
  OMP_NUM_THREADS=1 "$bin/$target" "$dir/corpus" "$root/tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$dir/" >"$dir/log" 2>&1
  rc=$?
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log")
  if [ $rc -eq 0 ]; then
    echo "$target: ${runs:-?} executions in ${seconds} s, no failure"
    continue
  fi
  failed=1
  echo "$target: FAILED (exit $rc) after ${runs:-?} executions"
  tail -n 80 "$dir/log"
  for input in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*; do
    [ -f "$input" ] || continue
    echo "--- input $(basename "$input"), $(stat -c %s "$input") bytes, base64:"
    base64 -w 76 "$input"
    echo "--- hex:"
    od -A x -t x1z -v "$input" | head -n 256
  done
done
exit $failed
