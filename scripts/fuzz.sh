#!/usr/bin/env bash
# Runs the fuzz targets of tests/fuzz (built by the asan preset: GCC with address and
# undefined-behaviour sanitizers, driven by clang's libFuzzer). Each target starts from its
# committed seeds and reproducers; new inputs go to a temporary folder, and a failing input is
# kept under build-asan/fuzz-findings/<target>/ (commit it to tests/fuzz/regressions/<target>/,
# where the normal test run replays it).
#
#   bash scripts/fuzz.sh                 # every target for 1,000,000 inputs
#   bash scripts/fuzz.sh --runs N        # every target for N inputs
#   bash scripts/fuzz.sh --seconds S     # every target for S seconds (what CI runs)
#   bash scripts/fuzz.sh ... url base64  # only the targets named
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

limit=(-runs=1000000)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="$2"); shift 2 ;;
    --seconds) limit=(-max_total_time="$2"); shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  targets=(url event_stream event_json base64 uuid command_args)
fi

BIN="$ROOT/build-asan/tests/fuzz"
for t in "${targets[@]}"; do
  [ -x "$BIN/fuzz_$t" ] || die "no fuzz target $BIN/fuzz_$t: build it with 'cmake --preset asan && cmake --build --preset asan -j4'"
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$(mktemp -d /tmp/zemta-fuzz.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  findings="$ROOT/build-asan/fuzz-findings/$t"
  mkdir -p "$work/$t" "$findings"
  say "Fuzzing $t (${limit[*]})"
  # -print_final_stats gives the number of inputs run (stat::number_of_executed_units).
  if ! "$BIN/fuzz_$t" "${limit[@]}" -timeout=20 -rss_limit_mb=4096 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work/$t" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" \
      >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log" >&2
    failed+=("$t")
  fi
  grep -E 'stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb' "$work/$t.log" |
    sed "s/^/  $t: /"
done
[ ${#failed[@]} -eq 0 ] || die "fuzzing found failures in: ${failed[*]} (inputs under build-asan/fuzz-findings/)"
