/*
 * Record functions of HDF5 file records (module KORVANE_H5F_MOD) and dataset records (module
 * KORVANE_H5D_MOD): the six entries of the kind's table in mod_logutils, also callable by name.
 * Conventions are those of the table (korvane-logutils.h).
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_HDF5_LOGUTILS_H
#define KORVANE_HDF5_LOGUTILS_H

#include "korvane-hdf5-log-format.h"
#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

int korvane_log_get_hdf5_file(korvane_fd fd, void **buf_p);
int korvane_log_put_hdf5_file(korvane_fd fd, void *buf);
void korvane_log_print_hdf5_file(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_hdf5_file_description(int ver);
void korvane_log_print_hdf5_file_diff(void *rec1, char *name1, void *rec2, char *name2);
void korvane_log_agg_hdf5_files(void *rec, void *agg_rec, int init_flag);

int korvane_log_get_hdf5_dataset(korvane_fd fd, void **buf_p);
int korvane_log_put_hdf5_dataset(korvane_fd fd, void *buf);
void korvane_log_print_hdf5_dataset(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_hdf5_dataset_description(int ver);
void korvane_log_print_hdf5_dataset_diff(void *rec1, char *name1, void *rec2, char *name2);
void korvane_log_agg_hdf5_datasets(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif
