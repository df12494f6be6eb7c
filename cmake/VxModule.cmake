# Helpers that every subsystem folder uses.

# GCC 12 reports false positives of these two at -O3 in code that is sound; they stay warnings.
set(VX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-error=maybe-uninitialized -Wno-error=restrict)
set(VX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# Static libraries are thin archives: each member is the path of its object below the build folder
# ("CMakeFiles/vx_platform.dir/headless/shell.cpp.o"), not a copy named by its file name alone, so two
# sources of one name in a module stay two members and the link maps name the one each program took
# (tests/build/every-object-reached.sh). Nothing is copied into the archive either.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# The release build compiles the files of some modules in batches (vx_unity_sources below): it is what
# `./vx run` builds and CI compiles, links and starts besides the sanitizer build, and most of a cold compile
# is each file parsing and compiling the same headers again. The sanitizer build keeps one object per source
# file, since its link maps say which sources reach a program (tests/build/every-object-reached.sh).
# A module is batched only when its files can share a translation unit: most modules' files each define
# names of their own at file scope (a `kTarget`, a helper) that a batch would make clash, and the X11 files
# of platform_linux undefine X's macros that the next file's X headers need. The command line's
# modules are never batched: `vorbellix` is linked object by object and as needed, so a batch would bring
# it code, and so libraries, that it never calls.
if(VX_SANITIZE)
  set(vx_unity_default OFF)
else()
  set(vx_unity_default ON)
endif()
option(VX_UNITY_MODULES "Compile the files of the modules in VX_BATCHED_MODULES in batches" ${vx_unity_default})
set(VX_MODULE_BATCH 8 CACHE STRING "Files of a module compiled as one translation unit when VX_UNITY_MODULES is on")
set(VX_BATCHED_MODULES db inject selection sync)

# Flags for targets that hold the project's own code (third-party code is not held to them).
function(vx_own_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE ${VX_WARNINGS})
  endif()
  if(VX_SANITIZE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_options(${target} INTERFACE ${VX_SANITIZER_FLAGS})
    else()
      target_compile_options(${target} PRIVATE ${VX_SANITIZER_FLAGS})
      target_link_options(${target} PUBLIC ${VX_SANITIZER_FLAGS})
    endif()
  endif()
endfunction()

# vx_module(NAME settings DEPS core platform LIBS PkgConfig::ICU)
# Builds every .cpp below the calling folder (except main.cpp, and except folders that hold a module of their
# own, such as src/platform/linux) into the static library vx_<NAME>; a folder of headers only becomes an
# interface library. DEPS name the other modules whose headers the folder includes, LIBS third-party targets.
#
# The rule (cmake/VxIncludeRule.cmake): a module includes headers of its own folder and of the modules in its
# DEPS, and every module in DEPS is included somewhere. It is checked for every module when the build is
# configured, and again before a module's objects are compiled whenever one of its files changed.
function(vx_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;LIBS" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "vx_module() in ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt needs a NAME")
  endif()
  get_property(known GLOBAL PROPERTY VX_MODULE_NAMES)
  if(M_NAME IN_LIST known)
    get_property(other GLOBAL PROPERTY VX_DIR_${M_NAME})
    message(FATAL_ERROR "module ${M_NAME} is declared twice: in ${other} and in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # Folders below this one that declare a module of their own keep their files.
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS nested_lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")

  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VX_MODULE_NAMES ${M_NAME})
  set_property(GLOBAL PROPERTY VX_DIR_${M_NAME} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY VX_REL_${M_NAME} ${rel})
  set_property(GLOBAL PROPERTY VX_FILES_${M_NAME} ${files})
  set_property(GLOBAL PROPERTY VX_DEPS_${M_NAME} ${M_DEPS})

  if(sources)
    add_library(vx_${M_NAME} STATIC ${sources})
    target_link_libraries(vx_${M_NAME} PUBLIC ${M_LIBS})
    target_include_directories(vx_${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  else()
    add_library(vx_${M_NAME} INTERFACE)
    target_link_libraries(vx_${M_NAME} INTERFACE ${M_LIBS})
    target_include_directories(vx_${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  endif()
  vx_own_target(vx_${M_NAME})
  set_property(GLOBAL APPEND PROPERTY VX_MODULES vx_${M_NAME})
endfunction()

# Checks every module against the rule, then links each module to the ones in its DEPS.
function(vx_link_modules)
  include(VxIncludeRule)
  get_property(names GLOBAL PROPERTY VX_MODULE_NAMES)
  set(table "")
  foreach(name IN LISTS names)
    get_property(rel GLOBAL PROPERTY VX_REL_${name})
    list(APPEND table "${name}=${rel}")
  endforeach()
  set(all_errors "")
  foreach(name IN LISTS names)
    get_property(rel GLOBAL PROPERTY VX_REL_${name})
    get_property(deps GLOBAL PROPERTY VX_DEPS_${name})
    get_property(files GLOBAL PROPERTY VX_FILES_${name})
    vx_include_rule_errors("${name}" "${rel}" "${deps}" "${files}" "${table}" "${CMAKE_SOURCE_DIR}" errors)
    string(APPEND all_errors "${errors}")

    # The same check before the module compiles, whenever one of its files (or its declaration) changed.
    get_target_property(type vx_${name} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      set(rule_dir ${CMAKE_BINARY_DIR}/include-rule)
      file(WRITE ${rule_dir}/${name}.cmake.in
           "set(VX_RULE_NAME [[${name}]])\nset(VX_RULE_REL [[${rel}]])\nset(VX_RULE_DEPS [[${deps}]])\n"
           "set(VX_RULE_FILES [[${files}]])\nset(VX_RULE_TABLE [[${table}]])\nset(VX_RULE_SOURCE [[${CMAKE_SOURCE_DIR}]])\n")
      configure_file(${rule_dir}/${name}.cmake.in ${rule_dir}/${name}.cmake COPYONLY)
      add_custom_command(OUTPUT ${rule_dir}/${name}.stamp
        COMMAND ${CMAKE_COMMAND} -DVX_RULE_INPUT=${rule_dir}/${name}.cmake -P ${CMAKE_SOURCE_DIR}/cmake/VxIncludeRule.cmake
        COMMAND ${CMAKE_COMMAND} -E touch ${rule_dir}/${name}.stamp
        DEPENDS ${files} ${rule_dir}/${name}.cmake ${CMAKE_SOURCE_DIR}/cmake/VxIncludeRule.cmake
        COMMENT "Checking the includes of module ${name}"
        VERBATIM)
      add_custom_target(vx_${name}_includes DEPENDS ${rule_dir}/${name}.stamp)
      add_dependencies(vx_${name} vx_${name}_includes)
    endif()
  endforeach()
  if(all_errors)
    message(FATAL_ERROR "the modules' declared dependencies do not match their includes:${all_errors}")
  endif()
  vx_check_module_order()
  vx_check_test_includes("${table}")

  if(VX_UNITY_MODULES)
    # The command line's modules: the launcher's and those it depends on, however far down.
    set(command_line "")
    set(pending launcher)
    while(pending)
      list(POP_FRONT pending name)
      if(NOT name IN_LIST command_line)
        list(APPEND command_line ${name})
        get_property(deps GLOBAL PROPERTY VX_DEPS_${name})
        list(APPEND pending ${deps})
      endif()
    endwhile()
    foreach(name IN LISTS VX_BATCHED_MODULES)
      if(name IN_LIST command_line)
        message(FATAL_ERROR "module ${name} is in VX_BATCHED_MODULES, but the command line links it object by object: remove it from the list")
      endif()
      vx_unity_sources(vx_${name} ${VX_MODULE_BATCH})
    endforeach()
    list(JOIN VX_BATCHED_MODULES " " batched_text)
    message(STATUS "modules compiled in batches of ${VX_MODULE_BATCH}: ${batched_text}")
  endif()

  foreach(name IN LISTS names)
    get_property(deps GLOBAL PROPERTY VX_DEPS_${name})
    get_target_property(type vx_${name} TYPE)
    foreach(dep IN LISTS deps)
      if(type STREQUAL "INTERFACE_LIBRARY")
        target_link_libraries(vx_${name} INTERFACE vx_${dep})
      else()
        target_link_libraries(vx_${name} PUBLIC vx_${dep})
      endif()
    endforeach()
  endforeach()
endfunction()

# Tests and benchmarks are not modules: one whose sources include a desktop implementation
# ("platform/linux/...") links the desktop module, which no module but the application may declare.
function(vx_link_desktop_if_included target)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} hits REGEX "#include [\"<]platform/linux/")
    if(hits)
      target_link_libraries(${target} PRIVATE vx_platform_linux)
      return()
    endif()
  endforeach()
endfunction()

# vx_unity_sources(<target> <batch size> [ALONE <file>...])
# Compiles a target's files in batches: one generated file includes <batch size> of them, so the headers
# they share (the standard library, fmt, nlohmann/json, GoogleTest and the fakes in tests) are parsed, and
# their inline functions instantiated and compiled, once per batch instead of once per file. The generated
# files include the sources by paths relative to the build folder, so ccache shares them between clones that
# build in the same place below their source (build/asan).
# A batch is one translation unit: two of its files cannot both define one name in an anonymous namespace
# (or as a static function), and a file's `using` or nested namespace is seen by the files after it. ALONE
# names files (relative to the target's folder) compiled on their own for such a reason.
function(vx_unity_sources target batch)
  cmake_parse_arguments(U "" "" "ALONE" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(alone "")
  foreach(file IN LISTS U_ALONE)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${source_dir}")
    list(APPEND alone "${path}")
  endforeach()
  set(cpp "")
  set(batched "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    if(source MATCHES "\\.cpp$" AND NOT path IN_LIST alone)
      list(APPEND cpp "${path}")
      list(APPEND batched "${source}")
    endif()
  endforeach()
  list(LENGTH cpp count)
  if(count LESS 2 OR batch LESS 2)
    return()
  endif()
  set(dir ${binary_dir}/unity/${target})
  set(batches "")
  set(index 0)
  while(cpp)
    set(content "// Generated: one translation unit for several source files (cmake/VxModule.cmake).\n")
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
