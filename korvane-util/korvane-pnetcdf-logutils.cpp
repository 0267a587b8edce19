// PnetCDF records in the util library: the kind's tables for the shared
// counter-record machinery, and its function table.
#include "korvane-pnetcdf-logutils.h"

#include "korvane-counter-record.h"

// Describes PnetCDF records to the shared counter-record code through constant tables, and wraps
// that code in the six functions a module table needs. Each wrapper passes its arguments on with
// the tables its operation uses: the record kind for reading, writing, printing and diffing, the
// text tables for the description, and the kind plus the merge rules for aggregation. No state
// changes here, so a new counter or format version means editing tables, not functions.
const char *const pnetcdf_counter_names[PNETCDF_NUM_INDICES + 1] = {
    PNETCDF_COUNTERS(KORVANE_COUNTER_NAME)};
const char *const pnetcdf_f_counter_names[PNETCDF_F_NUM_INDICES + 1] = {
    PNETCDF_F_COUNTERS(KORVANE_COUNTER_NAME)};

namespace
{

using namespace korvane::records;

// Version 1 records (48 bytes) hold only an open and a close timestamp, the
// current open start and close end.
constexpr int fcounters = first_counter_slot + PNETCDF_NUM_INDICES;
// The move has to come before the fills. The old close end sits at fcounters + 1 and shifts two
// slots to fcounters + 3, which opens slots 1 and 2 for the two new timestamps. Filling first
// would overwrite it. The -1.0 marks a time that version 1 never recorded.
constexpr upgrade_op v1_to_v2[] = {
    move_remainder(fcounters + 1, 2),
    fill_double(fcounters + PNETCDF_F_CLOSE_START_TIMESTAMP, -1.0),
    fill_double(fcounters + PNETCDF_F_OPEN_END_TIMESTAMP, -1.0),
};

constexpr version_layout versions[] = {
    {1, 48, v1_to_v2, count_of(v1_to_v2)},
    {2, sizeof(korvane_pnetcdf_file), nullptr, 0},
};

const counter_kind kind = {
    KORVANE_PNETCDF_MOD,
    "PNETCDF", // print name
    "PNetCDF", // name in the version message
    sizeof(korvane_pnetcdf_file),
    PNETCDF_NUM_INDICES,
    PNETCDF_F_NUM_INDICES,
    pnetcdf_counter_names,
    pnetcdf_f_counter_names,
    -1, // no unsigned counter
    versions,
    count_of(versions),
    false,   // reports an unknown version
    nullptr, // every stored record is kept
};

const char *const description[] = {
    "#   PNETCDF_INDEP_OPENS: PNETCDF independent file open operation counts.",
    "#   PNETCDF_COLL_OPENS: PNETCDF collective file open operation counts.",
    "#   PNETCDF_F_*_START_TIMESTAMP: timestamp of first PNETCDF file open/close.",
    "#   PNETCDF_F_*_END_TIMESTAMP: timestamp of last PNETCDF file open/close.",
};

const char *const warning_v1[] = {
    "\n# WARNING: PNETCDF module log format version 1 does not support the following counters:",
    "# - PNETCDF_F_CLOSE_START_TIMESTAMP",
    "# - PNETCDF_F_OPEN_END_TIMESTAMP",
};
// The two leading numbers are the first and last log version that get the text, so only version 1
// prints it.
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
};

constexpr int_rule_range int_rules[] = {
    {PNETCDF_INDEP_OPENS, PNETCDF_COLL_OPENS, int_rule::sum},
};
// Each range runs from its first to its last index inclusive, so it relies on the two start
// timestamps being neighbours in the counter list, and likewise the two end timestamps.
constexpr float_rule_range float_rules[] = {
    {PNETCDF_F_OPEN_START_TIMESTAMP, PNETCDF_F_CLOSE_START_TIMESTAMP, float_rule::first_start},
    {PNETCDF_F_OPEN_END_TIMESTAMP, PNETCDF_F_CLOSE_END_TIMESTAMP, float_rule::last_end},
};
const aggregation_rules rules = {
    int_rules,   count_of(int_rules),
    float_rules, count_of(float_rules),
    nullptr,     0,
    nullptr,     nullptr,
    0,
};

} // namespace

int korvane_log_get_pnetcdf_file(korvane_fd fd, void **buf_p)
{
    return get_counter_record(kind, fd, buf_p);
}

int korvane_log_put_pnetcdf_file(korvane_fd fd, void *buf)
{
    return put_counter_record(kind, fd, buf);
}

void korvane_log_print_pnetcdf_file(void *rec, char *file_name, char *mnt_pt, char *fs_type)
{
    print_counter_record(kind, rec, file_name, mnt_pt, fs_type);
}

void korvane_log_print_pnetcdf_description(int ver)
{
    print_counter_description("PNETCDF", description, count_of(description), warnings,
                              count_of(warnings), ver);
}

void korvane_log_print_pnetcdf_file_diff(void *rec1, char *name1, void *rec2, char *name2)
{
    print_counter_diff(kind, rec1, name1, rec2, name2);
}

void korvane_log_agg_pnetcdf_files(void *rec, void *agg_rec, int init_flag)
{
    aggregate_counter_record(kind, rules, rec, agg_rec, init_flag);
}

// Entries are matched by position. All six signatures differ, so two swapped entries would not
// compile.
const struct korvane_mod_logutil_funcs pnetcdf_logutils = {
    korvane_log_get_pnetcdf_file,        korvane_log_put_pnetcdf_file,
    korvane_log_print_pnetcdf_file,      korvane_log_print_pnetcdf_description,
    korvane_log_print_pnetcdf_file_diff, korvane_log_agg_pnetcdf_files,
};
