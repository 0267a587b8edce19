/*
 * Record functions of PnetCDF records (module KORVANE_PNETCDF_MOD): the six entries of the kind's
 * table in mod_logutils, also callable by name. Conventions are those of the
 * table (korvane-logutils.h).
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_PNETCDF_LOGUTILS_H
#define KORVANE_PNETCDF_LOGUTILS_H

#include "korvane-pnetcdf-log-format.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

int korvane_log_get_pnetcdf_file(korvane_fd fd, void **buf_p);
int korvane_log_put_pnetcdf_file(korvane_fd fd, void *buf);
void korvane_log_print_pnetcdf_file(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_pnetcdf_description(int ver);
void korvane_log_print_pnetcdf_file_diff(void *rec1, char *name1, void *rec2, char *name2);
void korvane_log_agg_pnetcdf_files(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif
