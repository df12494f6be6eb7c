# The configure step on a scratch tree of made-up modules: one row per case, each the modules with
# their DEPS (every module's header includes a header of each module in its DEPS, so the include rule
# holds) and what the configure prints, or the complaint it fails with.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/table_cases.cmake)

# name | modules ("name:dep,dep" separated by spaces) | configures (1) or fails (0) | expected output (a regular expression)
set(rows
  "an acyclic tree prints each module's floor|core: text:core meeting:core,text app:core,text,meeting|1|0: core\n[^\n]*1: text\n[^\n]*2: meeting\n[^\n]*3: app"
  "two modules that name each other fail, the cycle named in order|core: account:core,secrets secrets:core,account app:account|0|the modules' declared dependencies form a cycle: account -> secrets -> account\\."
  "a longer cycle is named alone, without the modules above it|core: a:core,c b:a c:b top:a|0|form a cycle: a -> c -> b -> a\\."
  "modules that stand on a cycle are not part of it|core: low:core,high high:low above:high|0|form a cycle: high -> low -> high\\."
)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" cells "${row}")
  list(GET cells 0 case)
  list(GET cells 1 modules)
  list(GET cells 2 configures)
  list(GET cells 3 expected)
  string(REPLACE "\\n" "\n" expected "${expected}")
  set(tree ${VX_WORK}/tree)
  file(REMOVE_RECURSE ${VX_WORK})
  file(WRITE ${tree}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.25)\nproject(scratch LANGUAGES NONE)\n"
       "list(APPEND CMAKE_MODULE_PATH [[${VX_SOURCE}/cmake]])\ninclude(VxModule)\n"
       "file(GLOB lists ${tree}/src/*/CMakeLists.txt)\nlist(SORT lists)\n"
       "foreach(list_file IN LISTS lists)\n  get_filename_component(dir \${list_file} DIRECTORY)\n  add_subdirectory(\${dir})\nendforeach()\n"
       "vx_link_modules()\n")
  string(REPLACE " " ";" modules "${modules}")
  foreach(module IN LISTS modules)
    string(REPLACE ":" ";" parts "${module}")
    list(GET parts 0 name)
    list(LENGTH parts n)
    set(deps "")
    if(n GREATER 1)
      list(GET parts 1 deps)
      string(REPLACE "," ";" deps "${deps}")
    endif()
    set(header "#pragma once\n")
    foreach(dep IN LISTS deps)
      string(APPEND header "#include \"${dep}/${dep}.hpp\"\n")
    endforeach()
    file(WRITE ${tree}/src/${name}/${name}.hpp "${header}")
    list(JOIN deps " " deps_text)
    file(WRITE ${tree}/src/${name}/CMakeLists.txt "vx_module(NAME ${name} DEPS ${deps_text})\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${VX_WORK}/build -G ${VX_GENERATOR} -DVX_UNITY_MODULES=OFF
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
  # CMake wraps a long message: join its lines again before matching.
  string(REGEX REPLACE "\n  +" " " joined "${output}")
  if(result EQUAL 0)
    set(did 1)
  else()
    set(did 0)
  endif()
  if(configures)
    set(want "succeed")
  else()
    set(want "fail")
  endif()
  if(NOT did EQUAL configures OR NOT (output MATCHES "${expected}" OR joined MATCHES "${expected}"))
    message(SEND_ERROR "${case}: the configure returned ${result} and printed [${output}]; expected it to "
            "${want} and print a match of [${expected}]")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
vx_end_cases("the module order")
