#!/usr/bin/env bash
# The idle memory of WebKitGTK alone on this machine, measured as first-paint-and-memory.sh measures
# the shell: three related views in one web process, one-line pages, no code of ours. What the shell
# takes above this figure is the application's own share.
#   bench/shell/webkit-floor.sh <build folder> [runs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${2:-3}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/webkit-floor" "$here/bench/shell/webkit_floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
totals=()
for _ in $(seq "$runs"); do
  line="$("$here/tests/platform/with-display.sh" "$tmp/webkit-floor" 2>/dev/null | grep '^{"idle_pss_kib"' | tail -1)"
  echo "$line"
  totals+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["idle_pss_kib"]["total"])' "$line")")
done
python3 - "${totals[*]}" <<'PY'
import statistics, sys
totals = [float(x) for x in sys.argv[1].split()]
print(f"toolkit floor: median {statistics.median(totals)/1024:.1f} MiB proportional set size over {len(totals)} runs, UI and WebKit processes together")
PY
