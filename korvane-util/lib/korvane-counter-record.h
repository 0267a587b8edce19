/*
 * Counter records: the record shapes KORVANE_SHAPE_COUNTERS (base record,
 * signed 64-bit counters, doubles: POSIX, MPI-IO, STDIO, HDF5, PnetCDF, BG/Q)
 * and KORVANE_SHAPE_COUNTED_TAIL (the same followed by counted int64 entries:
 * Lustre, MDHIM), and the machinery that every such kind uses: reading with
 * step-by-step version upgrade and byte swapping, writing, the print line,
 * the diff, the description frame and the aggregation rules.
 *
 * A kind is its registry entry (korvane-kinds.h: names, size, combine rules)
 * and a counter_kind (stored versions, description); its unit declares only
 * those tables and names its public entry points with
 * KORVANE_COUNTER_KIND_FUNCTIONS.
 *
 * Internal to the util library (C++).
 */
#ifndef KORVANE_COUNTER_RECORD_H
#define KORVANE_COUNTER_RECORD_H

#include <cstddef>
#include <cstdint>

#include "korvane-kinds.h"
#include "korvane-logutils.h"

namespace korvane::records
{

// Older records are converted in a zero-filled scratch area of this size; no
// version of any counter kind is larger.
constexpr int upgrade_scratch_size = 1024;
constexpr int upgrade_scratch_slots = upgrade_scratch_size / 8;

// Number of entries of a constant table, as the int the tables below take.
template <class T, size_t N> constexpr int count_of(const T (&)[N])
{
    return static_cast<int>(N);
}

// Slot of the first integer counter; slot 0 is the id, slot 1 the rank.
constexpr int first_counter_slot = 2;

// One operation of a version step. Positions are 8-byte slots of the record
// as it stands at that point of the conversion.
struct upgrade_op {
    enum kind_t : uint8_t { move, fill_int, fill_double } kind;
    int16_t slot;  // move: first slot of the remainder; fill: the slot written
    int16_t shift; // move: places up (> 0) or down (< 0)
    int64_t int_value;
    double double_value;
};

// Move every slot from `slot` to the current end of the record by `shift`
// places; the record grows or shrinks by that much.
constexpr upgrade_op move_remainder(int slot, int shift)
{
    return {upgrade_op::move, static_cast<int16_t>(slot), static_cast<int16_t>(shift), 0, 0.0};
}
constexpr upgrade_op fill_int(int slot, int64_t value)
{
    return {upgrade_op::fill_int, static_cast<int16_t>(slot), 0, value, 0.0};
}
constexpr upgrade_op fill_double(int slot, double value)
{
    return {upgrade_op::fill_double, static_cast<int16_t>(slot), 0, 0, value};
}

// One stored version of a kind: its record size and the operations that turn
// a record of this version into one of the next version (none for the
// current version, or where the next version has the same layout).
struct version_layout {
    int version;
    int stored_size;
    const upgrade_op *to_next;
    int to_next_count;
};

// A block of warning lines printed when the log's module version lies in
// [min_version, max_version].
struct description_warning {
    int min_version;
    int max_version;
    const char *const *lines;
    int line_count;
};

// A counter kind as the util library reads it: its registry entry (id, name,
// size, counter names, combine rules) and what only the util library needs
// (stored versions, the description, the messages).
struct counter_kind {
    korvane_module_id mod_id;
    const char *version_name; // in "Error: Invalid %s module version number (got %d)\n"
    // versions[i] describes version i + 1; the last entry is the current one.
    const version_layout *versions;
    int version_count;
    // A kind whose reader rejects an unknown version silently (BG/Q).
    bool silent_on_bad_version;
    // Optional filter applied to each stored record before conversion; a
    // record for which it returns false is skipped and the next one read.
    // `swap` says whether the stored bytes are of the other byte order.
    bool (*keep_stored)(const unsigned char *stored, int version, bool swap);
    // The description: its title, lines and version warnings.
    const char *description_title;
    const char *const *description;
    int description_count;
    const struct description_warning *warnings;
    int warning_count;
    // The kind's own aggregation; null: by the registry's combine rules.
    void (*aggregate)(void *rec, void *agg_rec, int init_flag);
    // A kind with a counted tail whose version the region reader alone
    // checks (MDHIM): any version it lets through is read as the current one.
    bool version_checked_by_region_reader = false;

    const korvane_kind &entry() const { return korvane_kinds[mod_id]; }
    int rec_size() const { return entry().rec_size; }
};

// ---- reading and writing ----

// Converts the stored record of `version` in `scratch` (upgrade_scratch_size
// bytes, zero beyond the stored bytes) into the current layout. `filled`
// (upgrade_scratch_slots entries, false on entry) comes back true for every
// slot of the result that holds a fill value written by the conversion.
// Returns the size of the converted record.
int upgrade_stored_record(const counter_kind &kind, int version, unsigned char *scratch,
                          bool *filled);

// Byte-reverses every 8-byte field of a current-layout record except the
// slots marked in `filled` (may be null: swap everything).
void swap_counter_record(const counter_kind &kind, void *rec, const bool *filled);

// ---- printing ----

void print_counter_record(const counter_kind &kind, const void *rec, const char *file_name,
                          const char *mnt_pt, const char *fs_type);
void print_counter_diff(const counter_kind &kind, const void *rec1, const char *name1,
                        const void *rec2, const char *name2);

// Prints "\n# description of <title> counters:" and the lines, then the
// warnings that apply to `version`, in table order; each line ends with a
// newline.
void print_counter_description(const counter_kind &kind, int version);

// ---- aggregation ----

// Running variance state (Welford): count, mean, sum of squared deviations.
struct var_t {
    double n;
    double M;
    double S;
};

// Folds `rec` into `agg`. May clear merged common-value slots of `rec` and
// writes the variance state (two var_t, time then bytes) into the 48 bytes
// after the record, which the caller's buffer must hold.
void aggregate_counter_record(const counter_kind &kind, void *rec, void *agg, int init_flag);

// The top-four merge on its own: folds the incoming four values and counts of
// `rec_counters` into those of `agg_counters`.
void top_four_merge(const korvane_top_four &rule, int64_t *rec_counters, int64_t *agg_counters);

// The six record functions of a kind, for the kind's table in mod_logutils.
int get_counter_record(const counter_kind &kind, korvane_fd fd, void **buf_p);
int put_counter_record(const counter_kind &kind, korvane_fd fd, void *buf);
void aggregate_kind(const counter_kind &kind, void *rec, void *agg, int init_flag);

} // namespace korvane::records

/* Defines the table `table` of the counter kind `kind` (a counter_kind) and
 * the kind's public entry points under the names given, in the table's
 * order: get, put, print, description, diff, aggregate. Each forwards to the
 * shared machinery; nothing about a kind is written here but its names. */
#define KORVANE_COUNTER_KIND_FUNCTIONS(table, kind, get, put, print, describe, diff, agg)          \
    int get(korvane_fd fd, void **buf_p)                                                           \
    {                                                                                              \
        return korvane::records::get_counter_record(kind, fd, buf_p);                              \
    }                                                                                              \
    int put(korvane_fd fd, void *buf)                                                              \
    {                                                                                              \
        return korvane::records::put_counter_record(kind, fd, buf);                                \
    }                                                                                              \
    void print(void *rec, char *file_name, char *mnt_pt, char *fs_type)                            \
    {                                                                                              \
        korvane::records::print_counter_record(kind, rec, file_name, mnt_pt, fs_type);             \
    }                                                                                              \
    void describe(int ver)                                                                         \
    {                                                                                              \
        korvane::records::print_counter_description(kind, ver);                                    \
    }                                                                                              \
    void diff(void *rec1, char *name1, void *rec2, char *name2)                                    \
    {                                                                                              \
        korvane::records::print_counter_diff(kind, rec1, name1, rec2, name2);                      \
    }                                                                                              \
    void agg(void *rec, void *agg_rec, int init_flag)                                              \
    {                                                                                              \
        korvane::records::aggregate_kind(kind, rec, agg_rec, init_flag);                           \
    }                                                                                              \
    const struct korvane_mod_logutil_funcs table = {get, put, print, describe, diff, agg};

#endif
