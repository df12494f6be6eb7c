# The menu-bar item's menu of a running application, as a panel reaches it over the session bus
# (com.canonical.dbusmenu). Sourced by scripts that drive the menu.
menu_path=/org/ayatana/NotificationItem/vorbellix/Menu

# menu_layout <pid>: "<connection> <layout>" once the menu is exported on one of the process's
# connections to the session bus; nothing before.
menu_layout() {
  local pid="$1" name layout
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

# wait_menu_layout <pid> <seconds>: menu_layout's answer once it gives one, asked again every half
# second for at most <seconds> (the menu is exported a while after the start); nothing when it never came.
wait_menu_layout() {
  local found="" since=$SECONDS
  while [ $((SECONDS - since)) -lt "$2" ]; do
    found="$(menu_layout "$1")"
    if [ -n "$found" ]; then
      echo "$found"
      return
    fi
    sleep 0.5
  done
}

# menu_entry_id <layout> <label>: the id of the first entry whose label starts with <label>.
menu_entry_id() {
  grep -o "([0-9]*, {'label': <'$2[^']*'>" <<<"$1" | sed -n 's/^(\([0-9]*\),.*/\1/p' | head -1
}

# menu_click <connection> <id>: the entry gets "clicked", as a panel sends it.
menu_click() {
  gdbus call --session --timeout 5 --dest "$1" --object-path "$menu_path" --method com.canonical.dbusmenu.Event \
    -- "$2" clicked '<int32 0>' 0 >/dev/null
}
