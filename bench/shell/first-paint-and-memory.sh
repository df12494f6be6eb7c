#!/usr/bin/env bash
# Time from process start to the main window's first paint under Xvfb, and the idle memory of the
# running shell (the shell process and its WebKit processes, 5 s after the pages came up).
#   bench/shell/first-paint-and-memory.sh <build folder> [runs]
# Prints one JSON line per run, then the median first paint and the median total resident memory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:?usage: first-paint-and-memory.sh <build folder> [runs]}"
runs="${2:-5}"
probe="$build/tests/platform/vx_shell_probe"
[ -x "$probe" ] || { echo "build vx_shell_probe first" >&2; exit 2; }
paints=()
totals=()
for _ in $(seq "$runs"); do
  line="$("$here/tests/platform/with-display.sh" "$probe" bench 2>/dev/null | grep '^{"first_paint_ms"' | tail -1)"
  echo "$line"
  paints+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["first_paint_ms"])' "$line")")
  totals+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["idle_pss_kib"]["total"])' "$line")")
done
python3 - "${paints[*]}" "${totals[*]}" <<'PY'
import statistics, sys
paints = [float(x) for x in sys.argv[1].split()]
totals = [float(x) for x in sys.argv[2].split()]
print(f"first paint: median {statistics.median(paints):.0f} ms (min {min(paints):.0f}, max {max(paints):.0f}) over {len(paints)} runs")
print(f"idle memory: median {statistics.median(totals)/1024:.1f} MiB proportional set size, shell and WebKit processes together")
PY
