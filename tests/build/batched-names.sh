#!/usr/bin/env bash
# No two files that the release build compiles as one batch define one name for themselves (in an anonymous
# namespace, or static). In a batch such a pair either does not compile or, worse, compiles: a helper of
# one file then overloads the other's, and a call may take the wrong one. Read from the objects of a build
# that compiles each source alone, so each name is known with the file that defines it.
#   batched-names.sh <module-batches.txt>
# Each line of the plan (cmake/VxModule.cmake): <batch> <object of the source alone> <source> [<renamed>]
# where <renamed> lists, joined by commas, the names the batch spells anew for that file, which cannot clash.
set -euo pipefail
plan="${1:?usage: batched-names.sh <module-batches.txt>}"
nm_program="${NM:-nm}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The file's own names, one a line without its parameters: "vx::stt::(anonymous namespace)::parse_reply".
# Compiler-made names (guards, the sanitizers' globals, string literals) are left out, and so are names the
# source does not define at file scope, where a definition starts its line (a static inline function of a
# header that several files include and call), since a batch includes such a header once.
own_names() {  # <object> <source> <renamed>
  local object="$1" source="$2" renamed="$3"
  "$nm_program" -C --defined-only "$object" |
    awk '$2 ~ /^[tdbr]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    sed -e 's/(\([^a]\|a[^n]\|$\).*//' -e 's/[[:space:]]*$//' |
    { grep -v -e '^_' -e '[.$]' -e '^$' -e '::_' -e '^(anonymous namespace)::$' || true; } |
    sort -u |
    while IFS= read -r name; do
      local last="${name##*::}"
      last="${last%%<*}"
      [ -n "$last" ] || continue
      case " ${renamed//,/ } " in *" $last "*) continue ;; esac
      if grep -qE -- "^[^[:space:]#/].*(^|[^[:alnum:]_])${last}[[:space:]]*[(={[;]" "$source"; then echo "$name"; fi
    done
}

build_dir="$(cd "$(dirname "$plan")" && pwd)"
status=0
while read -r batch object source renamed; do
  [ -n "$batch" ] || continue
  # Sources the build generates (tables of packed files) define only their tables.
  case "$source" in "$build_dir"/src/*) continue ;; esac
  if [ ! -f "$object" ]; then
    echo "batched-names: $object is missing: build every module first" >&2
    exit 1
  fi
  own_names "$object" "$source" "${renamed:-}" | while IFS= read -r name; do
    printf '%s\t%s\t%s\n' "$batch" "$source" "$name"
  done >> "$tmp/names"
done < "$plan"
touch "$tmp/names"
# batch, name -> the files that define it
awk -F'\t' '{ key = $1 ": " $3; files[key] = files[key] " " $2; count[key]++ }
     END { for (k in count) if (count[k] > 1) print k " |" files[k] }' "$tmp/names" | sort > "$tmp/clashes"
while IFS= read -r line; do
  echo "batched-names: ${line%% |*} is defined by more than one file of the batch:${line#* |}; rename it in one of them, or compile one alone (VX_UNITY_ALONE_<module> in cmake/VxModule.cmake)" >&2
  status=1
done < "$tmp/clashes"
[ $status -eq 0 ] && echo "no two files of a batch define one name of their own ($(wc -l < "$plan") files in batches)"
exit $status
