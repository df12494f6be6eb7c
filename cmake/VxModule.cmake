# Helpers that every subsystem folder uses.

# GCC 12 reports false positives of these two at -O3 in code that is sound; they stay warnings.
set(VX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-error=maybe-uninitialized -Wno-error=restrict)
set(VX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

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
# Builds every .cpp below src/<NAME>/ (except main.cpp) into the static library vx_<NAME>.
# DEPS name other modules (vx_<dep>), LIBS name third-party targets.
function(vx_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/src/vorbellix_lib.cpp)
  endif()
  add_library(vx_${M_NAME} STATIC ${sources})
  target_include_directories(vx_${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # Links to other modules are made once every folder is known (vx_link_modules), so a module may
  # name one that sorts after it.
  set_property(GLOBAL PROPERTY VX_DEPS_${M_NAME} ${M_DEPS})
  target_link_libraries(vx_${M_NAME} PUBLIC ${M_LIBS})
  vx_own_target(vx_${M_NAME})
  set_property(GLOBAL APPEND PROPERTY VX_MODULES vx_${M_NAME})
endfunction()

function(vx_link_modules)
  get_property(modules GLOBAL PROPERTY VX_MODULES)
  foreach(target IN LISTS modules)
    string(REGEX REPLACE "^vx_" "" name ${target})
    get_property(deps GLOBAL PROPERTY VX_DEPS_${name})
    foreach(dep IN LISTS deps)
      if(TARGET vx_${dep})
        target_link_libraries(${target} PUBLIC vx_${dep})
      else()
        message(STATUS "module ${name}: dependency ${dep} is not built yet")
      endif()
    endforeach()
  endforeach()
endfunction()
