// BG/Q records in the util library: what only this kind has (its stored
// versions, its description, its aggregation); the rest is the registry's
// entry and the shared counter-record machinery.
#include "korvane-bgq-logutils.h"

#include <cstring>

#include "korvane-counter-record.h"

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

// A BG/Q aggregate describes one machine configuration: the first record's,
// with its I/O node count set to -1. A later record that reports another
// configuration has no place in it; every counter on which the two disagree
// becomes -1 (unknown) instead of keeping a value that holds for only part
// of the records.
void aggregate_bgq(void *rec, void *agg_rec, int init_flag)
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

const counter_kind kind = {
    KORVANE_BGQ_MOD,
    "BG/Q", // name in the version message
    versions,        count_of(versions),    true,    nullptr, "BGQ",
    description,     count_of(description), nullptr, 0,       aggregate_bgq,
};

} // namespace

KORVANE_COUNTER_KIND_FUNCTIONS(bgq_logutils, kind, korvane_log_get_bgq_rec, korvane_log_put_bgq_rec,
                               korvane_log_print_bgq_rec, korvane_log_print_bgq_description,
                               korvane_log_print_bgq_rec_diff, korvane_log_agg_bgq_recs)
