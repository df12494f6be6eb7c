#!/usr/bin/env bash
# Fails when a program records (DT_NEEDED) a library it must not load at start, or exports its symbols
# wholesale. Whatever a program records is loaded, relocated and initialised at every start.
#   recorded-libraries.sh <executable> <extended regular expression of forbidden libraries> <why> [<libraries> <why>]...
# An executable that exports its symbols has thousands of them in its dynamic table; ours have the ones
# that the loader and the sanitizer runtime ask for, and (linked with mold) the few hundred that a shared
# library they load also defines.
set -euo pipefail
usage="usage: recorded-libraries.sh <executable> <forbidden libraries> <why> [<forbidden libraries> <why>]..."
exe="${1:?$usage}"
shift
[ $# -ge 2 ] && [ $(($# % 2)) -eq 0 ] || { echo "$usage" >&2; exit 2; }
name="$(basename "$exe")"
needed="$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
status=0
while [ $# -gt 0 ]; do
  forbidden="$1" why="$2"
  shift 2
  while read -r lib; do
    if [ -n "$lib" ] && grep -Eq "^($forbidden)" <<< "$lib"; then
      echo "$name records $lib: $why" >&2
      status=1
    fi
  done <<< "$needed"
done
exported="$(readelf --dyn-syms -W "$exe" | awk '$7 != "UND" && $5 != "LOCAL" && NR > 3' | wc -l)"
if [ "$exported" -gt 1000 ]; then
  echo "$name exports $exported symbols: it is linked with --export-dynamic, or a library's link options ask for it (cmake/VxDependencies.cmake)" >&2
  status=1
fi
[ $status -eq 0 ] && echo "$name records $(wc -l <<< "$needed") libraries and exports $exported symbols: $(echo $needed)"
exit $status
