# Helpers that every subsystem folder uses.

# GCC 12 reports false positives of these two at -O3 in code that is sound; they stay warnings.
set(VX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-error=maybe-uninitialized -Wno-error=restrict)
# Every UndefinedBehaviorSanitizer check is on but vptr, and a report ends the process (no recovery), so a
# test that trips one fails. The vptr check needs type information (RTTI) for every polymorphic object a
# checked pointer reaches, and WebKitGTK's JavaScriptCore is built without it: the check reads its
# objects' vtables as if they had type information, aborting the real shell at random under load.
set(VX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
# VX_UBSAN_TRAP (CI's cold build) keeps every one of those checks but ends the process at a trap
# instruction where the check fails, instead of calling the runtime with a record of the check and its
# place. Each check then compiles to a compare and a jump: a sixth less CPU for the whole sanitizer build,
# objects half the size and a twentieth less for the tests (measured side by side, see .ci/run). The
# report is AddressSanitizer's for the signal (handle_sigill, set wherever the tests set its options):
# the stack down to the file and line of the check that failed, without the check's name, which a
# build without the option prints.
if(VX_UBSAN_TRAP)
  list(APPEND VX_SANITIZER_FLAGS -fsanitize-undefined-trap-on-error)
endif()

# Static libraries are thin archives: each member is the path of its object below the build folder
# ("CMakeFiles/vx_platform.dir/headless/shell.cpp.o"), not a copy named by its file name alone, so two
# sources of one name in a module stay two members and the link maps name the one each program took
# (tests/build/every-object-reached.sh). Nothing is copied into the archive either.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Both builds compile the files of their modules in batches (vx_unity_sources below): most of a cold compile
# is each file parsing and compiling the same headers again, and CI compiles both cold, the sanitizer build
# for the tests and the release build that `./vx run` makes to start it. Batches of eight files compile in
# about two fifths of what their files take one by one (24 language-model files under the sanitizers: 86 s against
# 210 s of CPU); batches of sixteen halve again how often the shared headers are compiled. Every module is
# batched, with these exceptions:
# - the command line's modules: `vorbellix` is linked object by object and as needed, so a batch that mixed
#   the files it calls with those it does not would bring it code, and so libraries, that it never calls.
#   There the files whose objects it takes (cmake/command-line-objects.txt) are batched only with one
#   another, and the other files with one another (tests/build/command-line-objects.sh holds the list to the
#   link map of `vorbellix`);
# - the files named in VX_UNITY_ALONE_<module>, and the objects named test-only (cmake/test-only-objects.txt),
#   whose reach is checked object by object (tests/build/every-object-reached.sh checks the others per batch).
# With -DVX_UNITY_MODULES=OFF every source has an object of its own: the reach check is then exact for every
# file, and Build.BatchedFilesShareNoFileLocalName checks that the batches hold no two files that define one
# name of their own.
option(VX_UNITY_MODULES "Compile the files of every module in batches" ON)
set(VX_MODULE_BATCH 16 CACHE STRING "Files of a module compiled as one translation unit when VX_UNITY_MODULES is on")
# Files that define a helper of the same name as another file of their module (in an anonymous namespace or
# static) are compiled alone too: two such helpers in one translation unit do not compile, or overload one
# another. The build that compiles one object per source checks that no batch holds such a pair
# (Build.BatchedFilesShareNoFileLocalName, tests/build/batched-names.sh).
# eds_calendar.cpp is alone for another reason: it is compiled with the path of the build folder's calendar module
# (src/platform/linux/CMakeLists.txt), so each clone compiles that small object anew while the compiler cache
# still serves the module's batches to every clone.
set(VX_UNITY_ALONE_platform_linux eds_calendar.cpp x11_desktop.cpp x11_key_tap.cpp x11_pasteboard.cpp x11_reach.cpp)
# audio's aec.cpp is compiled with the path of the build folder's echo module (src/audio/CMakeLists.txt), alone
# for the same reason.
set(VX_UNITY_ALONE_audio aec.cpp)
set(VX_UNITY_ALONE_app setup_steps.cpp)
set(VX_UNITY_ALONE_commands snippets.cpp)
set(VX_UNITY_ALONE_dictionary disfluency/fillers.cpp disfluency/yo.cpp formatting/list_tests.cpp)
# net's loopback.cpp and http_process.cpp are compiled with the paths of the build folder's listener module
# and HTTP helper (src/net/CMakeLists.txt): alone, each clone compiles those small objects anew while the
# compiler cache serves net's batches to all.
set(VX_UNITY_ALONE_net loopback.cpp http_process.cpp)
set(VX_UNITY_ALONE_pipeline polish/gate.cpp)
# Files kept out of their module's batch for such a name that define none of one another's: they are batched
# with one another (VX_UNITY_APART_<module>, the second run of vx_unity_sources; a module of the command line
# has that run for the objects the command line takes, so it cannot have these too). With CI's flags, each
# compile on one core: dictionary's five 9.8 s of CPU instead of 16.1 s under the sanitizers (9.0 s instead of
# 12.7 s at -O2), history's two 12.5 s instead of 20.8 s (8.0 s, 15.8 s), llm's three 10.7 s instead of
# 22.4 s (9.4 s, 16.5 s), stt's three 9.3 s instead of 14.8 s (7.6 s, 11.9 s).
set(VX_UNITY_APART_dictionary disfluency/cjk_values.cpp disfluency/model_only.cpp formatting/lists.cpp learn/corrections.cpp
    shaping.cpp)
set(VX_UNITY_APART_history notes.cpp entries.cpp)
set(VX_UNITY_APART_llm anthropic.cpp catalog/server.cpp local/generate.cpp)
set(VX_UNITY_APART_stt local/engine_cache.cpp local/whisper.cpp routing_plan.cpp)
# Constants that many files define for themselves at file scope (above all `kTarget`, the log target of the
# file's messages): in a batch each file that defines one sees its own under a spelling of its own
# (vx_unity_sources), so the sources keep their names and a new file may define one too. Only constants of
# this project's own `kName` style are listed: a plain word would be renamed in a member or a call too.
set(VX_UNITY_FILE_NAMES kTarget kTimeout kCommands kUnavailable kName kModel kMarginMs kLangIdModel kLargeTextModelMb
    kSession)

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

# vx_own_module(NAME vorbellix-eds SOURCES eds_store.cpp LIBS PkgConfig::ECAL)
# A shared library of the project's own that the program opens the first time it needs it
# (core/own_module.hpp), so that the libraries it links never load into an idle program. It is built beside
# the programs, where they look for it first; it exports only what exports.map in the calling folder lists;
# every library it needs is recorded (a missing one fails its link); and it is one translation unit, as the
# modules' batches are.
function(vx_own_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  add_library(${M_NAME} MODULE ${M_SOURCES})
  target_include_directories(${M_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PRIVATE ${M_LIBS})
  set_target_properties(${M_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${map})
  target_link_options(${M_NAME} PRIVATE LINKER:--no-undefined "LINKER:--version-script=${map}")
  vx_own_target(${M_NAME})
  if(VX_UNITY_MODULES)
    vx_unity_sources(${M_NAME} ${VX_MODULE_BATCH})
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
#
# FOLDERS orders the module's subfolders, bottom first: a file in one includes nothing of a folder above
# it. UPWARD lists the includes that still run up, "<folder>/<file>><folder above>", each with its reason
# beside it; the check refuses any other, and an entry that no longer matches.
function(vx_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;LIBS;FOLDERS;UPWARD" ${ARGN})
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
  set_property(GLOBAL PROPERTY VX_FOLDERS_${M_NAME} ${M_FOLDERS})
  set_property(GLOBAL PROPERTY VX_UPWARD_${M_NAME} ${M_UPWARD})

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

set(VX_HABIT_RULE ${CMAKE_CURRENT_LIST_DIR}/habit-rule.sh)
set(VX_HABITS_ALLOWED ${CMAKE_CURRENT_LIST_DIR}/habits-allowed.txt)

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
    get_property(folders GLOBAL PROPERTY VX_FOLDERS_${name})
    get_property(upward GLOBAL PROPERTY VX_UPWARD_${name})
    if(folders)
      vx_folder_order_errors("${rel}" "${folders}" "${upward}" "${files}" "${CMAKE_SOURCE_DIR}" errors)
      string(APPEND all_errors "${errors}")
    endif()

    # The same check before the module compiles, whenever one of its files (or its declaration) changed.
    get_target_property(type vx_${name} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      set(rule_dir ${CMAKE_BINARY_DIR}/include-rule)
      file(WRITE ${rule_dir}/${name}.cmake.in
           "set(VX_RULE_NAME [[${name}]])\nset(VX_RULE_REL [[${rel}]])\nset(VX_RULE_DEPS [[${deps}]])\n"
           "set(VX_RULE_FILES [[${files}]])\nset(VX_RULE_TABLE [[${table}]])\nset(VX_RULE_SOURCE [[${CMAKE_SOURCE_DIR}]])\n"
           "set(VX_RULE_FOLDERS [[${folders}]])\nset(VX_RULE_UPWARD [[${upward}]])\n")
      configure_file(${rule_dir}/${name}.cmake.in ${rule_dir}/${name}.cmake COPYONLY)
      add_custom_command(OUTPUT ${rule_dir}/${name}.stamp
        COMMAND ${CMAKE_COMMAND} -DVX_RULE_INPUT=${rule_dir}/${name}.cmake -P ${CMAKE_SOURCE_DIR}/cmake/VxIncludeRule.cmake
        COMMAND ${VX_HABIT_RULE} check ${CMAKE_SOURCE_DIR} ${VX_HABITS_ALLOWED} ${files}
        COMMAND ${CMAKE_COMMAND} -E touch ${rule_dir}/${name}.stamp
        DEPENDS ${files} ${rule_dir}/${name}.cmake ${CMAKE_SOURCE_DIR}/cmake/VxIncludeRule.cmake ${VX_HABIT_RULE}
                ${VX_HABITS_ALLOWED}
        COMMENT "Checking the includes and habits of module ${name}"
        VERBATIM)
      add_custom_target(vx_${name}_includes DEPENDS ${rule_dir}/${name}.stamp)
      add_dependencies(vx_${name} vx_${name}_includes)
    endif()
  endforeach()
  if(all_errors)
    message(FATAL_ERROR "the modules' declared dependencies do not match their includes, or run up the order of a module's folders:${all_errors}")
  endif()
  # The habits (cmake/habit-rule.sh) over every module's files at once.
  set(all_files "")
  foreach(name IN LISTS names)
    get_property(files GLOBAL PROPERTY VX_FILES_${name})
    list(APPEND all_files ${files})
  endforeach()
  execute_process(COMMAND ${VX_HABIT_RULE} check ${CMAKE_SOURCE_DIR} ${VX_HABITS_ALLOWED} ${all_files}
                  RESULT_VARIABLE habits ERROR_VARIABLE habit_errors)
  if(NOT habits EQUAL 0)
    message(FATAL_ERROR "the modules break the build's habits:\n${habit_errors}")
  endif()
  vx_check_module_order()
  vx_check_test_includes("${table}")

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
  # Without batches the plan is still made and written down: the build that compiles one object per source
  # checks that no two files of a batch define one name for themselves (tests/build/batched-names.sh).
  set(plan_only PLAN_ONLY)
  if(VX_UNITY_MODULES)
    set(plan_only "")
  endif()
  set_property(GLOBAL PROPERTY VX_UNITY_PLAN "")
  # "<module>/<path in the module's folder>.o" a line, after the comments.
  # A tree without the list (the build's own tests configure small scratch trees) has no test-only objects.
  set(test_only "")
  if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/test-only-objects.txt)
    file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/test-only-objects.txt test_only REGEX "^[a-z_]+/[^#]*\\.o")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/test-only-objects.txt)
  endif()
  # The objects `vorbellix` takes from its modules, in the same form. A tree without the list leaves the
  # command line's modules unbatched.
  set(command_line_takes "")
  set(have_command_line_list OFF)
  if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/command-line-objects.txt)
    set(have_command_line_list ON)
    file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/command-line-objects.txt command_line_takes REGEX "^[a-z_]+/[^#]*\\.o")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/command-line-objects.txt)
  endif()
  set(batched "")
  foreach(name IN LISTS names)
    get_target_property(type vx_${name} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR (name IN_LIST command_line AND NOT have_command_line_list))
      continue()
    endif()
    set(alone ${VX_UNITY_ALONE_${name}})
    foreach(object IN LISTS test_only)
      string(STRIP "${object}" object)
      if(object MATCHES "^${name}/(.*)\\.o$")
        list(APPEND alone ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(apart ${VX_UNITY_APART_${name}})
    if(name IN_LIST command_line)
      foreach(object IN LISTS command_line_takes)
        string(STRIP "${object}" object)
        if(object MATCHES "^${name}/(.*)\\.o$")
          if(VX_UNITY_APART_${name})
            message(FATAL_ERROR "module ${name}: the command line takes ${object}, so its files cannot also be "
              "batched apart (VX_UNITY_APART_${name} in cmake/VxModule.cmake): compile them alone instead")
          endif()
          list(APPEND apart ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
    vx_unity_sources(vx_${name} ${VX_MODULE_BATCH} ${plan_only} ALONE ${alone} APART ${apart})
    list(APPEND batched ${name})
  endforeach()
  get_property(plan GLOBAL PROPERTY VX_UNITY_PLAN)
  list(JOIN plan "\n" plan_text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/module-batches.txt CONTENT "${plan_text}\n" @ONLY)
  if(VX_UNITY_MODULES)
    list(JOIN batched " " batched_text)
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

# vx_unity_sources(<target> <batch size> [PLAN_ONLY] [ALONE <file>...] [APART <file>...])
# Compiles a target's files in batches: one generated file includes <batch size> of them, so the headers
# they share (the standard library, fmt, nlohmann/json, GoogleTest and the fakes in tests) are parsed, and
# their inline functions instantiated and compiled, once per batch instead of once per file. The generated
# files include the sources by paths relative to the build folder, so ccache shares them between clones that
# build in the same place below their source (build/asan).
# A batch is one translation unit: two of its files cannot both define one name in an anonymous namespace
# (or as a static function), and a file's `using` or nested namespace is seen by the files after it. ALONE
# names files (relative to the target's folder) compiled on their own for such a reason. APART names files
# batched only with one another, never with the target's other files (and a lone file of either kind is
# compiled alone). Each batched file is
# recorded in the global property VX_UNITY_PLAN ("<batch> <object of the file alone> <file> [<renamed>]");
# PLAN_ONLY records the plan and leaves the target's sources as they are.
function(vx_unity_sources target batch)
  cmake_parse_arguments(U "PLAN_ONLY" "" "ALONE;APART" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(alone "")
  foreach(file IN LISTS U_ALONE)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${source_dir}")
    list(APPEND alone "${path}")
  endforeach()
  set(apart "")
  foreach(file IN LISTS U_APART)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${source_dir}")
    list(APPEND apart "${path}")
  endforeach()
  # Two runs of batches: the files not named APART, then those named APART; a run of one file stays alone.
  set(cpp_main "")
  set(cpp_apart "")
  set(sources_main "")
  set(sources_apart "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    # A source that a build step generates (the packed web front end) does not exist yet when a fresh
    # folder is configured, and is compiled alone.
    get_source_file_property(generated "${source}" TARGET_DIRECTORY ${target} GENERATED)
    if(source MATCHES "\\.cpp$" AND NOT path IN_LIST alone AND NOT generated)
      if(path IN_LIST apart)
        list(APPEND cpp_apart "${path}")
        list(APPEND sources_apart "${source}")
      else()
        list(APPEND cpp_main "${path}")
        list(APPEND sources_main "${source}")
      endif()
    endif()
  endforeach()
  set(batched "")
  foreach(run IN ITEMS main apart)
    list(LENGTH cpp_${run} count)
    if(count LESS 2 OR batch LESS 2)
      set(cpp_${run} "")
    else()
      list(APPEND batched ${sources_${run}})
    endif()
  endforeach()
  if(NOT batched)
    return()
  endif()
  set(dir ${binary_dir}/unity/${target})
  set(batches "")
  set(index 0)
  set(cpp ${cpp_main})
  set(next_run ${cpp_apart})
  while(cpp OR next_run)
    if(NOT cpp)
      set(cpp ${next_run})
      set(next_run "")
    endif()
    set(content "// Generated: one translation unit for several source files (cmake/VxModule.cmake).\n")
    foreach(i RANGE 1 ${batch})
      if(NOT cpp)
        break()
      endif()
      list(POP_FRONT cpp source)
      file(RELATIVE_PATH rel ${dir} ${source})
      # A file that defines one of VX_UNITY_FILE_NAMES gets its own spelling of it, from its first line to
      # its last: its uses go to its own, and another file's uses never find it. A header that the file is
      # the first of the batch to include is spelled so too, so a later use of that header's name does not
      # compile: a wrong spelling is an error, never a silent change of what a name means.
      set(renamed "")
      foreach(name IN LISTS VX_UNITY_FILE_NAMES)
        file(STRINGS ${source} defines REGEX "[ \t]${name}(\\[\\])?[ \t]*(=|\\{)")
        if(defines)
          list(APPEND renamed ${name})
          string(APPEND content "#define ${name} ${name}_vx_batch_${index}_${i}\n")
        endif()
      endforeach()
      string(APPEND content "#include \"${rel}\"\n")
      file(RELATIVE_PATH own ${source_dir} ${source})
      # The renamed names are joined with commas: a semicolon would split the plan's line in two.
      list(JOIN renamed "," renamed_text)
      set_property(GLOBAL APPEND PROPERTY VX_UNITY_PLAN
        "${target}/batch_${index} ${binary_dir}/CMakeFiles/${target}.dir/${own}.o ${source} ${renamed_text}")
      foreach(name IN LISTS renamed)
        string(APPEND content "#undef ${name}\n")
      endforeach()
    endforeach()
    set(file ${dir}/batch_${index}.cpp)
    if(NOT U_PLAN_ONLY)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    endif()
    list(APPEND batches ${file})
    math(EXPR index "${index} + 1")
  endwhile()
  if(U_PLAN_ONLY)
    return()
  endif()
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  # A type in an anonymous namespace of a batched file is, to the compiler, one of an included file.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
