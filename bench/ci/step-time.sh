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
# cold-run.sh asks mold not to fork (its worker's CPU would be missing); a program that picks GNU ld for
# itself (vorbellix) gets the option too, which GNU ld refuses, so it is dropped there.
case " $* " in
  *" -fuse-ld=bfd "*)
    args=()
    for arg in "$@"; do [ "$arg" = "-Wl,--no-fork" ] || args+=("$arg"); done
    set -- "${args[@]}" ;;
esac
tmp="$(mktemp)"
/usr/bin/time -q -f '%U %S %e %M' -o "$tmp" "$@"
status=$?
printf '%s %s %s\n' "$(tail -1 "$tmp")" "$kind" "$out" >>"$log"
rm -f "$tmp"
exit $status
