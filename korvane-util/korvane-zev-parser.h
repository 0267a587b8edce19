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

/* Prints the head of a report, the same for every parser of logs: the
 * warnings of the log's version, the job summary with its metadata lines, the
 * region sizes and the mount table (mounts in the library's order, longest
 * mount point first). exe is the NUL-terminated executable line. */
void korvane_zev_print_log_head(korvane_fd fd, const struct korvane_job *job, const char *exe,
                                const struct korvane_mnt_info *mounts, int mount_count);

/* Name of a compression type in the summary: "ZLIB", "BZIP2", "NONE" or
 * "UNKNOWN". */
const char *korvane_zev_comp_name(int comp_type);

/* Seconds a job ran, counting both ends: end - start + 1, or 0 when the end
 * precedes the start; a span too large for 64 bits gives INT64_MAX. */
int64_t korvane_zev_run_time(int64_t start_time, int64_t end_time);

/* Prints "# metadata: key = value" for every line of a job's metadata text
 * (at most KORVANE_JOB_METADATA_SIZE bytes, NUL-terminated or not) that has
 * an equals sign; the first one separates key and value. */
void korvane_zev_print_metadata(const char *metadata);

/* The mount that holds a file: the first entry, in the library's order
 * (longest mount point first), whose mount point is a byte prefix of name;
 * null when none is. */
const struct korvane_mnt_info *
korvane_zev_find_mount(const char *name, const struct korvane_mnt_info *mounts, int count);

/* Name printed for a module slot: the module's name, or "UNKNOWN(<id>)" for
 * the slots 12 to 15 that belong to no module. buf holds at least 16 bytes. */
const char *korvane_zev_module_name(int mod_id, char *buf);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_ZEV_PARSER_H */
