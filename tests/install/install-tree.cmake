# Installs the build tree into a scratch prefix and builds against what was
# installed only: every public header compiles on its own in C, and an MPI
# program that includes them links with the installed korvane-config line.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DMPICC=... -P install-tree.cmake
foreach(var BUILD_DIR WORK_DIR MPICC)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(config ${prefix}/bin/korvane-config)
execute_process(COMMAND ${config} --cflags OUTPUT_VARIABLE cflags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvane-config --cflags failed: ${rc}")
endif()
execute_process(COMMAND ${config} --ldflags OUTPUT_VARIABLE ldflags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvane-config --ldflags failed: ${rc}")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(ldflags UNIX_COMMAND "${ldflags}")

set(headers korvane.h korvane-common.h korvane-zev.h korvane-logutils.h korvane-log-format.h
            korvane-mpiio-log-format.h korvane-stdio-log-format.h korvane-null-log-format.h
            korvane-zev-log-format.h korvane-posix-log-format.h korvane-pnetcdf-log-format.h)
set(program "#include <mpi.h>\n")
foreach(header ${headers})
  if(NOT EXISTS ${prefix}/include/korvane/${header})
    message(FATAL_ERROR "${header} is not installed in ${prefix}/include/korvane")
  endif()
  # Each header on its own: it must bring everything it needs.
  file(WRITE ${WORK_DIR}/only.c "#include \"${header}\"\nint only;\n")
  execute_process(COMMAND ${MPICC} -fsyntax-only -Wall -Werror ${cflags} ${WORK_DIR}/only.c
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${header} does not compile on its own:\n${err}")
  endif()
  string(APPEND program "#include \"${header}\"\n")
endforeach()
string(APPEND program "int main(int argc, char **argv)\n{\n    MPI_Init(&argc, &argv);\n"
       "    double t = korvane_core_wtime();\n    MPI_Finalize();\n    return t < 0;\n}\n")
file(WRITE ${WORK_DIR}/program.c "${program}")
execute_process(COMMAND ${MPICC} -Wall -Werror ${cflags} -o ${WORK_DIR}/program
                        ${WORK_DIR}/program.c ${ldflags} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a program using the installed headers does not link:\n${err}")
endif()
