#!/usr/bin/env bash
# Clicks an entry of a running application's menu-bar item as a panel does: the entry of the item's
# menu (on the session bus) whose label starts with the given text gets "clicked". Waits up to 60 s
# for the menu to be there.
#   click-menu-entry.sh <pid> <label>
set -euo pipefail
pid="${1:?usage: click-menu-entry.sh <pid> <label>}"
label="${2:?usage: click-menu-entry.sh <pid> <label>}"
source "$(dirname "$0")/../build/dbus-menu.sh"

found="$(wait_menu_layout "$pid" 60)"
[ -n "$found" ] || { echo "the menu-bar item's menu of process $pid is not on the session bus" >&2; exit 1; }
bus="${found%% *}"
layout="${found#* }"
id="$(menu_entry_id "$layout" "$label")"
[ -n "$id" ] || { echo "the menu has no entry \"$label\": $layout" >&2; exit 1; }
menu_click "$bus" "$id"
echo "clicked \"$label\" (entry $id)"
