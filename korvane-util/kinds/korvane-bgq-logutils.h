/*
 * Record functions of BG/Q records (module KORVANE_BGQ_MOD): the six entries of the kind's
 * table in mod_logutils, also callable by name. Conventions are those of the
 * table (korvane-logutils.h).
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_BGQ_LOGUTILS_H
#define KORVANE_BGQ_LOGUTILS_H

#include "korvane-bgq-log-format.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

int korvane_log_get_bgq_rec(korvane_fd fd, void **buf_p);
int korvane_log_put_bgq_rec(korvane_fd fd, void *buf);
void korvane_log_print_bgq_rec(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_bgq_description(int ver);
void korvane_log_print_bgq_rec_diff(void *rec1, char *name1, void *rec2, char *name2);
void korvane_log_agg_bgq_recs(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif
