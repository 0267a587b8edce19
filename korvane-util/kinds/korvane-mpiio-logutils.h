/*
 * Record functions of MPI-IO records (module KORVANE_MPIIO_MOD): the six entries of the kind's
 * table in mod_logutils, also callable by name. Conventions are those of the
 * table (korvane-logutils.h).
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_MPIIO_LOGUTILS_H
#define KORVANE_MPIIO_LOGUTILS_H

#include "korvane-mpiio-log-format.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

int korvane_log_get_mpiio_file(korvane_fd fd, void **buf_p);
int korvane_log_put_mpiio_file(korvane_fd fd, void *buf);
void korvane_log_print_mpiio_file(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_mpiio_description(int ver);
void korvane_log_print_mpiio_file_diff(void *rec1, char *name1, void *rec2, char *name2);
void korvane_log_agg_mpiio_files(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif
