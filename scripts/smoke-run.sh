#!/usr/bin/env bash
# Start-up smoke test of the README's start command: runs scripts/run.sh under Xvfb with a
# temporary HOME, waits for the "Zemta" window, then closes the program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
command -v xwininfo >/dev/null || die "xwininfo is missing (package x11-utils)"

home=$(mktemp -d)
log="$home/run.log"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS

# Inside the virtual display: start, let the set-up finish, wait up to 60 s for the window, close
# it.
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  bash scripts/run.sh >"$1" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && ! grep -q "Starting Zemta" "$1"; do sleep 0.5; done
  for _ in $(seq 1 240); do
    if xwininfo -root -tree 2>/dev/null | grep -q "\"Zemta\""; then
      kill "$pid"; wait "$pid" 2>/dev/null; exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 1
' _ "$log" || { tail -n 30 "$log" >&2; die "scripts/run.sh did not show the Zemta window"; }
grep -q "Starting Zemta" "$log" || die "scripts/run.sh did not reach the start step"
say "scripts/run.sh showed the Zemta window"
