# The local inference stack (ggml, llama.cpp, whisper.cpp, ONNX Runtime) that cmake/thirdparty.sh builds into a
# prefix outside the clone. `./vx` passes that prefix as VX_DEPS_PREFIX; a build folder configured by hand falls
# back to the prefix that the last `./vx deps` recorded in "$VX_DEPS_ROOT/current".
#
# Defines the interface target vx_inference for the modules whose adapters call these libraries. With the stack
# present it carries llama, whisper, ggml, ONNX Runtime's headers and VX_HAVE_LOCAL_INFERENCE=1; without it the target
# is empty and the adapters compile to stubs that answer every call with an error saying to run ./vx deps, so the
# rest of the project still configures and builds.

if(NOT VX_DEPS_PREFIX)
  if(DEFINED ENV{VX_DEPS_ROOT})
    set(_vx_deps_root "$ENV{VX_DEPS_ROOT}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_vx_deps_root "$ENV{XDG_CACHE_HOME}/vorbellix-deps")
  else()
    set(_vx_deps_root "$ENV{HOME}/.cache/vorbellix-deps")
  endif()
  if(EXISTS "${_vx_deps_root}/current")
    file(STRINGS "${_vx_deps_root}/current" _vx_current LIMIT_COUNT 1)
    if(_vx_current AND EXISTS "${_vx_current}/.vx-stamp")
      # A plain variable: it shadows the empty cache entry for this configure only (tests read it too).
      set(VX_DEPS_PREFIX "${_vx_current}")
    endif()
  endif()
endif()

set(VX_INFERENCE_FOUND OFF)
add_library(vx_inference INTERFACE)

if(VX_DEPS_PREFIX AND NOT EXISTS "${VX_DEPS_PREFIX}/.vx-stamp")
  message(WARNING "VX_DEPS_PREFIX=${VX_DEPS_PREFIX} holds no finished third-party build: run ./vx deps")
elseif(VX_DEPS_PREFIX)
  list(PREPEND CMAKE_PREFIX_PATH "${VX_DEPS_PREFIX}")
  find_package(ggml CONFIG REQUIRED PATHS "${VX_DEPS_PREFIX}" NO_DEFAULT_PATH)
  find_package(llama CONFIG REQUIRED PATHS "${VX_DEPS_PREFIX}" NO_DEFAULT_PATH)
  find_package(whisper CONFIG REQUIRED PATHS "${VX_DEPS_PREFIX}" NO_DEFAULT_PATH)

  set(VX_ONNXRUNTIME_LIBRARY "${VX_DEPS_PREFIX}/lib/onnxruntime/libonnxruntime.so")
  set(VX_ONNXRUNTIME_INCLUDE_DIR "${VX_DEPS_PREFIX}/include/onnxruntime")
  if(NOT EXISTS "${VX_ONNXRUNTIME_LIBRARY}" OR NOT EXISTS "${VX_ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h")
    message(FATAL_ERROR "ONNX Runtime is missing from ${VX_DEPS_PREFIX}: run ./vx deps")
  endif()
  add_library(vx_onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(vx_onnxruntime PROPERTIES
    IMPORTED_LOCATION "${VX_ONNXRUNTIME_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so"
    INTERFACE_INCLUDE_DIRECTORIES "${VX_ONNXRUNTIME_INCLUDE_DIR}")

  # The library's folder goes into the run path of a program that links it (a benchmark that calls the C API
  # itself), so it loads the same libonnxruntime.so as the project's code without LD_LIBRARY_PATH.
  target_link_options(vx_onnxruntime INTERFACE "LINKER:-rpath,${VX_DEPS_PREFIX}/lib/onnxruntime")

  # The headers are third-party: keep them out of -Werror.
  foreach(lib IN ITEMS llama whisper ggml::ggml ggml::ggml-base)
    get_target_property(_dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    if(_dirs)
      target_include_directories(vx_inference SYSTEM INTERFACE ${_dirs})
    endif()
  endforeach()
  target_include_directories(vx_inference SYSTEM INTERFACE "${VX_ONNXRUNTIME_INCLUDE_DIR}")
  # ONNX Runtime is not linked: src/stt/local/onnx_session.cpp loads VX_ONNXRUNTIME_LIBRARY by its path under the
  # prefix compiled in below, the first time a session is made, so a program that runs no ONNX model never loads it.
  target_link_libraries(vx_inference INTERFACE whisper llama ggml::ggml ggml::ggml-base)
  # The prefix is also compiled in: the ONNX Runtime library is loaded from it, and test fixtures run without
  # VX_DEPS_PREFIX in their environment find it.
  target_compile_definitions(vx_inference INTERFACE VX_HAVE_LOCAL_INFERENCE=1 "VX_INFERENCE_PREFIX=\"${VX_DEPS_PREFIX}\""
    "VX_WHISPER_VERSION=\"${WHISPER_VERSION}\"")
  set(VX_INFERENCE_FOUND ON)
  message(STATUS "local inference stack: ${VX_DEPS_PREFIX}")
else()
  message(STATUS "local inference stack not built (run ./vx deps): local engines answer with an error")
endif()
