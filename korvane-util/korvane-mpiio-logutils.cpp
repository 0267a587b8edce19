// MPI-IO records in the util library: the kind's tables for the shared
// counter-record machinery, and its function table.
#include "korvane-mpiio-logutils.h"

#include <climits>

#include "korvane-counter-record.h"

// Describes MPI-IO records as constant tables and passes them to the shared counter-record
// functions, so almost no logic lives here. Reading, writing, printing and diffing go through one
// table, which carries the counter names and the steps that bring older stored records up to the
// current layout. Aggregation takes a second table that assigns merge rules to counter ranges.
// Both depend on the order of the counter enums, so a counter that is moved or inserted can change
// what a range or slot covers.
const char *const mpiio_counter_names[MPIIO_NUM_INDICES + 1] = {
    MPIIO_COUNTERS(KORVANE_COUNTER_NAME)};
const char *const mpiio_f_counter_names[MPIIO_F_NUM_INDICES + 1] = {
    MPIIO_F_COUNTERS(KORVANE_COUNTER_NAME)};

namespace
{

using namespace korvane::records;

// Versions 1 and 2 store the same 544-byte record, which lacks the close-start
// and open-end timestamps that version 3 placed among the timestamps.
constexpr int v2_fcounters = first_counter_slot + MPIIO_NUM_INDICES;
// The move has to come first: it opens a two-slot gap, and filling before it would overwrite
// stored timestamps. A 544-byte record has 68 slots; two more make 70, or 560 bytes. The value
// -1.0 marks a timestamp the old log never recorded.
constexpr upgrade_op v2_to_v3[] = {
    move_remainder(v2_fcounters + MPIIO_F_CLOSE_START_TIMESTAMP, 2),
    fill_double(v2_fcounters + MPIIO_F_CLOSE_START_TIMESTAMP, -1.0),
    fill_double(v2_fcounters + MPIIO_F_OPEN_END_TIMESTAMP, -1.0),
};

// Entry i must describe version i + 1, with the current version last. A version 1 record passes to
// version 2 unchanged and then takes the version 2 step.
constexpr version_layout versions[] = {
    {1, 544, nullptr, 0},
    {2, 544, v2_to_v3, count_of(v2_to_v3)},
    {3, sizeof(korvane_mpiio_file), nullptr, 0},
};

const counter_kind kind = {
    KORVANE_MPIIO_MOD,
    "MPI-IO", // print name
    "MPIIO",  // name in the version message
    sizeof(korvane_mpiio_file),
    MPIIO_NUM_INDICES,
    MPIIO_F_NUM_INDICES,
    mpiio_counter_names,
    mpiio_f_counter_names,
    -1, // no unsigned counter
    versions,
    count_of(versions),
    false,   // reports an unknown version
    nullptr, // every stored record is kept
};

// The printer ends each entry with a newline. Some entries are two adjacent literals joined by the
// compiler, so the commas alone decide where a line ends.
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

const char *const warning_v1[] = {
    "\n# WARNING: MPIIO module log format version 1 has the following limitations:",
    "# - MPIIO_F_WRITE_START_TIMESTAMP may not be accurate.",
};
const char *const warning_v2[] = {
    "\n# WARNING: MPIIO module log format version <=2 does not support the following counters:",
    "# - MPIIO_F_CLOSE_START_TIMESTAMP",
    "# - MPIIO_F_OPEN_END_TIMESTAMP",
};
// The ranges overlap on purpose: a version 1 log gets both blocks, version 2 only the second,
// version 3 neither.
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
    {INT_MIN, 2, warning_v2, count_of(warning_v2)},
};

// Ranges are inclusive. The mode is a setting, not a count: adding two records of mode 2 would
// give 4, a mode neither used. Counters left out here, such as the common access sizes, are
// covered by the tables below.
constexpr int_rule_range int_rules[] = {
    {MPIIO_INDEP_OPENS, MPIIO_VIEWS, int_rule::sum},
    {MPIIO_MODE, MPIIO_MODE, int_rule::last},
    {MPIIO_BYTES_READ, MPIIO_RW_SWITCHES, int_rule::sum},
    {MPIIO_SIZE_READ_AGG_0_100, MPIIO_SIZE_WRITE_AGG_1G_PLUS, int_rule::sum},
};
constexpr float_rule_range float_rules[] = {
    {MPIIO_F_OPEN_START_TIMESTAMP, MPIIO_F_CLOSE_START_TIMESTAMP, float_rule::first_start},
    {MPIIO_F_OPEN_END_TIMESTAMP, MPIIO_F_CLOSE_END_TIMESTAMP, float_rule::last_end},
    {MPIIO_F_READ_TIME, MPIIO_F_META_TIME, float_rule::sum},
};
// Each size must follow its duration. Merging 2 s for 1 MB with 5 s for 4 KB should give 5 s and 4
// KB, not the larger of each.
constexpr slowest_op_rule slowest_ops[] = {
    {MPIIO_F_MAX_READ_TIME, MPIIO_MAX_READ_TIME_SIZE},
    {MPIIO_F_MAX_WRITE_TIME, MPIIO_MAX_WRITE_TIME_SIZE},
};
constexpr process_rule process = {
    MPIIO_F_READ_TIME,          MPIIO_F_WRITE_TIME,          MPIIO_F_META_TIME,
    MPIIO_BYTES_READ,           MPIIO_BYTES_WRITTEN, // time and bytes
    MPIIO_FASTEST_RANK,         MPIIO_FASTEST_RANK_BYTES,    MPIIO_F_FASTEST_RANK_TIME,
    MPIIO_SLOWEST_RANK,         MPIIO_SLOWEST_RANK_BYTES,    MPIIO_F_SLOWEST_RANK_TIME,
    MPIIO_F_VARIANCE_RANK_TIME, MPIIO_F_VARIANCE_RANK_BYTES,
};
// Width 1 means each value is a single counter, so four sizes and then four counts are read from
// consecutive counters.
constexpr top_four_rule top_fours[] = {
    {MPIIO_ACCESS1_ACCESS, MPIIO_ACCESS1_COUNT, 1, true},
};
const aggregation_rules rules = {
    int_rules,           count_of(int_rules),   float_rules, count_of(float_rules),
    slowest_ops,         count_of(slowest_ops), &process,    top_fours,
    count_of(top_fours),
};

} // namespace

int korvane_log_get_mpiio_file(korvane_fd fd, void **buf_p)
{
    return get_counter_record(kind, fd, buf_p);
}

int korvane_log_put_mpiio_file(korvane_fd fd, void *buf)
{
    return put_counter_record(kind, fd, buf);
}

void korvane_log_print_mpiio_file(void *rec, char *file_name, char *mnt_pt, char *fs_type)
{
    print_counter_record(kind, rec, file_name, mnt_pt, fs_type);
}

void korvane_log_print_mpiio_description(int ver)
{
    print_counter_description("MPIIO", description, count_of(description), warnings,
                              count_of(warnings), ver);
}

void korvane_log_print_mpiio_file_diff(void *rec1, char *name1, void *rec2, char *name2)
{
    print_counter_diff(kind, rec1, name1, rec2, name2);
}

// The aggregate buffer needs 48 bytes beyond the record for the variance state, two sets of three
// doubles. The incoming record may also be modified, so use its common access values before this
// call.
void korvane_log_agg_mpiio_files(void *rec, void *agg_rec, int init_flag)
{
    aggregate_counter_record(kind, rules, rec, agg_rec, init_flag);
}

const struct korvane_mod_logutil_funcs mpiio_logutils = {
    korvane_log_get_mpiio_file,        korvane_log_put_mpiio_file,
    korvane_log_print_mpiio_file,      korvane_log_print_mpiio_description,
    korvane_log_print_mpiio_file_diff, korvane_log_agg_mpiio_files,
};
