/*
 * The registry of record kinds: for every module id, what a record of that
 * kind is (name, current version, shape, size, counter names) and how the
 * records of one file combine into one (the runtime's shared-record
 * reduction across processes, the tools' aggregation and merge across
 * records). The runtime, the util library, the tools and the Python
 * extension read a kind from here; nothing else lists the kinds.
 *
 * A new record kind is one row of KORVANE_KINDS, its format header with its
 * counter lists, and (when its records combine) one rule table below.
 *
 * Valid C99 and C++: C sees the vocabulary, the list and the table
 * korvane_kinds; C++ also sees the rule tables as constant data, so that a
 * runtime layout built from them is statically initialised.
 */
#ifndef KORVANE_KINDS_H
#define KORVANE_KINDS_H

#include <stddef.h>
#include <stdint.h>

#include "korvane-bgq-log-format.h"
#include "korvane-hdf5-log-format.h"
#include "korvane-log-format.h"
#include "korvane-lustre-log-format.h"
#include "korvane-mdhim-log-format.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-null-log-format.h"
#include "korvane-pnetcdf-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "korvane-zev-log-format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- combine rules: one vocabulary for both halves -----------------------
 * Rules name ranges of counters (first..last, inclusive). A counter no rule
 * names is 0 in a record the runtime reduces and keeps the first record's
 * value in an aggregate of the tools. Integer sums wrap in the tools (counters
 * of a corrupt log must not stop them) and saturate in the runtime. */
enum korvane_counter_rule {
    KORVANE_RULE_SUM = 1,     /* integers and floats: the sum */
    KORVANE_RULE_MAX,         /* the larger value */
    KORVANE_RULE_INCOMING,    /* the incoming record's value */
    KORVANE_RULE_FIRST_START, /* floats: the earliest non-zero value */
    KORVANE_RULE_LAST_END,    /* floats: the latest value */
    KORVANE_RULE_SUM_KNOWN,   /* the sum; a negative total is -1 ("not recorded": records
                                 converted from an older version hold -1 there) */
    KORVANE_RULE_ANY_POSITIVE /* integers: 1 once a record holds a value above 0 */
};

struct korvane_rule_range {
    int first;
    int last;
    enum korvane_counter_rule rule;
};

/* A maximum duration and the size of the operation that took it: both come
 * from the record with the longer duration. */
struct korvane_slowest_op {
    int max_time_f;
    int size;
};

/* The four most common values: four values (each `width` consecutive
 * counters; 0 means 1) from counter `values`, their four counts from
 * `counts`, largest count first. skip_when_first_empty: a record whose first
 * value is 0 brings nothing (the tools' aggregation; the runtime's records
 * never hold a count without its value). */
struct korvane_top_four {
    int values;
    int counts;
    int width;
    int skip_when_first_empty;
};

/* Fastest and slowest process and the variance across processes, from each
 * process's time (read + write + meta time) and bytes (read + written). */
struct korvane_process_counters {
    int read_time_f, write_time_f, meta_time_f;
    int bytes_read, bytes_written;
    int fastest_rank, fastest_bytes, fastest_time_f;
    int slowest_rank, slowest_bytes, slowest_time_f;
    int variance_time_f, variance_bytes_f;
};

/* How the records of one file combine: the rules of a kind. */
struct korvane_combine_rules {
    const struct korvane_rule_range *int_rules;
    int int_rule_count;
    const struct korvane_rule_range *float_rules;
    int float_rule_count;
    const struct korvane_slowest_op *slowest_ops;
    int slowest_op_count;
    const struct korvane_top_four *top_fours;
    int top_four_count;
    const struct korvane_process_counters *process; /* null: none kept */
};

/* ---- the kinds ------------------------------------------------------------ */
enum korvane_record_shape {
    KORVANE_SHAPE_NONE = 0,     /* no kind has this module id */
    KORVANE_SHAPE_COUNTERS,     /* base record, counters, floating counters */
    KORVANE_SHAPE_COUNTED_TAIL, /* the same, then one int64 per entry counted by a counter;
                                   at least one entry is stored */
    KORVANE_SHAPE_TRACE         /* a trace header, then its segments (korvane-zev-log-format.h) */
};

struct korvane_kind {
    const char *name; /* module name as the tools print it; null for an unused id */
    int version;      /* record version this release writes */
    enum korvane_record_shape shape;
    int rec_size; /* bytes of a counter record; of the fixed part of a record
                     with a tail (without any entry); of a trace header */
    int counter_count;
    int fcounter_count;
    const char *const *counter_names;  /* counter_count names (and a last one, the count) */
    const char *const *fcounter_names; /* fcounter_count names (and the count) */
    int unsigned_counter;              /* holds a record id, printed unsigned; -1 for none */
    int tail_counter;                  /* KORVANE_SHAPE_COUNTED_TAIL: counts the entries; else -1 */
    const char *tail_prefix;           /* name of tail entry i: prefix and i */
    const struct korvane_combine_rules *combine; /* null: no rules here (see the kind's unit) */
};

/* One row per module id, in id order:
 * X(id, name, version, shape, size, counter names, floating counter names,
 *   unsigned counter, tail counter, tail prefix, combine rules) */
#define KORVANE_KINDS(X)                                                                           \
    X(KORVANE_NULL_MOD, "NULL", KORVANE_NULL_VER, KORVANE_SHAPE_COUNTERS,                          \
      sizeof(struct korvane_null_record), null_counter_names, null_f_counter_names, -1, -1, NULL,  \
      NULL)                                                                                        \
    X(KORVANE_POSIX_MOD, "POSIX", 4, KORVANE_SHAPE_COUNTERS, sizeof(struct korvane_posix_file),    \
      posix_counter_names, posix_f_counter_names, POSIX_RENAMED_FROM, -1, NULL,                    \
      &korvane::kinds::posix)                                                                      \
    X(KORVANE_MPIIO_MOD, "MPI-IO", 3, KORVANE_SHAPE_COUNTERS, sizeof(struct korvane_mpiio_file),   \
      mpiio_counter_names, mpiio_f_counter_names, -1, -1, NULL, &korvane::kinds::mpiio)            \
    X(KORVANE_H5F_MOD, "H5F", 3, KORVANE_SHAPE_COUNTERS, sizeof(struct korvane_hdf5_file),         \
      h5f_counter_names, h5f_f_counter_names, -1, -1, NULL, &korvane::kinds::h5f)                  \
    X(KORVANE_H5D_MOD, "H5D", 1, KORVANE_SHAPE_COUNTERS, sizeof(struct korvane_hdf5_dataset),      \
      h5d_counter_names, h5d_f_counter_names, -1, -1, NULL, &korvane::kinds::h5d)                  \
    X(KORVANE_PNETCDF_MOD, "PNETCDF", 2, KORVANE_SHAPE_COUNTERS,                                   \
      sizeof(struct korvane_pnetcdf_file), pnetcdf_counter_names, pnetcdf_f_counter_names, -1, -1, \
      NULL, &korvane::kinds::pnetcdf)                                                              \
    X(KORVANE_BGQ_MOD, "BG/Q", 2, KORVANE_SHAPE_COUNTERS, sizeof(struct korvane_bgq_record),       \
      bgq_counter_names, bgq_f_counter_names, -1, -1, NULL, NULL)                                  \
    X(KORVANE_LUSTRE_MOD, "LUSTRE", KORVANE_LUSTRE_VER, KORVANE_SHAPE_COUNTED_TAIL,                \
      KORVANE_LUSTRE_FIXED_SIZE, lustre_counter_names, korvane_no_counter_names, -1,               \
      LUSTRE_STRIPE_WIDTH, "LUSTRE_OST_ID_", NULL)                                                 \
    X(KORVANE_STDIO_MOD, "STDIO", 2, KORVANE_SHAPE_COUNTERS, sizeof(struct korvane_stdio_file),    \
      stdio_counter_names, stdio_f_counter_names, -1, -1, NULL, &korvane::kinds::stdio)            \
    X(ZEV_POSIX_MOD, "ZEV_POSIX", ZEV_POSIX_VER, KORVANE_SHAPE_TRACE,                              \
      sizeof(struct zev_file_record), korvane_no_counter_names, korvane_no_counter_names, -1, -1,  \
      NULL, NULL)                                                                                  \
    X(ZEV_MPIIO_MOD, "ZEV_MPIIO", ZEV_MPIIO_VER, KORVANE_SHAPE_TRACE,                              \
      sizeof(struct zev_file_record), korvane_no_counter_names, korvane_no_counter_names, -1, -1,  \
      NULL, NULL)                                                                                  \
    X(KORVANE_MDHIM_MOD, "MDHIM", KORVANE_MDHIM_VER, KORVANE_SHAPE_COUNTED_TAIL,                   \
      KORVANE_MDHIM_FIXED_SIZE, mdhim_counter_names, mdhim_f_counter_names, -1, MDHIM_SERVERS,     \
      "MDHIM_SERVER_", NULL)

/* The module names and versions by id, unused ids null / 0, from the list. */
#define KORVANE_KIND_NAME_ITEM(id, name, ...) name,
#define KORVANE_KIND_VERSION_ITEM(id, name, version, ...) version,
#define KORVANE_MODULE_NAMES_INIT                                                                  \
    {                                                                                              \
        KORVANE_KINDS(KORVANE_KIND_NAME_ITEM) NULL, NULL, NULL, NULL                               \
    }
#define KORVANE_MODULE_VERSIONS_INIT                                                               \
    {                                                                                              \
        KORVANE_KINDS(KORVANE_KIND_VERSION_ITEM) 0, 0, 0, 0                                        \
    }

/* The registry by module id (defined once, in base/korvane-kinds.cpp, which
 * both halves are built with); unused ids have shape KORVANE_SHAPE_NONE. */
extern const struct korvane_kind korvane_kinds[KORVANE_MAX_MODULES];

/* An empty name list (only the count's place) for kinds without counters. */
extern const char *const korvane_no_counter_names[1];

#ifdef __cplusplus
} /* extern "C" */

/* ---- the combine rules of the kinds whose records combine by rule ----------
 * BG/Q, Lustre and MDHIM records combine by their own code in the util
 * library (a machine configuration, a striping, a histogram); the traces do
 * not combine. */
namespace korvane::kinds
{

inline constexpr korvane_rule_range posix_int_rules[] = {
    {POSIX_OPENS, POSIX_RENAME_TARGETS, KORVANE_RULE_SUM_KNOWN},
    {POSIX_RENAMED_FROM, POSIX_RENAMED_FROM, KORVANE_RULE_INCOMING},
    // Only an open with a mode argument (a creation) sets the mode; the
    // other processes' records hold 0. The creator's mode wins (modes are
    // never negative; of two creators, the larger).
    {POSIX_MODE, POSIX_MODE, KORVANE_RULE_MAX},
    {POSIX_BYTES_READ, POSIX_BYTES_WRITTEN, KORVANE_RULE_SUM_KNOWN},
    {POSIX_MAX_BYTE_READ, POSIX_MAX_BYTE_WRITTEN, KORVANE_RULE_MAX},
    {POSIX_CONSEC_READS, POSIX_MEM_NOT_ALIGNED, KORVANE_RULE_SUM_KNOWN},
    {POSIX_MEM_ALIGNMENT, POSIX_MEM_ALIGNMENT, KORVANE_RULE_INCOMING},
    {POSIX_FILE_NOT_ALIGNED, POSIX_FILE_NOT_ALIGNED, KORVANE_RULE_SUM_KNOWN},
    {POSIX_FILE_ALIGNMENT, POSIX_FILE_ALIGNMENT, KORVANE_RULE_INCOMING},
    {POSIX_SIZE_READ_0_100, POSIX_SIZE_WRITE_1G_PLUS, KORVANE_RULE_SUM_KNOWN},
};
inline constexpr korvane_rule_range posix_float_rules[] = {
    {POSIX_F_OPEN_START_TIMESTAMP, POSIX_F_CLOSE_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {POSIX_F_OPEN_END_TIMESTAMP, POSIX_F_CLOSE_END_TIMESTAMP, KORVANE_RULE_LAST_END},
    {POSIX_F_READ_TIME, POSIX_F_META_TIME, KORVANE_RULE_SUM},
};
inline constexpr korvane_slowest_op posix_slowest_ops[] = {
    {POSIX_F_MAX_READ_TIME, POSIX_MAX_READ_TIME_SIZE},
    {POSIX_F_MAX_WRITE_TIME, POSIX_MAX_WRITE_TIME_SIZE},
};
inline constexpr korvane_top_four posix_top_fours[] = {
    {POSIX_STRIDE1_STRIDE, POSIX_STRIDE1_COUNT, 1, 0},
    {POSIX_ACCESS1_ACCESS, POSIX_ACCESS1_COUNT, 1, 0},
};
inline constexpr korvane_process_counters posix_process = {
    POSIX_F_READ_TIME,          POSIX_F_WRITE_TIME,        POSIX_F_META_TIME,
    POSIX_BYTES_READ,           POSIX_BYTES_WRITTEN,       POSIX_FASTEST_RANK,
    POSIX_FASTEST_RANK_BYTES,   POSIX_F_FASTEST_RANK_TIME, POSIX_SLOWEST_RANK,
    POSIX_SLOWEST_RANK_BYTES,   POSIX_F_SLOWEST_RANK_TIME, POSIX_F_VARIANCE_RANK_TIME,
    POSIX_F_VARIANCE_RANK_BYTES};

inline constexpr korvane_rule_range mpiio_int_rules[] = {
    {MPIIO_INDEP_OPENS, MPIIO_VIEWS, KORVANE_RULE_SUM},
    {MPIIO_MODE, MPIIO_MODE, KORVANE_RULE_INCOMING},
    {MPIIO_BYTES_READ, MPIIO_RW_SWITCHES, KORVANE_RULE_SUM},
    {MPIIO_SIZE_READ_AGG_0_100, MPIIO_SIZE_WRITE_AGG_1G_PLUS, KORVANE_RULE_SUM},
};
inline constexpr korvane_rule_range mpiio_float_rules[] = {
    {MPIIO_F_OPEN_START_TIMESTAMP, MPIIO_F_CLOSE_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {MPIIO_F_OPEN_END_TIMESTAMP, MPIIO_F_CLOSE_END_TIMESTAMP, KORVANE_RULE_LAST_END},
    {MPIIO_F_READ_TIME, MPIIO_F_META_TIME, KORVANE_RULE_SUM},
};
inline constexpr korvane_slowest_op mpiio_slowest_ops[] = {
    {MPIIO_F_MAX_READ_TIME, MPIIO_MAX_READ_TIME_SIZE},
    {MPIIO_F_MAX_WRITE_TIME, MPIIO_MAX_WRITE_TIME_SIZE},
};
inline constexpr korvane_top_four mpiio_top_fours[] = {
    {MPIIO_ACCESS1_ACCESS, MPIIO_ACCESS1_COUNT, 1, 1},
};
inline constexpr korvane_process_counters mpiio_process = {
    MPIIO_F_READ_TIME,          MPIIO_F_WRITE_TIME,        MPIIO_F_META_TIME,
    MPIIO_BYTES_READ,           MPIIO_BYTES_WRITTEN,       MPIIO_FASTEST_RANK,
    MPIIO_FASTEST_RANK_BYTES,   MPIIO_F_FASTEST_RANK_TIME, MPIIO_SLOWEST_RANK,
    MPIIO_SLOWEST_RANK_BYTES,   MPIIO_F_SLOWEST_RANK_TIME, MPIIO_F_VARIANCE_RANK_TIME,
    MPIIO_F_VARIANCE_RANK_BYTES};

inline constexpr korvane_rule_range h5f_int_rules[] = {
    {H5F_OPENS, H5F_FLUSHES, KORVANE_RULE_SUM},
    {H5F_USE_MPIIO, H5F_USE_MPIIO, KORVANE_RULE_ANY_POSITIVE},
};
inline constexpr korvane_rule_range h5f_float_rules[] = {
    {H5F_F_OPEN_START_TIMESTAMP, H5F_F_CLOSE_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {H5F_F_OPEN_END_TIMESTAMP, H5F_F_CLOSE_END_TIMESTAMP, KORVANE_RULE_LAST_END},
    {H5F_F_META_TIME, H5F_F_META_TIME, KORVANE_RULE_SUM},
};

inline constexpr korvane_rule_range h5d_int_rules[] = {
    {H5D_OPENS, H5D_POINT_SELECTS, KORVANE_RULE_SUM},
    {H5D_SIZE_READ_AGG_0_100, H5D_SIZE_WRITE_AGG_1G_PLUS, KORVANE_RULE_SUM},
    {H5D_DATASPACE_NDIMS, H5D_CHUNK_SIZE_D5, KORVANE_RULE_INCOMING},
    {H5D_USE_MPIIO_COLLECTIVE, H5D_USE_DEPRECATED, KORVANE_RULE_ANY_POSITIVE},
};
inline constexpr korvane_rule_range h5d_float_rules[] = {
    {H5D_F_OPEN_START_TIMESTAMP, H5D_F_CLOSE_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {H5D_F_OPEN_END_TIMESTAMP, H5D_F_CLOSE_END_TIMESTAMP, KORVANE_RULE_LAST_END},
    {H5D_F_READ_TIME, H5D_F_META_TIME, KORVANE_RULE_SUM},
};
inline constexpr korvane_slowest_op h5d_slowest_ops[] = {
    {H5D_F_MAX_READ_TIME, H5D_MAX_READ_TIME_SIZE},
    {H5D_F_MAX_WRITE_TIME, H5D_MAX_WRITE_TIME_SIZE},
};
// An access is a group of 11 counters (size, lengths, strides); two accesses
// are the same only if the whole groups are equal.
inline constexpr korvane_top_four h5d_top_fours[] = {
    {H5D_ACCESS1_ACCESS, H5D_ACCESS1_COUNT, H5D_ACCESS_GROUP_COUNTERS, 1},
};
inline constexpr korvane_process_counters h5d_process = {
    H5D_F_READ_TIME,          H5D_F_WRITE_TIME,        H5D_F_META_TIME,
    H5D_BYTES_READ,           H5D_BYTES_WRITTEN,       H5D_FASTEST_RANK,
    H5D_FASTEST_RANK_BYTES,   H5D_F_FASTEST_RANK_TIME, H5D_SLOWEST_RANK,
    H5D_SLOWEST_RANK_BYTES,   H5D_F_SLOWEST_RANK_TIME, H5D_F_VARIANCE_RANK_TIME,
    H5D_F_VARIANCE_RANK_BYTES};
static_assert(H5D_ACCESS2_ACCESS == H5D_ACCESS1_ACCESS + H5D_ACCESS_GROUP_COUNTERS &&
                  H5D_ACCESS4_STRIDE_D5 + 1 == H5D_ACCESS1_COUNT,
              "access groups are consecutive and followed by their counts");

inline constexpr korvane_rule_range pnetcdf_int_rules[] = {
    {PNETCDF_INDEP_OPENS, PNETCDF_COLL_OPENS, KORVANE_RULE_SUM},
};
inline constexpr korvane_rule_range pnetcdf_float_rules[] = {
    {PNETCDF_F_OPEN_START_TIMESTAMP, PNETCDF_F_CLOSE_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {PNETCDF_F_OPEN_END_TIMESTAMP, PNETCDF_F_CLOSE_END_TIMESTAMP, KORVANE_RULE_LAST_END},
};

inline constexpr korvane_rule_range stdio_int_rules[] = {
    {STDIO_OPENS, STDIO_BYTES_READ, KORVANE_RULE_SUM},
    {STDIO_MAX_BYTE_READ, STDIO_MAX_BYTE_WRITTEN, KORVANE_RULE_MAX},
};
inline constexpr korvane_rule_range stdio_float_rules[] = {
    {STDIO_F_META_TIME, STDIO_F_READ_TIME, KORVANE_RULE_SUM},
    {STDIO_F_OPEN_START_TIMESTAMP, STDIO_F_READ_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {STDIO_F_OPEN_END_TIMESTAMP, STDIO_F_READ_END_TIMESTAMP, KORVANE_RULE_LAST_END},
};
inline constexpr korvane_process_counters stdio_process = {
    STDIO_F_READ_TIME,          STDIO_F_WRITE_TIME,        STDIO_F_META_TIME,
    STDIO_BYTES_READ,           STDIO_BYTES_WRITTEN,       STDIO_FASTEST_RANK,
    STDIO_FASTEST_RANK_BYTES,   STDIO_F_FASTEST_RANK_TIME, STDIO_SLOWEST_RANK,
    STDIO_SLOWEST_RANK_BYTES,   STDIO_F_SLOWEST_RANK_TIME, STDIO_F_VARIANCE_RANK_TIME,
    STDIO_F_VARIANCE_RANK_BYTES};

template <class T, size_t N> constexpr int count_of(const T (&)[N])
{
    return static_cast<int>(N);
}

inline constexpr korvane_combine_rules posix = {
    posix_int_rules,   count_of(posix_int_rules),   posix_float_rules, count_of(posix_float_rules),
    posix_slowest_ops, count_of(posix_slowest_ops), posix_top_fours,   count_of(posix_top_fours),
    &posix_process};
inline constexpr korvane_combine_rules mpiio = {
    mpiio_int_rules,   count_of(mpiio_int_rules),   mpiio_float_rules, count_of(mpiio_float_rules),
    mpiio_slowest_ops, count_of(mpiio_slowest_ops), mpiio_top_fours,   count_of(mpiio_top_fours),
    &mpiio_process};
inline constexpr korvane_combine_rules h5f = {h5f_int_rules,   count_of(h5f_int_rules),
                                              h5f_float_rules, count_of(h5f_float_rules),
                                              nullptr,         0,
                                              nullptr,         0,
                                              nullptr};
inline constexpr korvane_combine_rules h5d = {
    h5d_int_rules,   count_of(h5d_int_rules),   h5d_float_rules, count_of(h5d_float_rules),
    h5d_slowest_ops, count_of(h5d_slowest_ops), h5d_top_fours,   count_of(h5d_top_fours),
    &h5d_process};
inline constexpr korvane_combine_rules pnetcdf = {pnetcdf_int_rules,
                                                  count_of(pnetcdf_int_rules),
                                                  pnetcdf_float_rules,
                                                  count_of(pnetcdf_float_rules),
                                                  nullptr,
                                                  0,
                                                  nullptr,
                                                  0,
                                                  nullptr};
inline constexpr korvane_combine_rules stdio = {stdio_int_rules,   count_of(stdio_int_rules),
                                                stdio_float_rules, count_of(stdio_float_rules),
                                                nullptr,           0,
                                                nullptr,           0,
                                                &stdio_process};

} // namespace korvane::kinds

#endif /* __cplusplus */

#endif /* KORVANE_KINDS_H */
