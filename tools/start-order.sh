#!/usr/bin/env bash
# Records which of the application's functions run from its start until it idles, and writes their names
# to cmake/vorbellix-app.order, the list its link puts side by side (cmake/VxStartOrder.cmake).
#   tools/start-order.sh <build folder> [seconds to idle after the first window shows, default 110]
# The application runs under valgrind's callgrind (apt install valgrind) on a private display in a fresh
# home (tests/platform/with-display.sh), the way a new user first starts it; the pages load and call their
# first commands meanwhile. Rerun it after start-up code changes much: a stale list only leaves the new
# code where it would be anyway.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" = "--inside" ]; then
  program="$2" out="$3" settle="$4"
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$out" "$program" >"$out.log" 2>&1 &
  pid=$!
  status=0
  "$here/tests/platform/wait-for-window.sh" "$pid" 300 || status=$?
  if [ "$status" = 2 ]; then echo "start-order: the application ended during its start" >&2; tail -20 "$out.log" >&2; exit 1; fi
  [ "$status" = 0 ] || { echo "start-order: no window within 300 s" >&2; kill -9 "$pid"; exit 1; }
  sleep "$settle"
  kill -TERM "$pid"
  wait "$pid" || true
  exit 0
fi

build="$(realpath "${1:?usage: tools/start-order.sh <build folder> [seconds]}")"
# The default reaches past the first update check (90 s after start), so its code is listed too.
settle="${2:-110}"
program="$build/vorbellix-app"
[ -x "$program" ] || { echo "build the vorbellix-app target first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "start-order: needs valgrind (apt install valgrind)" >&2; exit 2; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$here/tests/platform/with-display.sh" "$0" --inside "$program" "$tmp/callgrind.out" "$settle"
# callgrind names each object (ob=) and function (fn=) once in full and later by number; a function's
# costs follow the object it belongs to.
python3 - "$tmp"/callgrind.out* "$here/cmake/vorbellix-app.order" <<'PY'
import re, sys
*outs, order = sys.argv[1:]
ran = set()
for out in outs:
    if out.endswith(".log"):
        continue
    objects, functions, current = {}, {}, None
    for line in open(out, errors="replace"):
        m = re.match(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, number, name = m.groups()
        if kind in ("ob", "cob"):
            if name:
                objects[number] = name
            if kind == "ob":
                current = objects[number]
        else:
            if name:
                functions[number] = name
            if kind == "fn" and current and current.endswith("/vorbellix-app"):
                ran.add(functions[number])
names = sorted(n for n in ran if not n.startswith("0x") and n != "(below main)")
if len(names) < 100:
    sys.exit(f"start-order: only {len(names)} functions of the program ran; is it built with symbols?")
open(order, "w").write("\n".join(names) + "\n")
print(f"start-order: {len(names)} functions written to {order}")
PY
