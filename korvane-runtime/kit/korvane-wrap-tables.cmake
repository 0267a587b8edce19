# The one reader of the wrap tables (korvane-<module>-wraps.h, the format is
# described in korvane-kit-wrapping.h). Both bindings are written from what
# it reads: the linker options of link-time wrapping (korvane_wrap_options,
# below) and the preloaded binding (preload/korvane-preload.cmake).
#
# A row begins a line with its macro: KORVANE_WRAP, or KORVANE_WRAP_WEAK,
# _MPI or _NORETURN, then (return type, name, (parameters)). A row may go
# on over indented lines; comments are left out.

# korvane_wrap_rows(<out> <table>): the rows of a table, one list item each.
function(korvane_wrap_rows out table)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(READ ${table} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]+" " " text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(rows "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^KORVANE_WRAP")
      list(APPEND rows "${line}")
    endif()
  endforeach()
  if(NOT rows)
    message(FATAL_ERROR "${table}: no KORVANE_WRAP rows")
  endif()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

# Splits a row's parameter list (without its parentheses) into the argument
# list for a call: "(int c, FILE *stream)" gives "(c, stream)". Sets
# <out>_args and <out>_variadic (1 when the list ends in "...").
function(korvane_wrap_args out params)
  set(args "")
  set(variadic 0)
  string(REPLACE "," ";" parts "${params}")
  foreach(part IN LISTS parts)
    string(STRIP "${part}" part)
    if(part STREQUAL "...")
      set(variadic 1)
    elseif(part STREQUAL "void" OR part STREQUAL "")
      # no argument
    elseif(part MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[^]]*\\])?$")
      list(APPEND args "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "wrap table: cannot name the parameter '${part}'")
    endif()
  endforeach()
  list(JOIN args ", " args)
  set(${out}_args "(${args})" PARENT_SCOPE)
  set(${out}_variadic ${variadic} PARENT_SCOPE)
endfunction()

# korvane_wrap_row(<row>): reads one row into the caller's kind (_WEAK, _MPI,
# _NORETURN or empty), ret, name, params (without parentheses), row_args and
# row_variadic.
macro(korvane_wrap_row row)
  if(NOT "${row}" MATCHES "^KORVANE_WRAP(_WEAK|_MPI|_NORETURN)?\\(([^,]+),[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,[ \t]*\\((.*)\\)\\)[ \t]*$")
    message(FATAL_ERROR "wrap table: cannot read the row: ${row}")
  endif()
  set(kind "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" ret)
  set(name "${CMAKE_MATCH_3}")
  set(params "${CMAKE_MATCH_4}")
  korvane_wrap_args(row "${params}")
endmacro()

# korvane_wrap_options(<out-variable> <table>...): the linker options of the
# tables' rows, one per line: --wrap=<name> for every row, the profiling name
# too for an MPI row (KORVANE_WRAP_MPI), and --export-dynamic-symbol=<name>
# for a function that programs define themselves (KORVANE_WRAP_WEAK), which
# the program must export or the shared runtime could not reach it.
function(korvane_wrap_options out)
  set(opts "")
  foreach(table ${ARGN})
    korvane_wrap_rows(rows ${table})
    foreach(row IN LISTS rows)
      korvane_wrap_row("${row}")
      string(APPEND opts "--wrap=${name}\n")
      if(kind STREQUAL "_MPI")
        string(APPEND opts "--wrap=P${name}\n")
      elseif(kind STREQUAL "_WEAK")
        string(APPEND opts "--export-dynamic-symbol=${name}\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${opts}" PARENT_SCOPE)
endfunction()
