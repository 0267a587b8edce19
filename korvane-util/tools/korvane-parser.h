/*
 * korvane-parser: prints one log for people and for scripts. First the job
 * summary, the region sizes and the mount table, in the same form as the
 * trace parser; then, for every module present, a banner, the description of
 * the module's counters for the log's record version, and every record's
 * counters, one counter per line in eight tab-separated columns:
 *
 *     module  rank  record id  counter  value  file name  mount point  fs type
 *
 * The mount point and file-system type are those of the longest mount point
 * that is a prefix of the file name ("UNKNOWN" when none is; a record without
 * a name record prints "(null)" as its name). Trace modules are only counted
 * here: korvane-zev-parser prints their segments.
 *
 * Options: --module <name> restricts the module sections to one module;
 * --file-totals prints, instead of every record, one total per file that folds
 * every record of the file with the module's aggregation function (rank -1).
 *
 * The program korvane-parser is a thin main over korvane_parser_main. Report
 * output goes to standard output, errors to standard error. Valid C99 and C++.
 */
#ifndef KORVANE_PARSER_H
#define KORVANE_PARSER_H

#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct korvane_parser_options {
    const char *log;
    int module;      /* module id whose records to print, or -1 for every module */
    int file_totals; /* print per-file totals instead of every record */
};

/* Prints the usage text to standard error, the first line with exe. */
void korvane_parser_usage(const char *exe);

/* Module id of a module name with record functions (compared without regard
 * to case, e.g. "posix" or "MPI-IO"); -1 when there is none. */
int korvane_parser_module_id(const char *name);

/* Parses argv: long options only, in any position ("--module NAME" or
 * "--module=NAME", "--file-totals"; "--" ends the options), and exactly one
 * log. 0, or 1 after the usage text (a usage error). */
int korvane_parser_parse_args(int argc, char **argv, struct korvane_parser_options *opts);

/* Prints the report. 0, or -1 after the message when the log, its job
 * record, executable line, mount table or name records cannot be read or a
 * record fails to parse. */
int korvane_parse_log(const struct korvane_parser_options *opts);

/* The whole program; returns the exit status: 0, 1 (usage), 255 (error). */
int korvane_parser_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_PARSER_H */
