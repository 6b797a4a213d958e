#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: a Release build of everything, a start-up
# smoke test of scripts/run.sh, the front-end and end-to-end tests against the normal build, and
# a brief run of every fuzz target, and the native tests under address and undefined-behaviour
# sanitizers (last, so the run ends with their summary).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash scripts/setup.sh

say "Building the native tests with sanitizers"
cmake --preset asan >/dev/null || die "cmake configure (asan) failed"
cmake --build --preset asan -j "$(jobs_count)" || die "the sanitizer build failed"

say "Building the program as a packager would (Release)"
cmake --preset release >/dev/null || die "cmake configure (release) failed"
cmake --build --preset release -j "$(jobs_count)" || die "the Release build failed"

say "Start-up smoke test of scripts/run.sh"
bash scripts/smoke-run.sh

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset DISPLAY WAYLAND_DISPLAY

say "Front-end and end-to-end tests (end-to-end screenshots go to build/e2e-shots/)"
bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --preset default -j "$(jobs_count)" -LE native --timeout 600 --no-tests=ignore

say "Fuzzing, 25 seconds per target"
bash scripts/fuzz.sh --seconds 25

say "Native tests (sanitizers)"
bash scripts/with-keyring.sh ctest --preset asan -j "$(jobs_count)" -L native --timeout 300

