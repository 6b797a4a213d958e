#!/usr/bin/env bash
# Runs every benchmark in one go and prints one table: each figure beside its baseline from the
# same run, the ratio, the target and whether it was met. Not part of CI (slow and
# load-dependent); a benchmark that fails shows as failed and the others still run. Needs a
# normal build (bash scripts/setup.sh). Takes tens of minutes.
#
#   bash scripts/perf-summary.sh [--only storage,startup,...] [--logs DIR]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ -x build/src/zemta ] || die "no build/src/zemta: build first (bash scripts/setup.sh)"
unset DISPLAY WAYLAND_DISPLAY
# The private session bus reports every service it starts on standard error; that is noise here.
exec bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
  node scripts/perf-summary.mjs --build "$ROOT/build" "$@" 2> >(grep -v --line-buffered '^dbus-daemon\[' >&2)
