#!/usr/bin/env bash
# Round trip of a direct command (pipeline_state) from a page's fetch to its answer in the GTK
# shell under Xvfb, and the same in the headless shell.
#   bench/shell/command-round-trip.sh <build folder> [runs]
# Prints one JSON line per GTK run, then the median of the runs' medians and p99s, then the
# headless figures.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:?usage: command-round-trip.sh <build folder> [runs]}"
runs="${2:-3}"
probe="$build/tests/platform/vx_shell_probe"
[ -x "$probe" ] || { echo "build vx_shell_probe first" >&2; exit 2; }
medians=()
p99s=()
for _ in $(seq "$runs"); do
  line="$("$here/tests/platform/with-display.sh" "$probe" calls 2>/dev/null | grep '^{"command"' | tail -1)"
  echo "$line"
  medians+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["median_ms"])' "$line")")
  p99s+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["p99_ms"])' "$line")")
done
python3 - "${medians[*]}" "${p99s[*]}" <<'PY'
import statistics, sys
m = [float(x) for x in sys.argv[1].split()]
p = [float(x) for x in sys.argv[2].split()]
print(f"GTK shell, page fetch to answer: median {statistics.median(m):.3f} ms, p99 {statistics.median(p):.3f} ms over {len(m)} runs")
PY
if [ -x "$build/bench/bench_commands" ]; then
  "$build/bench/bench_commands" --benchmark_filter=round_trip --benchmark_min_time=0.2
fi
