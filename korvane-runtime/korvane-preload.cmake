# The preloaded binding, generated from the same wrap tables as the --wrap
# options (lib/korvane-<module>-wraps.h), so that the two bindings can never
# drift. See lib/korvane-preload.h for how the two preload libraries meet.
#
# korvane_preload_binding(<out-file> <table>...) writes one C++ unit with,
# for every row (and the profiling name of an MPI row):
#   - a slot (wrapper and next definition), its name and its module;
#   - the entry under the function's own name: KORVANE_PRELOAD_ENTRY (a
#     function with the row's parameters that guards against re-entry per
#     module; KORVANE_PRELOAD_ENTRY_NORETURN for a KORVANE_WRAP_NORETURN
#     row, whose function never comes back to put the guard down), or for a variadic row, whose arguments C cannot pass on, a jump
#     through the slot (KORVANE_PRELOAD_VARIADIC_ENTRY);
#   - __real_<name>, which the runtime's wrappers call, an indirect function
#     bound to the next definition (KORVANE_PRELOAD_REAL).
# The macros live in lib/korvane-preload-binding.h. A table's module is read
# from its file name: korvane-<x>-wraps.h belongs to KORVANE_<X>_MOD, except
# the start-up hooks' table (korvane-core-init-finalize-wraps.h), whose entries
# load the runtime, and the signal actions' (korvane-core-emergency-wraps.h),
# which share the hooks' guard.

# Splits a row's parameter list (without its parentheses) into the argument
# list for a call: "(int c, FILE *stream)" gives "(c, stream)". Sets
# <out>_args and <out>_variadic (1 when the list ends in "...").
function(korvane_preload_args out params)
  set(args "")
  set(variadic 0)
  string(REPLACE "," ";" parts "${params}")
  foreach(part IN LISTS parts)
    string(STRIP "${part}" part)
    if(part STREQUAL "..." )
      set(variadic 1)
    elseif(part STREQUAL "void" OR part STREQUAL "")
      # no argument
    elseif(part MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[^]]*\\])?$")
      list(APPEND args "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "preload binding: cannot name the parameter '${part}'")
    endif()
  endforeach()
  list(JOIN args ", " args)
  set(${out}_args "(${args})" PARENT_SCOPE)
  set(${out}_variadic ${variadic} PARENT_SCOPE)
endfunction()

function(korvane_preload_binding out_file)
  set(entries "")
  set(names "")
  set(modules "")
  set(index 0)
  foreach(table ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
    get_filename_component(table_name ${table} NAME)
    set(loads_runtime 0)
    if(table_name STREQUAL "korvane-core-init-finalize-wraps.h")
      set(module KORVANE_PRELOAD_HOOKS)
      set(loads_runtime 1)
    elseif(table_name STREQUAL "korvane-core-emergency-wraps.h")
      # The signal-action calls share the hooks' guard but never load the
      # runtime themselves: every process makes them, recording or not.
      set(module KORVANE_PRELOAD_HOOKS)
    elseif(table_name MATCHES "^korvane-([a-z0-9]+)-wraps\\.h$")
      string(TOUPPER "${CMAKE_MATCH_1}" upper)
      set(module KORVANE_${upper}_MOD)
    else()
      message(FATAL_ERROR "preload binding: no module for the table ${table_name}")
    endif()
    # A row may go on over indented lines: join them, comments left out.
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
    foreach(row IN LISTS rows)
      if(NOT row MATCHES "^KORVANE_WRAP(_WEAK|_MPI|_NORETURN)?\\(([^,]+),[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,[ \t]*\\((.*)\\)\\)[ \t]*$")
        message(FATAL_ERROR "preload binding: cannot read the row: ${row}")
      endif()
      set(kind "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_2}" ret)
      set(name "${CMAKE_MATCH_3}")
      set(params "${CMAKE_MATCH_4}")
      korvane_preload_args(row "${params}")
      set(row_names ${name})
      if(kind STREQUAL "_MPI")
        list(APPEND row_names P${name})
      endif()
      foreach(entry_name ${row_names})
        if(row_variadic)
          string(APPEND entries "KORVANE_PRELOAD_VARIADIC_ENTRY(${index}, ${entry_name})\n")
        else()
          set(macro_ret "")
          if(ret STREQUAL "void")
            set(macro_ret "_VOID")
          endif()
          set(macro_hook "")
          if(loads_runtime)
            set(macro_hook "_HOOK")
          endif()
          if(kind STREQUAL "_NORETURN")
            set(macro_hook "_NORETURN")
            set(macro_ret "")
          endif()
          string(APPEND entries
                 "KORVANE_PRELOAD_ENTRY${macro_hook}${macro_ret}(${index}, ${module}, ${ret}, ${entry_name}, (${params}), ${row_args})\n")
        endif()
        string(APPEND entries "KORVANE_PRELOAD_REAL(${index}, ${entry_name})\n")
        string(APPEND names "    \"${entry_name}\",\n")
        string(APPEND modules "    ${module},\n")
        math(EXPR index "${index} + 1")
      endforeach()
    endforeach()
  endforeach()
  set(content "/* Generated by korvane-runtime/korvane-preload.cmake from the wrap tables; do not edit. */\n")
  string(APPEND content "#include \"korvane-preload-binding.h\"\n\n")
  string(APPEND content "extern \"C\" {\n")
  string(APPEND content "const int korvane_preload_slot_count = ${index};\n")
  string(APPEND content "korvane_preload_slot korvane_preload_slots[${index}];\n")
  string(APPEND content "const char *const korvane_preload_names[${index}] = {\n${names}};\n")
  string(APPEND content "const unsigned char korvane_preload_modules[${index}] = {\n${modules}};\n")
  string(APPEND content "}\n\n${entries}")
  file(GENERATE OUTPUT ${out_file} CONTENT "${content}")
endfunction()
