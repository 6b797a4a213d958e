#!/usr/bin/env bash
# Closes the main window 50 times at random delays of 0 to 200 ms after typing into a workspace
# of about 1 MB, restarting the program each time, and prints lost/total: how many typed changes
# the next start did not find. Needs the normal build (bash scripts/setup.sh). Takes several
# minutes; ZEMTA_CLOSE_ROUNDS=N sets another number of closes. ZEMTA_CLOSE_BUSY_MS=N makes each
# change one input event after which the page is busy N ms, so that the close finds its save just
# begun. ZEMTA_CLOSE_TALK=1 instead closes it 20 times (or N) at random moments of a narrated
# talk (a loopback voice service) and counts the talks the next start did not find in the
# history; ZEMTA_CLOSE_BYTES=N makes its workspace about N bytes first (a talk history), and
# ZEMTA_CLOSE_HOLD_MS=N has each close follow a page turn while another writer holds the database
# N ms twice over. CI runs a short version as the ctest test e2e_close-after-change.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ZEMTA_BINARY may name another build of the program, e.g. one to compare with.
BUILD="$ROOT/build"
export ZEMTA_BINARY="${ZEMTA_BINARY:-$BUILD/src/zemta}"
export ZEMTA_CLOSE_WINDOW="${ZEMTA_CLOSE_WINDOW:-$BUILD/tests/e2e/zemta-close-window}"
for file in "$ZEMTA_BINARY" "$ZEMTA_CLOSE_WINDOW"; do
  [ -x "$file" ] || die "no $file: build first (bash scripts/setup.sh)"
done
exec bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
  node tests/e2e/measure-close.mjs
