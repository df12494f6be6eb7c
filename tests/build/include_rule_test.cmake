# The include rule on a made-up tree: one row per case, each a module with its DEPS and one file's
# include lines, and the complaint expected (empty: none).
cmake_policy(VERSION 3.25)
include(${VX_SOURCE}/cmake/VxIncludeRule.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_cases.cmake)
set(table "core=core;platform=platform;platform_linux=platform/linux;settings=settings;app=app")

# name | module | folder | deps | include lines | expected complaint (a regular expression)
set(rows
  "own and declared includes pass|settings|settings|core|#include \"settings/a.hpp\"\n#include \"core/b.hpp\"\n#include <vector>|^$"
  "an undeclared module is named with the fix|settings|settings|core|#include \"core/b.hpp\"\n#include \"platform/shell.hpp\"|src/settings/f.cpp includes \"platform/shell.hpp\" of module platform, which module settings does not declare: add platform to DEPS in src/settings/CMakeLists.txt"
  "the deepest folder owns an include|app|app|platform|#include \"platform/shell.hpp\"\n#include \"platform/linux/gtk_shell.hpp\"|includes \"platform/linux/gtk_shell.hpp\" of module platform_linux, which module app does not declare"
  "a nested module sees its parent only through DEPS|platform_linux|platform/linux|core|#include \"core/a.hpp\"\n#include \"platform/shell.hpp\"|add platform to DEPS in src/platform/linux/CMakeLists.txt"
  "an unused dependency is reported|settings|settings|core,platform|#include \"core/b.hpp\"|module settings names platform in DEPS, but no file of src/settings includes a header of platform: remove platform from DEPS in src/settings/CMakeLists.txt"
  "a module that does not exist is reported|settings|settings|core,i18n|#include \"core/b.hpp\"|names i18n in DEPS, but no folder declares a module i18n"
  "only the application may use the desktop module|settings|settings|platform_linux|#include \"platform/linux/gtk_shell.hpp\"|module settings names platform_linux in DEPS, which only module app may"
  "angle-bracket includes count too|settings|settings|core|#include <core/b.hpp>\n#include <gtk/gtk.h>|^$"
  "a module includes its own internal headers|settings|settings|core|#include \"settings/internal/adjust.hpp\"\n#include \"core/b.hpp\"|^$"
  "another module's internal header is refused, though declared|settings|settings|core|#include \"core/internal/log_output.hpp\"|src/settings/f.cpp includes \"core/internal/log_output.hpp\", an internal header of module core, which only core's own files include"
  "a nested module's internal header is its own, not its parent's|app|app|platform,platform_linux|#include \"platform/shell.hpp\"\n#include \"platform/linux/internal/impl.hpp\"|^src/app/f.cpp includes \"platform/linux/internal/impl.hpp\", an internal header of module platform_linux[^\n]*$"
  "a folder named internal deeper down is no internal header|settings|settings|core|#include \"core/a/internal/b.hpp\"|^$"
)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" cells "${row}")
  list(GET cells 0 case)
  list(GET cells 1 module)
  list(GET cells 2 rel)
  list(GET cells 3 deps)
  string(REPLACE "," ";" deps "${deps}")
  list(GET cells 4 lines)
  list(GET cells 5 expected)
  string(REPLACE "\\n" "\n" lines "${lines}")
  file(REMOVE_RECURSE ${VX_WORK})
  file(WRITE ${VX_WORK}/src/${rel}/f.cpp "${lines}\n")
  vx_include_rule_errors("${module}" "${rel}" "${deps}" "${VX_WORK}/src/${rel}/f.cpp" "${table}" "${VX_WORK}" errors)
  vx_expect_match("${case}" "${errors}" "${expected}")
endforeach()

# The tests' and benchmarks' includes of internal headers: name | folder under tests/ | include lines | expected complaint
set(test_rows
  "a test includes the internal headers of the module it tests|settings|#include \"settings/internal/adjust.hpp\"\n#include \"core/a.hpp\"|^$"
  "a test of another folder is refused|settings|#include \"core/internal/log_output.hpp\"|tests/settings/f.cpp includes \"core/internal/log_output.hpp\", an internal header of module core: only the tests and benchmarks of src/core may"
  "a folder's tests reach the internals of the modules nested in it|platform|#include \"platform/linux/internal/impl.hpp\"|^$"
)
foreach(row IN LISTS test_rows)
  string(REPLACE "|" ";" cells "${row}")
  list(GET cells 0 case)
  list(GET cells 1 folder)
  list(GET cells 2 lines)
  list(GET cells 3 expected)
  string(REPLACE "\\n" "\n" lines "${lines}")
  file(REMOVE_RECURSE ${VX_WORK})
  file(WRITE ${VX_WORK}/tests/${folder}/f.cpp "${lines}\n")
  vx_test_include_errors("${folder}" "${VX_WORK}/tests/${folder}/f.cpp" "${table}" "${VX_WORK}" errors)
  vx_expect_match("${case}" "${errors}" "${expected}")
endforeach()
vx_end_cases("the include rule")
