/*
 * POSIX records: one korvane_posix_file per file that a process used through
 * the POSIX I/O calls; a file that every process used ends as one record with
 * rank -1. Module id KORVANE_POSIX_MOD; current record version 4.
 *
 * POSIX_RENAMED_FROM holds a record id (unsigned); the STRIDE and ACCESS
 * slots are two groups of the four most common values and their counts.
 *
 * Valid C99 and C++. The enumerations here and the name tables of the util
 * library are generated from the same lists, so a counter and its name
 * cannot drift apart.
 */
#ifndef KORVANE_POSIX_LOG_FORMAT_H
#define KORVANE_POSIX_LOG_FORMAT_H

#include <stdint.h>

#include "korvane-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Expand a counter list into enumerators or into name strings. Identical
 * definitions in every record header, so any of them may be included first. */
#ifndef KORVANE_COUNTER_ENUMERATOR
#define KORVANE_COUNTER_ENUMERATOR(name) name,
/* The # operator turns the argument into a string literal exactly as spelled, so X(POSIX_OPENS)
   gives "POSIX_OPENS" followed by a comma. The trailing comma lets the expanded list stand
   directly between the braces of an initializer, and the enumerator macro ends the same way. The
   guard tests only KORVANE_COUNTER_ENUMERATOR, so the two macros have to be defined as a pair. */
#define KORVANE_COUNTER_NAME(name) #name,
#endif

/* Integer counters of a POSIX record, in index order, the count last. */
#define POSIX_COUNTERS(X)                                                                          \
    X(POSIX_OPENS)                                                                                 \
    X(POSIX_FILENOS)                                                                               \
    X(POSIX_DUPS)                                                                                  \
    X(POSIX_READS)                                                                                 \
    X(POSIX_WRITES)                                                                                \
    X(POSIX_SEEKS)                                                                                 \
    X(POSIX_STATS)                                                                                 \
    X(POSIX_MMAPS)                                                                                 \
    X(POSIX_FSYNCS)                                                                                \
    X(POSIX_FDSYNCS)                                                                               \
    X(POSIX_RENAME_SOURCES)                                                                        \
    X(POSIX_RENAME_TARGETS)                                                                        \
    X(POSIX_RENAMED_FROM)                                                                          \
    X(POSIX_MODE)                                                                                  \
    X(POSIX_BYTES_READ)                                                                            \
    X(POSIX_BYTES_WRITTEN)                                                                         \
    X(POSIX_MAX_BYTE_READ)                                                                         \
    X(POSIX_MAX_BYTE_WRITTEN)                                                                      \
    X(POSIX_CONSEC_READS)                                                                          \
    X(POSIX_CONSEC_WRITES)                                                                         \
    X(POSIX_SEQ_READS)                                                                             \
    X(POSIX_SEQ_WRITES)                                                                            \
    X(POSIX_RW_SWITCHES)                                                                           \
    X(POSIX_MEM_NOT_ALIGNED)                                                                       \
    X(POSIX_MEM_ALIGNMENT)                                                                         \
    X(POSIX_FILE_NOT_ALIGNED)                                                                      \
    X(POSIX_FILE_ALIGNMENT)                                                                        \
    X(POSIX_MAX_READ_TIME_SIZE)                                                                    \
    X(POSIX_MAX_WRITE_TIME_SIZE)                                                                   \
    X(POSIX_SIZE_READ_0_100)                                                                       \
    X(POSIX_SIZE_READ_100_1K)                                                                      \
    X(POSIX_SIZE_READ_1K_10K)                                                                      \
    X(POSIX_SIZE_READ_10K_100K)                                                                    \
    X(POSIX_SIZE_READ_100K_1M)                                                                     \
    X(POSIX_SIZE_READ_1M_4M)                                                                       \
    X(POSIX_SIZE_READ_4M_10M)                                                                      \
    X(POSIX_SIZE_READ_10M_100M)                                                                    \
    X(POSIX_SIZE_READ_100M_1G)                                                                     \
    X(POSIX_SIZE_READ_1G_PLUS)                                                                     \
    X(POSIX_SIZE_WRITE_0_100)                                                                      \
    X(POSIX_SIZE_WRITE_100_1K)                                                                     \
    X(POSIX_SIZE_WRITE_1K_10K)                                                                     \
    X(POSIX_SIZE_WRITE_10K_100K)                                                                   \
    X(POSIX_SIZE_WRITE_100K_1M)                                                                    \
    X(POSIX_SIZE_WRITE_1M_4M)                                                                      \
    X(POSIX_SIZE_WRITE_4M_10M)                                                                     \
    X(POSIX_SIZE_WRITE_10M_100M)                                                                   \
    X(POSIX_SIZE_WRITE_100M_1G)                                                                    \
    X(POSIX_SIZE_WRITE_1G_PLUS)                                                                    \
    X(POSIX_STRIDE1_STRIDE)                                                                        \
    X(POSIX_STRIDE2_STRIDE)                                                                        \
    X(POSIX_STRIDE3_STRIDE)                                                                        \
    X(POSIX_STRIDE4_STRIDE)                                                                        \
    X(POSIX_STRIDE1_COUNT)                                                                         \
    X(POSIX_STRIDE2_COUNT)                                                                         \
    X(POSIX_STRIDE3_COUNT)                                                                         \
    X(POSIX_STRIDE4_COUNT)                                                                         \
    X(POSIX_ACCESS1_ACCESS)                                                                        \
    X(POSIX_ACCESS2_ACCESS)                                                                        \
    X(POSIX_ACCESS3_ACCESS)                                                                        \
    X(POSIX_ACCESS4_ACCESS)                                                                        \
    X(POSIX_ACCESS1_COUNT)                                                                         \
    X(POSIX_ACCESS2_COUNT)                                                                         \
    X(POSIX_ACCESS3_COUNT)                                                                         \
    X(POSIX_ACCESS4_COUNT)                                                                         \
    X(POSIX_FASTEST_RANK)                                                                          \
    X(POSIX_FASTEST_RANK_BYTES)                                                                    \
    X(POSIX_SLOWEST_RANK)                                                                          \
    X(POSIX_SLOWEST_RANK_BYTES)                                                                    \
    X(POSIX_NUM_INDICES)

/* Floating counters of a POSIX record, in index order, the count last. */
#define POSIX_F_COUNTERS(X)                                                                        \
    X(POSIX_F_OPEN_START_TIMESTAMP)                                                                \
    X(POSIX_F_READ_START_TIMESTAMP)                                                                \
    X(POSIX_F_WRITE_START_TIMESTAMP)                                                               \
    X(POSIX_F_CLOSE_START_TIMESTAMP)                                                               \
    X(POSIX_F_OPEN_END_TIMESTAMP)                                                                  \
    X(POSIX_F_READ_END_TIMESTAMP)                                                                  \
    X(POSIX_F_WRITE_END_TIMESTAMP)                                                                 \
    X(POSIX_F_CLOSE_END_TIMESTAMP)                                                                 \
    X(POSIX_F_READ_TIME)                                                                           \
    X(POSIX_F_WRITE_TIME)                                                                          \
    X(POSIX_F_META_TIME)                                                                           \
    X(POSIX_F_MAX_READ_TIME)                                                                       \
    X(POSIX_F_MAX_WRITE_TIME)                                                                      \
    X(POSIX_F_FASTEST_RANK_TIME)                                                                   \
    X(POSIX_F_SLOWEST_RANK_TIME)                                                                   \
    X(POSIX_F_VARIANCE_RANK_TIME)                                                                  \
    X(POSIX_F_VARIANCE_RANK_BYTES)                                                                 \
    X(POSIX_F_NUM_INDICES)

/* The list is handed the bare macro name, which expands only once the list puts parentheses after
   it. Values then count up from 0, so the final entry, POSIX_NUM_INDICES, equals the number of
   counters before it. Inserting a counter anywhere but just before that entry shifts every later
   index, and with it the meaning of the slots in records already written. The enumerators are
   unscoped, so their POSIX_ prefix is what keeps them apart from the STDIO ones. */
enum korvane_posix_indices { POSIX_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };
/* Numbering starts again at 0, so the same number means different things in the two arrays: 12 is
   POSIX_RENAMED_FROM in counters but POSIX_F_MAX_WRITE_TIME in fcounters. Both enumerations
   convert to plain integers, so the compiler does not object to an index used on the wrong array. */
enum korvane_posix_f_indices { POSIX_F_COUNTERS(KORVANE_COUNTER_ENUMERATOR) };

/* One file as one process (or, with rank -1, every process) used it. Version 4
 * layout, 704 bytes, no gaps. */
struct korvane_posix_file {
    /* Comes first, as in the STDIO and trace records, so the address of a record is also the
       address of its base record and code can read that part before it knows the kind. */
    struct korvane_base_record base_rec;
    /* Indexed by korvane_posix_indices. The slots are signed, so the record id in
       POSIX_RENAMED_FROM has to be converted back to an unsigned 64-bit value before it is
       compared or printed: an id with its top bit set reads as a negative number here. */
    int64_t counters[POSIX_NUM_INDICES];
    /* Indexed by korvane_posix_f_indices. The order differs from the STDIO record, which puts its
       cumulative times first, so a floating index of one kind must not be used on the other. */
    double fcounters[POSIX_F_NUM_INDICES];
};

/* Counter names spelled exactly as the enumerators, the count enumerator
 * included as the last entry. Defined with the registry of kinds. */
extern const char *const posix_counter_names[POSIX_NUM_INDICES + 1];
/* Holds 18 entries: the names at 0 to 16, then "POSIX_F_NUM_INDICES" at 17. A loop over real
   counters must stop before POSIX_F_NUM_INDICES, or it pairs that last name with a slot beyond the
   end of fcounters. */
extern const char *const posix_f_counter_names[POSIX_F_NUM_INDICES + 1];

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The counts are checked as well as the size because the size alone can hide a change: moving one
   counter from the integer list to the floating list keeps 86 slots of 8 bytes, and the record
   stays at 704 bytes. */
KORVANE_STATIC_ASSERT(POSIX_NUM_INDICES == 69, "POSIX integer counter count");
/* A new floating counter fails here and in the size check below. That is the signal that the
   record layout has changed, which concerns every reader of stored records and not just this
   header. */
KORVANE_STATIC_ASSERT(POSIX_F_NUM_INDICES == 17, "POSIX floating counter count");
/* 16 bytes of base record, 69 * 8 = 552 of integer counters and 17 * 8 = 136 of floating counters
   add up to 704. Any padding the compiler added would break the sum. */
KORVANE_STATIC_ASSERT(sizeof(struct korvane_posix_file) == 704, "korvane_posix_file is 704 bytes");
/* Fails if the base record outgrows 16 bytes, which would move both counter arrays in every kind
   of record that starts with it. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_posix_file, counters) == 16,
                      "counters follow the base record");
/* 16 + 69 * 8 = 568, so the floating array starts right where the integer array ends. */
KORVANE_STATIC_ASSERT(offsetof(struct korvane_posix_file, fcounters) == 568,
                      "floating counters at 568");
/* This and the index checks below pin single positions in the lists. They catch a counter added in
   one place and removed in another, which leaves the totals unchanged. Two counters swapped
   between pinned positions still pass, so the order there has to be kept by hand. */
KORVANE_STATIC_ASSERT(POSIX_RENAMED_FROM == 12, "POSIX_RENAMED_FROM is 12");
/* The slot for writes, POSIX_MAX_WRITE_TIME_SIZE, follows at 28, directly before the size ranges. */
KORVANE_STATIC_ASSERT(POSIX_MAX_READ_TIME_SIZE == 27, "POSIX_MAX_READ_TIME_SIZE is 27");
/* Ten read ranges fill 29 to 38 and the ten write ranges 39 to 48 in the same order, so a write
   range sits 10 after its read range: POSIX_SIZE_READ_1M_4M is 34 and POSIX_SIZE_WRITE_1M_4M is
   44. */
KORVANE_STATIC_ASSERT(POSIX_SIZE_READ_0_100 == 29, "POSIX_SIZE_READ_0_100 is 29");
/* The four values come first, at 49 to 52, and their counts after them, at 53 to 56. A value and
   its count are therefore 4 slots apart, not neighbours: POSIX_STRIDE2_STRIDE is 50 and
   POSIX_STRIDE2_COUNT is 54. */
KORVANE_STATIC_ASSERT(POSIX_STRIDE1_STRIDE == 49, "POSIX_STRIDE1_STRIDE is 49");
/* Laid out like the stride group 8 slots earlier, with values at 57 to 60 and counts at 61 to 64,
   so code that takes the first index of a group can handle both. */
KORVANE_STATIC_ASSERT(POSIX_ACCESS1_ACCESS == 57, "POSIX_ACCESS1_ACCESS is 57");
/* The last four integer slots, 65 to 68, hold a rank and its bytes for the fastest and then for
   the slowest; their times are in fcounters at 13 and 14. */
KORVANE_STATIC_ASSERT(POSIX_FASTEST_RANK == 65, "POSIX_FASTEST_RANK is 65");
/* Indices 0 to 7 are timestamps, four starts and then four ends in the same order, so an end is
   its start plus 4: POSIX_F_READ_START_TIMESTAMP is 1 and POSIX_F_READ_END_TIMESTAMP is 5. The
   read, write and meta times follow at 8, 9 and 10. */
KORVANE_STATIC_ASSERT(POSIX_F_META_TIME == 10, "POSIX_F_META_TIME is 10");
/* The last floating slot, one below the count of 17; it ends at byte 568 + 17 * 8 = 704, the end
   of the record. */
KORVANE_STATIC_ASSERT(POSIX_F_VARIANCE_RANK_BYTES == 16, "POSIX_F_VARIANCE_RANK_BYTES is 16");

#endif /* KORVANE_POSIX_LOG_FORMAT_H */
