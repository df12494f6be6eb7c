#!/usr/bin/env bash
# Waits until a process shows a window on the current X display: a top-level window whose _NET_WM_PID
# is the process and that is mapped (viewable).
#   wait-for-window.sh <pid> [seconds, default 90]
# Exits 0 once it is shown, 1 when the time is up, 2 when the process ended first.
set -uo pipefail
pid="${1:?usage: wait-for-window.sh <pid> [seconds]}"
seconds="${2:-90}"
for _ in $(seq $((seconds * 2))); do
  kill -0 "$pid" 2>/dev/null || exit 2
  for id in $(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && exit 0
  done
  sleep 0.5
done
exit 1
