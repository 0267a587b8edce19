// BG/Q records in the util library: the kind's tables for the shared
// counter-record machinery, its own aggregation, and its function table.
#include "korvane-bgq-logutils.h"

#include <cstring>

#include "korvane-counter-record.h"

const char *const bgq_counter_names[BGQ_NUM_INDICES + 1] = {BGQ_COUNTERS(KORVANE_COUNTER_NAME)};
const char *const bgq_f_counter_names[BGQ_F_NUM_INDICES + 1] = {
    BGQ_F_COUNTERS(KORVANE_COUNTER_NAME)};

namespace
{

using namespace korvane::records;

// Version 1 records (120 bytes) carry one more 8-byte field right after the
// base record; it has no current counterpart and is dropped.
constexpr upgrade_op v1_to_v2[] = {
    move_remainder(first_counter_slot + 1, -1),
};

constexpr version_layout versions[] = {
    {1, 120, v1_to_v2, count_of(v1_to_v2)},
    {2, sizeof(korvane_bgq_record), nullptr, 0},
};

const counter_kind kind = {
    KORVANE_BGQ_MOD,
    "BG/Q", // print name
    "BG/Q", // not printed: an unknown version is rejected silently
    sizeof(korvane_bgq_record),
    BGQ_NUM_INDICES,
    BGQ_F_NUM_INDICES,
    bgq_counter_names,
    bgq_f_counter_names,
    -1, // no unsigned counter
    versions,
    count_of(versions),
    true,    // rejects an unknown version without a message
    nullptr, // every stored record is kept
};

const char *const description[] = {
    "#   BGQ_CSJOBID: BGQ control system job ID.",
    "#   BGQ_NNODES: number of BGQ compute nodes for this job.",
    "#   BGQ_RANKSPERNODE: number of MPI ranks per compute node.",
    "#   BGQ_DDRPERNODE: size in MB of DDR3 per compute node.",
    "#   BGQ_INODES: number of BGQ I/O nodes for this job.",
    "#   BGQ_*NODES: dimension of A, B, C, D, & E dimensions of torus.",
    "#   BGQ_TORUSENABLED: which dimensions of the torus are enabled.",
    "#   BGQ_F_TIMESTAMP: timestamp when the BGQ data was collected.",
};

} // namespace

int korvane_log_get_bgq_rec(korvane_fd fd, void **buf_p)
{
    return get_counter_record(kind, fd, buf_p);
}

int korvane_log_put_bgq_rec(korvane_fd fd, void *buf)
{
    return put_counter_record(kind, fd, buf);
}

void korvane_log_print_bgq_rec(void *rec, char *file_name, char *mnt_pt, char *fs_type)
{
    print_counter_record(kind, rec, file_name, mnt_pt, fs_type);
}

void korvane_log_print_bgq_description(int)
{
    print_counter_description("BGQ", description, count_of(description), nullptr, 0, 0);
}

void korvane_log_print_bgq_rec_diff(void *rec1, char *name1, void *rec2, char *name2)
{
    print_counter_diff(kind, rec1, name1, rec2, name2);
}

// A BG/Q aggregate describes one machine configuration: the first record's,
// with its I/O node count set to -1. A later record that reports another
// configuration has no place in it; every counter on which the two disagree
// becomes -1 (unknown) instead of keeping a value that holds for only part
// of the records.
void korvane_log_agg_bgq_recs(void *rec, void *agg_rec, int init_flag)
{
    const auto *in = static_cast<const korvane_bgq_record *>(rec);
    auto *agg = static_cast<korvane_bgq_record *>(agg_rec);
    if (init_flag) {
        std::memcpy(agg, in, sizeof *agg);
        agg->counters[BGQ_INODES] = -1;
        return;
    }
    for (int i = 0; i < BGQ_NUM_INDICES; i++)
        if (i != BGQ_INODES && in->counters[i] != agg->counters[i]) agg->counters[i] = -1;
}

const struct korvane_mod_logutil_funcs bgq_logutils = {
    korvane_log_get_bgq_rec,           korvane_log_put_bgq_rec,        korvane_log_print_bgq_rec,
    korvane_log_print_bgq_description, korvane_log_print_bgq_rec_diff, korvane_log_agg_bgq_recs,
};
