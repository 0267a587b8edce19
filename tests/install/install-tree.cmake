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

# The preloaded library: korvane-config --preload names it, its runtime lies
# beside it, and korvane-run records an unmodified program with them (the
# serial mode, so that /bin/true writes a log at exit). Not in a sanitizer
# build: a sanitizer's runtime cannot be loaded into an uninstrumented program.
if(EXISTS ${prefix}/bin/korvane-run AND NOT SANITIZE)
  execute_process(COMMAND ${config} --preload OUTPUT_VARIABLE preload RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${preload}")
    message(FATAL_ERROR "korvane-config --preload gave '${preload}' (status ${rc})")
  endif()
  get_filename_component(preload_dir "${preload}" DIRECTORY)
  if(NOT EXISTS ${preload_dir}/libkorvane-preload-runtime.so)
    message(FATAL_ERROR "libkorvane-preload-runtime.so is not installed beside ${preload}")
  endif()
  file(MAKE_DIRECTORY ${WORK_DIR}/logs)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env KORVANE_LOG_DIR=${WORK_DIR}/logs
                          ${prefix}/bin/korvane-run --serial /bin/true
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(GLOB logs ${WORK_DIR}/logs/*.korvane)
  list(LENGTH logs count)
  if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "korvane-run --serial /bin/true: status ${rc}, ${count} logs:\n${err}")
  endif()
endif()
