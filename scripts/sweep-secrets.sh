#!/usr/bin/env bash
# Sweeps a finished test run for leaked secrets: every log of the run must be free of the keys
# the tests use, and every data and configuration folder the end-to-end tests left must be
# owner-only (folders 0700, files 0600) and hold no key.
#
#   ZEMTA_E2E_KEEP_HOMES=/tmp/zemta-homes bash scripts/test.sh 2>&1 | tee /tmp/zemta-run.log
#   bash scripts/sweep-secrets.sh --homes /tmp/zemta-homes /tmp/zemta-run.log
#
# Logs swept: the files given, and CTest's logs in build/ and build-asan/. The keys are every
# "sk-..." literal in the tests' sources, and the Feishu secrets the tests name.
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
[ ${#logs[@]} -gt 0 ] || die "no logs to sweep: run the tests first"

keys="$(mktemp)"
trap 'rm -f "$keys"' EXIT
grep -rhoE 'sk-[A-Za-z0-9_-]{3,}' tests web/tests web/src --include='*.cpp' --include='*.hpp' \
  --include='*.mjs' --include='*.ts' --include='*.tsx' 2>/dev/null | sort -u >"$keys" || true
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
  mapfile -t folders < <(find "$homes" -type d \( -path '*/.local/share/app.zemta.workbench' \
    -o -path '*/.config/app.zemta.workbench' \) -prune -print)
  say "Sweeping ${#folders[@]} data and configuration folders"
  for folder in "${folders[@]}"; do
    while IFS= read -r line; do
      printf 'not owner-only: %s\n' "$line"
      found=1
    done < <(find "$folder" \( -type d ! -perm 0700 -o -type f ! -perm 0600 \) -printf '%m %p\n')
    if hits="$(grep -rlFf "$keys" "$folder")" && [ -n "$hits" ]; then
      printf 'key in file:\n%s\n' "$hits"
      found=1
    fi
  done
fi

[ "$found" -eq 0 ] || die "secrets or open permissions found (above)"
say "No key in any log or stored file; every folder and file owner-only"
