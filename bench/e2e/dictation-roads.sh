#!/usr/bin/env bash
# End-to-end figures of a dictation through the real application, per road (tests/e2e): from the end of
# the dictation's trigger (the shortcut released, the second `vorbellix --toggle`, the end of the speech
# for hands-free, whose figure holds the silence wait) to the text in the target window; the speech
# engine's own time (the history row's stt stage; its resampling and voice trim are the prepare stage);
# and the rest.
#   bench/e2e/dictation-roads.sh <build folder> [runs] [road ...]
# Prints one line per road: the median, lowest and highest of each figure over its runs, and the share
# of each stage of the rest. A road that fails is named with its log and the script ends non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: dictation-roads.sh <build folder> [runs] [road ...]}" && pwd)"
runs="${2:-10}"
shift $(( $# >= 2 ? 2 : $# ))
roads=("$@")
[ ${#roads[@]} -gt 0 ] || roads=(push_to_talk_held hands_free_silence toggle_second_launch paste_alt_held automatic_route)
program="$build/tests/e2e/test_e2e"
[ -x "$program" ] || { echo "dictation-roads: build test_e2e first" >&2; exit 2; }
out="$build/artifacts/e2e/bench"
mkdir -p "$out"
status=0
for road in "${roads[@]}"; do
  figures="$out/$road.jsonl"
  log="$out/$road.log"
  rm -f "$figures"
  # Its own display, D-Bus session and keyring, as the CTest roads have, with time for every run.
  if ! VX_E2E_RUNS="$runs" VX_E2E_FIGURES="$figures" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:handle_sigill=1 \
       GDK_BACKEND=x11 timeout --kill-after=10 $(( 60 + 30 * runs )) \
       xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp" "$here/tests/secrets/with-keyring.sh" \
       "$program" --gtest_filter="E2E/Roads.DeliverTheTextAndTheHistoryRow/$road" >"$log" 2>&1; then
    echo "$road: failed (see $log)"
    status=1
  fi
  [ -s "$figures" ] || continue
  /usr/bin/python3 - "$road" "$figures" <<'PY'
import json, statistics, sys
road, path = sys.argv[1], sys.argv[2]
rows = [json.loads(line) for line in open(path)]
def span(key):
    values = [r[key] for r in rows]
    return f"{statistics.median(values):6.0f} ms (min {min(values):.0f}, max {max(values):.0f})"
print(f"{road}: {len(rows)} dictations")
print(f"  trigger end to text {span('to_text_ms')}")
print(f"  speech engine       {span('engine_ms')}")
print(f"  the rest            {span('rest_ms')}")
stages = {}
for r in rows:
    for key, value in r["stages_ms"].items():
        stages.setdefault(key, []).append(value)
print("  stages (median ms): " + ", ".join(f"{k} {statistics.median(v):.0f}" for k, v in stages.items()))
print(f"  recording           {span('recording_ms')}")
PY
done
exit $status
