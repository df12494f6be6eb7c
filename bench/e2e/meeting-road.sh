#!/usr/bin/env bash
# The meeting road's figures through the real application (tests/e2e, the notetaker shortcut's scene):
# the live lines' delay behind the end of each turn of speech, the stop's time to the notes beside the
# model server's own time answering, and where the time went by the application's own log (each line
# written how long after its speech ended, each live stage's time, the refinement and each model call).
#   bench/e2e/meeting-road.sh <build folder> [runs]
# Prints each figure with its goal, and ends non-zero when the scene fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: meeting-road.sh <build folder> [runs]}" && pwd)"
runs="${2:-1}"
program="$build/tests/e2e/test_e2e"
[ -x "$program" ] || { echo "meeting-road: build test_e2e first" >&2; exit 2; }
out="$build/artifacts/e2e/bench"
mkdir -p "$out"
figures="$out/meeting_shortcut.jsonl"
rm -f "$figures"
logs=()
status=0
for run in $(seq 1 "$runs"); do
  log="$out/meeting_shortcut-$run.log"
  # As the CTest scene runs: its own loopback, display, D-Bus session and keyring; the live stages timed.
  if ! VX_E2E_FIGURES="$figures" VX_MEETING_TIMING=1 VX_DISPLAY_LIMIT=840 ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:handle_sigill=1 \
       "$here/tests/e2e/own-loopback.sh" "$here/tests/platform/with-display.sh" \
       "$program" --gtest_filter='MeetingFromShortcut.*' >"$log" 2>&1; then
    echo "meeting_shortcut run $run: failed (see $log)"
    status=1
  fi
  app_log="$build/artifacts/e2e/meeting-shortcut/vorbellix.log"
  if [ -f "$app_log" ]; then
    cp "$app_log" "$out/meeting_shortcut-$run.app.log"
    logs+=("$out/meeting_shortcut-$run.app.log")
  fi
done
[ -s "$figures" ] || exit 1
/usr/bin/python3 - "$figures" "${logs[@]}" <<'PY'
import json, re, statistics, sys
rows = [json.loads(line)["figures"] for line in open(sys.argv[1]) if line.strip()]
rows = [r for r in rows if r]
print(f"meeting_shortcut: {len(rows)} run(s)")

def values(key):
    return [r[key] for r in rows if key in r]

def show(label, key, goal=None):
    v = values(key)
    if not v:
        print(f"  {label:34s} (not reached)")
        return
    text = f"  {label:34s} {statistics.median(v):7.0f} ms (min {min(v):.0f}, max {max(v):.0f})"
    if goal is not None:
        text += f"   goal <= {goal} ms: {'met' if max(v) <= goal else 'MISSED'}"
    print(text)

show("start latency", "start_latency_ms")
show("live line delay p50", "live_line_delay_p50_ms")
show("live line delay p95", "live_line_delay_p95_ms", 1000)
show("stop to notes", "stop_to_notes_ms")
show("model server's own time", "model_server_ms")
beyond = [(r["stop_to_notes_ms"] - r["model_server_ms"]) / r["model_server_ms"]
          for r in rows if r.get("model_server_ms")]
if beyond:
    worst = max(beyond)
    print(f"  {'stop to notes beyond the server':34s} {100 * statistics.median(beyond):7.1f} % of the server's time "
          f"(max {100 * worst:.1f} %)   goal <= 5 %: {'met' if worst <= 0.05 else 'MISSED'}")
for key in ("mcp_ms", "transcribe_again_ms", "libreoffice_read_ms"):
    show(key.removesuffix("_ms").replace("_", " "), key)

# The application's own account of each line and of the stop.
written = {"mic": [], "other side": []}
stages = {}
refined, calls = [], []
stamp = re.compile(r"^(\S+)")
for path in sys.argv[2:]:
    for line in open(path, errors="replace"):
        if m := re.search(r"meeting line \((mic|other side)\): (\d+) ms of speech written (-?\d+) ms after it ended", line):
            written[m[1]].append(int(m[3]))
        elif m := re.search(r"meeting timing: (\w+) of (\d+) ms of audio took (\d+) ms", line):
            stages.setdefault(m[1], []).append((int(m[2]), int(m[3])))
        elif m := re.search(r"transcript refined in (\d+) ms", line):
            refined.append(int(m[1]))
        elif m := re.search(r"summary: a call of \d+ tokens at most took (\d+) ms", line):
            calls.append(int(m[1]))
for side, v in written.items():
    if v:
        print(f"  line written after its speech ({side}): median {statistics.median(v):.0f} ms, "
              f"max {max(v)} ms over {len(v)} lines")
for stage, v in stages.items():
    took = [t for _, t in v]
    audio = sum(a for a, _ in v)
    print(f"  live stage {stage:10s} median {statistics.median(took):5.0f} ms, max {max(took):5d} ms over {len(v)}"
          + (f", {sum(took) / audio:.3f} s per audio s" if audio else ""))
if refined:
    print(f"  refinement at the stop           {statistics.median(refined):7.0f} ms (max {max(refined)})")
if calls:
    print(f"  model calls of the notes         {len(calls)} taking {sum(calls)} ms in all")
PY
exit $status
