// STDIO records in the util library: what only this kind has (its stored
// versions, its description); the rest is the registry's entry and the
// shared counter-record machinery.
#include "korvane-stdio-logutils.h"

#include <climits>

#include "korvane-counter-record.h"

namespace
{

using namespace korvane::records;

// Version 1 records (240 bytes) lack STDIO_FDOPENS, the second counter.
constexpr upgrade_op v1_to_v2[] = {
    move_remainder(first_counter_slot + STDIO_FDOPENS, 1),
    fill_int(first_counter_slot + STDIO_FDOPENS, -1),
};

constexpr version_layout versions[] = {
    {1, 240, v1_to_v2, count_of(v1_to_v2)},
    {2, sizeof(korvane_stdio_file), nullptr, 0},
};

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
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
    {2, INT_MAX, warning_v2, count_of(warning_v2)},
};

const counter_kind kind = {
    KORVANE_STDIO_MOD,
    "STDIO", // name in the version message
    versions,
    count_of(versions),
    false,
    nullptr,
    "STDIO",
    description,
    count_of(description),
    warnings,
    count_of(warnings),
    nullptr,
};

} // namespace

KORVANE_COUNTER_KIND_FUNCTIONS(stdio_logutils, kind, korvane_log_get_stdio_record,
                               korvane_log_put_stdio_record, korvane_log_print_stdio_record,
                               korvane_log_print_stdio_description,
                               korvane_log_print_stdio_record_diff, korvane_log_agg_stdio_records)
