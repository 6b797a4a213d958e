#!/usr/bin/env bash
# Runs page_bench.mjs against a build folder (default: build) inside the private keyring session
# and under Xvfb.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
export ZEMTA_FIXTURE_BINARY="$BUILD/tests/e2e/zemta-fixture"
export ZEMTA_DISPATCH_BENCH="$BUILD/bench/dispatch_bench"
for f in "$ZEMTA_FIXTURE_BINARY" "$ZEMTA_DISPATCH_BENCH"; do
  [ -x "$f" ] || { echo "missing $f: build the zemta-fixture and dispatch_bench targets" >&2; exit 1; }
done
exec bash "$ROOT/scripts/with-keyring.sh" xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$ROOT/bench/dispatch_page/page_bench.mjs"
