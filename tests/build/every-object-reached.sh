#!/usr/bin/env bash
# Every object of the project's module libraries is linked into one of the two programs, or is named
# in cmake/test-only-objects.txt with the reason it is not (yet) reached.
#   every-object-reached.sh <build folder> <source folder>
set -euo pipefail
build="${1:?usage: every-object-reached.sh <build folder> <source folder>}"
source="${2:?usage: every-object-reached.sh <build folder> <source folder>}"
list="$source/cmake/test-only-objects.txt"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# Archive members the linker pulled in, as "<module>/<object>" ("app/run.cpp.o"): GNU ld and lld name
# them on a line of their own or before the section, mold as "<archive>(<object>):(<section>)".
cat "$build/vorbellix.map" "$build/vorbellix-app.map" |
  sed -n 's|.*/libvx_\([a-z_]*\)\.a(\([^)]*\))$|\1/\2|p; s|^.*/libvx_\([a-z_]*\)\.a(\([^)]*\))[[:space:]].*$|\1/\2|p;
       s|^.*/libvx_\([a-z_]*\)\.a(\([^)]*\)):.*$|\1/\2|p' |
  sort -u > "$tmp/reached"
: > "$tmp/all"
while IFS= read -r archive; do
  module="$(basename "$archive" .a)"
  module="${module#libvx_}"
  ar t "$archive" | sed "s|^|$module/|" >> "$tmp/all"
done < <(find "$build/src" -name 'libvx_*.a' | sort)
sort -u -o "$tmp/all" "$tmp/all"
sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list" | sort -u > "$tmp/named"
status=0
while IFS= read -r object; do
  echo "$object is linked into neither vorbellix nor vorbellix-app: call it from the program, or name it in cmake/test-only-objects.txt with the reason" >&2
  status=1
done < <(comm -23 "$tmp/all" "$tmp/reached" | comm -23 - "$tmp/named")
while IFS= read -r object; do
  echo "cmake/test-only-objects.txt names $object, which the program now links (or which no longer exists): remove the line" >&2
  status=1
done < <(comm -12 "$tmp/named" "$tmp/reached"; comm -13 "$tmp/all" "$tmp/named")
[ $status -eq 0 ] && echo "$(wc -l < "$tmp/reached") objects reach a program; $(wc -l < "$tmp/named") are named test-only"
exit $status
