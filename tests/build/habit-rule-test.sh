#!/usr/bin/env bash
# The habit rule (cmake/habit-rule.sh) on planted files: one row per case, each a file's text, the allowed
# list, whether the check passes, and what its complaint must say.
set -uo pipefail
rule="$1" work="$2"
rm -rf "$work"; mkdir -p "$work/src/m"
failures=0

# name | file text | allowed list | passes (1) or fails (0) | complaint (grep -E)
rows=(
  'a function-local static made with new is refused, named|int f() {\n  static auto* cache = new Cache();\n  return 0;\n}||0|src/m/a.cpp keeps process-wide state in the static .cache.'
  'a function-local static object is refused|void f() {\n  static std::mutex m;\n}||0|static .m.'
  'a static made with arguments in parentheses is refused|void f() {\n  static TokenCache tokens("TOKENS");\n  static Pool pool(4, "name");\n}||0|static .tokens.'
  'a static with braces is refused|void f() {\n  static std::atomic<bool> held{false};\n}||0|static .held.'
  'an allowed static stands|void f() {\n  static std::mutex m;\n}|static src/m/a.cpp:m  # the reason|1|'
  'an allowance names its file: the same name elsewhere is refused|void f() {\n  static std::mutex m;\n}|static src/m/b.cpp:m  # the reason|0|static .m.'
  'constants, function declarations and static_assert stand|struct S {\n  static S make(int n);\n  static constexpr int kN = 3;\n  static const int kM;\n};\nvoid f() {\n  static const std::string kName = "x";\n  static_assert(sizeof(int) == 4);\n  static thread_local int depth = 0;\n}||1|'
  'a detached thread is refused|void f() {\n  std::thread(g).detach();\n}||0|src/m/a.cpp detaches a thread'
  'an allowed detach stands|void f() {\n  t.detach();\n}|detach src/m/a.cpp  # a thread that ends itself|1|'
  'a hand-written propagation is refused|E<int> f() {\n  auto r = g();\n  if (!r) return std::unexpected(r.error());\n  return 1;\n}||0|passes a failure on by hand .* 1 times \(at most 0\): write VX_TRY'
  'the moved forms count too|E<int> f() {\n  if (!r) return std::unexpected(std::move(r.error()));\n  if (!q) return std::unexpected(std::move(q).error());\n  if (!p) return std::unexpected(p->error());\n}|unexpected src/m/a.cpp 2|0|3 times \(at most 2\)'
  'a file may keep the propagations it is allowed|E<int> f() {\n  if (!r) return std::unexpected(r.error());\n}|unexpected src/m/a.cpp 1|1|'
  'a converted propagation is not counted|E<int> f() {\n  if (!r) return std::unexpected(Error::from(r.error()));\n}||1|'
)
for row in "${rows[@]}"; do
  IFS='|' read -r name text allowed passes complaint <<<"$row"
  printf '%b\n' "$text" >"$work/src/m/a.cpp"
  printf '%s\n' "$allowed" >"$work/allowed.txt"
  err="$("$rule" check "$work" "$work/allowed.txt" "$work/src/m/a.cpp" 2>&1 >/dev/null)"
  status=$?
  if [ "$passes" = 1 ] && [ $status -ne 0 ]; then
    echo "FAIL $name: refused: $err"; failures=$((failures + 1))
  elif [ "$passes" = 0 ] && { [ $status -eq 0 ] || ! grep -qE "$complaint" <<<"$err"; }; then
    echo "FAIL $name: status $status, said [$err], wanted [$complaint]"; failures=$((failures + 1))
  fi
done

# An allowance that no longer matches anything is found, and a count that fell is too.
printf 'void f() {\n  static std::mutex kept;\n  if (!r) return std::unexpected(r.error());\n}\n' >"$work/src/m/a.cpp"
printf 'static src/m/a.cpp:kept  # stays\nstatic src/m/a.cpp:gone  # moved\nunexpected src/m/a.cpp 3\n' >"$work/allowed.txt"
stale="$("$rule" stale "$work" "$work/allowed.txt")"
expected=$'static src/m/a.cpp:gone\nunexpected src/m/a.cpp 3 (now 1)'
if [ "$stale" != "$expected" ]; then
  echo "FAIL stale entries: got [$stale], wanted [$expected]"; failures=$((failures + 1))
fi

if [ $failures -gt 0 ]; then exit 1; fi
echo "habit rule: every case holds"
