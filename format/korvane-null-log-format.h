/*
 * Records of the null module: one per name passed to the made-up function
 * foo. The module is the template after which every instrumentation module is
 * built; the util library has no record functions for it.
 *
 * Valid C99 and C++.
 */
#ifndef KORVANE_NULL_LOG_FORMAT_H
#define KORVANE_NULL_LOG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_NULL_VER 1

/* Integer counters. */
enum korvane_null_indices {
    NULL_FOOS = 0,        /* successful calls of foo with this name */
    NULL_FOO_MAX_DAT = 1, /* largest integer argument of such a call (0 until one is positive) */
    NULL_NUM_INDICES = 2
};

/* Floating counters (seconds on the core clock). */
enum korvane_null_f_indices {
    NULL_F_FOO_TIMESTAMP = 0,    /* start of the earliest such call */
    NULL_F_FOO_MAX_DURATION = 1, /* duration of the call that set NULL_FOO_MAX_DAT */
    NULL_F_NUM_INDICES = 2
};

struct korvane_null_record {
    struct korvane_base_record base_rec;
    int64_t counters[NULL_NUM_INDICES];
    double fcounters[NULL_F_NUM_INDICES];
};

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(sizeof(struct korvane_null_record) == 48, "null record is 48 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_null_record, counters) == 16, "counters at 16");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_null_record, fcounters) == 32, "fcounters at 32");

#endif /* KORVANE_NULL_LOG_FORMAT_H */
