/*
 * The trace parser: prints one log's job summary, region sizes and mount
 * table, then every traced write and read segment of its two trace modules,
 * with the Lustre stripe layout and the OSTs each POSIX segment touches when
 * the log also holds Lustre records. The program korvane-zev-parser is a thin
 * main over korvane_zev_parser_main; the steps are functions so that tests can
 * run them in-process.
 *
 * Report output goes to standard output, errors and warnings to standard
 * error. Valid C99 and C++.
 */
#ifndef KORVANE_ZEV_PARSER_H
#define KORVANE_ZEV_PARSER_H

#include <stdint.h>

#include "korvane-log-print.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole program: argv[1] is the log. Returns the exit status: 0 after a
 * complete report (also for a log without trace data), 1 for a usage error
 * (after "Usage: %s <filename>" on standard error), 255 when the log cannot
 * be read. */
int korvane_zev_parser_main(int argc, char **argv);

/* Prints the report of the log at path. 0, or -1 when the log, its job
 * record, executable line, mount table or name records cannot be read or a
 * record fails to parse (the library or this function printed why). */
int korvane_zev_parse_log(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_ZEV_PARSER_H */
