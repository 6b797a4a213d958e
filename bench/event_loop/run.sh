#!/usr/bin/env bash
# Runs event_loop.mjs against a build folder (default: build) inside the private keyring session
# and under Xvfb.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
export ZEMTA_BINARY="$BUILD/src/zemta"
[ -x "$ZEMTA_BINARY" ] || { echo "missing $ZEMTA_BINARY: build the zemta target" >&2; exit 1; }
exec bash "$ROOT/scripts/with-keyring.sh" xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$ROOT/bench/event_loop/event_loop.mjs"
