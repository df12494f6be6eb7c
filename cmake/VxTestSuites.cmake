# vx_add_gtest_suites(<target> [TIMEOUT <s>] [CASES <n>] [ALONE <Suite.Case | Suite.*>...]
#                     [PROPERTIES <name> <value>...])
#
# Registers a GoogleTest program with CTest by test suite: CTest test "Suite" runs
# `<program> --gtest_filter=Suite.*` in one process, and suites smaller than CASES cases (default
# VX_TEST_CASES_PER_PROCESS) share one process with the suites listed after them until it holds that many:
# such a test is named "First..Last" and carries every suite's name as a label. Starting a sanitizer build's
# test program costs more CPU than most cases it then runs (the loader, the sanitizers' set-up,
# LeakSanitizer's exit scan), so a few cases per process take most of that out of every CI run. The output
# of a failing test names each failing case ("[  FAILED  ] Suite.Case"); `ctest -L Suite` selects a suite.
#
# ALONE names cases (or whole suites with "Suite.*") that need a process of their own, e.g. a case that
# depends on state no other case may have touched first: each becomes CTest test "Suite.Case", and its suite
# runs without it. TIMEOUT is the limit of one suite's (or one lone case's) process. PROPERTIES are set on
# every test made for the program.
#
# The cases are listed when CTest runs (the program may not exist at configure time), once per build of the
# program: the list is kept beside the CTest files until the program changes.
set(VX_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VxTestSuitesList.cmake)
set(VX_TEST_CASES_PER_PROCESS 12 CACHE STRING "GoogleTest cases that share one CTest process at least (1: one suite a process)")
function(vx_add_gtest_suites target)
  cmake_parse_arguments(S "" "TIMEOUT;CASES" "ALONE;PROPERTIES" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 600)
  endif()
  if(NOT S_CASES)
    set(S_CASES ${VX_TEST_CASES_PER_PROCESS})
  endif()
  set(emulator "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(VX_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(VX_SUITES_TARGET [==[${target}]==])
set(VX_SUITES_EMULATOR [==[${emulator}]==])
set(VX_SUITES_ALONE [==[${S_ALONE}]==])
set(VX_SUITES_TIMEOUT [==[${S_TIMEOUT}]==])
set(VX_SUITES_CASES [==[${S_CASES}]==])
set(VX_SUITES_PROPERTIES [==[${S_PROPERTIES}]==])
set(VX_SUITES_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VX_SUITES_LIST [==[${base}_tests.cmake]==])
set(VX_SUITES_INCLUDE [==[${base}_include.cmake]==])
include([==[${VX_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
