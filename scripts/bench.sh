#!/usr/bin/env bash
# Runs every benchmark program of the normal build (build/bench, built by scripts/setup.sh or
# `cmake --build --preset default`) one after another and prints their figures.
# Extra arguments go to every program, e.g. --benchmark_filter=24MiB.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BENCH_DIR="$ROOT/build/bench"
[ -d "$BENCH_DIR" ] || die "no $BENCH_DIR: build first (bash scripts/setup.sh)"

mapfile -t programs < <(find "$BENCH_DIR" -path '*/CMakeFiles' -prune -o -type f -executable \
  -name '*_bench' -print | sort)
[ "${#programs[@]}" -gt 0 ] || die "no benchmark programs in $BENCH_DIR"

status=0
for program in "${programs[@]}"; do
  say "${program#"$ROOT"/}"
  "$program" "$@" || { echo "failed: $program" >&2; status=1; }
done
exit "$status"
