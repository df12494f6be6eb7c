#!/usr/bin/env bash
# The idle memory of the real application against WebKitGTK's own floor, measured in the same run.
# Each run starts the `vorbellix` program of a build as a user does (it becomes vorbellix-app) on a
# private X display and D-Bus session in a fresh home (tests/platform/with-display.sh), waits until its
# windows are shown, lets it settle, and reads the proportional set size of its process and of the
# WebKit processes it started; then the floor (bench/shell/webkit_floor.c: three related views in one
# web process, one-line pages) is measured the same way. Runs alternate, so both see the same load.
#   bench/shell/idle-memory.sh <build folder> [runs]
# Prints one JSON line per measurement, then the medians per process and the application's own share
# (app − floor). No other WebKit program may run meanwhile: shared pages split their PSS among them.
# VX_IDLE_SETTLE (seconds after the windows are shown, default 10) sets how long each settles.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Inside the display: one measurement of <program> (app or floor), printed as one JSON line.
if [ "${1:-}" = "--measure" ]; then
  kind="$2" program="$3" settle="${VX_IDLE_SETTLE:-10}"
  log="$(mktemp)"
  # The floor reports on its own after a few seconds and quits; here it stays until it is measured.
  VX_FLOOR_REPORT_SECONDS=3600 "$program" >"$log" 2>&1 &
  pid=$!
  # Both settle the same time after their windows are shown (as tests/build/start-and-quit.sh finds
  # them), within 90 s.
  status=0
  "$here/tests/platform/wait-for-window.sh" "$pid" 90 || status=$?
  if [ "$status" = 2 ]; then echo "idle-memory: the $kind program ended during its start" >&2; tail -20 "$log" >&2; exit 1; fi
  [ "$status" = 0 ] || { echo "idle-memory: no $kind window within 90 s" >&2; kill -9 "$pid"; exit 1; }
  sleep "$settle"
  python3 - "$kind" "$pid" <<'PY'
import json, os, struct, sys
kind, root = sys.argv[1], int(sys.argv[2])
def stat(pid):
    text = open(f"/proc/{pid}/stat").read()
    return text[text.index("(") + 1:text.rindex(")")], int(text[text.rindex(")") + 2:].split()[1])
def descendants(top):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                kids.setdefault(stat(int(d))[1], []).append(int(d))
            except OSError:
                pass
    out, todo = [], [top]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += kids.get(pid, [])
    return out
def pss(pid):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0
def frames(pid):
    # The physical frames of the resident pages (readable by root only; None otherwise).
    out, lo = [], None
    with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in smaps:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                lo, hi = (int(x, 16) for x in head.split("-"))
            elif head == "Rss:" and int(line.split()[1]) > 0:
                pagemap.seek(lo // 4096 * 8)
                for (v,) in struct.iter_unpack("<Q", pagemap.read((hi - lo) // 4096 * 8)):
                    if v >> 63:
                        out.append(v & ((1 << 55) - 1))
    return out if any(out) else None
tree = descendants(root)
names = {pid: "ui" if pid == root else stat(pid)[0] for pid in tree}
result = {"kind": kind, "idle_pss_kib": {}}
for pid in tree:
    result["idle_pss_kib"][names[pid]] = result["idle_pss_kib"].get(names[pid], 0) + pss(pid)
result["idle_pss_kib"]["total"] = sum(result["idle_pss_kib"].values())
# The same share with pages divided only among the processes of this private session (the display,
# its bus and services, and the program): other programs on the machine that map the same libraries
# then change nothing.
session = root
while True:
    name, parent = stat(session)
    if name == "xvfb-run" or parent <= 1:
        break
    session = parent
maps = {}
for pid in descendants(session):
    try:
        maps[pid] = frames(pid)
    except OSError:
        pass
if maps and all(maps.get(pid) for pid in tree):
    users = {}
    for pid, fr in maps.items():
        for f in fr or ():
            users[f] = users.get(f, 0) + 1
    local = {}
    for pid in tree:
        local[names[pid]] = local.get(names[pid], 0) + int(sum(4 / users[f] for f in maps[pid]))
    local["total"] = sum(local.values())
    result["session_pss_kib"] = local
print(json.dumps(result))
PY
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$log"
  exit 0
fi

build="$(realpath "${1:?usage: idle-memory.sh <build folder> [runs]}")"
runs="${2:-3}"
app="$build/vorbellix"
[ -x "$app" ] || { echo "build the vorbellix and vorbellix-app targets first" >&2; exit 2; }
if pgrep -a WebKit >&2; then echo "idle-memory: other WebKit processes run (above): the figures would be skewed" >&2; fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/webkit-floor" "$here/bench/shell/webkit_floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
lines="$tmp/lines"
for _ in $(seq "$runs"); do
  for kind in app floor; do
    program="$app"; [ "$kind" = floor ] && program="$tmp/webkit-floor"
    line="$("$here/tests/platform/with-display.sh" "$0" --measure "$kind" "$program" 2>/dev/null | grep '^{"kind"' | tail -1 || true)"
    [ -n "$line" ] || { echo "idle-memory: no figure from the $kind run" >&2; exit 1; }
    echo "$line" | tee -a "$lines"
  done
done
python3 - "$lines" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
keys = [("ui", "UI process"), ("WebKitWebProces", "web process"), ("WebKitNetworkPr", "network process"), ("total", "total")]
def show(field, title):
    have = [r for r in rows if field in r]
    if not any(r["kind"] == "app" for r in have) or not any(r["kind"] == "floor" for r in have):
        return None
    def med(kind, key):
        return statistics.median(r[field].get(key, 0) for r in have if r["kind"] == kind) / 1024
    print(f"{title}, MiB (medians of {sum(r['kind'] == 'app' for r in have)} app and "
          f"{sum(r['kind'] == 'floor' for r in have)} floor runs): app / floor / app - floor")
    for key, label in keys:
        a, f = med("app", key), med("floor", key)
        print(f"  {label:16s} {a:7.1f} {f:7.1f} {a - f:+7.1f}")
    return med("app", "total") - med("floor", "total")
share = show("idle_pss_kib", "idle PSS")
show("session_pss_kib", "idle PSS with pages shared only within the private session (root only)")
print(f"the application's own share: {share:.1f} MiB above the toolkit floor")
PY
