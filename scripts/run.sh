#!/usr/bin/env bash
# Sets everything up, then starts Zemta.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash scripts/setup.sh
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] ||
  die "no display to show Zemta on: on a machine without one, start it as the README says (xvfb-run inside scripts/with-keyring.sh)"
say "Starting Zemta ($ROOT/build/src/zemta; start it from there next time)"
exec "$ROOT/build/src/zemta"
