/*
 * Record functions of STDIO records (module KORVANE_STDIO_MOD): the six entries of the kind's
 * table in mod_logutils, also callable by name. Conventions are those of the
 * table (korvane-logutils.h).
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_STDIO_LOGUTILS_H
#define KORVANE_STDIO_LOGUTILS_H

#include "korvane-stdio-log-format.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

int korvane_log_get_stdio_record(korvane_fd fd, void **buf_p);
int korvane_log_put_stdio_record(korvane_fd fd, void *buf);
void korvane_log_print_stdio_record(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_stdio_description(int ver);
void korvane_log_print_stdio_record_diff(void *rec1, char *name1, void *rec2, char *name2);
void korvane_log_agg_stdio_records(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif
