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

# vx_unity_sources(<target> <batch size> [ALONE <file>...])
# Compiles a test program's files in batches: one generated file includes <batch size> of them, so
# GoogleTest, nlohmann/json, the fakes and the standard headers are parsed and instantiated once per batch
# instead of once per file (test files are mostly such headers). The generated files include the sources by
# paths relative to the build folder, so ccache shares them between clones that build in the same place
# below their source (build/asan). Only test programs are batched: each object of a module library must stay
# one source file, since the link maps say which objects reach a program.
# A batch is one translation unit: two of its files cannot both define one name in an anonymous namespace
# (or as a static function), and a file's `using` or nested `testing` namespace is seen by the files after
# it. ALONE names files (relative to the calling folder) compiled on their own for such a reason.
function(vx_unity_sources target batch)
  cmake_parse_arguments(U "" "" "ALONE" ${ARGN})
  list(TRANSFORM U_ALONE PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(cpp "")
  set(batched "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    if(source MATCHES "\\.cpp$" AND NOT path IN_LIST U_ALONE)
      list(APPEND cpp "${path}")
      list(APPEND batched "${source}")
    endif()
  endforeach()
  list(LENGTH cpp count)
  if(count LESS 2 OR batch LESS 2)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batches "")
  set(index 0)
  while(cpp)
    set(content "// Generated: one translation unit for several test files (cmake/VxTestSuites.cmake).\n")
    foreach(i RANGE 1 ${batch})
      if(NOT cpp)
        break()
      endif()
      list(POP_FRONT cpp source)
      file(RELATIVE_PATH rel ${dir} ${source})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(file ${dir}/batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND batches ${file})
    math(EXPR index "${index} + 1")
  endwhile()
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  # A type in an anonymous namespace of a batched file is, to the compiler, one of an included file.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
