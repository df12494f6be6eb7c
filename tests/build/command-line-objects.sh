#!/usr/bin/env bash
# The objects that `vorbellix` takes from the module libraries are the ones cmake/command-line-objects.txt
# names: its modules batch those files apart from the others (cmake/VxModule.cmake), so a file it starts to
# call while the list does not name it brings it the batch of files it does not call, and their libraries.
#   command-line-objects.sh <build folder> <source folder> <module-batches.txt>
# Read from the link map of `vorbellix`. Where its modules are compiled in batches a taken batch stands for
# its files; a build with -DVX_UNITY_MODULES=OFF compiles each file alone and tells them apart.
set -euo pipefail
build="${1:?usage: command-line-objects.sh <build folder> <source folder> <module-batches.txt>}"
source="${2:?usage: command-line-objects.sh <build folder> <source folder> <module-batches.txt>}"
plan="${3:?usage: command-line-objects.sh <build folder> <source folder> <module-batches.txt>}"
list="$source/cmake/command-line-objects.txt"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# ".../CMakeFiles/vx_<module>.dir/<path>.o" is the object "<module>/<path>.o" (as in every-object-reached.sh).
object_names() {
  { grep -o 'CMakeFiles/vx_[a-z_]*\.dir/[^[:space:]():]*\.o' || true; } | sed 's|^CMakeFiles/vx_\([a-z_]*\)\.dir/|\1/|'
}
object_names < "$build/vorbellix.map" | sort -u > "$tmp/taken"
sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list" | sort -u > "$tmp/named"
# "<batch object> <file object>" for every batched file: "settings/unity/vx_settings/batch_3.cpp.o settings/modes.cpp.o".
while read -r batch object _rest; do
  [ -n "$batch" ] || continue
  module="${batch%%/*}"
  printf '%s/unity/%s.cpp.o %s\n' "${module#vx_}" "$batch" "$(object_names <<<"$object")"
done < "$plan" > "$tmp/batched"

status=0
# What `vorbellix` takes, file by file: a batch stands for every file it holds.
: > "$tmp/taken_files"
while IFS= read -r object; do
  if [[ "$object" =~ /unity/vx_[a-z_]+/batch_[0-9]+\.cpp\.o$ ]]; then
    files="$(awk -v b="$object" '$1 == b { print $2 }' "$tmp/batched")"
    unnamed="$(grep -vxF -f "$tmp/named" <<<"$files" || true)"
    if [ -n "$unnamed" ]; then
      echo "command-line-objects: vorbellix takes the batch $object, which also holds $(echo $unnamed): name in cmake/command-line-objects.txt the file it now calls (a build with -DVX_UNITY_MODULES=OFF shows which)" >&2
      status=1
    fi
    printf '%s\n' $files >> "$tmp/taken_files"
  else
    if ! grep -qxF "$object" "$tmp/named"; then
      echo "command-line-objects: vorbellix takes $object, which cmake/command-line-objects.txt does not name: add it" >&2
      status=1
    fi
    echo "$object" >> "$tmp/taken_files"
  fi
done < "$tmp/taken"
sort -u -o "$tmp/taken_files" "$tmp/taken_files"
while IFS= read -r object; do
  if ! grep -qxF "$object" "$tmp/taken_files"; then
    echo "command-line-objects: cmake/command-line-objects.txt names $object, which vorbellix does not take: take it off the list" >&2
    status=1
  fi
done < "$tmp/named"
[ $status -eq 0 ] && echo "vorbellix takes the $(wc -l < "$tmp/named") objects of cmake/command-line-objects.txt ($(wc -l < "$tmp/taken") objects or batches)"
exit $status
