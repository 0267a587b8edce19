# Manual pages: one man1 page per command, written at build time by help2man
# from the command's own --help and --version, so that a page says what the
# command says, and installed into share/man/man1. Without help2man (Debian
# package help2man, installed by scripts/install-deps) the pages are skipped
# with a warning; every command's --help stays the whole reference.
find_program(KORVANE_HELP2MAN help2man)
if(NOT KORVANE_HELP2MAN)
  message(WARNING "Manual pages skipped: help2man not found (run scripts/install-deps)")
  return()
endif()

set(KORVANE_MAN_DIR ${PROJECT_BINARY_DIR}/man/man1)
file(MAKE_DIRECTORY ${KORVANE_MAN_DIR})
# help2man runs its program argument through the shell; this driver hands it
# what a terminal of unlimited width would show, with argparse's "usage:"
# spelled as help2man finds a synopsis.
set(driver ${PROJECT_SOURCE_DIR}/cmake/korvane-man-help.sh)
file(GLOB python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/korvane/*.py)

set(KORVANE_MAN_PAGES "")
# korvane_man_page(<page> <description> <depends> <command>...): the page
# <page>.1 of the command line <command>...; <depends> are files or targets
# that change its help.
function(korvane_man_page page description depends)
  string(JOIN " " command sh ${driver} ${ARGN})
  set(out ${KORVANE_MAN_DIR}/${page}.1)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${KORVANE_HELP2MAN} --no-info --section=1 --manual=Korvane
                             "--source=Korvane ${PROJECT_VERSION}" "--name=${description}"
                             "--output=${out}" "${command}"
                     DEPENDS ${depends} ${driver} VERBATIM)
  set(KORVANE_MAN_PAGES ${KORVANE_MAN_PAGES} ${out} PARENT_SCOPE)
endfunction()

korvane_man_page(korvane-parser "print everything a Korvane log holds" korvane-parser
                 $<TARGET_FILE:korvane-parser>)
korvane_man_page(korvane-merge "merge Korvane logs into one" korvane-merge
                 $<TARGET_FILE:korvane-merge>)
korvane_man_page(korvane-zev-parser "print the read and write segments a Korvane log traced"
                 korvane-zev-parser $<TARGET_FILE:korvane-zev-parser>)
korvane_man_page(korvane-config "print the link line of the Korvane runtime"
                 ${PROJECT_SOURCE_DIR}/korvane-runtime/korvane-config.in ${KORVANE_CONFIG})
if(TARGET korvane-preload)
  korvane_man_page(korvane-run "run a command with the Korvane runtime preloaded"
                   ${PROJECT_SOURCE_DIR}/korvane-runtime/preload/korvane-run.in ${KORVANE_RUN})
endif()
if(TARGET korvane-python)
  set(python_depends korvane-python ${python_sources})
  korvane_man_page(korvane-report "write the HTML report of a Korvane log" "${python_depends}"
                   ${KORVANE_REPORT_COMMAND})
  korvane_man_page(korvane-archive "analyse a site's archive of Korvane logs on Dask"
                   "${python_depends}" ${KORVANE_ARCHIVE_COMMAND})
  # Not a program of its own: its --version line names "python3 -m
  # korvane.timeline", so the page name and the release are given here.
  set(out ${KORVANE_MAN_DIR}/korvane.timeline.1)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${KORVANE_HELP2MAN} --no-info --section=1 --manual=Korvane
                             "--source=Korvane ${PROJECT_VERSION}"
                             "--version-string=${PROJECT_VERSION}"
                             "--include=${PROJECT_SOURCE_DIR}/cmake/korvane.timeline.h2m"
                             "--output=${out}"
                             "sh ${driver} env PYTHONPATH=${KORVANE_PYTHON_DIR} ${KORVANE_PYTHON} -m korvane.timeline"
                     DEPENDS ${python_depends} ${driver}
                             ${PROJECT_SOURCE_DIR}/cmake/korvane.timeline.h2m VERBATIM)
  list(APPEND KORVANE_MAN_PAGES ${out})
endif()

add_custom_target(korvane-man ALL DEPENDS ${KORVANE_MAN_PAGES})
install(FILES ${KORVANE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
