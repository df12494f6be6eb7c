# Build-time levers, included once from the top-level CMakeLists.txt after VxModule (it uses vx_own_target
# and the flag lists) and before any folder is added. bench/ci/cold-run.sh measures what they save.
# - A faster linker (mold, else lld) when the machine has one.
# - A garbage collector in the compiler that collects less often (GCC).
# - Test programs that start fast: each GoogleTest case is its own process, so the test programs start
#   about a thousand times per run. Linked --as-needed they load the ~17 shared libraries they use instead
#   of all ~196 the modules name (GTK, WebKitGTK, FFmpeg...), and without PIE the loader skips about two
#   million relative relocations (mostly the sanitizers' per-check data).
# - Compiles that ccache can share between folders (clones, worktrees, CI's fresh clone).
# - Precompiled headers, off by default: with GCC 12 loading a 128-154 MB header costs about what parsing
#   the headers it holds costs. Measured side by side with the sanitizer build's flags: module files gain
#   nothing or lose (src/core/ids.cpp 3.6 s alone, 10.2 s with std, fmt, JSON and spdlog precompiled;
#   src/pipeline/stop.cpp 27.2 s and 24.9 s; src/platform/linux/gtk_windows.cpp 27.2 s and 24.1 s with GTK
#   and WebKitGTK added, for a 21 s header), and a batch of test files with GoogleTest, GoogleMock and JSON
#   added compiled in 50.1 s instead of 42.8 s (test_account) and 36.3 s instead of 38.4 s (test_core), for a
#   header of 30 s. VX_PCH gives every own target a header, VX_PCH_TESTS only the test programs.
# - Not a lever: declaring nlohmann::json's class, its serializer and its parser for string and char
#   inputs `extern template` in core/json.hpp, with one explicit instantiation in vx_core. Each unit then
#   emits about a fifth less code (tests/platform/shell_probe.cpp: 4.77 MB of text against 3.87 MB, 12,349
#   functions against 10,905), but with CI's flags on one core of a busy machine it compiled no faster:
#   shell_probe 34.1 s of CPU before and 35.4 s after, vx_app's batch 60.0 s and 63.5 s, test_commands'
#   87.1 s and 87.7 s, test_app's 93.9 s and 95.7 s; the instantiations alone cost 17.5 s more in vx_core.

option(VX_PCH "Precompile the widely used standard headers and fmt once for every own target (slower with GCC 12)" OFF)
option(VX_PCH_TESTS "Precompile GoogleTest, GoogleMock, nlohmann/json, fmt and the standard headers once for the test programs (no faster with GCC 12)" OFF)
set(VX_LINKER "auto" CACHE STRING "Linker of the project's programs: auto (mold, else lld, else the compiler's own), mold, lld or default")
set_property(CACHE VX_LINKER PROPERTY STRINGS auto mold lld default)

# --- Debug information -------------------------------------------------------------------------------------
# Full debug information is most of a sanitizer build's compile time beside the instrumentation, and most of
# its size on disk. CI needs only what the sanitizers' reports print (functions, files and lines), which
# "lines" keeps: about a quarter less compile time and smaller objects and programs. The same holds for the
# release build CI compiles only to link and start it.
set(VX_DEBUG_INFO "full" CACHE STRING "Debug information of Debug and RelWithDebInfo builds: full (-g) or lines (-g1, file and line only)")
set_property(CACHE VX_DEBUG_INFO PROPERTY STRINGS full lines)
if(VX_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  message(STATUS "debug information: lines only")
elseif(NOT VX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VX_DEBUG_INFO=${VX_DEBUG_INFO} is not known: use full or lines")
endif()

# --- The compiler's garbage collector -----------------------------------------------------------------------
# GCC collects its own heap once it holds ggc-min-heapsize (by default an eighth of the memory, at most
# 128 MB) and then whenever it has grown by ggc-min-expand (100% with 1 GB of memory or more, less under a
# lower memory limit) past what the last collection left. A batch of files grows far past 128 MB, and
# spends a tenth of its compile in collections that free little. Starting at 512 MB, and doubling on any
# machine, makes the large compiles faster at the same peak memory. Measured on one core with CI's flags
# and batches: vx_meeting's first batch of src/meeting 69.6 s against 64.7 s, 2.39 GB at its peak either way;
# test_meeting's one batch of 53 test files, the largest compile, peaks at 3.43 GB against 3.59 GB without;
# ggc-min-expand=400 with a 1 GB floor saves 8% but holds 1.25 GB more, too much beside other compiles on a
# small machine.
set(VX_GGC_PARAMS --param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
foreach(lang C CXX)
  foreach(param IN LISTS VX_GGC_PARAMS)
    add_compile_options($<$<COMPILE_LANG_AND_ID:${lang},GNU>:${param}>)
  endforeach()
endforeach()

# --- Linker -------------------------------------------------------------------------------------------------
# Linking the sanitizer build's test programs with GNU ld takes seconds each, most of it copying debug
# information; mold and lld do the same work several times faster. A linker is taken only when its program
# is on the PATH now (not a cached answer) and the compiler links a program with it.
include(CheckLinkerFlag)
set(vx_linker_used "")
if(VX_LINKER STREQUAL "auto")
  set(vx_linker_candidates mold lld)
elseif(VX_LINKER STREQUAL "default")
  set(vx_linker_candidates "")
elseif(VX_LINKER STREQUAL "mold" OR VX_LINKER STREQUAL "lld")
  set(vx_linker_candidates ${VX_LINKER})
else()
  message(FATAL_ERROR "VX_LINKER=${VX_LINKER} is not known: use auto, mold, lld or default")
endif()
foreach(candidate IN LISTS vx_linker_candidates)
  set(program ${candidate})
  if(candidate STREQUAL "lld")
    set(program ld.lld)
  endif()
  unset(vx_linker_program)
  find_program(vx_linker_program ${program} NO_CACHE)
  if(vx_linker_program)
    check_linker_flag(CXX "-fuse-ld=${candidate}" VX_LINKER_${candidate}_LINKS)
    if(VX_LINKER_${candidate}_LINKS)
      set(vx_linker_used ${candidate})
      break()
    endif()
  endif()
endforeach()
if(vx_linker_used)
  add_link_options(-fuse-ld=${vx_linker_used})
  message(STATUS "linker: ${vx_linker_used}")
elseif(NOT VX_LINKER STREQUAL "auto" AND NOT VX_LINKER STREQUAL "default")
  message(FATAL_ERROR "VX_LINKER=${VX_LINKER}: the compiler cannot link with it here; install the Debian "
    "package ${VX_LINKER} (./vx deps) or configure with -DVX_LINKER=auto")
else()
  message(STATUS "linker: the compiler's own (install mold or lld for faster links)")
endif()

# --- ccache across folders ----------------------------------------------------------------------------------
# With debug information ccache hashes the build folder's absolute path, so a compile cached in one clone
# or worktree never served another (nor CI, which builds a fresh clone elsewhere). Recording paths below
# the source folder as relative ones makes the objects, and so their cache keys, the same in every folder
# (ccache's base_dir, which ./vx sets, does the same for the command lines).
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)

# --- Precompiled headers --------------------------------------------------------------------------------------
# Two headers, each compiled once: one for the modules, benchmarks and tools, one with GoogleTest for
# everything that links it. GCC refuses a precompiled header built with other flags or other values of the
# macros it reads (-fsanitize, -g, -O, -pthread's _REENTRANT, FMT_SHARED, GTEST_HAS_PTHREAD), so a header
# is given only to targets that carry the same project flags as its owner, and each such target also
# takes the owner's usage requirements (the vx_pch*_usage targets). CMake adds -Winvalid-pch, which
# -Werror turns into a build error: a mismatch never silently falls back to parsing every header.
# The standard headers most files include and fmt; nlohmann/json stays out: most of its cost is the
# instantiation its inline functions force at the end of every file, which a precompiled header repeats.
# Project headers stay out too: touching one would rebuild everything.
set(VX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <ranges> <span> <sstream> <string> <string_view> <thread> <utility>
  <vector> <fmt/format.h>)
# The tests' header adds what test files include most; spdlog stays out, since the macros its headers read
# are set only for the targets that link it.
set(VX_PCH_TEST_HEADERS ${VX_PCH_HEADERS} <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)

if(VX_PCH OR (VX_PCH_TESTS AND VX_BUILD_TESTS))
  # ccache caches a compile that uses a precompiled header only when it may ignore the header's macros
  # and times; -fpch-preprocess lets its preprocessor mode see which header was used. Only the targets
  # that use a header get the looser launcher, so every other compile keeps its cache entries.
  set(vx_ccache_sloppiness "pch_defines,time_macros,include_file_mtime,include_file_ctime")
  set(vx_uses_ccache OFF)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    set(rewritten "")
    foreach(item IN LISTS launcher)
      get_filename_component(item_name "${item}" NAME)
      if(item_name STREQUAL "ccache")
        list(APPEND rewritten env "CCACHE_SLOPPINESS=${vx_ccache_sloppiness}")
        set(vx_uses_ccache ON)
      endif()
      list(APPEND rewritten "${item}")
    endforeach()
    set(vx_pch_${lang}_launcher "${rewritten}")
  endforeach()

  function(vx_pch_use_launcher target)
    if(vx_uses_ccache)
      set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "${vx_pch_C_launcher}"
                                                 CXX_COMPILER_LAUNCHER "${vx_pch_CXX_launcher}")
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endfunction()

  # The owner of a header compiles nothing but the header itself; its flags are those of every own target.
  function(vx_pch_owner name headers)
    set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Owner of a precompiled header; it compiles nothing of its own.\n")
    add_library(${name} OBJECT ${source})
    target_link_libraries(${name} PRIVATE ${name}_usage)
    vx_own_target(${name})
    target_precompile_headers(${name} PRIVATE ${headers})
    vx_pch_use_launcher(${name})
  endfunction()

  add_library(vx_pch_usage INTERFACE)
  target_link_libraries(vx_pch_usage INTERFACE fmt::fmt Threads::Threads)
  # Threads::Threads is empty with this C library, but spdlog, GoogleTest and the pkg-config libraries
  # bring -pthread to most targets, and the standard headers read its _REENTRANT.
  target_compile_options(vx_pch_usage INTERFACE -pthread)
  if(VX_PCH)
    vx_pch_owner(vx_pch "${VX_PCH_HEADERS}")
  endif()
  if(VX_BUILD_TESTS)
    add_library(vx_pch_test_usage INTERFACE)
    target_link_libraries(vx_pch_test_usage INTERFACE vx_pch_usage GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    vx_pch_owner(vx_pch_test "${VX_PCH_TEST_HEADERS}")
  endif()
endif()

function(vx_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vx_targets_below(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Runs once every folder is added, so it sees the final flags and links of every target.
function(vx_build_speed_apply)
  set(own_flags ${VX_WARNINGS})
  if(VX_SANITIZE)
    list(APPEND own_flags ${VX_SANITIZER_FLAGS})
  endif()
  vx_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(with_pch 0)
  foreach(target IN LISTS targets)
    if(target MATCHES "^vx_pch(_test)?$")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    set(is_test OFF)
    foreach(lib IN ITEMS GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main vx_fakes)
      if(lib IN_LIST links)
        set(is_test ON)
      endif()
    endforeach()
    if(is_test AND type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie LINKER:--as-needed)
    endif()

    # The tests' header goes to the targets that compile GoogleTest cases (a benchmark that links the
    # fakes has names of its own that GoogleTest's would make ambiguous).
    set(compiles_tests OFF)
    foreach(lib IN ITEMS GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main)
      if(lib IN_LIST links)
        set(compiles_tests ON)
      endif()
    endforeach()
    if(target STREQUAL "vx_fakes")
      set(compiles_tests ON)
    endif()
    if(NOT VX_PCH AND NOT (compiles_tests AND TARGET vx_pch_test))
      continue()
    endif()
    # Only targets built with the project's own flags can use a header (the web asset packer is not).
    get_target_property(options ${target} COMPILE_OPTIONS)
    set(matches ON)
    foreach(flag IN LISTS own_flags)
      if(NOT flag IN_LIST options)
        set(matches OFF)
      endif()
    endforeach()
    if(NOT matches)
      continue()
    endif()
    set(owner vx_pch)
    if(compiles_tests AND TARGET vx_pch_test)
      set(owner vx_pch_test)
    endif()
    target_link_libraries(${target} PRIVATE ${owner}_usage)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    vx_pch_use_launcher(${target})
    math(EXPR with_pch "${with_pch} + 1")
  endforeach()
  if(VX_PCH OR TARGET vx_pch_test)
    message(STATUS "precompiled headers: ${with_pch} targets reuse vx_pch or vx_pch_test")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vx_build_speed_apply)
