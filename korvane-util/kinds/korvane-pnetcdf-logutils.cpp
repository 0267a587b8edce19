// PnetCDF records in the util library: what only this kind has (its stored
// versions, its description); the rest is the registry's entry and the
// shared counter-record machinery.
#include "korvane-pnetcdf-logutils.h"

#include "korvane-counter-record.h"

namespace
{

using namespace korvane::records;

// Version 1 records (48 bytes) hold only an open and a close timestamp, the
// current open start and close end.
constexpr int fcounters = first_counter_slot + PNETCDF_NUM_INDICES;
constexpr upgrade_op v1_to_v2[] = {
    move_remainder(fcounters + 1, 2),
    fill_double(fcounters + PNETCDF_F_CLOSE_START_TIMESTAMP, -1.0),
    fill_double(fcounters + PNETCDF_F_OPEN_END_TIMESTAMP, -1.0),
};

constexpr version_layout versions[] = {
    {1, 48, v1_to_v2, count_of(v1_to_v2)},
    {2, sizeof(korvane_pnetcdf_file), nullptr, 0},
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
const description_warning warnings[] = {
    {1, 1, warning_v1, count_of(warning_v1)},
};

const counter_kind kind = {
    KORVANE_PNETCDF_MOD,
    "PNetCDF", // name in the version message
    versions,
    count_of(versions),
    false,
    nullptr,
    "PNETCDF",
    description,
    count_of(description),
    warnings,
    count_of(warnings),
    nullptr,
};

} // namespace

KORVANE_COUNTER_KIND_FUNCTIONS(pnetcdf_logutils, kind, korvane_log_get_pnetcdf_file,
                               korvane_log_put_pnetcdf_file, korvane_log_print_pnetcdf_file,
                               korvane_log_print_pnetcdf_description,
                               korvane_log_print_pnetcdf_file_diff, korvane_log_agg_pnetcdf_files)
