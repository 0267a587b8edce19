/*
 * MDHIM records: one process's calls of mdhim_put and mdhim_get, with their
 * largest sizes, first-call timestamps and longest durations, and a histogram
 * of the operations sent to each server. A record is the base record, five
 * counters, four doubles and MDHIM_SERVERS histogram entries; it is declared
 * with one entry, so sizeof gives the size of a record with one server, and a
 * record with N servers occupies 88 + 8 * N bytes. Every stored record has at
 * least one server.
 *
 * Valid C99 and C++; types and constants only.
 */
#ifndef KORVANE_MDHIM_LOG_FORMAT_H
#define KORVANE_MDHIM_LOG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_MDHIM_VER 1

/* Expand a counter list into enumerators or into name strings. Identical
 * definitions in every record header, so any of them may be included first. */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* The lists of counters: each enumeration and its name table
 * (mdhim_counter_names, mdhim_f_counter_names, count enumerators included)
 * are made from the same list. */
#define MDHIM_COUNTERS(X)                                                                          \
    X(MDHIM_PUTS)         /* calls of mdhim_put */                                                 \
    X(MDHIM_GETS)         /* calls of mdhim_get */                                                 \
    X(MDHIM_PUT_MAX_SIZE) /* largest put */                                                        \
    X(MDHIM_GET_MAX_SIZE) /* largest get */                                                        \
    X(MDHIM_SERVERS)      /* number of servers: entries of the histogram */                        \
    X(MDHIM_NUM_INDICES)

#define MDHIM_F_COUNTERS(X)                                                                        \
    X(MDHIM_F_PUT_TIMESTAMP)    /* start of the first mdhim_put */                                 \
    X(MDHIM_F_GET_TIMESTAMP)    /* start of the first mdhim_get */                                 \
    X(MDHIM_F_PUT_MAX_DURATION) /* longest mdhim_put */                                            \
    X(MDHIM_F_GET_MAX_DURATION) /* longest mdhim_get */                                            \
    X(MDHIM_F_NUM_INDICES)

enum korvane_mdhim_indices { MDHIM_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
enum korvane_mdhim_f_indices { MDHIM_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

struct korvane_mdhim_record {
    struct korvane_base_record base_rec;
    int64_t counters[MDHIM_NUM_INDICES];
    double fcounters[MDHIM_F_NUM_INDICES];
    int64_t server_histogram[1]; /* MDHIM_SERVERS entries in a stored record */
};

/* Fixed part of a record (everything before the histogram). */
#define KORVANE_MDHIM_FIXED_SIZE offsetof(struct korvane_mdhim_record, server_histogram)
/* Bytes of a record with the given number of servers. */
#define KORVANE_MDHIM_RECORD_SIZE(servers)                                                         \
    (KORVANE_MDHIM_FIXED_SIZE + sizeof(int64_t) * (size_t)(servers))

extern const char *const mdhim_counter_names[MDHIM_NUM_INDICES + 1];
extern const char *const mdhim_f_counter_names[MDHIM_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(MDHIM_NUM_INDICES == 5, "five MDHIM counters");
KORVANE_STATIC_ASSERT(MDHIM_F_NUM_INDICES == 4, "four MDHIM floating counters");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_mdhim_record) == 96,
                      "an MDHIM record with one server is 96 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_mdhim_record, counters) == 16, "counters at 16");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_mdhim_record, fcounters) == 56,
                      "floating counters at 56");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_mdhim_record, server_histogram) == 88,
                      "histogram at 88");

#endif /* KORVANE_MDHIM_LOG_FORMAT_H */
