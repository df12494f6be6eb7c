#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a throwaway, unlocked GNOME keyring
# (the Secret Service), in a temporary home that is removed afterwards.
set -euo pipefail
if [ -z "${VX_KEYRING_INNER:-}" ]; then
  export VX_KEYRING_INNER=1
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  export HOME="$tmp" XDG_DATA_HOME="$tmp/.local/share" XDG_CONFIG_HOME="$tmp/.config" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Not exec'd: the shell stays to remove the temporary home when the session ends.
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
# The daemon reads the password of the new login keyring from standard input.
eval "$(printf 'throwaway-test-password' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
if [ -n "${GNOME_KEYRING_PID:-}" ] && [ "$GNOME_KEYRING_PID" != 0 ]; then kill "$GNOME_KEYRING_PID" 2>/dev/null || true; fi
exit $status
