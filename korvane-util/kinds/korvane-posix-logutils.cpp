// POSIX records in the util library: what only this kind has (its stored
// versions, the version 1 filter, its description); the rest is the
// registry's entry and the shared counter-record machinery.
#include "korvane-posix-logutils.h"

#include <climits>
#include <cstring>

#include "korvane-codec.h"
#include "korvane-counter-record.h"

namespace
{

using namespace korvane::records;

// Version 1 (680 bytes) stored four stdio counters after its sixth counter;
// they have no current counterpart and are dropped, which gives the version 2
// layout.
constexpr int v1_stdio_counters = first_counter_slot + 6;
constexpr upgrade_op v1_to_v2[] = {
    move_remainder(v1_stdio_counters + 4, -4),
};

// Versions 1 and 2 lack the close-start and open-end timestamps. Their 64
// counters are current 0 and 3 to 9, then 13 to 68.
constexpr int v2_fcounters = first_counter_slot + 64;
constexpr upgrade_op v2_to_v3[] = {
    move_remainder(v2_fcounters + POSIX_F_CLOSE_START_TIMESTAMP, 2),
    fill_double(v2_fcounters + POSIX_F_CLOSE_START_TIMESTAMP, -1.0),
    fill_double(v2_fcounters + POSIX_F_OPEN_END_TIMESTAMP, -1.0),
};

// Version 4 added the fileno, dup and rename counters.
constexpr upgrade_op v3_to_v4[] = {
    move_remainder(first_counter_slot + POSIX_FILENOS, 2),
    fill_int(first_counter_slot + POSIX_FILENOS, -1),
    fill_int(first_counter_slot + POSIX_DUPS, -1),
    move_remainder(first_counter_slot + POSIX_RENAME_SOURCES, 3),
    fill_int(first_counter_slot + POSIX_RENAME_SOURCES, -1),
    fill_int(first_counter_slot + POSIX_RENAME_TARGETS, -1),
    fill_int(first_counter_slot + POSIX_RENAMED_FROM, 0),
};

constexpr version_layout versions[] = {
    {1, 680, v1_to_v2, count_of(v1_to_v2)},
    {2, 648, v2_to_v3, count_of(v2_to_v3)},
    {3, 664, v3_to_v4, count_of(v3_to_v4)},
    {4, sizeof(korvane_posix_file), nullptr, 0},
};

// Version 1 logs come from releases that instrumented stdio streams only
// partly; records that carry stdio counts are left out (the description's
// version 1 warning says so). The counter is compared in host order: in a log
// of the other byte order a positive count can look negative when read as
// stored.
bool keep_without_stdio_counts(const unsigned char *stored, int version, bool swap)
{
    if (version != 1) return true;
    int64_t first_stdio_counter;
    std::memcpy(&first_stdio_counter, stored + 8 * v1_stdio_counters, 8);
    if (swap) swap64(&first_stdio_counter);
    return first_stdio_counter <= 0;
}

const char *const description[] = {
    "#   POSIX_*: posix operation counts.",
    "#   READS,WRITES,OPENS,SEEKS,STATS,MMAPS,SYNCS,FILENOS,DUPS are types of operations.",
    "#   POSIX_RENAME_SOURCES/TARGETS: total count file was source or target of a rename "
    "operation",
    "#   POSIX_RENAMED_FROM: Korvane record ID of the first rename source, if file was a rename "
    "target",
    "#   POSIX_MODE: mode that file was opened in.",
    "#   POSIX_BYTES_*: total bytes read and written.",
    "#   POSIX_MAX_BYTE_*: highest offset byte read and written.",
    "#   POSIX_CONSEC_*: number of exactly adjacent reads and writes.",
    "#   POSIX_SEQ_*: number of reads and writes from increasing offsets.",
    "#   POSIX_RW_SWITCHES: number of times access alternated between read and write.",
    "#   POSIX_*_ALIGNMENT: memory and file alignment.",
    "#   POSIX_*_NOT_ALIGNED: number of reads and writes that were not aligned.",
    "#   POSIX_MAX_*_TIME_SIZE: size of the slowest read and write operations.",
    "#   POSIX_SIZE_*_*: histogram of read and write access sizes.",
    "#   POSIX_STRIDE*_STRIDE: the four most common strides detected.",
    "#   POSIX_STRIDE*_COUNT: count of the four most common strides.",
    "#   POSIX_ACCESS*_ACCESS: the four most common access sizes.",
    "#   POSIX_ACCESS*_COUNT: count of the four most common access sizes.",
    "#   POSIX_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "files).",
    "#   POSIX_*_RANK_BYTES: bytes transferred by the fastest and slowest ranks (for shared "
    "files).",
    "#   POSIX_F_*_START_TIMESTAMP: timestamp of first open/read/write/close.",
    "#   POSIX_F_*_END_TIMESTAMP: timestamp of last open/read/write/close.",
    "#   POSIX_F_READ/WRITE/META_TIME: cumulative time spent in read, write, or metadata "
    "operations.",
    "#   POSIX_F_MAX_*_TIME: duration of the slowest read and write operations.",
    "#   POSIX_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared files).",
    "#   POSIX_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared files).",
};

const char *const warning_v1[] = {
    "\n# WARNING: POSIX module log format version 1 has the following limitations:",
    // One line, split in the source (the parentheses mark the missing comma
    // as meant).
    ("# - Korvane version 3.1.0 and earlier had only partial instrumentation of stdio stream I/O "
     "functions."),
    "#   File records with stdio counters present will be omitted from output.",
    "#   Use korvane-logutils < 3.1.0 to retrieve those records.",
};
const char *const warning_v2[] = {
    "\n# WARNING: POSIX module log format version <=2 has the following limitations:",
    "# - No support for the following timers:",
    "# \t- POSIX_F_CLOSE_START_TIMESTAMP",
    "# \t- POSIX_F_OPEN_END_TIMESTAMP",
};
const char *const warning_v3[] = {
    "\n# WARNING: POSIX module log format version <=3 has the following limitations:",
    ("# - No support for the following counters to properly instrument dup, fileno, and rename "
     "operations:"),
    "# \t- POSIX_FILENOS",
    "# \t- POSIX_DUPS",
    "# \t- POSIX_RENAME_SOURCES",
    "# \t- POSIX_RENAME_TARGETS",
    "# \t- POSIX_RENAMED_FROM",
};
const char *const warning_v4[] = {
    "\n# WARNING: POSIX_OPENS counter includes both POSIX_FILENOS and POSIX_DUPS counts",
    "\n# WARNING: POSIX counters related to file offsets may be incorrect if a file is "
    "simultaneously accessed by both POSIX and STDIO (e.g., using fileno())",
    "# \t- Affected counters include: MAX_BYTE_{READ|WRITTEN}, CONSEC_{READS|WRITES}, "
    "SEQ_{READS|WRITES}, {MEM|FILE}_NOT_ALIGNED, STRIDE*_STRIDE",
};
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
    {INT_MIN, 2, warning_v2, count_of(warning_v2)},
    {INT_MIN, 3, warning_v3, count_of(warning_v3)},
    {4, INT_MAX, warning_v4, count_of(warning_v4)},
};

const counter_kind kind = {
    KORVANE_POSIX_MOD,
    "POSIX", // name in the version message
    versions,
    count_of(versions),
    false, // reports an unknown version
    keep_without_stdio_counts,
    "POSIX",
    description,
    count_of(description),
    warnings,
    count_of(warnings),
    nullptr, // aggregates by the registry's rules
};

} // namespace

KORVANE_COUNTER_KIND_FUNCTIONS(posix_logutils, kind, korvane_log_get_posix_file,
                               korvane_log_put_posix_file, korvane_log_print_posix_file,
                               korvane_log_print_posix_description,
                               korvane_log_print_posix_file_diff, korvane_log_agg_posix_files)
