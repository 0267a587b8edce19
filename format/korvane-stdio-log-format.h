/*
 * STDIO records: one korvane_stdio_file per stream file that a process used
 * through the C standard I/O functions; a file that every process used ends
 * as one record with rank -1. Module id KORVANE_STDIO_MOD; current record
 * version 2.
 *
 * Valid C99 and C++. The enumerations here and the name tables of the util
 * library are generated from the same lists, so a counter and its name
 * cannot drift apart.
 */
#ifndef KORVANE_STDIO_LOG_FORMAT_H
#define KORVANE_STDIO_LOG_FORMAT_H

#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Expand a counter list into enumerators or into name strings. Identical
 * definitions in every record header, so any of them may be included first. */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* Integer counters of a STDIO record, in index order, the count last. */
#define STDIO_COUNTERS(X)                                                                          \
    X(STDIO_OPENS)                                                                                 \
    X(STDIO_FDOPENS)                                                                               \
    X(STDIO_READS)                                                                                 \
    X(STDIO_WRITES)                                                                                \
    X(STDIO_SEEKS)                                                                                 \
    X(STDIO_FLUSHES)                                                                               \
    X(STDIO_BYTES_WRITTEN)                                                                         \
    X(STDIO_BYTES_READ)                                                                            \
    X(STDIO_MAX_BYTE_READ)                                                                         \
    X(STDIO_MAX_BYTE_WRITTEN)                                                                      \
    X(STDIO_FASTEST_RANK)                                                                          \
    X(STDIO_FASTEST_RANK_BYTES)                                                                    \
    X(STDIO_SLOWEST_RANK)                                                                          \
    X(STDIO_SLOWEST_RANK_BYTES)                                                                    \
    X(STDIO_NUM_INDICES)

/* Floating counters of a STDIO record, in index order, the count last. */
#define STDIO_F_COUNTERS(X)                                                                        \
    X(STDIO_F_META_TIME)                                                                           \
    X(STDIO_F_WRITE_TIME)                                                                          \
    X(STDIO_F_READ_TIME)                                                                           \
    X(STDIO_F_OPEN_START_TIMESTAMP)                                                                \
    X(STDIO_F_CLOSE_START_TIMESTAMP)                                                               \
    X(STDIO_F_WRITE_START_TIMESTAMP)                                                               \
    X(STDIO_F_READ_START_TIMESTAMP)                                                                \
    X(STDIO_F_OPEN_END_TIMESTAMP)                                                                  \
    X(STDIO_F_CLOSE_END_TIMESTAMP)                                                                 \
    X(STDIO_F_WRITE_END_TIMESTAMP)                                                                 \
    X(STDIO_F_READ_END_TIMESTAMP)                                                                  \
    X(STDIO_F_FASTEST_RANK_TIME)                                                                   \
    X(STDIO_F_SLOWEST_RANK_TIME)                                                                   \
    X(STDIO_F_VARIANCE_RANK_TIME)                                                                  \
    X(STDIO_F_VARIANCE_RANK_BYTES)                                                                 \
    X(STDIO_F_NUM_INDICES)

enum korvane_stdio_indices { STDIO_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
enum korvane_stdio_f_indices { STDIO_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* One stream file as one process (or, with rank -1, every process) used it.
 * Version 2 layout, 248 bytes, no gaps. Note that the floating counters begin
 * with the three cumulative times. */
struct korvane_stdio_file {
    struct korvane_base_record base_rec;
    int64_t counters[STDIO_NUM_INDICES];
    double fcounters[STDIO_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const stdio_counter_names[STDIO_NUM_INDICES + 1];
extern const char *const stdio_f_counter_names[STDIO_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(STDIO_NUM_INDICES == 14, "STDIO integer counter count");
KORVANE_STATIC_ASSERT(STDIO_F_NUM_INDICES == 15, "STDIO floating counter count");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_stdio_file) == 248, "korvane_stdio_file is 248 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_stdio_file, counters) == 16,
                      "counters follow the base record");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_stdio_file, fcounters) == 128,
                      "floating counters at 128");
KORVANE_STATIC_ASSERT(STDIO_FDOPENS == 1, "STDIO_FDOPENS is 1");
KORVANE_STATIC_ASSERT(STDIO_FASTEST_RANK == 10, "STDIO_FASTEST_RANK is 10");
KORVANE_STATIC_ASSERT(STDIO_F_OPEN_START_TIMESTAMP == 3, "STDIO_F_OPEN_START_TIMESTAMP is 3");
KORVANE_STATIC_ASSERT(STDIO_F_VARIANCE_RANK_BYTES == 14, "STDIO_F_VARIANCE_RANK_BYTES is 14");

#endif /* KORVANE_STDIO_LOG_FORMAT_H */
