/*
 * Counter records: the record shape shared by the POSIX, MPI-IO, STDIO, HDF5,
 * PnetCDF and BG/Q kinds (base record, signed 64-bit counters, doubles), and
 * the machinery that every such kind uses: reading with step-by-step version
 * upgrade and byte swapping, writing, the print line, the diff, the
 * description frame and the aggregation rules.
 *
 * A kind is described by constant tables (counter_kind, aggregation_rules);
 * its unit only declares those tables and hands them to these functions.
 *
 * Internal to the util library (C++).
 */
#ifndef KORVANE_COUNTER_RECORD_H
#define KORVANE_COUNTER_RECORD_H

#include <cstddef>
#include <cstdint>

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

struct counter_kind {
    korvane_module_id mod_id;
    const char *print_name;   // first column of every print line ("MPI-IO")
    const char *version_name; // in "Error: Invalid %s module version number (got %d)\n"
    int rec_size;
    int counter_count;
    int fcounter_count;
    const char *const *counter_names;
    const char *const *fcounter_names;
    int unsigned_counter; // printed with %lu (it holds a record id); -1 for none
    // versions[i] describes version i + 1; the last entry is the current one.
    const version_layout *versions;
    int version_count;
    // A kind whose reader rejects an unknown version silently (BG/Q).
    bool silent_on_bad_version;
    // Optional filter applied to each stored record before conversion; a
    // record for which it returns false is skipped and the next one read.
    // `swap` says whether the stored bytes are of the other byte order.
    bool (*keep_stored)(const unsigned char *stored, int version, bool swap);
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

// log_get_record and log_put_record of a counter kind.
int get_counter_record(const counter_kind &kind, korvane_fd fd, void **buf_p);
int put_counter_record(const counter_kind &kind, korvane_fd fd, void *buf);

// ---- printing ----

void print_counter_record(const counter_kind &kind, const void *rec, const char *file_name,
                          const char *mnt_pt, const char *fs_type);
void print_counter_diff(const counter_kind &kind, const void *rec1, const char *name1,
                        const void *rec2, const char *name2);

// A block of warning lines printed when the log's module version lies in
// [min_version, max_version].
struct description_warning {
    int min_version;
    int max_version;
    const char *const *lines;
    int line_count;
};

// Prints "\n# description of <title> counters:" and the lines, then the
// warnings that apply to `version`, in table order; each line ends with a
// newline.
void print_counter_description(const char *title, const char *const *lines, int line_count,
                               const description_warning *warnings, int warning_count, int version);

// ---- aggregation ----

enum class int_rule : uint8_t {
    sum,         // plain 64-bit addition
    clamped_sum, // addition; a negative result is stored as -1
    last,        // the incoming record's value
    max,         // the larger value
    flag,        // 1 once an incoming value is greater than 0
};

enum class float_rule : uint8_t {
    sum,
    first_start, // earliest non-zero start
    last_end,    // latest end
};

struct int_rule_range {
    int first;
    int last; // inclusive
    int_rule rule;
};

struct float_rule_range {
    int first;
    int last; // inclusive
    float_rule rule;
};

// A maximum duration and the size of the operation that took it.
struct slowest_op_rule {
    int max_time_fcounter;
    int size_counter;
};

// Fastest and slowest process and the variance of time and bytes across the
// aggregated records. time = read + write + meta time (added in that order),
// bytes = bytes read + bytes written.
struct process_rule {
    int read_time, write_time, meta_time; // floating counters
    int bytes_read, bytes_written;        // counters
    int fastest_rank, fastest_bytes, fastest_time_f;
    int slowest_rank, slowest_bytes, slowest_time_f;
    int variance_time_f, variance_bytes_f;
};

// Four most common values: four values (each `width` consecutive counters)
// starting at `values` and four counts starting at `counts`.
struct top_four_rule {
    int values;
    int counts;
    int width;
    bool skip_when_first_empty; // do nothing when the incoming first value is 0
};

struct aggregation_rules {
    const int_rule_range *int_rules;
    int int_rule_count;
    const float_rule_range *float_rules;
    int float_rule_count;
    const slowest_op_rule *slowest_ops;
    int slowest_op_count;
    const process_rule *process; // null when the kind keeps no per-process counters
    const top_four_rule *top_fours;
    int top_four_count;
};

// Running variance state (Welford): count, mean, sum of squared deviations.
struct var_t {
    double n;
    double M;
    double S;
};

// Folds `rec` into `agg`. May clear merged common-value slots of `rec` and
// writes the variance state (two var_t, time then bytes) into the 48 bytes
// after the record, which the caller's buffer must hold.
void aggregate_counter_record(const counter_kind &kind, const aggregation_rules &rules, void *rec,
                              void *agg, int init_flag);

// The top-four merge on its own: folds the incoming four values and counts of
// `rec_counters` into those of `agg_counters`.
void top_four_merge(const top_four_rule &rule, int64_t *rec_counters, int64_t *agg_counters);

} // namespace korvane::records

#endif
