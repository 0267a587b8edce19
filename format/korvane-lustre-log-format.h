/*
 * Lustre records: how one file on a Lustre file system is striped. A record is
 * the base record, five counters and LUSTRE_STRIPE_WIDTH OST ids; it is
 * declared with one id, so sizeof gives the size of a record of width 1, and a
 * record of width N occupies 56 + 8 * N bytes in memory and in a log. Every
 * stored record has a width of at least 1.
 *
 * Valid C99 and C++; types and constants only.
 */
#ifndef KORVANE_LUSTRE_LOG_FORMAT_H
#define KORVANE_LUSTRE_LOG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_LUSTRE_VER 1

/* Expand a counter list into enumerators or into name strings. Identical
 * definitions in every record header, so any of them may be included first. */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* The one list of counters: the enumeration and the name table
 * (lustre_counter_names, count enumerator included) are both made from it. */
#define LUSTRE_COUNTERS(X)                                                                         \
    X(LUSTRE_OSTS)          /* OSTs across the entire file system */                               \
    X(LUSTRE_MDTS)          /* MDTs across the entire file system */                               \
    X(LUSTRE_STRIPE_OFFSET) /* OST id offset given when the file was created */                    \
    X(LUSTRE_STRIPE_SIZE)   /* stripe size in bytes */                                             \
    X(LUSTRE_STRIPE_WIDTH)  /* number of OSTs over which the file is striped */                    \
    X(LUSTRE_NUM_INDICES)

enum korvane_lustre_indices { LUSTRE_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* An OST index, as stored in the record's tail. */
typedef int64_t OST_ID;

struct korvane_lustre_record {
    struct korvane_base_record base_rec;
    int64_t counters[LUSTRE_NUM_INDICES];
    OST_ID ost_ids[1]; /* LUSTRE_STRIPE_WIDTH entries in a stored record */
};

/* Fixed part of a record (everything before the OST ids). */
#define KORVANE_LUSTRE_FIXED_SIZE offsetof(struct korvane_lustre_record, ost_ids)
/* Bytes of a record of the given stripe width. */
#define KORVANE_LUSTRE_RECORD_SIZE(width)                                                          \
    (KORVANE_LUSTRE_FIXED_SIZE + sizeof(OST_ID) * (size_t)(width))

extern const char *const lustre_counter_names[LUSTRE_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(LUSTRE_NUM_INDICES == 5, "five Lustre counters");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_lustre_record) == 64,
                      "a Lustre record of width 1 is 64 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_lustre_record, counters) == 16, "counters at 16");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_lustre_record, ost_ids) == 56, "OST ids at 56");

#endif /* KORVANE_LUSTRE_LOG_FORMAT_H */
