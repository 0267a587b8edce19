/*
 * MDHIM records in the util library: the six record functions of the module
 * table mdhim_logutils. Valid C99 and C++.
 */
#ifndef KORVANE_MDHIM_LOGUTILS_H
#define KORVANE_MDHIM_LOGUTILS_H

#include "korvane-logutils.h"
#include "korvane-mdhim-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the record occupies in memory and in a log: 88 + 8 * its server
 * count, never less than the 96-byte head (a count below 1 is stored as the
 * head alone). */
size_t korvane_mdhim_record_size(const struct korvane_mdhim_record *rec);

/* Reads the next record. A caller's buffer must hold the whole record
 * (KORVANE_MDHIM_RECORD_SIZE of its server count); with a null *buf_p the
 * record is allocated at its exact size and the caller frees it. 1, 0 or -1. */
int korvane_log_get_mdhim_record(korvane_fd fd, void **buf_p);
int korvane_log_put_mdhim_record(korvane_fd fd, void *buf);
void korvane_log_print_mdhim_record(void *rec, char *file_name, char *mnt_pt, char *fs_type);
void korvane_log_print_mdhim_description(int ver);
void korvane_log_print_mdhim_record_diff(void *rec1, char *name1, void *rec2, char *name2);
/* The aggregate's buffer must hold as many histogram entries as the largest
 * record folded in; its MDHIM_SERVERS becomes that largest server count. */
void korvane_log_agg_mdhim_records(void *rec, void *agg_rec, int init_flag);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_MDHIM_LOGUTILS_H */
