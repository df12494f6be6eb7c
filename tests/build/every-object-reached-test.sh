#!/usr/bin/env bash
# The reach check on a planted module: two sources named shell.cpp in one module library, of which the
# programs call only one, linked by each linker whose maps the check reads.
#   every-object-reached-test.sh <every-object-reached.sh> <C compiler> <ar> <work folder>
set -uo pipefail
check="${1:?usage: every-object-reached-test.sh <check> <C compiler> <ar> <work folder>}"
cc="${2:?}"
ar="${3:?}"
work="${4:?}"
rm -rf "$work"
mkdir -p "$work"

# A build folder laid out as CMake lays out the module `platform`, with the two programs' link maps. Its
# files have an object each, or (layout "batches") sit in two batches, the second of which no program takes.
plant() {  # <folder> <linker> <ar flags> <layout>
  local build="$1/build" linker="$2" flags="$3" layout="$4"
  local objects="$build/src/platform/CMakeFiles/vx_platform.dir"
  local reached=shell.cpp.o unreached=headless/shell.cpp.o
  mkdir -p "$objects/headless" "$objects/unity/vx_platform" "$1/source/cmake"
  if [ "$layout" = batches ]; then
    reached=unity/vx_platform/batch_0.cpp.o unreached=unity/vx_platform/batch_1.cpp.o
    printf '%s\n' "vx_platform/batch_0 $objects/shell.cpp.o src/platform/shell.cpp" \
      "vx_platform/batch_1 $objects/headless/shell.cpp.o src/platform/headless/shell.cpp" \
      "vx_platform/batch_1 $objects/headless/desktop.cpp.o src/platform/headless/desktop.cpp kTarget" > "$build/module-batches.txt"
  fi
  echo 'int vx_shell(void) { return 1; }' > "$1/shell.c"
  echo 'int vx_headless_shell(void) { return 2; }' > "$1/headless_shell.c"
  echo 'int vx_shell(void); int main(void) { return vx_shell(); }' > "$1/main.c"
  "$cc" -c "$1/shell.c" -o "$objects/$reached" &&
    "$cc" -c "$1/headless_shell.c" -o "$objects/$unreached" &&
    (cd "$build/src/platform" && "$ar" "$flags" libvx_platform.a "CMakeFiles/vx_platform.dir/$reached" \
       "CMakeFiles/vx_platform.dir/$unreached") || return 1
  local program
  for program in vorbellix vorbellix-app; do
    (cd "$build" && "$cc" -fuse-ld="$linker" "$1/main.c" src/platform/libvx_platform.a "-Wl,-Map=$program.map" \
       -o "$program") || return 1
  done
}

status=0
# name | linker | archive flags | layout | test-only list | expected exit | expected text on standard error
rows=(
  "AnUnreachedTwinFailsWithGnuLd|bfd|qcT|files||1|platform/headless/shell.cpp.o is linked into neither"
  "AnUnreachedTwinFailsWithMold|mold|qcT|files||1|platform/headless/shell.cpp.o is linked into neither"
  "AnUnreachedTwinFailsWithLld|lld|qcT|files||1|platform/headless/shell.cpp.o is linked into neither"
  "TheTwinNamedTestOnlyPasses|bfd|qcT|files|platform/headless/shell.cpp.o|0|"
  "ANamedObjectTheProgramLinksFails|mold|qcT|files|platform/headless/shell.cpp.o platform/shell.cpp.o|1|names platform/shell.cpp.o, which the program now links"
  "AnArchiveOfFileNamesFails|bfd|qc|files|platform/headless/shell.cpp.o|1|is not a thin archive"
  "AnUnreachedBatchFailsNamingItsFilesWithGnuLd|bfd|qcT|batches||1|platform/unity/vx_platform/batch_1.cpp.o (the batch of src/platform/headless/shell.cpp, src/platform/headless/desktop.cpp) is linked into neither"
  "AnUnreachedBatchFailsNamingItsFilesWithMold|mold|qcT|batches||1|platform/unity/vx_platform/batch_1.cpp.o (the batch of src/platform/headless/shell.cpp, src/platform/headless/desktop.cpp) is linked into neither"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name linker flags layout named expected text <<<"$row"
  dir="$work/$name"
  mkdir -p "$dir"
  if ! plant "$dir" "$linker" "$flags" "$layout" >"$dir/plant.log" 2>&1; then
    if [ "$linker" = lld ] && ! command -v ld.lld >/dev/null; then
      echo "skipped $name: ld.lld is not installed"
      continue
    fi
    echo "FAILED $name: could not plant the module"; cat "$dir/plant.log"; status=1; continue
  fi
  tr ' ' '\n' <<<"$named" > "$dir/source/cmake/test-only-objects.txt"
  "$check" "$dir/build" "$dir/source" "$dir/build/module-batches.txt" >"$dir/out" 2>"$dir/err"
  got=$?
  if [ "$got" != "$expected" ] || { [ -n "$text" ] && ! grep -qF "$text" "$dir/err"; }; then
    echo "FAILED $name: exit $got (expected $expected), standard error:"; cat "$dir/err"; status=1
  else
    echo "passed $name"
  fi
done
exit $status
