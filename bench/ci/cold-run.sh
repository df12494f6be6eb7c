#!/usr/bin/env bash
# CPU cost of a cold CI run: configures a fresh folder as `CI=true ./vx build` does, builds every
# target with ccache off, then runs every test, logging the CPU time of each compile, link and test.
#   bench/ci/cold-run.sh [build folder] [jobs] [--no-tests]
# With VX_COLD_KIND=release it configures the release build as `./vx run` does instead and builds only
# the programs that `./vx run` builds (the part CI adds to the sanitizer build); no tests run then.
# With VX_COLD_CCACHE=<folder> ccache runs as in CI with that cache folder (empty it for a cold run, keep
# it for a second run that shows the hits); without it ccache is off.
# The machine is shared, so wall time says little; the CPU seconds are what carry over to a 2-core
# CI machine (wall on 2 cores is about CPU / 2 plus the time the build graph leaves a core idle).
# Run bench/ci/summary.py on the folder afterwards for the tables.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath -m "${1:-$here/build/cold}")"
jobs="${2:-2}"
tests=1
[ "${3:-}" = "--no-tests" ] && tests=0
kind="${VX_COLD_KIND:-asan}"
deps_root="${VX_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/vorbellix-deps}"
prefix=""
[ -f "$deps_root/current" ] && prefix="$(cat "$deps_root/current")"
wrap="$here/bench/ci/step-time.sh"

rm -rf "$build"
mkdir -p "$build"
log="$build/step-cpu.log"
export CCACHE_BASEDIR="$here"
if [ -n "${VX_COLD_CCACHE:-}" ]; then
  export CCACHE_DIR="$(realpath -m "$VX_COLD_CCACHE")" CCACHE_DEPEND="${CCACHE_DEPEND:-true}"
  mkdir -p "$CCACHE_DIR"
  ccache -z >/dev/null
else
  export CCACHE_DISABLE=1
fi
launcher=""
command -v ccache >/dev/null 2>&1 && launcher=";ccache"
# mold (the linker cmake/VxBuildSpeed.cmake picks first) returns before its worker ends unless told not
# to, and the worker's CPU would then be missing from the log; CMake's compiler check links with these flags
# before the project picks its linker, so they name mold themselves.
link_flags=""
command -v mold >/dev/null 2>&1 && link_flags="-fuse-ld=mold -Wl,--no-fork"
# As ./vx configures the sanitizer build (or the release build), with .ci/run's line tables (and its
# batch sizes when VX_MODULE_BATCH and VX_TEST_BATCH are set as .ci/run sets them).
targets=()
if [ "$kind" = release ]; then
  kind_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  targets=(--target vorbellix vorbellix-app)
  tests=0
else
  kind_args=(-DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON -DVX_BUILD_BENCH="${VX_BUILD_BENCH:-OFF}")
fi
cmake -S "$here" -B "$build" -G Ninja -DVX_DEPS_PREFIX="$prefix" \
  "${kind_args[@]}" -DVX_DEBUG_INFO="${VX_DEBUG_INFO:-lines}" \
  ${VX_MODULE_BATCH:+-DVX_MODULE_BATCH=$VX_MODULE_BATCH} ${VX_TEST_BATCH:+-DVX_TEST_BATCH=$VX_TEST_BATCH} \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$wrap;$log;compile$launcher" \
  "-DCMAKE_C_COMPILER_LAUNCHER=$wrap;$log;compile$launcher" \
  "-DCMAKE_CXX_LINKER_LAUNCHER=$wrap;$log;link" \
  "-DCMAKE_C_LINKER_LAUNCHER=$wrap;$log;link" \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$wrap;$log;run" "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" \
  >"$build/configure.log"
/usr/bin/time -v -o "$build/build-time.txt" cmake --build "$build" -j "$jobs" "${targets[@]}" >"$build/build.log" 2>&1 \
  || { tail -30 "$build/build.log"; exit 1; }
grep -E 'User time|System time|Elapsed|Maximum resident' "$build/build-time.txt"
[ -n "${VX_COLD_CCACHE:-}" ] && ccache -s | grep -E 'Hits|Misses|Uncacheable' || true
if [ "$tests" = 1 ]; then
  cd "$build"
  /usr/bin/time -v -o "$build/test-time.txt" ctest -j "$jobs" --output-on-failure >"$build/test.log" 2>&1 \
    || { grep -E 'tests passed|Failed|\*\*\*' "$build/test.log" | tail -30; }
  grep -E 'User time|System time|Elapsed|Maximum resident' "$build/test-time.txt"
  grep -E 'tests passed' "$build/test.log"
fi
