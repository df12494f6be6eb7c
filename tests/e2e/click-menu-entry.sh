#!/usr/bin/env bash
# Clicks an entry of a running application's menu-bar item as a panel does: finds the item's menu on
# the application's connections to the session bus (com.canonical.dbusmenu), picks the entry whose
# label starts with the given text, and sends it "clicked". Waits up to 60 s for the menu to be there.
#   click-menu-entry.sh <pid> <label>
set -euo pipefail
pid="${1:?usage: click-menu-entry.sh <pid> <label>}"
label="${2:?usage: click-menu-entry.sh <pid> <label>}"
menu_path=/org/ayatana/NotificationItem/vorbellix/Menu

menu_layout() {
  local name
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -q "(uint32 $pid,)" || continue
    if layout="$(gdbus call --session --timeout 5 --dest "$name" --object-path "$menu_path" \
                   --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' 2>/dev/null)"; then
      echo "$name $layout"
      return
    fi
  done
}

SECONDS=0
found=""
while [ "$SECONDS" -lt 60 ]; do
  found="$(menu_layout)"
  [ -n "$found" ] && break
  sleep 0.5
done
[ -n "$found" ] || { echo "the menu-bar item's menu of process $pid is not on the session bus" >&2; exit 1; }
bus="${found%% *}"
layout="${found#* }"
id="$(grep -o "([0-9]*, {'label': <'$label[^']*'>" <<<"$layout" | sed -n 's/^(\([0-9]*\),.*/\1/p' | head -1)"
[ -n "$id" ] || { echo "the menu has no entry \"$label\": $layout" >&2; exit 1; }
gdbus call --session --timeout 5 --dest "$bus" --object-path "$menu_path" --method com.canonical.dbusmenu.Event \
  -- "$id" clicked '<int32 0>' 0 >/dev/null
echo "clicked \"$label\" (entry $id)"
