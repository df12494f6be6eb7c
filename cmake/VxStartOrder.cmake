# --- Start-up code together -----------------------------------------------------------------------------------
# At idle the application has run about 1 MB of its 11 MB of code (start-up, the pages' first commands, the
# timers), spread through every module. The kernel maps each touched page with its neighbours (64 KiB at a
# time), so scattered start-up code kept 6–7 MiB of the program resident. Each function gets its own section,
# and the application's link puts the functions named in cmake/vorbellix-app.order (those that ran up to idle,
# recorded by tools/start-order.sh) first, side by side. A name the code no longer has is skipped; code that
# ran and is not listed only sits where it would anyway. mold (1.10) has no such option, so the application
# is linked with lld where it is installed.
add_compile_options(-ffunction-sections)

function(vx_order_start_code target)
  find_program(vx_lld_program ld.lld NO_CACHE)
  if(NOT vx_lld_program)
    message(STATUS "${target}: lld is not installed, so its start-up code stays spread out (./vx deps installs it)")
    return()
  endif()
  set(order ${CMAKE_SOURCE_DIR}/cmake/${target}.order)
  target_link_options(${target} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${order}"
                      LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  set(VX_START_ORDER ${order} PARENT_SCOPE)
endfunction()
