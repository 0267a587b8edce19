/*
 * Trace records of the two trace layers (POSIX and MPI-IO): for one file and
 * one process, the write segments and then the read segments in the order the
 * operations happened. A record is the 104-byte header directly followed by
 * write_count + read_count segments of 32 bytes each; a region holds such
 * records back to back, and a reader finds each record's size from its counts.
 *
 * Valid C99 and C++; types and constants only.
 */
#ifndef KORVANE_ZEV_LOG_FORMAT_H
#define KORVANE_ZEV_LOG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record versions written by this release. The layout is the same in every
 * version; MPI-IO version 1 logs carry no valid segment offsets. */
#define ZEV_POSIX_VER 1
#define ZEV_MPIIO_VER 2

#define ZEV_HOSTNAME_LEN 64

/* One traced operation. offset is -1 when the log did not record it; times
 * are seconds on the runtime's core clock. */
struct segment_info {
    int64_t offset;
    int64_t length;
    double start_time;
    double end_time;
};

/* Header of a trace record; the segments follow it directly. */
struct zev_file_record {
    struct korvane_base_record base_rec;
    int64_t shared_record;           /* kept with the record; the runtime leaves it 0 */
    char hostname[ZEV_HOSTNAME_LEN]; /* NUL-terminated when shorter than 64 bytes */
    int64_t write_count;
    int64_t read_count;
};

/* Bytes of a trace record with the given segment counts. */
#define ZEV_RECORD_SIZE(write_count, read_count)                                                   \
    (sizeof(struct zev_file_record) +                                                              \
     sizeof(struct segment_info) * (size_t)((write_count) + (read_count)))

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(sizeof(struct segment_info) == 32, "segment is 32 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct segment_info, length) == 8, "length at 8");
KORVANE_STATIC_ASSERT(offsetof(struct segment_info, start_time) == 16, "start time at 16");
KORVANE_STATIC_ASSERT(offsetof(struct segment_info, end_time) == 24, "end time at 24");
KORVANE_STATIC_ASSERT(sizeof(struct zev_file_record) == 104, "trace record header is 104 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct zev_file_record, shared_record) == 16, "shared flag at 16");
KORVANE_STATIC_ASSERT(offsetof(struct zev_file_record, hostname) == 24, "host name at 24");
KORVANE_STATIC_ASSERT(offsetof(struct zev_file_record, write_count) == 88, "write count at 88");
KORVANE_STATIC_ASSERT(offsetof(struct zev_file_record, read_count) == 96, "read count at 96");

#endif /* KORVANE_ZEV_LOG_FORMAT_H */
