/*
 * MPI-IO records: one korvane_mpiio_file per file that a process opened
 * through MPI-IO; a file that every process opened ends as one record with
 * rank -1. Module id KORVANE_MPIIO_MOD; current record version 3.
 *
 * Valid C99 and C++. The enumerations here and the name tables of the util
 * library are generated from the same lists, so a counter and its name
 * cannot drift apart.
 */
#ifndef KORVANE_MPIIO_LOG_FORMAT_H
#define KORVANE_MPIIO_LOG_FORMAT_H

#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Expand a counter list into enumerators or into name strings. Identical
 * definitions in every record header, so any of them may be included first. */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
/* The # operator turns the argument into a string without macro-expanding it first, so
   X(MPIIO_SYNCS) yields "MPIIO_SYNCS" followed by a comma, ready to be one element of an array
   initialiser. The guard above tests only KORVANE_COUNTER_ENUMERATOR, so the two macros must be
   defined together: a header that supplied just the first would leave this one undefined for those
   included after it. */
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* Integer counters of an MPI-IO record, in index order, the count last. */
#define MPIIO_COUNTERS(X)                                                                          \
    X(MPIIO_INDEP_OPENS)                                                                           \
    X(MPIIO_COLL_OPENS)                                                                            \
    X(MPIIO_INDEP_READS)                                                                           \
    X(MPIIO_INDEP_WRITES)                                                                          \
    X(MPIIO_COLL_READS)                                                                            \
    X(MPIIO_COLL_WRITES)                                                                           \
    X(MPIIO_SPLIT_READS)                                                                           \
    X(MPIIO_SPLIT_WRITES)                                                                          \
    X(MPIIO_NB_READS)                                                                              \
    X(MPIIO_NB_WRITES)                                                                             \
    X(MPIIO_SYNCS)                                                                                 \
    X(MPIIO_HINTS)                                                                                 \
    X(MPIIO_VIEWS)                                                                                 \
    X(MPIIO_MODE)                                                                                  \
    X(MPIIO_BYTES_READ)                                                                            \
    X(MPIIO_BYTES_WRITTEN)                                                                         \
    X(MPIIO_RW_SWITCHES)                                                                           \
    X(MPIIO_MAX_READ_TIME_SIZE)                                                                    \
    X(MPIIO_MAX_WRITE_TIME_SIZE)                                                                   \
    X(MPIIO_SIZE_READ_AGG_0_100)                                                                   \
    X(MPIIO_SIZE_READ_AGG_100_1K)                                                                  \
    X(MPIIO_SIZE_READ_AGG_1K_10K)                                                                  \
    X(MPIIO_SIZE_READ_AGG_10K_100K)                                                                \
    X(MPIIO_SIZE_READ_AGG_100K_1M)                                                                 \
    X(MPIIO_SIZE_READ_AGG_1M_4M)                                                                   \
    X(MPIIO_SIZE_READ_AGG_4M_10M)                                                                  \
    X(MPIIO_SIZE_READ_AGG_10M_100M)                                                                \
    X(MPIIO_SIZE_READ_AGG_100M_1G)                                                                 \
    X(MPIIO_SIZE_READ_AGG_1G_PLUS)                                                                 \
    X(MPIIO_SIZE_WRITE_AGG_0_100)                                                                  \
    X(MPIIO_SIZE_WRITE_AGG_100_1K)                                                                 \
    X(MPIIO_SIZE_WRITE_AGG_1K_10K)                                                                 \
    X(MPIIO_SIZE_WRITE_AGG_10K_100K)                                                               \
    X(MPIIO_SIZE_WRITE_AGG_100K_1M)                                                                \
    X(MPIIO_SIZE_WRITE_AGG_1M_4M)                                                                  \
    X(MPIIO_SIZE_WRITE_AGG_4M_10M)                                                                 \
    X(MPIIO_SIZE_WRITE_AGG_10M_100M)                                                               \
    X(MPIIO_SIZE_WRITE_AGG_100M_1G)                                                                \
    X(MPIIO_SIZE_WRITE_AGG_1G_PLUS)                                                                \
    X(MPIIO_ACCESS1_ACCESS)                                                                        \
    X(MPIIO_ACCESS2_ACCESS)                                                                        \
    X(MPIIO_ACCESS3_ACCESS)                                                                        \
    X(MPIIO_ACCESS4_ACCESS)                                                                        \
    X(MPIIO_ACCESS1_COUNT)                                                                         \
    X(MPIIO_ACCESS2_COUNT)                                                                         \
    X(MPIIO_ACCESS3_COUNT)                                                                         \
    X(MPIIO_ACCESS4_COUNT)                                                                         \
    X(MPIIO_FASTEST_RANK)                                                                          \
    X(MPIIO_FASTEST_RANK_BYTES)                                                                    \
    X(MPIIO_SLOWEST_RANK)                                                                          \
    X(MPIIO_SLOWEST_RANK_BYTES)                                                                    \
    X(MPIIO_NUM_INDICES)

/* Floating counters of an MPI-IO record, in index order, the count last. */
#define MPIIO_F_COUNTERS(X)                                                                        \
    X(MPIIO_F_OPEN_START_TIMESTAMP)                                                                \
    X(MPIIO_F_READ_START_TIMESTAMP)                                                                \
    X(MPIIO_F_WRITE_START_TIMESTAMP)                                                               \
    X(MPIIO_F_CLOSE_START_TIMESTAMP)                                                               \
    X(MPIIO_F_OPEN_END_TIMESTAMP)                                                                  \
    X(MPIIO_F_READ_END_TIMESTAMP)                                                                  \
    X(MPIIO_F_WRITE_END_TIMESTAMP)                                                                 \
    X(MPIIO_F_CLOSE_END_TIMESTAMP)                                                                 \
    X(MPIIO_F_READ_TIME)                                                                           \
    X(MPIIO_F_WRITE_TIME)                                                                          \
    X(MPIIO_F_META_TIME)                                                                           \
    X(MPIIO_F_MAX_READ_TIME)                                                                       \
    X(MPIIO_F_MAX_WRITE_TIME)                                                                      \
    X(MPIIO_F_FASTEST_RANK_TIME)                                                                   \
    X(MPIIO_F_SLOWEST_RANK_TIME)                                                                   \
    X(MPIIO_F_VARIANCE_RANK_TIME)                                                                  \
    X(MPIIO_F_VARIANCE_RANK_BYTES)                                                                 \
    X(MPIIO_F_NUM_INDICES)

/* Enumerators number themselves from 0 in list order, so a counter's place in the list is its
   index in the stored counters array, and the closing MPIIO_NUM_INDICES comes out as the count,
   51. Inserting, removing or moving an entry renumbers those after it and changes what the same
   bytes of an existing record mean. */
enum korvane_mpiio_indices { MPIIO_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
/* These indices start again from 0 and apply to fcounters only. The value 8 is MPIIO_F_READ_TIME
   here but MPIIO_NB_READS in the integer list, and both convert silently to an array index, so the
   compiler does not notice when one array is indexed with the other's enumerator. */
enum korvane_mpiio_f_indices { MPIIO_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* One file as one process (or, with rank -1, every process) used it through
 * MPI-IO. Version 3 layout, 560 bytes, no gaps. */
struct korvane_mpiio_file {
    /* Must stay the first member: a pointer to the record can then be used as a pointer to its
       base record, which gives access to id and rank without knowing the module. */
    struct korvane_base_record base_rec;
    /* Indexed by korvane_mpiio_indices. The 51 entries of 8 bytes take 408 bytes, from offset 16
       up to 424. */
    int64_t counters[MPIIO_NUM_INDICES];
    /* Indexed by korvane_mpiio_f_indices. Its offset depends on the length of the integer list:
       one more integer counter would move this array from 424 to 432. */
    double fcounters[MPIIO_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const mpiio_counter_names[MPIIO_NUM_INDICES + 1];
/* Has 18 entries: the names of counters 0 to 16, then the name of the count enumerator at index
   17. A loop over the real counters must therefore stop before MPIIO_F_NUM_INDICES. */
extern const char *const mpiio_f_counter_names[MPIIO_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Catches an added or dropped counter, but not two that changed places, since the total stays 51.
   The position checks further down cover part of that gap. */
KORVANE_STATIC_ASSERT(MPIIO_NUM_INDICES == 51, "MPIIO integer counter count");
KORVANE_STATIC_ASSERT(MPIIO_F_NUM_INDICES == 17, "MPIIO floating counter count");
/* The sum is 16 for the base record, 51 * 8 = 408 for the integers and 17 * 8 = 136 for the
   doubles. Equality with 560 also rules out padding between the members or at the end. */
KORVANE_STATIC_ASSERT(sizeof(struct korvane_mpiio_file) == 560, "korvane_mpiio_file is 560 bytes");
/* offsetof needs stddef.h, which reaches this header through korvane-log-format.h, as does the
   assertion macro itself. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_mpiio_file, counters) == 16,
                      "counters follow the base record");
/* The total size would be the same with the two arrays swapped; this offset, 16 + 408, is what
   fixes their order. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_mpiio_file, fcounters) == 424,
                      "floating counters at 424");
/* Nineteen counters (0 to 18) come first, then ten read size ranges (19 to 28) and ten write size
   ranges (29 to 38), which puts the first access size at 39. */
KORVANE_STATIC_ASSERT(MPIIO_ACCESS1_ACCESS == 39, "MPIIO_ACCESS1_ACCESS is 39");
/* The four access sizes occupy 39 to 42 and their counts 43 to 46, in the same order, so a size
   and its count are always 4 apart: MPIIO_ACCESS3_ACCESS is 41 and MPIIO_ACCESS3_COUNT is 45. */
KORVANE_STATIC_ASSERT(MPIIO_ACCESS1_COUNT == 43, "MPIIO_ACCESS1_COUNT is 43");
/* The fastest and slowest rank entries fill 47 to 50, directly before the count at 51. */
KORVANE_STATIC_ASSERT(MPIIO_FASTEST_RANK == 47, "MPIIO_FASTEST_RANK is 47");
/* The start timestamps run open, read, write, close at 0 to 3, and the end timestamps repeat that
   order at 4 to 7, so an end lies 4 past its start: close starts at 3 and ends at 7. */
KORVANE_STATIC_ASSERT(MPIIO_F_CLOSE_START_TIMESTAMP == 3, "MPIIO_F_CLOSE_START_TIMESTAMP is 3");
/* Index 16 is the last floating counter, just below the count of 17, so a new entry placed ahead
   of it fails here as well as in the count check. */
KORVANE_STATIC_ASSERT(MPIIO_F_VARIANCE_RANK_BYTES == 16, "MPIIO_F_VARIANCE_RANK_BYTES is 16");

#endif /* KORVANE_MPIIO_LOG_FORMAT_H */
