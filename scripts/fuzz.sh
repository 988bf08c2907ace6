#!/usr/bin/env bash
# Runs every libFuzzer binary of a folder for a number of seconds each and
# prints what each did.
#   scripts/fuzz.sh <binaries> <corpora> <seconds> [target...]
# <binaries> holds fuzz_<name>; <corpora>/<name>/ is its seed corpus, read
# but never written: new inputs go to <binaries>/../fuzz-corpus/<name>/ and
# crashing inputs to <binaries>/../fuzz-artifacts/<name>/. A crashing input
# belongs, once mended, in the seed corpus, where `make test` replays it.
set -euo pipefail

bin_dir=$1
corpora=$2
seconds=$3
shift 3
work=$(cd "$bin_dir/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for b in "$bin_dir"/fuzz_*; do targets+=("$(basename "$b" | sed 's/^fuzz_//')"); done
fi

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus="$work/fuzz-corpus/$t"
  artifacts="$work/fuzz-artifacts/$t"
  log="$work/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  echo "fuzz: $t for ${seconds}s"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin_dir/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$artifacts/" "$corpus" "$corpora/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | sed 's/cov: //')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | sed 's/ft: //')
  verdict=ok
  if [ "$status" -ne 0 ]; then
    verdict="FAULT (see $log; input in $artifacts)"
    failed=1
  fi
  summary+=("$(printf '%-20s %12s %10s %8s %8s  %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$verdict")")
done

printf '\n%-20s %12s %10s %8s %8s  %s\n' target executions "exec/s" cov features verdict
printf '%s\n' "${summary[@]}"
exit $failed
