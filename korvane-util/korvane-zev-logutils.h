/*
 * Trace records in the util library: reading (with byte swapping and the one
 * version upgrade), writing, and printing segment by segment. The module
 * tables zev_posix_logutils and zev_mpiio_logutils carry only the read, write
 * and print slots; their print slot prints nothing, because a trace is shown
 * by the trace parser through the two print functions below.
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_ZEV_LOGUTILS_H
#define KORVANE_ZEV_LOGUTILS_H

#include <uthash.h>

#include "korvane-logutils.h"
#include "korvane-lustre-log-format.h"
#include "korvane-zev-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One Lustre record kept by the trace parser, in a table keyed by record id
 * (the 8 bytes of rec->base_rec.id). The table's owner frees rec. */
struct lustre_record_ref {
    struct korvane_lustre_record *rec;
    UT_hash_handle hlink;
};

/* Bytes of a trace record (header and segments) in memory and in a log;
 * negative counts count as 0. */
size_t zev_record_size(const struct zev_file_record *rec);

/* Read the next trace record: 1 (record in *buf_p), 0 (module absent or
 * region exhausted), -1 (after an "Error: " line, or when memory runs out).
 * A caller's buffer must hold the whole record (ZEV_RECORD_SIZE of its
 * counts); with a null *buf_p the record is allocated at its exact size and
 * the caller frees it. */
int zev_log_get_posix_file(korvane_fd fd, void **zev_posix_buf_p);
int zev_log_get_mpiio_file(korvane_fd fd, void **zev_mpiio_buf_p);

/* Append one record (header and its segments); 0 or -1. */
int zev_log_put_posix_file(korvane_fd fd, void *zev_posix_buf);
int zev_log_put_mpiio_file(korvane_fd fd, void *zev_mpiio_buf);

/* Print a trace record to standard output. The POSIX form adds the Lustre
 * stripe layout and the OSTs each segment touches when lustre_rec_ref is
 * given and fs_type is "lustre". */
void zev_log_print_posix_file(void *posix_file_rec, char *file_name, char *mnt_pt, char *fs_type,
                              struct lustre_record_ref *lustre_rec_ref);
void zev_log_print_mpiio_file(void *mpiio_file_rec, char *file_name, char *mnt_pt, char *fs_type);

/* The module tables' print slot: prints nothing. */
void zev_log_print_posix_file_korvane(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void zev_log_print_mpiio_file_korvane(void *rec, char *file_name, char *mnt_pt, char *fs_type);

/* Byte-reverse a record header, then (with the header already in host order)
 * its segments. */
void zev_swap_file_record(struct zev_file_record *file_rec);
void zev_swap_segments(struct zev_file_record *file_rec);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_ZEV_LOGUTILS_H */
