#!/usr/bin/env bash
# The page tests alone, as CTest runs them in CI: wall time and CPU time.
#   bench/ci/page-tests.sh [build folder] [jobs]
# VX_CORES=6,7 pins the run to those cores (taskset). The CPU is CTest's and its tests' (the page hosts,
# node, a browser a test file started itself) plus the shared browser's, which that browser's server
# writes to its log when it ends (tests/web/browser-server.mjs).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath "${1:-$here/build/asan}")"
jobs="${2:-2}"
pin=()
if [ -n "${VX_CORES:-}" ]; then pin=(taskset -c "$VX_CORES"); fi
times="$(mktemp)"
trap 'rm -f "$times"' EXIT
rm -f "$build/web-browser-server.json.log"
status=0
"${pin[@]}" /usr/bin/time -f '%e %U %S' -o "$times" \
  ctest --test-dir "$build" -R '^web\.pages\.' -j "$jobs" --output-on-failure >"$build/page-tests.log" 2>&1 || status=$?
read -r wall user sys < <(tail -1 "$times")
browser=0
if [ -f "$build/web-browser-server.json.log" ]; then
  browser="$(sed -n 's/^browser server: \([0-9.]*\) s of CPU.*/\1/p' "$build/web-browser-server.json.log" | tail -1)"
fi
grep -E 'tests passed|tests failed' "$build/page-tests.log" || true
awk -v w="$wall" -v u="$user" -v s="$sys" -v b="${browser:-0}" -v j="$jobs" 'BEGIN {
  printf "page tests with -j %s: %.0f s wall, %.0f s CPU (%.0f s CTest and its tests, %.0f s the shared browser)\n", j, w, u + s + b, u + s, b
}'
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
