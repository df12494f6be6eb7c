#!/usr/bin/env bash
# Wraps one build step or test run and appends its CPU time to a log:
#   step-time.sh <log> <kind> <command...>
# One line per step: user-s system-s wall-s max-RSS-KiB kind output (the argument after -o, or the
# program for a test run). The command's exit code is kept.
log="$1"; kind="$2"; shift 2
out=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out="$arg"; fi
  prev="$arg"
done
[ -n "$out" ] || out="$(basename "$1")${2:+ $2}"
tmp="$(mktemp)"
/usr/bin/time -q -f '%U %S %e %M' -o "$tmp" "$@"
status=$?
printf '%s %s %s\n' "$(tail -1 "$tmp")" "$kind" "$out" >>"$log"
rm -f "$tmp"
exit $status
