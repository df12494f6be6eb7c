#!/usr/bin/env bash
# Every object of the project's module libraries is linked into one of the two programs, or is named
# in cmake/test-only-objects.txt with the reason it is not (yet) reached.
#   every-object-reached.sh <build folder> <source folder> [<module-batches.txt>]
# An object goes by its module and its source's path in the module's folder ("platform/headless/shell.cpp.o"
# for src/platform/headless/shell.cpp), so two sources of one file name are two objects. A module compiled
# in batches (cmake/VxModule.cmake) has an object per batch ("stt/unity/vx_stt/batch_0.cpp.o"), reached when
# a program takes any of its files; the build's plan of the batches names the files of one that is not.
set -euo pipefail
build="${1:?usage: every-object-reached.sh <build folder> <source folder>}"
source="${2:?usage: every-object-reached.sh <build folder> <source folder> [<module-batches.txt>]}"
plan="${3:-}"
list="$source/cmake/test-only-objects.txt"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The module libraries are thin archives whose members are the objects' paths below the build folder
# (cmake/VxModule.cmake), and every linker names such a member by that path: GNU ld as the path itself,
# lld and mold inside "<archive>(<member>)". Whatever surrounds it, ".../CMakeFiles/vx_<module>.dir/<path>.o"
# is the object.
object_names() {
  { grep -o 'CMakeFiles/vx_[a-z_]*\.dir/[^[:space:]():]*\.o' || true; } | sed 's|^CMakeFiles/vx_\([a-z_]*\)\.dir/|\1/|'
}
cat "$build/vorbellix.map" "$build/vorbellix-app.map" | object_names | sort -u > "$tmp/reached"
: > "$tmp/all"
while IFS= read -r archive; do
  module="$(basename "$archive" .a)"
  module="${module#libvx_}"
  members="$(ar t "$archive")"
  if [ -n "$members" ] && ! grep -q "CMakeFiles/vx_$module\.dir/" <<<"$members"; then
    echo "$archive is not a thin archive of object paths, so its objects cannot be told apart: configure the build with cmake/VxModule.cmake's archive rules" >&2
    exit 1
  fi
  object_names <<<"$members" >> "$tmp/all"
done < <(find "$build/src" -name 'libvx_*.a' | sort)
sort -u -o "$tmp/all" "$tmp/all"
sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list" | sort -u > "$tmp/named"
status=0
while IFS= read -r object; do
  files=""
  if [[ -n "$plan" && "$object" =~ ^[a-z_]+/unity/(vx_[a-z_]+/batch_[0-9]+)\.cpp\.o$ ]]; then
    files=" (the batch of $(awk -v batch="${BASH_REMATCH[1]}" '$1 == batch { printf "%s%s", sep, $3; sep = ", " }' "$plan"))"
  fi
  echo "$object$files is linked into neither vorbellix nor vorbellix-app: call it from the program, or name it in cmake/test-only-objects.txt with the reason" >&2
  status=1
done < <(comm -23 "$tmp/all" "$tmp/reached" | comm -23 - "$tmp/named")
while IFS= read -r object; do
  echo "cmake/test-only-objects.txt names $object, which the program now links (or which no longer exists): remove the line" >&2
  status=1
done < <(comm -12 "$tmp/named" "$tmp/reached"; comm -13 "$tmp/all" "$tmp/named")
[ $status -eq 0 ] && echo "$(wc -l < "$tmp/reached") objects reach a program; $(wc -l < "$tmp/named") are named test-only"
exit $status
