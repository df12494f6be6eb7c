#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb, 1440x900, 24 bits) inside a private D-Bus session
# with a throwaway, unlocked keyring, in a temporary home that is removed afterwards.
set -euo pipefail
if [ -z "${VX_DISPLAY_INNER:-}" ]; then
  export VX_DISPLAY_INNER=1
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  export HOME="$tmp" XDG_DATA_HOME="$tmp/.local/share" XDG_CONFIG_HOME="$tmp/.config" \
         XDG_STATE_HOME="$tmp/.local/state" XDG_CACHE_HOME="$tmp/.cache" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  export GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
  # VX_DISPLAY_LIMIT: the seconds the command may run (the meeting scenes record for minutes). Not
  # exec'd: the shell stays to remove the temporary home when the command ends.
  status=0
  timeout --kill-after=10 "${VX_DISPLAY_LIMIT:-170}" xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
# The session's Secret Service must be unlocked before the program starts: the first keychain
# write of the start-up would otherwise make the daemon create a login keyring, whose password it
# asks for in a dialog on this display that nobody answers, and the start-up waits on it for good.
VX_KEYRING_INNER=1 exec "$(dirname "$0")/../secrets/with-keyring.sh" "$@"
