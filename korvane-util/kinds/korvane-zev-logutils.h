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
 * region exhausted), -1 (with an "Error: " line in the handle's status, or
 * when memory runs out).
 * A caller's buffer must hold the whole record (ZEV_RECORD_SIZE of its
 * counts); with a null *buf_p the record is allocated at its exact size and
 * the caller frees it. */
int zev_log_get_posix_file(korvane_fd fd, void **zev_posix_buf_p);
int zev_log_get_mpiio_file(korvane_fd fd, void **zev_mpiio_buf_p);

/* Streaming a trace record without holding its segments, which may be a
 * thousand times larger than the log that holds them compressed:
 * zev_log_get_trace_head reads the header of the next record of mod_id
 * (ZEV_POSIX_MOD or ZEV_MPIIO_MOD) into *head in host order, its counts
 * checked (not negative, not more segments than the region can hold); it
 * returns 1, 0 (module absent or region exhausted) or -1 with an "Error: "
 * line in the handle's status. The record's write_count + read_count segments follow and must be
 * read, in pieces of any size, with zev_log_get_segments before the next
 * header: count segments into segs, in host order and the current version;
 * 0, or -1 with an "Error: " line in the status (also when the region ends inside the
 * record). */
int zev_log_get_trace_head(korvane_fd fd, korvane_module_id mod_id, struct zev_file_record *head);
int zev_log_get_segments(korvane_fd fd, korvane_module_id mod_id, struct segment_info *segs,
                         int64_t count);

/* Append one record (header and its segments); 0 or -1. */
int zev_log_put_posix_file(korvane_fd fd, void *zev_posix_buf);
int zev_log_put_mpiio_file(korvane_fd fd, void *zev_mpiio_buf);

/* Print a trace record to standard output. The POSIX form adds the Lustre
 * stripe layout and the OSTs each segment touches when lustre_rec_ref is
 * given and fs_type is "lustre". */
void zev_log_print_posix_file(void *posix_file_rec, char *file_name, char *mnt_pt, char *fs_type,
                              struct lustre_record_ref *lustre_rec_ref);
void zev_log_print_mpiio_file(void *mpiio_file_rec, char *file_name, char *mnt_pt, char *fs_type);

/* The same in pieces, for a record streamed: the header lines and the column
 * heading (with the Lustre lines, as above, for a POSIX record); then segment
 * lines for count segments in segs, which are the record's segments first ..
 * first + count - 1 (writes first, then reads). */
void zev_log_print_trace_head(korvane_module_id mod_id, const struct zev_file_record *rec,
                              const char *file_name, const char *mnt_pt, const char *fs_type,
                              const struct lustre_record_ref *lustre_rec_ref);
void zev_log_print_segments(korvane_module_id mod_id, const struct zev_file_record *rec,
                            const struct segment_info *segs, int64_t first, int64_t count,
                            const char *fs_type, const struct lustre_record_ref *lustre_rec_ref);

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
