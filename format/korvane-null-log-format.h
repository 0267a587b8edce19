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

/* Expand a counter list into enumerators or into name strings (as in every
 * record header). */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* Integer counters: successful calls of foo with this name; the largest
 * integer argument of such a call (0 until one is positive). */
#define NULL_COUNTERS(X)                                                                           \
    X(NULL_FOOS)                                                                                   \
    X(NULL_FOO_MAX_DAT)                                                                            \
    X(NULL_NUM_INDICES)

/* Floating counters (seconds on the core clock): start of the earliest such
 * call; duration of the call that set NULL_FOO_MAX_DAT. */
#define NULL_F_COUNTERS(X)                                                                         \
    X(NULL_F_FOO_TIMESTAMP)                                                                        \
    X(NULL_F_FOO_MAX_DURATION)                                                                     \
    X(NULL_F_NUM_INDICES)

enum korvane_null_indices { NULL_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
enum korvane_null_f_indices { NULL_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

struct korvane_null_record {
    struct korvane_base_record base_rec;
    int64_t counters[NULL_NUM_INDICES];
    double fcounters[NULL_F_NUM_INDICES];
};

/* Counter names spelled as the enumerators, the count last (the registry
 * of kinds defines them). */
extern const char *const null_counter_names[NULL_NUM_INDICES + 1];
extern const char *const null_f_counter_names[NULL_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(NULL_FOO_MAX_DAT == 1 && NULL_NUM_INDICES == 2, "null counters");
KORVANE_STATIC_ASSERT(NULL_F_FOO_MAX_DURATION == 1 && NULL_F_NUM_INDICES == 2,
                      "null floating counters");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_null_record) == 48, "null record is 48 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_null_record, counters) == 16, "counters at 16");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_null_record, fcounters) == 32, "fcounters at 32");

#endif /* KORVANE_NULL_LOG_FORMAT_H */
