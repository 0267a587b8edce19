/*
 * HDF5 records of two kinds: korvane_hdf5_file for every HDF5 file that a
 * process opened (module id KORVANE_H5F_MOD, current record version 3) and
 * korvane_hdf5_dataset for every dataset (module id KORVANE_H5D_MOD, version 1).
 *
 * Valid C99 and C++. The enumerations here and the name tables of the util
 * library are generated from the same lists, so a counter and its name
 * cannot drift apart.
 */
#ifndef KORVANE_HDF5_LOG_FORMAT_H
#define KORVANE_HDF5_LOG_FORMAT_H

#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Expand a counter list into enumerators or into name strings. Identical
 * definitions in every record header, so any of them may be included first. */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
/* The # operator takes the argument as it is spelled, so H5F_OPENS becomes the string "H5F_OPENS"
   followed by a comma. That comma lets the expanded items follow one another, and both an
   enumerator list and an array initialiser accept it after the last item. The guard above tests
   only KORVANE_COUNTER_ENUMERATOR, so a header that defines one of the two macros has to define
   both. */
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* Integer counters of an H5F record, in index order, the count last. */
#define H5F_COUNTERS(X)                                                                            \
    X(H5F_OPENS)                                                                                   \
    X(H5F_FLUSHES)                                                                                 \
    X(H5F_USE_MPIIO)                                                                               \
    X(H5F_NUM_INDICES)

/* Floating counters of an H5F record, in index order, the count last. */
#define H5F_F_COUNTERS(X)                                                                          \
    X(H5F_F_OPEN_START_TIMESTAMP)                                                                  \
    X(H5F_F_CLOSE_START_TIMESTAMP)                                                                 \
    X(H5F_F_OPEN_END_TIMESTAMP)                                                                    \
    X(H5F_F_CLOSE_END_TIMESTAMP)                                                                   \
    X(H5F_F_META_TIME)                                                                             \
    X(H5F_F_NUM_INDICES)

/* Numbering starts at 0, so the three counters get 0 to 2 and H5F_NUM_INDICES becomes 3, which is
   why the count has to stay last. The combine rules name ranges by first and last enumerator: a
   counter inserted between H5F_OPENS and H5F_FLUSHES would silently be summed with them. */
enum korvane_h5f_indices { H5F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
/* Both start timestamps come first (0 and 1), then both end timestamps (2 and 3), because one
   range rule covers each pair: the earliest non-zero start and the latest end. Pairing each start
   with its own end instead would put an end inside the range of the starts. */
enum korvane_h5f_f_indices { H5F_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* One HDF5 file as one process (or, with rank -1, every process) used it.
 * Version 3 layout, 80 bytes, no gaps. H5F_USE_MPIIO is a flag. */
struct korvane_hdf5_file {
    /* As the first member it shares the record's address, so a pointer to the record can be
       converted to a pointer to its base record. It takes 16 bytes, as the offset assertion below
       confirms. */
    struct korvane_base_record base_rec;
    /* Indexed by korvane_h5f_indices. Opens and flushes add up when records combine, but
       H5F_USE_MPIIO follows the any-positive rule: records holding 0, 1 and 1 give 1, not 2. */
    int64_t counters[H5F_NUM_INDICES];
    /* Indexed by korvane_h5f_f_indices, not by the integer enumeration. Both enumerations start at
       0, so a mixed-up index still compiles and picks another value: H5F_USE_MPIIO is 2, which
       here is the open end timestamp. */
    double fcounters[H5F_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const h5f_counter_names[H5F_NUM_INDICES + 1];
/* Six entries for five values: index 5 holds "H5F_F_NUM_INDICES". A loop that prints names beside
   values must stop before it, since fcounters has no element 5. */
extern const char *const h5f_f_counter_names[H5F_F_NUM_INDICES + 1];

/* Counters of one access group: the size, five lengths, five strides. */
#define H5D_ACCESS_GROUP_COUNTERS 11

/* Integer counters of an H5D record, in index order, the count last. */
#define H5D_COUNTERS(X)                                                                            \
    X(H5D_OPENS)                                                                                   \
    X(H5D_READS)                                                                                   \
    X(H5D_WRITES)                                                                                  \
    X(H5D_FLUSHES)                                                                                 \
    X(H5D_BYTES_READ)                                                                              \
    X(H5D_BYTES_WRITTEN)                                                                           \
    X(H5D_RW_SWITCHES)                                                                             \
    X(H5D_REGULAR_HYPERSLAB_SELECTS)                                                               \
    X(H5D_IRREGULAR_HYPERSLAB_SELECTS)                                                             \
    X(H5D_POINT_SELECTS)                                                                           \
    X(H5D_MAX_READ_TIME_SIZE)                                                                      \
    X(H5D_MAX_WRITE_TIME_SIZE)                                                                     \
    X(H5D_SIZE_READ_AGG_0_100)                                                                     \
    X(H5D_SIZE_READ_AGG_100_1K)                                                                    \
    X(H5D_SIZE_READ_AGG_1K_10K)                                                                    \
    X(H5D_SIZE_READ_AGG_10K_100K)                                                                  \
    X(H5D_SIZE_READ_AGG_100K_1M)                                                                   \
    X(H5D_SIZE_READ_AGG_1M_4M)                                                                     \
    X(H5D_SIZE_READ_AGG_4M_10M)                                                                    \
    X(H5D_SIZE_READ_AGG_10M_100M)                                                                  \
    X(H5D_SIZE_READ_AGG_100M_1G)                                                                   \
    X(H5D_SIZE_READ_AGG_1G_PLUS)                                                                   \
    X(H5D_SIZE_WRITE_AGG_0_100)                                                                    \
    X(H5D_SIZE_WRITE_AGG_100_1K)                                                                   \
    X(H5D_SIZE_WRITE_AGG_1K_10K)                                                                   \
    X(H5D_SIZE_WRITE_AGG_10K_100K)                                                                 \
    X(H5D_SIZE_WRITE_AGG_100K_1M)                                                                  \
    X(H5D_SIZE_WRITE_AGG_1M_4M)                                                                    \
    X(H5D_SIZE_WRITE_AGG_4M_10M)                                                                   \
    X(H5D_SIZE_WRITE_AGG_10M_100M)                                                                 \
    X(H5D_SIZE_WRITE_AGG_100M_1G)                                                                  \
    X(H5D_SIZE_WRITE_AGG_1G_PLUS)                                                                  \
    X(H5D_ACCESS1_ACCESS)                                                                          \
    X(H5D_ACCESS1_LENGTH_D1)                                                                       \
    X(H5D_ACCESS1_LENGTH_D2)                                                                       \
    X(H5D_ACCESS1_LENGTH_D3)                                                                       \
    X(H5D_ACCESS1_LENGTH_D4)                                                                       \
    X(H5D_ACCESS1_LENGTH_D5)                                                                       \
    X(H5D_ACCESS1_STRIDE_D1)                                                                       \
    X(H5D_ACCESS1_STRIDE_D2)                                                                       \
    X(H5D_ACCESS1_STRIDE_D3)                                                                       \
    X(H5D_ACCESS1_STRIDE_D4)                                                                       \
    X(H5D_ACCESS1_STRIDE_D5)                                                                       \
    X(H5D_ACCESS2_ACCESS)                                                                          \
    X(H5D_ACCESS2_LENGTH_D1)                                                                       \
    X(H5D_ACCESS2_LENGTH_D2)                                                                       \
    X(H5D_ACCESS2_LENGTH_D3)                                                                       \
    X(H5D_ACCESS2_LENGTH_D4)                                                                       \
    X(H5D_ACCESS2_LENGTH_D5)                                                                       \
    X(H5D_ACCESS2_STRIDE_D1)                                                                       \
    X(H5D_ACCESS2_STRIDE_D2)                                                                       \
    X(H5D_ACCESS2_STRIDE_D3)                                                                       \
    X(H5D_ACCESS2_STRIDE_D4)                                                                       \
    X(H5D_ACCESS2_STRIDE_D5)                                                                       \
    X(H5D_ACCESS3_ACCESS)                                                                          \
    X(H5D_ACCESS3_LENGTH_D1)                                                                       \
    X(H5D_ACCESS3_LENGTH_D2)                                                                       \
    X(H5D_ACCESS3_LENGTH_D3)                                                                       \
    X(H5D_ACCESS3_LENGTH_D4)                                                                       \
    X(H5D_ACCESS3_LENGTH_D5)                                                                       \
    X(H5D_ACCESS3_STRIDE_D1)                                                                       \
    X(H5D_ACCESS3_STRIDE_D2)                                                                       \
    X(H5D_ACCESS3_STRIDE_D3)                                                                       \
    X(H5D_ACCESS3_STRIDE_D4)                                                                       \
    X(H5D_ACCESS3_STRIDE_D5)                                                                       \
    X(H5D_ACCESS4_ACCESS)                                                                          \
    X(H5D_ACCESS4_LENGTH_D1)                                                                       \
    X(H5D_ACCESS4_LENGTH_D2)                                                                       \
    X(H5D_ACCESS4_LENGTH_D3)                                                                       \
    X(H5D_ACCESS4_LENGTH_D4)                                                                       \
    X(H5D_ACCESS4_LENGTH_D5)                                                                       \
    X(H5D_ACCESS4_STRIDE_D1)                                                                       \
    X(H5D_ACCESS4_STRIDE_D2)                                                                       \
    X(H5D_ACCESS4_STRIDE_D3)                                                                       \
    X(H5D_ACCESS4_STRIDE_D4)                                                                       \
    X(H5D_ACCESS4_STRIDE_D5)                                                                       \
    X(H5D_ACCESS1_COUNT)                                                                           \
    X(H5D_ACCESS2_COUNT)                                                                           \
    X(H5D_ACCESS3_COUNT)                                                                           \
    X(H5D_ACCESS4_COUNT)                                                                           \
    X(H5D_DATASPACE_NDIMS)                                                                         \
    X(H5D_DATASPACE_NPOINTS)                                                                       \
    X(H5D_DATATYPE_SIZE)                                                                           \
    X(H5D_CHUNK_SIZE_D1)                                                                           \
    X(H5D_CHUNK_SIZE_D2)                                                                           \
    X(H5D_CHUNK_SIZE_D3)                                                                           \
    X(H5D_CHUNK_SIZE_D4)                                                                           \
    X(H5D_CHUNK_SIZE_D5)                                                                           \
    X(H5D_USE_MPIIO_COLLECTIVE)                                                                    \
    X(H5D_USE_DEPRECATED)                                                                          \
    X(H5D_FASTEST_RANK)                                                                            \
    X(H5D_FASTEST_RANK_BYTES)                                                                      \
    X(H5D_SLOWEST_RANK)                                                                            \
    X(H5D_SLOWEST_RANK_BYTES)                                                                      \
    X(H5D_NUM_INDICES)

/* Floating counters of an H5D record, in index order, the count last. */
#define H5D_F_COUNTERS(X)                                                                          \
    X(H5D_F_OPEN_START_TIMESTAMP)                                                                  \
    X(H5D_F_READ_START_TIMESTAMP)                                                                  \
    X(H5D_F_WRITE_START_TIMESTAMP)                                                                 \
    X(H5D_F_CLOSE_START_TIMESTAMP)                                                                 \
    X(H5D_F_OPEN_END_TIMESTAMP)                                                                    \
    X(H5D_F_READ_END_TIMESTAMP)                                                                    \
    X(H5D_F_WRITE_END_TIMESTAMP)                                                                   \
    X(H5D_F_CLOSE_END_TIMESTAMP)                                                                   \
    X(H5D_F_READ_TIME)                                                                             \
    X(H5D_F_WRITE_TIME)                                                                            \
    X(H5D_F_META_TIME)                                                                             \
    X(H5D_F_MAX_READ_TIME)                                                                         \
    X(H5D_F_MAX_WRITE_TIME)                                                                        \
    X(H5D_F_FASTEST_RANK_TIME)                                                                     \
    X(H5D_F_SLOWEST_RANK_TIME)                                                                     \
    X(H5D_F_VARIANCE_RANK_TIME)                                                                    \
    X(H5D_F_VARIANCE_RANK_BYTES)                                                                   \
    X(H5D_F_NUM_INDICES)

/* The order forms blocks that the combine rules depend on: 0 to 9 are summed, 10 and 11 belong to
   the slowest operations, 12 to 31 are the read and write size bins, 32 to 75 the access groups,
   76 to 79 their counts, 80 to 87 describe the dataset, 88 and 89 are flags, and 90 to 93 hold the
   fastest and slowest rank. The two sizes at 10 and 11 must stay outside the summed ranges on
   either side, as a sum of them would mean nothing. */
enum korvane_h5d_indices { H5D_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
/* Four starts (0 to 3) are followed by the four matching ends (4 to 7), so an end is its start's
   index plus 4: read starts at 1 and ends at 5. The total times at 8 to 10 are summed as one
   range, which must not reach the maxima at 11 and 12. */
enum korvane_h5d_f_indices { H5D_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* One HDF5 dataset as one process (or, with rank -1, every process) used it.
 * Version 1 layout, 904 bytes, no gaps. The four most common accesses are four
 * groups of H5D_ACCESS_GROUP_COUNTERS consecutive counters (the access size,
 * then the selection's length and stride in the last five dimensions)
 * starting at H5D_ACCESS1_ACCESS; their counts are H5D_ACCESS1_COUNT onward. */
struct korvane_hdf5_dataset {
    /* The same 16-byte start as in korvane_hdf5_file, so code that needs only the base record can
       treat both kinds alike. */
    struct korvane_base_record base_rec;
    /* Within access group k (1 to 4), the size is at 32 + 11 * (k - 1), the lengths at the next
       five indices and the strides at the five after those. For the second stride of group 3 that
       is 32 + 22 + 5 + 2 = 61, and the count of that group is at 76 + 2 = 78. */
    int64_t counters[H5D_NUM_INDICES];
    /* The maxima here are tied to sizes in counters: H5D_F_MAX_READ_TIME (11) to
       H5D_MAX_READ_TIME_SIZE (10), and H5D_F_MAX_WRITE_TIME (12) to H5D_MAX_WRITE_TIME_SIZE (11).
       Update both halves of a pair together. If one record has 0.4 s with 4096 bytes and another
       0.9 s with 512 bytes, the combined pair is 0.9 s and 512 bytes, not the larger of each. */
    double fcounters[H5D_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const h5d_counter_names[H5D_NUM_INDICES + 1];
/* Eighteen entries for seventeen values; index 17 is the name of the count and has no element in
   fcounters. */
extern const char *const h5d_f_counter_names[H5D_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The list length fixes the size of the counters array, so adding or removing a counter changes
   the version 3 layout and stops the build here first. */
KORVANE_STATIC_ASSERT(H5F_NUM_INDICES == 3, "H5F integer counter count");
/* Four timestamps and one total time. */
KORVANE_STATIC_ASSERT(H5F_F_NUM_INDICES == 5, "H5F floating counter count");
/* 16 bytes of base record, 3 * 8 of integers and 5 * 8 of doubles make 80. The registry takes its
   record size for H5F from this same sizeof, so padding or a new member would change that too. */
KORVANE_STATIC_ASSERT(sizeof(struct korvane_hdf5_file) == 80, "korvane_hdf5_file is 80 bytes");
/* Catches a change to korvane_base_record, which is defined in another header: if it grew, both
   arrays of this record would move. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_hdf5_file, counters) == 16,
                      "counters follow the base record");
/* 16 + 3 * 8 = 40, so the doubles start right behind the last integer. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_hdf5_file, fcounters) == 40,
                      "floating counters at 40");
/* The blocks add up as 12 operation counters and sizes, 20 size bins, 4 * 11 for the access
   groups, 4 counts, 8 that describe the dataset, 2 flags and 4 for the ranks: 94. */
KORVANE_STATIC_ASSERT(H5D_NUM_INDICES == 94, "H5D integer counter count");
/* Eight timestamps, three total times, two maxima, two rank times and two variances. */
KORVANE_STATIC_ASSERT(H5D_F_NUM_INDICES == 17, "H5D floating counter count");
/* 16 + 94 * 8 + 17 * 8 = 16 + 752 + 136 = 904. */
KORVANE_STATIC_ASSERT(sizeof(struct korvane_hdf5_dataset) == 904,
                      "korvane_hdf5_dataset is 904 bytes");
/* Checked for this record as well, because its layout depends on the same shared base record. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_hdf5_dataset, counters) == 16,
                      "counters follow the base record");
/* 16 + 752 = 768, a multiple of 8, so the doubles need no padding before them. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_hdf5_dataset, fcounters) == 768,
                      "floating counters at 768");
/* The first 12 counters and two sets of 10 size bins come before the groups. The index checks from
   here on add to the total: moving a counter from before the groups to behind them would keep 94
   but make this 31. */
KORVANE_STATIC_ASSERT(H5D_ACCESS1_ACCESS == 32, "H5D_ACCESS1_ACCESS is 32");
/* 32 + 11: one whole group further on. The H5D combine rule steps through the groups by
   H5D_ACCESS_GROUP_COUNTERS, so this distance and that constant have to agree. */
KORVANE_STATIC_ASSERT(H5D_ACCESS2_ACCESS == 43, "H5D_ACCESS2_ACCESS is 43");
/* 43 + 11. Together with the checks on either side, this holds groups 2 and 3 to 11 counters each;
   a counter that slipped from one into the other would leave the total unchanged. */
KORVANE_STATIC_ASSERT(H5D_ACCESS3_ACCESS == 54, "H5D_ACCESS3_ACCESS is 54");
/* 54 + 11; the last group then covers 65 to 75. */
KORVANE_STATIC_ASSERT(H5D_ACCESS4_ACCESS == 65, "H5D_ACCESS4_ACCESS is 65");
/* 32 + 4 * 11 = 76, directly behind the last stride. The four counts are in the order of the
   groups, so count and group are matched by position alone. */
KORVANE_STATIC_ASSERT(H5D_ACCESS1_COUNT == 76, "H5D_ACCESS1_COUNT is 76");
/* 76 + 4. From here to H5D_CHUNK_SIZE_D5 (87) the values describe the dataset rather than count
   operations, so combining takes the incoming record's values instead of adding: two records with
   3 dimensions must still give 3, not 6. */
KORVANE_STATIC_ASSERT(H5D_DATASPACE_NDIMS == 80, "H5D_DATASPACE_NDIMS is 80");
/* 80 + 8 descriptive values + 2 flags = 90. The last four counters, 90 to 93, are the rank and
   bytes of the fastest process and then of the slowest; their times are in fcounters at 13 and 14. */
KORVANE_STATIC_ASSERT(H5D_FASTEST_RANK == 90, "H5D_FASTEST_RANK is 90");

#endif /* KORVANE_HDF5_LOG_FORMAT_H */
