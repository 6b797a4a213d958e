#!/usr/bin/env bash
# Sweeps a finished test run for leaked secrets: every log of the run and every HOME the
# end-to-end tests left must be free of the keys the tests use, and the data and configuration
# folders in them owner-only (folders 0700, files 0600).
#
# scripts/test.sh runs it at the end of every run. By hand, after some end-to-end tests:
#   ZEMTA_E2E_KEEP_HOMES=/tmp/zemta-homes ctest --preset default -L e2e 2>&1 | tee /tmp/run.log
#   bash scripts/sweep-secrets.sh --homes /tmp/zemta-homes /tmp/run.log
#
# Logs swept: the files given, CTest's logs in build/ and build-asan/, and the driver logs kept
# beside the HOMEs. The keys are every "sk-..." and "feishu-secret-..." literal in the tests'
# sources, and the other Feishu secret the tests name.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

homes=""
logs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --homes) homes="$2"; shift 2 ;;
    *) logs+=("$1"); shift ;;
  esac
done
for dir in build build-asan; do
  while IFS= read -r -d '' f; do logs+=("$f"); done \
    < <(find "$dir/Testing/Temporary" -name '*.log' -print0 2>/dev/null)
done
# The program's and driver's output of every end-to-end launch, kept beside its HOME.
if [ -n "$homes" ] && [ -d "$homes" ]; then
  while IFS= read -r -d '' f; do logs+=("$f"); done \
    < <(find "$homes" -maxdepth 2 -name '*.log' -type f -print0)
fi
[ ${#logs[@]} -gt 0 ] || die "no logs to sweep: run the tests first"

keys="$(mktemp)"
trap 'rm -f "$keys"' EXIT
grep -rhoE 'sk-[A-Za-z0-9_-]{3,}|feishu-secret-[A-Za-z0-9_-]+' tests web/tests web/src \
  --include='*.cpp' --include='*.hpp' --include='*.mjs' --include='*.ts' --include='*.tsx' \
  2>/dev/null | sort -u >"$keys" || true
printf '%s\n' "s3cret" >>"$keys"
say "Sweeping ${#logs[@]} logs for $(wc -l <"$keys") test keys"

found=0
for log in "${logs[@]}"; do
  if hits="$(grep -noFf "$keys" "$log" | head -n 5)" && [ -n "$hits" ]; then
    printf 'key in log %s:\n%s\n' "$log" "$hits"
    found=1
  fi
done

if [ -n "$homes" ]; then
  [ -d "$homes" ] || die "no folder $homes"
  # No key anywhere in a kept HOME (the web view's store and cache included).
  say "Sweeping $(find "$homes" -mindepth 1 -maxdepth 1 -type d | wc -l) kept HOMEs for keys"
  if hits="$(grep -rlFf "$keys" "$homes")" && [ -n "$hits" ]; then
    printf 'key in file:\n%s\n' "$hits"
    found=1
  fi
  # Owner-only: the data and configuration folders and everything the program writes in them.
  # Inside `webview` (the web view's own store, in an owner-only folder) WebKit picks the modes.
  mapfile -t folders < <(find "$homes" -type d \( -path '*/.local/share/app.zemta.workbench' \
    -o -path '*/.config/app.zemta.workbench' \) -prune -print)
  say "Sweeping ${#folders[@]} data and configuration folders for open permissions"
  for folder in "${folders[@]}"; do
    while IFS= read -r line; do
      printf 'not owner-only: %s\n' "$line"
      found=1
    done < <(find "$folder" \( -path "$folder/webview/*" -prune \) -o \
      \( -type d ! -perm 0700 -o -type f ! -perm 0600 \) -printf '%m %p\n')
  done
fi

[ "$found" -eq 0 ] || die "secrets or open permissions found (above)"
say "No key in any log or stored file; every folder and file owner-only"
