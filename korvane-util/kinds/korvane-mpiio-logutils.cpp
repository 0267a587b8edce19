// MPI-IO records in the util library: what only this kind has (its stored
// versions, its description); the rest is the registry's entry and the
// shared counter-record machinery.
#include "korvane-mpiio-logutils.h"

#include <climits>

#include "korvane-counter-record.h"

namespace
{

using namespace korvane::records;

// Versions 1 and 2 store the same 544-byte record, which lacks the close-start
// and open-end timestamps that version 3 placed among the timestamps.
constexpr int v2_fcounters = first_counter_slot + MPIIO_NUM_INDICES;
// The later timestamps move up two slots before the gap is filled; the other order would destroy
// two stored values. The integer counters stay in place. v2_fcounters is built from the current
// MPIIO_NUM_INDICES, so these steps hold only while version 2 and the current layout have the same
// number of integer counters.
constexpr upgrade_op v2_to_v3[] = {
    move_remainder(v2_fcounters + MPIIO_F_CLOSE_START_TIMESTAMP, 2),
    fill_double(v2_fcounters + MPIIO_F_CLOSE_START_TIMESTAMP, -1.0),
    fill_double(v2_fcounters + MPIIO_F_OPEN_END_TIMESTAMP, -1.0),
};

// Version 1 has no steps because its layout already equals version 2's; its records then take the
// version 2 steps. Those add two 8-byte slots, 544 + 16 = 560 bytes.
constexpr version_layout versions[] = {
    {1, 544, nullptr, 0},
    {2, 544, v2_to_v3, count_of(v2_to_v3)},
    {3, sizeof(korvane_mpiio_file), nullptr, 0},
};

// Literals without a comma between them form one entry, so the array has fewer entries than source
// lines.
const char *const description[] = {
    "#   MPIIO_INDEP_*: MPI independent operation counts.",
    "#   MPIIO_COLL_*: MPI collective operation counts.",
    "#   MPIIO_SPLIT_*: MPI split collective operation counts.",
    "#   MPIIO_NB_*: MPI non blocking operation counts.",
    "#   READS,WRITES,and OPENS are types of operations.",
    "#   MPIIO_SYNCS: MPI file sync operation counts.",
    "#   MPIIO_HINTS: number of times MPI hints were used.",
    "#   MPIIO_VIEWS: number of times MPI file views were used.",
    "#   MPIIO_MODE: MPI-IO access mode that file was opened with.",
    "#   MPIIO_BYTES_*: total bytes read and written at MPI-IO layer.",
    "#   MPIIO_RW_SWITCHES: number of times access alternated between read and write.",
    "#   MPIIO_MAX_*_TIME_SIZE: size of the slowest read and write operations.",
    "#   MPIIO_SIZE_*_AGG_*: histogram of MPI datatype total sizes for read and write operations.",
    "#   MPIIO_ACCESS*_ACCESS: the four most common total access sizes.",
    "#   MPIIO_ACCESS*_COUNT: count of the four most common total access sizes.",
    "#   MPIIO_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "files).",
    "#   MPIIO_*_RANK_BYTES: total bytes transferred at MPI-IO layer by the fastest and slowest "
    "ranks (for shared files).",
    "#   MPIIO_F_*_START_TIMESTAMP: timestamp of first MPI-IO open/read/write/close.",
    "#   MPIIO_F_*_END_TIMESTAMP: timestamp of last MPI-IO open/read/write/close.",
    "#   MPIIO_F_READ/WRITE/META_TIME: cumulative time spent in MPI-IO read, write, or metadata "
    "operations.",
    "#   MPIIO_F_MAX_*_TIME: duration of the slowest MPI-IO read and write operations.",
    "#   MPIIO_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared files).",
    "#   MPIIO_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared files).",
};

// This concerns the accuracy of a value, not a missing field: no upgrade step touches the write
// start timestamp, so it is shown as stored and this text is the only hint.
const char *const warning_v1[] = {
    "\n# WARNING: MPIIO module log format version 1 has the following limitations:",
    "# - MPIIO_F_WRITE_START_TIMESTAMP may not be accurate.",
};
// Lists exactly the timestamps that v2_to_v3 sets to -1.0, and has to change together with it.
const char *const warning_v2[] = {
    "\n# WARNING: MPIIO module log format version <=2 does not support the following counters:",
    "# - MPIIO_F_CLOSE_START_TIMESTAMP",
    "# - MPIIO_F_OPEN_END_TIMESTAMP",
};
// The version ranges overlap on purpose: a version 1 log matches both rows, a version 2 log only
// the second, and version 3 none.
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
    {INT_MIN, 2, warning_v2, count_of(warning_v2)},
};

// Fields are matched by position. The null after false means no record filter, and the final null
// leaves aggregation to the registry's rules.
const counter_kind kind = {
    KORVANE_MPIIO_MOD,
    "MPIIO", // name in the version message
    versions,
    count_of(versions),
    false,
    nullptr,
    "MPIIO",
    description,
    count_of(description),
    warnings,
    count_of(warnings),
    nullptr,
};

} // namespace

// The kind supplies no aggregation of its own, yet korvane_log_agg_mpiio_files is still named
// here, as the table needs all six entries.
KORVANE_COUNTER_KIND_FUNCTIONS(mpiio_logutils, kind, korvane_log_get_mpiio_file,
                               korvane_log_put_mpiio_file, korvane_log_print_mpiio_file,
                               korvane_log_print_mpiio_description,
                               korvane_log_print_mpiio_file_diff, korvane_log_agg_mpiio_files)
