/*
 * PnetCDF records: open counts and open and close timestamps of one file that
 * a process opened through PnetCDF. Module id KORVANE_PNETCDF_MOD; current
 * record version 2.
 *
 * Valid C99 and C++. The enumerations here and the name tables of the util
 * library are generated from the same lists, so a counter and its name
 * cannot drift apart.
 */
#ifndef KORVANE_PNETCDF_LOG_FORMAT_H
#define KORVANE_PNETCDF_LOG_FORMAT_H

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

/* Integer counters of a PnetCDF record, in index order, the count last. */
#define PNETCDF_COUNTERS(X)                                                                        \
    X(PNETCDF_INDEP_OPENS)                                                                         \
    X(PNETCDF_COLL_OPENS)                                                                          \
    X(PNETCDF_NUM_INDICES)

/* Floating counters of a PnetCDF record, in index order, the count last. */
#define PNETCDF_F_COUNTERS(X)                                                                      \
    X(PNETCDF_F_OPEN_START_TIMESTAMP)                                                              \
    X(PNETCDF_F_CLOSE_START_TIMESTAMP)                                                             \
    X(PNETCDF_F_OPEN_END_TIMESTAMP)                                                                \
    X(PNETCDF_F_CLOSE_END_TIMESTAMP)                                                               \
    X(PNETCDF_F_NUM_INDICES)

enum korvane_pnetcdf_indices { PNETCDF_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
enum korvane_pnetcdf_f_indices { PNETCDF_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* Version 2 layout, 64 bytes, no gaps. */
struct korvane_pnetcdf_file {
    struct korvane_base_record base_rec;
    int64_t counters[PNETCDF_NUM_INDICES];
    double fcounters[PNETCDF_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const pnetcdf_counter_names[PNETCDF_NUM_INDICES + 1];
extern const char *const pnetcdf_f_counter_names[PNETCDF_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

KORVANE_STATIC_ASSERT(PNETCDF_NUM_INDICES == 2, "PNETCDF integer counter count");
KORVANE_STATIC_ASSERT(PNETCDF_F_NUM_INDICES == 4, "PNETCDF floating counter count");
KORVANE_STATIC_ASSERT(sizeof(struct korvane_pnetcdf_file) == 64,
                      "korvane_pnetcdf_file is 64 bytes");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_pnetcdf_file, counters) == 16,
                      "counters follow the base record");
KORVANE_STATIC_ASSERT(offsetof(struct korvane_pnetcdf_file, fcounters) == 32,
                      "floating counters at 32");
KORVANE_STATIC_ASSERT(PNETCDF_F_CLOSE_END_TIMESTAMP == 3, "PNETCDF_F_CLOSE_END_TIMESTAMP is 3");

#endif /* KORVANE_PNETCDF_LOG_FORMAT_H */
