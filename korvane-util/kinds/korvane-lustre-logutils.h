/*
 * Lustre records in the util library: the six record functions of the module
 * table lustre_logutils. Valid C99 and C++.
 */
#ifndef KORVANE_LUSTRE_LOGUTILS_H
#define KORVANE_LUSTRE_LOGUTILS_H

#include "korvane-logutils.h"
#include "korvane-lustre-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the record occupies in memory and in a log: 56 + 8 * its stripe width,
 * never less than the 64-byte head (a width below 1 is stored as the head
 * alone). A caller that keeps records of several widths sizes its buffers
 * with this. */
size_t korvane_lustre_record_size(const struct korvane_lustre_record *rec);

/* Reads the next record. A caller's buffer must hold the whole record
 * (KORVANE_LUSTRE_RECORD_SIZE of its stripe width); with a null *buf_p the
 * record is allocated at its exact size and the caller frees it. 1, 0 or -1. */
int korvane_log_get_lustre_record(korvane_fd fd, void **buf_p);
int korvane_log_put_lustre_record(korvane_fd fd, void *buf);
void korvane_log_print_lustre_record(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_lustre_description(int ver);
void korvane_log_print_lustre_record_diff(void *rec1, char *name1, void *rec2, char *name2);
/* The aggregate's buffer must hold the first record folded in (init_flag set). */
void korvane_log_agg_lustre_records(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_LUSTRE_LOGUTILS_H */
