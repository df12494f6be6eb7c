#!/usr/bin/env bash
# The habits the build keeps, beside the include rule: in the files given (paths relative to the source
# folder), it refuses
#   - a function-local or class-scope static that is not const: process-wide state belongs to the
#     application's state or to one object the composition root hands down;
#   - a thread's .detach(): long-lived threads are joined at quit;
#   - a failure passed on by hand, `return std::unexpected(x.error())`, where VX_TRY says the same.
# except where cmake/habits-allowed.txt allows it, each with its reason:
#   static <path>:<name>   detach <path>   unexpected <path> <most>
# (the last lets a file keep at most that many hand-written propagations; a change lowers it, never raises it).
#
#   habit-rule.sh check <source dir> <allowed list> <file>...   complaints on stderr, status 1 when any
# (files relative to the source folder, or absolute below it)
#   habit-rule.sh list  <source dir> <file>...                  what the rule sees, as allow-list keys
#   habit-rule.sh stale <source dir> <allowed list>             allowed entries that match nothing any more
set -uo pipefail
mode="$1" src="$2"
shift 2
allowed=""
if [ "$mode" != list ]; then allowed="$1"; shift; fi

# Each static as "static <path>:<name>", each detach as "detach <path>", each file's propagations as
# "unexpected <path> <count>".
seen() {
  local files=() f
  for f in "$@"; do
    f="${f#"$src"/}"
    case "$f" in *.cpp|*.hpp|*.h|*.cc) [ -f "$src/$f" ] && files+=("$f") ;; esac
  done
  [ ${#files[@]} -gt 0 ] || return 0
  (cd "$src" && awk '
    FNR == 1 { if (prev != "" && n[prev] > 0) print "unexpected " prev " " n[prev]; prev = FILENAME }
    # A static declaration up to its first "=", "{" or ";"; one that holds "(" there declares a function,
    # unless a literal opens what the parentheses hold: that is an object made with arguments.
    /^[ \t]+static[ \t]/ && !/^[ \t]+static[ \t]+(const|constexpr|consteval|thread_local)[ \t]/ {
      d = $0; sub(/[=;{].*$/, "", d)
      if (d ~ /\([ \t]*("|-?[0-9]|true[,)]|false[,)]|nullptr[,)])/) sub(/\(.*$/, "", d)
      if (d !~ /\(/) {
        sub(/\[[^]]*\][ \t]*$/, "", d); sub(/[ \t]+$/, "", d)
        if (match(d, /[A-Za-z_][A-Za-z0-9_]*$/)) {
          key = "static " FILENAME ":" substr(d, RSTART, RLENGTH)
          if (!(key in done)) { done[key] = 1; print key }
        }
      }
    }
    /\.detach\(\)/ { key = "detach " FILENAME; if (!(key in done)) { done[key] = 1; print key } }
    /return[ \t]+std::unexpected\((std::move\()?[A-Za-z_][A-Za-z0-9_]*\)?(\.|->)error\(\)\)?\);/ { n[FILENAME]++ }
    END { if (prev != "" && n[prev] > 0) print "unexpected " prev " " n[prev] }
  ' "${files[@]}")
}

# The allowed entries' keys, reasons dropped: "static p:n", "detach p", "unexpected p N".
allowed_keys() { sed -E 's/[[:space:]]+#.*$//; /^[[:space:]]*(#|$)/d' "$allowed"; }

case "$mode" in
  list) seen "$@" ;;
  check)
    seen "$@" | awk -v allowed_file=<(allowed_keys) '
      BEGIN { while ((getline line < allowed_file) > 0) { if (line ~ /^unexpected /) { split(line, p, " "); most[p[2]] = p[3] } else ok[line] = 1 } }
      $1 == "static" && !($0 in ok) {
        at = index($2, ":"); path = substr($2, 1, at - 1); name = substr($2, at + 1)
        print "habit rule: " path " keeps process-wide state in the static \x27" name "\x27: give it to the application\x27s state or to an object that is handed down (or allow it in cmake/habits-allowed.txt, with the reason)" > "/dev/stderr"
        bad = 1
      }
      $1 == "detach" && !($0 in ok) {
        print "habit rule: " $2 " detaches a thread: make it a worker that is joined at quit (or allow it in cmake/habits-allowed.txt, with the reason)" > "/dev/stderr"
        bad = 1
      }
      $1 == "unexpected" && $3 + 0 > most[$2] + 0 {
        print "habit rule: " $2 " passes a failure on by hand with \x27return std::unexpected(x.error())\x27 " $3 " times (at most " most[$2] + 0 "): write VX_TRY or VX_TRY_AS (src/core/try.hpp)" > "/dev/stderr"
        bad = 1
      }
      END { exit bad }' ;;
  stale)
    paths=$(allowed_keys | awk '{ p = $2; if ($1 == "static") sub(/:.*/, "", p); print p }' | sort -u)
    # shellcheck disable=SC2086
    seen $paths | awk -v allowed_file=<(allowed_keys) '
      { if ($1 == "unexpected") count[$2] = $3; else now[$0] = 1 }
      END {
        while ((getline line < allowed_file) > 0) {
          split(line, p, " ")
          if (p[1] == "unexpected") { if (count[p[2]] + 0 != p[3] + 0) print line " (now " count[p[2]] + 0 ")" }
          else if (p[1] == "static" || p[1] == "detach") { if (!(line in now)) print line }
          else print line ": not an entry"
        }
      }' ;;
esac
