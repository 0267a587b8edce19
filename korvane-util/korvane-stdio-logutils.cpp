// STDIO records in the util library: the kind's tables for the shared
// counter-record machinery, and its function table.
#include "korvane-stdio-logutils.h"

#include <climits>

#include "korvane-counter-record.h"

// Describes STDIO records to the shared counter-record code: names, stored layouts, explanatory
// text and the rules for merging records. The functions at the end hold no logic of their own and
// hand these tables to the shared routines, which do the reading, writing, printing, diffing and
// aggregating. The tables refer to counters by index and often by index range, so they depend on
// the order of the counter lists.
const char *const stdio_counter_names[STDIO_NUM_INDICES + 1] = {
    STDIO_COUNTERS(KORVANE_COUNTER_NAME)};
const char *const stdio_f_counter_names[STDIO_F_NUM_INDICES + 1] = {
    STDIO_F_COUNTERS(KORVANE_COUNTER_NAME)};

namespace
{

using namespace korvane::records;

// Version 1 records (240 bytes) lack STDIO_FDOPENS, the second counter.
constexpr upgrade_op v1_to_v2[] = {
    move_remainder(first_counter_slot + STDIO_FDOPENS, 1),
    fill_int(first_counter_slot + STDIO_FDOPENS, -1),
};

// Each entry gives a version, its stored record size and the steps that bring it to the next
// layout. For version 1 the steps shift everything from the old second counter onwards by one
// slot, then put -1 in the gap as the unknown fdopen count. The current version needs no steps.
constexpr version_layout versions[] = {
    {1, 240, v1_to_v2, count_of(v1_to_v2)},
    {2, sizeof(korvane_stdio_file), nullptr, 0},
};

const counter_kind kind = {
    KORVANE_STDIO_MOD,
    "STDIO", // print name
    "STDIO", // name in the version message
    sizeof(korvane_stdio_file),
    STDIO_NUM_INDICES,
    STDIO_F_NUM_INDICES,
    stdio_counter_names,
    stdio_f_counter_names,
    -1, // no unsigned counter
    versions,
    count_of(versions),
    false,   // reports an unknown version
    nullptr, // every stored record is kept
};

// Adjacent string literals join, so these 14 source lines make 10 entries. A comma added in the
// middle of a split entry would print it as two lines.
const char *const description[] = {
    "#   STDIO_{OPENS|FDOPENS|WRITES|READS|SEEKS|FLUSHES} are types of operations.",
    "#   STDIO_BYTES_*: total bytes read and written.",
    "#   STDIO_MAX_BYTE_*: highest offset byte read and written.",
    "#   STDIO_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "files).",
    "#   STDIO_*_RANK_BYTES: bytes transferred by the fastest and slowest ranks (for shared "
    "files).",
    "#   STDIO_F_*_START_TIMESTAMP: timestamp of the first call to that type of function.",
    "#   STDIO_F_*_END_TIMESTAMP: timestamp of the completion of the last call to that type of "
    "function.",
    "#   STDIO_F_*_TIME: cumulative time spent in different types of functions.",
    "#   STDIO_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared files).",
    "#   STDIO_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared files).",
};

const char *const warning_v1[] = {
    "\n# WARNING: STDIO module log format version 1 has the following limitations:",
    "# - No support for properly instrumenting fdopen operations (STDIO_FDOPENS)",
};
const char *const warning_v2[] = {
    "\n# WARNING: STDIO_OPENS counter includes STDIO_FDOPENS count",
    // One line, split in the source (the parentheses mark the missing comma
    // as meant).
    ("\n# WARNING: STDIO counters related to file offsets may be incorrect if a file is "
     "simultaneously accessed by both STDIO and POSIX (e.g., using fdopen())"),
    "# \t- Affected counters include: MAX_BYTE_{READ|WRITTEN}",
};
// The ranges do not overlap: a version 1 log gets only the first text, while version 2 and
// anything later gets the second, as INT_MAX leaves the range open.
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
    {2, INT_MAX, warning_v2, count_of(warning_v2)},
};

// Counts and byte totals add up across records, but a highest offset must not: maxima of 100 and
// 300 merge to 300, not 400. The fastest and slowest rank counters are in neither range, because
// the process rule below names them.
constexpr int_rule_range int_rules[] = {
    {STDIO_OPENS, STDIO_BYTES_READ, int_rule::sum},
    {STDIO_MAX_BYTE_READ, STDIO_MAX_BYTE_WRITTEN, int_rule::max},
};
// The rank times and variances are left out here for the same reason; adding them up would give a
// meaningless figure.
constexpr float_rule_range float_rules[] = {
    {STDIO_F_META_TIME, STDIO_F_READ_TIME, float_rule::sum},
    {STDIO_F_OPEN_START_TIMESTAMP, STDIO_F_READ_START_TIMESTAMP, float_rule::first_start},
    {STDIO_F_OPEN_END_TIMESTAMP, STDIO_F_READ_END_TIMESTAMP, float_rule::last_end},
};
// The first five entries are the inputs, a process's read, write and metadata time and its bytes
// in both directions. The rest name where the results go: rank, bytes and time of the fastest, the
// same for the slowest, then the two variances. The order is positional, and integer and
// floating-point indices are mixed, so check each entry against its list when changing it.
constexpr process_rule process = {
    STDIO_F_READ_TIME,          STDIO_F_WRITE_TIME,          STDIO_F_META_TIME,
    STDIO_BYTES_READ,           STDIO_BYTES_WRITTEN, // time and bytes
    STDIO_FASTEST_RANK,         STDIO_FASTEST_RANK_BYTES,    STDIO_F_FASTEST_RANK_TIME,
    STDIO_SLOWEST_RANK,         STDIO_SLOWEST_RANK_BYTES,    STDIO_F_SLOWEST_RANK_TIME,
    STDIO_F_VARIANCE_RANK_TIME, STDIO_F_VARIANCE_RANK_BYTES,
};
const aggregation_rules rules = {
    int_rules,   count_of(int_rules),
    float_rules, count_of(float_rules),
    nullptr,     0,
    &process,    nullptr,
    0,
};

} // namespace

int korvane_log_get_stdio_record(korvane_fd fd, void **buf_p)
{
    return get_counter_record(kind, fd, buf_p);
}

int korvane_log_put_stdio_record(korvane_fd fd, void *buf)
{
    return put_counter_record(kind, fd, buf);
}

void korvane_log_print_stdio_record(void *rec, char *file_name, char *mnt_pt, char *fs_type)
{
    print_counter_record(kind, rec, file_name, mnt_pt, fs_type);
}

void korvane_log_print_stdio_description(int ver)
{
    print_counter_description("STDIO", description, count_of(description), warnings,
                              count_of(warnings), ver);
}

void korvane_log_print_stdio_record_diff(void *rec1, char *name1, void *rec2, char *name2)
{
    print_counter_diff(kind, rec1, name1, rec2, name2);
}

void korvane_log_agg_stdio_records(void *rec, void *agg_rec, int init_flag)
{
    aggregate_counter_record(kind, rules, rec, agg_rec, init_flag);
}

// The slots are, in order, read, write, print, description, diff and aggregate.
const struct korvane_mod_logutil_funcs stdio_logutils = {
    korvane_log_get_stdio_record,        korvane_log_put_stdio_record,
    korvane_log_print_stdio_record,      korvane_log_print_stdio_description,
    korvane_log_print_stdio_record_diff, korvane_log_agg_stdio_records,
};
