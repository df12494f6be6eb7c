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
