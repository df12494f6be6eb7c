# The order of a module's folders on a made-up tree: one row per case, each one file of module meeting
# with its include lines, the includes let run up, and the complaint expected (empty: none).
cmake_policy(VERSION 3.25)
include(${VX_SOURCE}/cmake/VxIncludeRule.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/table_cases.cmake)
set(folders store lines session commands)

# name | file (below src/meeting) | include lines | upward entries (comma-separated) | expected complaint (a regular expression)
set(rows
  "own and lower folders pass|session/a.cpp|#include \"meeting/session/b.hpp\"\n#include \"meeting/store/c.hpp\"\n#include \"meeting/lines/d.hpp\"||^$"
  "an include of a folder above is refused with the fix|lines/a.cpp|#include \"meeting/store/c.hpp\"\n#include \"meeting/commands/commands.hpp\"||^src/meeting/lines/a.cpp includes \"meeting/commands/commands.hpp\" of folder commands, which stands above lines in the order of src/meeting \\(store < lines < session < commands\\): move what lines needs of it down"
  "a header is held to the order too|store/a.hpp|#include \"meeting/session/b.hpp\"||includes \"meeting/session/b.hpp\" of folder session, which stands above store"
  "folders outside the order are not looked at|internal/a.hpp|#include \"meeting/commands/commands.hpp\"||^$"
  "nor includes of folders outside the order|session/a.cpp|#include \"meeting/ask/ask.hpp\"\n#include \"meeting/internal/x.hpp\"||^$"
  "nor files beside the folders|a.cpp|#include \"meeting/commands/commands.hpp\"||^$"
  "nor other modules' headers|store/a.cpp|#include \"core/commands/x.hpp\"\n#include <meeting_other/commands/y.hpp>||^$"
  "an include let run up passes|session/a.cpp|#include \"meeting/commands/commands.hpp\"|session/a.cpp>commands|^$"
  "the entry lets only its own file and folder|session/a.cpp|#include \"meeting/commands/commands.hpp\"\n#include \"meeting/session/x.hpp\"|session/b.cpp>commands|^src/meeting/session/a.cpp includes \"meeting/commands/commands.hpp\"[^\n]*\n  src/meeting/CMakeLists.txt lets src/meeting/session/b.cpp up to folder commands, which it no longer includes: remove \"session/b.cpp>commands\" from UPWARD$"
  "an entry that matches nothing any more is reported|session/a.cpp|#include \"meeting/store/c.hpp\"|session/a.cpp>commands|^src/meeting/CMakeLists.txt lets src/meeting/session/a.cpp up to folder commands, which it no longer includes"
)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" cells "${row}")
  list(GET cells 0 case)
  list(GET cells 1 file)
  list(GET cells 2 lines)
  list(GET cells 3 upward)
  list(GET cells 4 expected)
  string(REPLACE "," ";" upward "${upward}")
  string(REPLACE "\\n" "\n" lines "${lines}")
  string(REPLACE "\\n" "\n" expected "${expected}")
  file(REMOVE_RECURSE ${VX_WORK})
  file(WRITE ${VX_WORK}/src/meeting/${file} "${lines}\n")
  vx_folder_order_errors("meeting" "${folders}" "${upward}" "${VX_WORK}/src/meeting/${file}" "${VX_WORK}" errors)
  vx_expect_match("${case}" "${errors}" "${expected}")
endforeach()
vx_end_cases("the folder order")
