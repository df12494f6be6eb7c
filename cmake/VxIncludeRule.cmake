# The include rule of the modules under src/: a module's files include headers of its own folder and of the
# modules named in its DEPS, and every module in DEPS is included by at least one of its files.
#
# An include belongs to the module with the deepest folder that holds its path, so "platform/linux/x.hpp" is
# module platform_linux's and "platform/x.hpp" module platform's; paths under no module folder (system and
# third-party headers, files beside the includer) are not looked at.
#
# The desktop implementations (module platform_linux) are the application's composition root's alone: any
# other module works through the interfaces of src/platform, so it names platform_linux in no DEPS.
#
# Used two ways: include()d by VxModule.cmake at configure time, and run with
#   cmake -DVX_RULE_INPUT=<build>/include-rule/<module>.cmake -P VxIncludeRule.cmake
# before a module compiles, so an include added to a file later is caught without a new configure.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# table: "name=folder" for every module (folder relative to src/).
function(_vx_include_owner path table out)
  set(best "")
  set(best_len 0)
  foreach(entry IN LISTS table)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 rel)
    string(LENGTH "${rel}" len)
    string(FIND "${path}" "${rel}/" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best ${name})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Sets `out` to the rule's complaints about one module (each on a line of its own, indented), empty when none.
function(vx_include_rule_errors name rel deps files table source_dir out)
  set(errors "")
  set(names "")
  foreach(entry IN LISTS table)
    string(REGEX REPLACE "=.*" "" n "${entry}")
    list(APPEND names ${n})
  endforeach()
  foreach(dep IN LISTS deps)
    if(dep STREQUAL name)
      string(APPEND errors "\n  src/${rel}/CMakeLists.txt: module ${name} names itself in DEPS: remove it")
    elseif(dep STREQUAL "platform_linux" AND NOT name STREQUAL "app")
      string(APPEND errors "\n  src/${rel}/CMakeLists.txt: module ${name} names platform_linux in DEPS, which only module app may: use the interfaces of src/platform and let src/app hand in the desktop implementation")
    elseif(NOT dep IN_LIST names)
      string(APPEND errors "\n  src/${rel}/CMakeLists.txt: module ${name} names ${dep} in DEPS, but no folder declares a module ${dep}: remove it, or add the module with vx_module(NAME ${dep} ...)")
    endif()
  endforeach()
  set(used "")
  foreach(file IN LISTS files)
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z0-9_./+-]+[\">]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_./+-]+)[\">].*" "\\1" path "${line}")
      _vx_include_owner("${path}" "${table}" owner)
      if(NOT owner OR owner STREQUAL name)
        continue()
      endif()
      list(APPEND used ${owner})
      if(NOT owner IN_LIST deps)
        file(RELATIVE_PATH shown "${source_dir}" "${file}")
        string(APPEND errors "\n  ${shown} includes \"${path}\" of module ${owner}, which module ${name} does not declare: add ${owner} to DEPS in src/${rel}/CMakeLists.txt (or drop the include)")
      endif()
    endforeach()
  endforeach()
  foreach(dep IN LISTS deps)
    if(dep IN_LIST names AND NOT dep IN_LIST used AND NOT dep STREQUAL name)
      string(APPEND errors "\n  module ${name} names ${dep} in DEPS, but no file of src/${rel} includes a header of ${dep}: remove ${dep} from DEPS in src/${rel}/CMakeLists.txt")
    endif()
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND VX_RULE_INPUT)
  include("${VX_RULE_INPUT}")
  vx_include_rule_errors("${VX_RULE_NAME}" "${VX_RULE_REL}" "${VX_RULE_DEPS}" "${VX_RULE_FILES}" "${VX_RULE_TABLE}"
                         "${VX_RULE_SOURCE}" errors)
  if(errors)
    message(FATAL_ERROR "module ${VX_RULE_NAME}: the declared dependencies do not match the includes:${errors}")
  endif()
endif()
