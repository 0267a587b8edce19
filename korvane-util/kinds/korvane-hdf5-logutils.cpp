// HDF5 file and dataset records in the util library: what only these kinds
// have (stored versions, descriptions); the rest is the registry's entries and
// the shared counter-record machinery.
#include "korvane-hdf5-logutils.h"

#include <climits>

#include "korvane-counter-record.h"

namespace
{

using namespace korvane::records;

// ---- H5F ----

// Version 1 (40 bytes): the open count, an open and a close timestamp. The
// close timestamp moves to the close-end place; close start and open end are
// filled.
constexpr int h5f_v1_fcounters = first_counter_slot + 1;
// The move has to come first, since filling first would overwrite the stored close timestamp. With
// the timestamps counted from h5f_v1_fcounters, the close value goes from place 1 to place 3 and
// the two freed places get -1.0, so the record grows by two 8-byte slots, from 40 to 56 bytes.
constexpr upgrade_op h5f_v1_to_v2[] = {
    move_remainder(h5f_v1_fcounters + 1, 2),
    fill_double(h5f_v1_fcounters + 1, -1.0),
    fill_double(h5f_v1_fcounters + 2, -1.0),
};
// Version 2 (56 bytes): the open count and four timestamps. Version 3 added
// the flush count, the MPI-IO flag and the metadata time.
constexpr upgrade_op h5f_v2_to_v3[] = {
    move_remainder(first_counter_slot + H5F_FLUSHES, 2),
    fill_int(first_counter_slot + H5F_FLUSHES, -1),
    fill_int(first_counter_slot + H5F_USE_MPIIO, -1),
    fill_double(first_counter_slot + H5F_NUM_INDICES + H5F_F_META_TIME, -1.0),
};

// Each row pairs a stored version and its size with the steps that lead to the next row's layout,
// so a version 1 record passes through both upgrades. Old sizes are literals because the struct
// describes only the current layout; the last row needs no steps.
constexpr version_layout h5f_versions[] = {
    {1, 40, h5f_v1_to_v2, count_of(h5f_v1_to_v2)},
    {2, 56, h5f_v2_to_v3, count_of(h5f_v2_to_v3)},
    {3, sizeof(korvane_hdf5_file), nullptr, 0},
};

// An asterisk makes one line cover several counters, as in H5F_F_*_START_TIMESTAMP for both open
// and close.
const char *const h5f_description[] = {
    "#   H5F_OPENS: HDF5 file open/create operation counts.",
    "#   H5F_FLUSHES: HDF5 file flush operation counts.",
    "#   H5F_USE_MPIIO: flag indicating whether MPI-IO was used to access this file.",
    "#   H5F_F_*_START_TIMESTAMP: timestamp of first HDF5 file open/close.",
    "#   H5F_F_*_END_TIMESTAMP: timestamp of last HDF5 file open/close.",
    "#   H5F_F_META_TIME: cumulative time spent in HDF5 metadata operations.",
};
// These are the two timestamps that h5f_v1_to_v2 fills with -1.0; the list and those steps must
// agree, or a reader would take a filler for a measured value.
const char *const h5f_warning_v1[] = {
    "\n# WARNING: H5F module log format version 1 does not support the following counters:",
    "# - H5F_F_CLOSE_START_TIMESTAMP",
    "# - H5F_F_OPEN_END_TIMESTAMP",
};
// Names the three fields that h5f_v2_to_v3 fills with -1. The text says <=2 because version 1
// records go through that step as well.
const char *const h5f_warning_v2[] = {
    "\n# WARNING: H5F module log format version <=2 does not support the following counters:",
    "# \t- H5F_FLUSHES",
    "# \t- H5F_USE_MPIIO",
    "# \t- H5F_F_META_TIME",
};
// The first two values of a row are the lowest and highest log version it applies to. Version 1
// falls in both rows, version 2 only in the second, version 3 in neither.
const description_warning h5f_warnings[] = {
    {1, 1, h5f_warning_v1, count_of(h5f_warning_v1)},
    {INT_MIN, 2, h5f_warning_v2, count_of(h5f_warning_v2)},
};

// ---- H5D ----

constexpr version_layout h5d_versions[] = {
    {1, sizeof(korvane_hdf5_dataset), nullptr, 0},
};

// Entries that run over two source lines are adjacent literals joined into one string. A comma
// between the halves would split the entry in two and raise the count that h5d_kind takes from
// this array.
const char *const h5d_description[] = {
    "#   H5D_OPENS: HDF5 dataset open/create operation counts.",
    "#   H5D_READS: HDF5 dataset read operation counts.",
    "#   H5D_WRITES: HDF5 dataset write operation counts.",
    "#   H5D_FLUSHES: HDF5 dataset flush operation counts.",
    "#   H5D_BYTES_*: total bytes read and written at HDF5 dataset layer.",
    "#   H5D_RW_SWITCHES: number of times access alternated between read and write.",
    "#   H5D_*_SELECTS: number of different access selections (regular/irregular hyperslab or "
    "points).",
    "#   H5D_MAX_*_TIME_SIZE: size of the slowest read and write operations.",
    "#   H5D_SIZE_*_AGG_*: histogram of H5D total access sizes for read and write operations.",
    "#   H5D_ACCESS*_*: the four most common total accesses, in terms of size and length/stride "
    "(in last 5 dimensions).",
    "#   H5D_ACCESS*_COUNT: count of the four most common total access sizes.",
    "#   H5D_DATASPACE_NDIMS: number of dimensions in dataset's dataspace.",
    "#   H5D_DATASPACE_NPOINTS: number of points in dataset's dataspace.",
    "#   H5D_DATATYPE_SIZE: size of each dataset element.",
    "#   H5D_CHUNK_SIZE_D*: chunk size in last 5 dimensions of dataset.",
    "#   H5D_USE_MPIIO_COLLECTIVE: flag indicating whether MPI-IO collectives were used to access "
    "this dataset.",
    "#   H5D_USE_DEPRECATED: flag indicating whether deprecated H5D calls were used.",
    "#   H5D_*_RANK: rank of the processes that were the fastest and slowest at I/O (for shared "
    "datasets).",
    "#   H5D_*_RANK_BYTES: total bytes transferred at H5D layer by the fastest and slowest ranks "
    "(for shared datasets).",
    "#   H5D_F_*_START_TIMESTAMP: timestamp of first HDF5 dataset open/read/write/close.",
    "#   H5D_F_*_END_TIMESTAMP: timestamp of last HDF5 datset open/read/write/close.",
    "#   H5D_F_READ/WRITE/META_TIME: cumulative time spent in H5D read, write, or metadata "
    "operations.",
    "#   H5D_F_MAX_*_TIME: duration of the slowest H5D read and write operations.",
    "#   H5D_F_*_RANK_TIME: fastest and slowest I/O time for a single rank (for shared datasets).",
    "#   H5D_F_VARIANCE_RANK_*: variance of total I/O time and bytes moved for all ranks (for "
    "shared datasets).",
};

// The initializers are positional, so the two null pointers differ in meaning: the first says that
// no filter leaves out stored records, the last that aggregation follows the registry's rules. The
// false makes an unknown version be reported.
const counter_kind h5f_kind = {
    KORVANE_H5F_MOD,
    "H5F", // name in the version message
    h5f_versions,
    count_of(h5f_versions),
    false,
    nullptr,
    "HDF5",
    h5f_description,
    count_of(h5f_description),
    h5f_warnings,
    count_of(h5f_warnings),
    nullptr,
};
// With a single stored version there is nothing to warn about, hence the null warning table with
// count 0. "HDF5" is the same as in h5f_kind; only the name in the version message tells the two
// kinds apart there.
const counter_kind h5d_kind = {
    KORVANE_H5D_MOD,
    "H5D", // name in the version message
    h5d_versions,    count_of(h5d_versions),    false,   nullptr, "HDF5",
    h5d_description, count_of(h5d_description), nullptr, 0,       nullptr,
};

} // namespace

// The function names go in the order get, put, print, description, diff, aggregate, and must match
// the header's declarations. The macro is used outside the unnamed namespace because these
// functions are called from other files, while the kind itself stays local.
KORVANE_COUNTER_KIND_FUNCTIONS(hdf5_file_logutils, h5f_kind, korvane_log_get_hdf5_file,
                               korvane_log_put_hdf5_file, korvane_log_print_hdf5_file,
                               korvane_log_print_hdf5_file_description,
                               korvane_log_print_hdf5_file_diff, korvane_log_agg_hdf5_files)

KORVANE_COUNTER_KIND_FUNCTIONS(hdf5_dataset_logutils, h5d_kind, korvane_log_get_hdf5_dataset,
                               korvane_log_put_hdf5_dataset, korvane_log_print_hdf5_dataset,
                               korvane_log_print_hdf5_dataset_description,
                               korvane_log_print_hdf5_dataset_diff, korvane_log_agg_hdf5_datasets)
