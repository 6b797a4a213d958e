#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, under a
# temporary HOME and XDG_RUNTIME_DIR, so nothing of the machine's own session is touched.
# Fails loudly when no secret service can be started. The HOME is removed when the command ends,
# unless ZEMTA_KEYRING_HOME names the folder to keep it in; the keyring in it is unlocked with
# ZEMTA_KEYRING_PASSWORD (the tests' "zemta-test" when unset).
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: with-keyring.sh COMMAND..." >&2; exit 2; }
command -v dbus-run-session >/dev/null || { echo "with-keyring: dbus-run-session missing" >&2; exit 1; }
command -v gnome-keyring-daemon >/dev/null || { echo "with-keyring: gnome-keyring missing" >&2; exit 1; }

created=""
if [ -z "${ZEMTA_KEYRING_HOME:-}" ]; then
  ZEMTA_KEYRING_HOME="$(mktemp -d /tmp/zemta-keyring.XXXXXX)"
  created="$ZEMTA_KEYRING_HOME"
fi
export ZEMTA_KEYRING_HOME
export ZEMTA_KEYRING_PASSWORD="${ZEMTA_KEYRING_PASSWORD:-zemta-test}"
export HOME="$ZEMTA_KEYRING_HOME/home" XDG_RUNTIME_DIR="$ZEMTA_KEYRING_HOME/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" && mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

rc=0
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf %s "$ZEMTA_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  for _ in $(seq 50); do
    if busctl --user status org.freedesktop.secrets >/dev/null 2>&1 ||
       dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
      exec "$@"
    fi
    sleep 0.1
  done
  echo "with-keyring: the secret service did not start" >&2
  exit 1
' _ "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || rc=$?
[ -z "$created" ] || rm -rf "$created"
exit "$rc"
