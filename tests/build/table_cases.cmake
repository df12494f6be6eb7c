# The shared end of the build's table tests: each case's complaint is matched against the one
# expected, a mismatch is reported and counted in `failures`, and the script fails at the end when
# any case did.
include_guard(GLOBAL)
set(failures 0)

# The complaint `got` (white space at its ends dropped) must match the regular expression `expected`.
function(vx_expect_match case got expected)
  string(STRIP "${got}" got)
  if(NOT got MATCHES "${expected}")
    message(SEND_ERROR "${case}: got [${got}], expected a match of [${expected}]")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

# Fails the script when a case failed; `what` names the table in the message.
function(vx_end_cases what)
  if(failures)
    message(FATAL_ERROR "${failures} case(s) of ${what} failed")
  endif()
endfunction()
