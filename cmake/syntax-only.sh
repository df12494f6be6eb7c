#!/usr/bin/env bash
# Compiler launcher that compiles a source for its errors and warnings only, then stands an empty
# file in for the object. The sanitizer build checks the benchmarks' sources this way: a change
# that breaks them fails that build without it generating or linking their code.
args=()
out=
while [ $# -gt 0 ]; do
  case "$1" in
    -c) args+=(-fsyntax-only) ;;
    -o) out="$2"; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
"${args[@]}" || exit $?
if [ -n "$out" ]; then : > "$out"; fi
