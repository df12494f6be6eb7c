#!/usr/bin/env bash
# The batch name check on planted batches of two files, each compiled alone as the check reads them.
#   batched-names-test.sh <batched-names.sh> <C++ compiler> <work folder>
set -uo pipefail
check="${1:?usage: batched-names-test.sh <check> <C++ compiler> <work folder>}"
cxx="${2:?}"
work="${3:?}"
rm -rf "$work"
mkdir -p "$work"

# A header both files include: a static helper made by a macro, which a batch includes once.
cat > "$work/shared.hpp" <<'EOF'
#pragma once
#define VX_MAKE_HELPER(name) static inline int name##_helper(int v) { return v + 1; }
VX_MAKE_HELPER(shared)
EOF

# name | first file's body | second file's body (\\n between lines) | the second's renamed names | expected exit | expected text
rows=(
  "AHelperOfOneNameInTwoFilesFails|namespace {\nint parse(int v) { return v; }\n}\nint a(int v) {\n  return parse(v);\n}|namespace {\nlong parse(long v) { return v * 2; }\n}\nlong b(long v) {\n  return parse(v);\n}||1|(anonymous namespace)::parse is defined by more than one file of the batch"
  "AStaticFunctionOfOneNameInTwoFilesFails|static int fold(int v) { return v; }\nint a(int v) {\n  return fold(v);\n}|static long fold(long v) { return v; }\nlong b(long v) {\n  return fold(v);\n}||1|fold is defined by more than one file of the batch"
  "HelpersOfTheirOwnNamesPass|namespace {\nint parse(int v) { return v; }\n}\nint a(int v) {\n  return parse(v);\n}|namespace {\nlong read(long v) { return v; }\n}\nlong b(long v) {\n  return read(v);\n}||0|"
  "AHeaderHelperBothFilesCallPasses|int a(int v) {\n  return shared_helper(v);\n}|long b(long v) {\n  return shared_helper(int(v));\n}||0|"
  "ANameTheBatchSpellsAnewPasses|namespace {\nint kTarget(int v) { return v; }\n}\nint a(int v) {\n  return kTarget(v);\n}|namespace {\nlong kTarget(long v) { return v; }\n}\nlong b(long v) {\n  return kTarget(v);\n}|kTarget|0|"
)
status=0
for row in "${rows[@]}"; do
  IFS='|' read -r name first second renamed expected text <<<"$row"
  dir="$work/$name"
  mkdir -p "$dir"
  printf '#include "../shared.hpp"\n%b\n' "$first" > "$dir/a.cpp"
  printf '#include "../shared.hpp"\n%b\n' "$second" > "$dir/b.cpp"
  if ! { "$cxx" -O0 -c "$dir/a.cpp" -o "$dir/a.cpp.o" && "$cxx" -O0 -c "$dir/b.cpp" -o "$dir/b.cpp.o"; } >"$dir/plant.log" 2>&1; then
    echo "FAILED $name: could not compile the planted files"; cat "$dir/plant.log"; status=1; continue
  fi
  printf '%s\n' "vx_planted/batch_0 $dir/a.cpp.o $dir/a.cpp" "vx_planted/batch_0 $dir/b.cpp.o $dir/b.cpp $renamed" > "$dir/plan.txt"
  "$check" "$dir/plan.txt" >"$dir/out" 2>"$dir/err"
  got=$?
  if [ "$got" != "$expected" ] || { [ -n "$text" ] && ! grep -qF -- "$text" "$dir/err"; }; then
    echo "FAILED $name: exit $got (expected $expected), standard error:"; cat "$dir/err"; status=1
  else
    echo "passed $name"
  fi
done
exit $status
