# Installs the build tree into a prefix whose path has a space and uses it as
# a user would: the link line (the plain $(korvane-config --ldflags) refuses
# loudly, the quoted one under eval links), the linked program's log, and
# korvane-run and a hand-set LD_PRELOAD recording an unmodified program.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DMPICC=... [-DSANITIZE=...] -P spaced-prefix.cmake
foreach(var BUILD_DIR WORK_DIR MPICC)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(prefix "${WORK_DIR}/prefix with space")
set(config "${prefix}/bin/korvane-config")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

# A serial program that writes a file; its log has a record.
file(WRITE "${WORK_DIR}/program.c"
     "#include <stdio.h>\n#include \"korvane.h\"\n"
     "int main(void)\n{\n    FILE *f = fopen(\"out.txt\", \"w\");\n"
     "    if (!f) return 1;\n    fputs(\"out\\n\", f);\n    return fclose(f) != 0;\n}\n")

# Runs a shell line in WORK_DIR with $1 = korvane-config, $2 = the C compiler.
macro(run_shell line)
  execute_process(COMMAND sh -c "${line}" sh "${config}" "${MPICC}"
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
endmacro()

# Expects exactly one log in dir, written by a run that ended with status 0.
function(expect_one_log what dir)
  file(GLOB logs "${dir}/*.korvane")
  list(LENGTH logs count)
  if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "${what}: status ${rc}, ${count} logs in ${dir}:\n${out}\n${err}")
  endif()
endfunction()

# The plain form: a command substitution splits the prefix, so korvane-config
# refuses, says why, and the link fails rather than leave the runtime out.
run_shell([[$2 -o plain program.c $("$1" --cflags --ldflags)]])
if(rc EQUAL 0 OR EXISTS "${WORK_DIR}/plain" OR NOT err MATCHES "korvane-config: .*--quoted")
  message(FATAL_ERROR "the plain link line with a spaced prefix did not refuse (status ${rc}):\n${err}")
endif()

# The quoted form under eval links, and the program finds the runtime through
# its rpath into the spaced prefix.
run_shell([[eval "$2 -o linked program.c $("$1" --cflags --ldflags --quoted)"]])
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the quoted link line does not link (status ${rc}):\n${err}")
endif()
# It runs only outside a sanitizer build: there the runtime carries the
# sanitizer's library, which an uninstrumented program cannot load after
# the C library.
if(NOT SANITIZE)
  file(MAKE_DIRECTORY "${WORK_DIR}/linked-logs")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env KORVANE_ENABLE_NONMPI=1
                          --unset=LD_LIBRARY_PATH "KORVANE_LOG_DIR=${WORK_DIR}/linked-logs"
                          "${WORK_DIR}/linked"
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  expect_one_log("the linked program" "${WORK_DIR}/linked-logs")
endif()

# The preloaded library (not in a sanitizer build: a sanitizer's runtime
# cannot be loaded into an uninstrumented program): through korvane-run, and
# by hand in the form korvane-config --preload tells of.
if(EXISTS "${prefix}/bin/korvane-run" AND NOT SANITIZE)
  file(MAKE_DIRECTORY "${WORK_DIR}/run-logs")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "KORVANE_LOG_DIR=${WORK_DIR}/run-logs"
                          "${prefix}/bin/korvane-run" --serial /bin/true
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_one_log("korvane-run --serial /bin/true" "${WORK_DIR}/run-logs")

  run_shell([["$1" --preload]])
  string(STRIP "${out}" preload)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${preload}" OR NOT err MATCHES "LD_LIBRARY_PATH")
    message(FATAL_ERROR "korvane-config --preload gave '${preload}' (status ${rc}):\n${err}")
  endif()
  get_filename_component(preload_dir "${preload}" DIRECTORY)
  get_filename_component(preload_name "${preload}" NAME)
  file(MAKE_DIRECTORY "${WORK_DIR}/by-hand-logs")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "KORVANE_LOG_DIR=${WORK_DIR}/by-hand-logs"
                          KORVANE_ENABLE_NONMPI=1 "LD_PRELOAD=${preload_name}"
                          "LD_LIBRARY_PATH=${preload_dir}" /bin/true
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_one_log("LD_PRELOAD=${preload_name} /bin/true" "${WORK_DIR}/by-hand-logs")
endif()
