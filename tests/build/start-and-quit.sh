#!/usr/bin/env bash
# Starts the application as `./vx run` does (the `vorbellix` command line, which becomes vorbellix-app)
# on a private X display and D-Bus session in a fresh home, with a stand-in for a panel's status-notifier
# watcher, waits for its windows, then quits it as a user does, from the menu-bar item's menu (the "quit"
# entry, reached through the menu's D-Bus interface that a panel uses), and expects it to end by itself
# with status 0.
#   start-and-quit.sh <vorbellix program>
set -euo pipefail
program="$(realpath "${1:?usage: start-and-quit.sh <vorbellix program>}")"
if [ -z "${VX_START_INNER:-}" ]; then
  export VX_START_INNER=1
  exec "$(dirname "$0")/../platform/with-display.sh" "$0" "$program"
fi

start_limit=90   # seconds from the start until the windows are up and the menu is on the bus
quit_limit=30    # seconds from the quit until the process has ended
log="$(mktemp)"
# The application makes its menu-bar item once a panel can show it: here a stand-in for a panel's
# status-notifier watcher holds the watcher's name on this session bus.
watcher_dir="$(mktemp -d)"
cc -O1 -o "$watcher_dir/status-notifier-watcher" "$(dirname "$0")/status_notifier_watcher.c" \
  $(pkg-config --cflags --libs gio-2.0)
"$watcher_dir/status-notifier-watcher" &
watcher=$!
trap 'kill "$watcher" 2>/dev/null || true; rm -rf "$watcher_dir"' EXIT
SECONDS=0
"$program" >"$log" 2>&1 &
pid=$!
fail() {
  echo "start-and-quit: $*" >&2
  echo "--- the application's output:" >&2
  tail -40 "$log" >&2
  kill -9 "$pid" 2>/dev/null || true
  exit 1
}

# The windows the application shows: top-level windows that belong to its process and are mapped.
shown_windows() {
  local id
  xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p' | while read -r id; do
    xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xwininfo -id "$id" | sed -n 's/^xwininfo: Window id: [^ ]* //p'
  done
}

# The menu-bar item's menu, exported on one of the application's connections to the session bus.
source "$(dirname "$0")/dbus-menu.sh"

windows=""
found=""
while [ "$SECONDS" -lt "$start_limit" ]; do
  kill -0 "$pid" 2>/dev/null || { status=0; wait "$pid" || status=$?; fail "the application ended during its start with status $status"; }
  windows="$(shown_windows)"
  if [ -n "$windows" ]; then
    found="$(menu_layout "$pid")"
    [ -n "$found" ] && break
  fi
  sleep 0.5
done
[ -n "$windows" ] || fail "no window of the application was shown within $start_limit s"
[ -n "$found" ] || fail "the menu-bar item's menu was not on the session bus within $start_limit s"
bus="${found%% *}"
layout="${found#* }"
echo "shown: $(tr '\n' ' ' <<<"$windows")"

# The menu's entries come as (id, {'label': <'…'>, …}, [children]); one of them is "Quit Vorbellix".
quit_id="$(menu_entry_id "$layout" Quit)"
[ -n "$quit_id" ] || fail "the menu-bar item's menu has no Quit entry: $layout"
menu_click "$bus" "$quit_id" || fail "the menu did not take the click on Quit"

quit_at=$SECONDS
while [ $((SECONDS - quit_at)) -lt "$quit_limit" ]; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the application was still running $quit_limit s after Quit"
fi
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the application quit with status $status"
echo "the application started, showed its windows and quit on request with status 0"
