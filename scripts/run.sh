#!/usr/bin/env bash
# Sets everything up, then starts Zemta.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash scripts/setup.sh
say "Starting Zemta ($ROOT/build/src/zemta; start it from there next time)"
exec "$ROOT/build/src/zemta"
