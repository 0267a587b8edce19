/*
 * BG/Q records: the job's machine configuration on a BG/Q system (node
 * counts, torus dimensions) and when it was collected. Module id
 * KORVANE_BGQ_MOD; current record version 2.
 *
 * Valid C99 and C++. The enumerations here and the name tables of the util
 * library are generated from the same lists, so a counter and its name
 * cannot drift apart.
 */
#ifndef KORVANE_BGQ_LOG_FORMAT_H
#define KORVANE_BGQ_LOG_FORMAT_H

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

/* Integer counters of a BG/Q record, in index order, the count last. */
#define BGQ_COUNTERS(X)                                                                            \
    X(BGQ_CSJOBID)                                                                                 \
    X(BGQ_NNODES)                                                                                  \
    X(BGQ_RANKSPERNODE)                                                                            \
    X(BGQ_DDRPERNODE)                                                                              \
    X(BGQ_INODES)                                                                                  \
    X(BGQ_ANODES)                                                                                  \
    X(BGQ_BNODES)                                                                                  \
    X(BGQ_CNODES)                                                                                  \
    X(BGQ_DNODES)                                                                                  \
    X(BGQ_ENODES)                                                                                  \
    X(BGQ_TORUSENABLED)                                                                            \
    X(BGQ_NUM_INDICES)

/* Floating counters of a BG/Q record, in index order, the count last. */
#define BGQ_F_COUNTERS(X)                                                                          \
    X(BGQ_F_TIMESTAMP)                                                                             \
    X(BGQ_F_NUM_INDICES)

enum korvane_bgq_indices { BGQ_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
enum korvane_bgq_f_indices { BGQ_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* Version 2 layout, 112 bytes, no gaps. */
struct korvane_bgq_record {
    struct korvane_base_record base_rec;
    int64_t counters[BGQ_NUM_INDICES];
    double fcounters[BGQ_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const bgq_counter_names[BGQ_NUM_INDICES + 1];
extern const char *const bgq_f_counter_names[BGQ_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(BGQ_NUM_INDICES == 11, "BGQ integer counter count");
KORVANE_STATIC_ASSERT(BGQ_F_NUM_INDICES == 1, "BGQ floating counter count");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_bgq_record) == 112, "korvane_bgq_record is 112 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_bgq_record, counters) == 16,
                      "counters follow the base record");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_bgq_record, fcounters) == 104,
                      "floating counters at 104");
KORVANE_STATIC_ASSERT(BGQ_INODES == 4, "BGQ_INODES is 4");
KORVANE_STATIC_ASSERT(BGQ_TORUSENABLED == 10, "BGQ_TORUSENABLED is 10");

#endif /* KORVANE_BGQ_LOG_FORMAT_H */
