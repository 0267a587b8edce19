// The record kinds with a counted tail (registry shape
// KORVANE_SHAPE_COUNTED_TAIL): Lustre records (the striping of one file, one
// OST id per stripe) and MDHIM records (put and get counters of one process
// and a histogram of the operations sent to each server). Reading, writing,
// printing and the diff are the shared counter-record machinery's; what is
// left here is each kind's description and its aggregation.
#include <string.h>

#include <algorithm>

#include "korvane-counter-record.h"
#include "korvane-lustre-logutils.h"
#include "korvane-mdhim-logutils.h"
#include "korvane-variable-record.h"

namespace
{

using namespace korvane::records;

// ---- Lustre ----

const version_layout lustre_versions[] = {
    {KORVANE_LUSTRE_VER, (int)KORVANE_LUSTRE_FIXED_SIZE, nullptr, 0}};

const char *const lustre_description[] = {
    "#   LUSTRE_OSTS: number of OSTs across the entire file system.",
    "#   LUSTRE_MDTS: number of MDTs across the entire file system.",
    "#   LUSTRE_STRIPE_OFFSET: OST ID offset specified when the file was created.",
    "#   LUSTRE_STRIPE_SIZE: stripe size for file in bytes.",
    "#   LUSTRE_STRIPE_WIDTH: number of OSTs over which the file is striped.",
    "#   LUSTRE_OST_ID_*: indices of OSTs over which the file is striped.",
};

// All records of one file share its striping, so the aggregate is the first
// record. A later record that differs (a file restriped between two merged
// runs) leaves the aggregate as it is: the aggregate's buffer was sized for the
// first record, and no one striping is more right than another.
void aggregate_lustre(void *rec, void *agg_rec, int init_flag)
{
    if (init_flag) memcpy(agg_rec, rec, korvane_tail_record_size(KORVANE_LUSTRE_MOD, rec));
}

const counter_kind lustre_kind = {
    KORVANE_LUSTRE_MOD,
    "Lustre", // name in the version message and in a cut record's message
    lustre_versions,
    count_of(lustre_versions),
    false,   // reports an unknown version
    nullptr, // every stored record is kept
    "LUSTRE",
    lustre_description,
    count_of(lustre_description),
    nullptr,
    0,
    aggregate_lustre,
};

// ---- MDHIM ----

const version_layout mdhim_versions[] = {
    {KORVANE_MDHIM_VER, (int)KORVANE_MDHIM_FIXED_SIZE, nullptr, 0}};

const char *const mdhim_description[] = {
    "#   MDHIM_PUTS: number of 'mdhim_put' function calls.",
    "#   MDHIM_GETS: number of 'mdhim_get' function calls.",
    "#   MDHIM_SERVERS: how many mdhim servers ",
    "#   MDHIM_F_PUT_TIMESTAMP: timestamp of the first call to function 'mdhim_put'.",
    "#   MDHIM_F_GET_TIMESTAMP: timestamp of the first call to function 'mdhim_get'.",
    "#   MDHIM_SERVER_N: how many operations sent to this server",
};

int64_t server_count(const korvane_mdhim_record *rec)
{
    int64_t servers = rec->counters[MDHIM_SERVERS];
    return servers > 0 ? servers : 0;
}

// Plain 64-bit sum; counts from a corrupt log may overflow, which must not be
// undefined behaviour.
int64_t wrapping_sum(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a + (uint64_t)b);
}

// MDHIM_SERVERS is the length of the record's histogram: the aggregate keeps
// the largest server count folded in (every process of a job talks to the
// same servers), so that the aggregate stays a record that can be written and
// read back with all its entries. The other per-process maxima have no
// meaning across processes and become -1.
void aggregate_mdhim(void *rec_p, void *agg_p, int init_flag)
{
    (void)init_flag; // the caller zero-fills a new aggregate
    auto *rec = (korvane_mdhim_record *)rec_p;
    auto *agg = (korvane_mdhim_record *)agg_p;

    agg->counters[MDHIM_PUTS] = wrapping_sum(agg->counters[MDHIM_PUTS], rec->counters[MDHIM_PUTS]);
    agg->counters[MDHIM_GETS] = wrapping_sum(agg->counters[MDHIM_GETS], rec->counters[MDHIM_GETS]);
    agg->counters[MDHIM_PUT_MAX_SIZE] = -1;
    agg->counters[MDHIM_GET_MAX_SIZE] = -1;
    agg->counters[MDHIM_SERVERS] = std::max(server_count(agg), server_count(rec));

    for (int i : {MDHIM_F_PUT_TIMESTAMP, MDHIM_F_GET_TIMESTAMP}) {
        double start = rec->fcounters[i];
        if (start > 0 && (agg->fcounters[i] == 0 || agg->fcounters[i] > start))
            agg->fcounters[i] = start;
    }
    agg->fcounters[MDHIM_F_PUT_MAX_DURATION] = -1.0;
    agg->fcounters[MDHIM_F_GET_MAX_DURATION] = -1.0;

    int64_t *sums = (int64_t *)((char *)agg + KORVANE_MDHIM_FIXED_SIZE);
    const int64_t *entries = (const int64_t *)((const char *)rec + KORVANE_MDHIM_FIXED_SIZE);
    for (int64_t i = 0; i < server_count(rec); i++)
        sums[i] = wrapping_sum(sums[i], entries[i]);
}

const counter_kind mdhim_kind = {
    KORVANE_MDHIM_MOD,
    "MDHIM", // name in a cut record's message
    mdhim_versions,
    count_of(mdhim_versions),
    false,   // versions newer than this library's are refused by the region reader
    nullptr, // every stored record is kept
    "MDHIM",
    mdhim_description,
    count_of(mdhim_description),
    nullptr,
    0,
    aggregate_mdhim,
    true, // the region reader checks the version
};

} // namespace

size_t korvane_lustre_record_size(const struct korvane_lustre_record *rec)
{
    return korvane_tail_record_size(KORVANE_LUSTRE_MOD, rec);
}

size_t korvane_mdhim_record_size(const struct korvane_mdhim_record *rec)
{
    return korvane_tail_record_size(KORVANE_MDHIM_MOD, rec);
}

KORVANE_COUNTER_KIND_FUNCTIONS(lustre_logutils, lustre_kind, korvane_log_get_lustre_record,
                               korvane_log_put_lustre_record, korvane_log_print_lustre_record,
                               korvane_log_print_lustre_description,
                               korvane_log_print_lustre_record_diff, korvane_log_agg_lustre_records)

KORVANE_COUNTER_KIND_FUNCTIONS(mdhim_logutils, mdhim_kind, korvane_log_get_mdhim_record,
                               korvane_log_put_mdhim_record, korvane_log_print_mdhim_record,
                               korvane_log_print_mdhim_description,
                               korvane_log_print_mdhim_record_diff, korvane_log_agg_mdhim_records)
