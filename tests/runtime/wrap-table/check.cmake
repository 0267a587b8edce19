# The wrap table's compile-time checks, in both bindings: a sound table and
# wrapper compile; a row whose type differs from the system's prototype, and a
# wrapper defined with another type than its row, do not. Arguments: CXX,
# SOURCE_DIR (the project), MPI_INCLUDES, RUNTIME_INCLUDES and UTIL_INCLUDES
# (;-lists), WORK_DIR.
set(unit ${CMAKE_CURRENT_LIST_DIR}/unit.cpp)
set(flags -std=c++17 -fsyntax-only -I${CMAKE_CURRENT_LIST_DIR} -I${SOURCE_DIR}
          -I${SOURCE_DIR}/format -I${SOURCE_DIR}/base)
foreach(dir ${RUNTIME_INCLUDES} ${UTIL_INCLUDES} ${MPI_INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

function(compile variant binding expect_ok expect_text)
  execute_process(COMMAND ${CXX} ${flags} -DVARIANT=${variant} ${binding} ${unit}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "variant ${variant} ${binding} should compile:\n${out}")
  endif()
  if(NOT expect_ok)
    if(rc EQUAL 0)
      message(FATAL_ERROR "variant ${variant} ${binding} compiled, but must not")
    endif()
    string(FIND "${out}" "${expect_text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "variant ${variant} ${binding}: no \"${expect_text}\" in:\n${out}")
    endif()
  endif()
endfunction()

foreach(binding "-DKORVANE_LINK_TIME" "-DKORVANE_PRELOAD")
  compile(0 ${binding} TRUE "")
  compile(1 ${binding} FALSE "the wrap table's type of fputs differs from its declaration")
  compile(2 ${binding} FALSE "fputc")
endforeach()
