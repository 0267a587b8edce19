/*
 * The reading layer the tools share: a record buffer that grows to the
 * largest record read, the reader of the next record of a module into it, the
 * size of a record of any kind, and the aggregate that folds the records of
 * one file. korvane-parser folds per-file totals with it, korvane-merge its
 * shared records; neither tool includes the other.
 *
 * A trace record's segments can be a thousand times larger than the log that
 * holds them compressed: the tools never hold them, but stream them
 * (zev_log_get_trace_head and zev_log_get_segments in korvane-zev-logutils.h).
 * korvane_read_record reads such a record whole, for callers that know the
 * log.
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_LOG_READER_H
#define KORVANE_LOG_READER_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-logutils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of running aggregation state that a module's aggregation function
 * keeps directly behind the record it folds (two variance states: n, M, S of
 * time, then of bytes). */
#define KORVANE_AGG_STATE_SIZE 48

/* The record buffer of a reader: starts at the 81920 bytes that hold every
 * counter record, and grows (zero-filled) to hold the largest record read
 * plus KORVANE_AGG_STATE_SIZE bytes. Owned by the caller; free with
 * korvane_record_buffer_free. */
#define KORVANE_MERGE_REC_BUF_SZ 81920
struct korvane_record_buffer {
    void *buf;
    size_t cap;
};

void korvane_record_buffer_free(struct korvane_record_buffer *rb);

/* Grows rb (zero-filled) to hold at least need bytes, and never less than
 * KORVANE_MERGE_REC_BUF_SZ. 0, or -1 when memory runs out (rb unchanged). */
int korvane_record_buffer_reserve(struct korvane_record_buffer *rb, size_t need);

/* Bytes of a record of module mod_id in memory and in a log (fixed for the
 * counter kinds, from the record's own count for the trace, Lustre and MDHIM
 * kinds); 0 for a module without records. rec must be a whole record. */
size_t korvane_record_size(int mod_id, const void *rec);

/* Reads the next record of module mod_id into rb->buf, growing the buffer as
 * the record needs, so that a record of any size is read whole and
 * KORVANE_AGG_STATE_SIZE bytes stay free behind it. Returns the module
 * reader's result: 1 (a record), 0 (no more), -1 (error, with the reader's
 * message in the handle's status; also when memory runs out). */
int korvane_read_record(korvane_fd fd, int mod_id, struct korvane_record_buffer *rb);

/* One aggregate record with the running aggregation state that belongs to
 * it, so that interleaved aggregates of several files never share a variance
 * state. rec is malloc'd with cap bytes, zero beyond what the aggregation
 * wrote; members counts the records folded in. */
struct korvane_aggregate {
    void *rec;
    size_t cap;
    unsigned char state[KORVANE_AGG_STATE_SIZE];
    int64_t members;
};

/* Folds the record in work->buf (a record of mod_id, as left there by
 * korvane_read_record; the aggregation may change it) into agg with the
 * module's log_agg_records. The first fold (members 0) starts the aggregate
 * and sets its id to the record's and its rank to -1. 0, or -1 after an
 * "Error: " line on standard error (it has no handle) when memory runs out.
 * The module must have an aggregation function. */
int korvane_aggregate_fold(int mod_id, struct korvane_aggregate *agg,
                           struct korvane_record_buffer *work);

void korvane_aggregate_free(struct korvane_aggregate *agg);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_LOG_READER_H */
