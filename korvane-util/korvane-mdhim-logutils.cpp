// MDHIM records: put and get counters of one process and a histogram of the
// operations sent to each server. A record with N servers is 88 + 8 * N bytes;
// the stored head (96 bytes) always carries the first histogram entry, so a
// server count below 1 is read and written as the head alone, which keeps
// every later record of the region in step.
#include "korvane-mdhim-logutils.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "korvane-codec.h"
#include "korvane-counter-record.h"
#include "korvane-variable-record.h"

const char *const mdhim_counter_names[MDHIM_NUM_INDICES + 1] = {
    MDHIM_COUNTERS(KORVANE_COUNTER_NAME)};
const char *const mdhim_f_counter_names[MDHIM_F_NUM_INDICES + 1] = {
    MDHIM_F_COUNTERS(KORVANE_COUNTER_NAME)};

namespace
{

namespace records = korvane::records;

const char module_name[] = "MDHIM";
const char server_name_prefix[] = "MDHIM_SERVER_";

// The fixed part of a record (base record, counters and doubles, without the
// histogram) prints and compares like any counter record.
const records::version_layout head_versions[] = {
    {KORVANE_MDHIM_VER, (int)KORVANE_MDHIM_FIXED_SIZE, nullptr, 0}};
const records::counter_kind head_kind = {KORVANE_MDHIM_MOD,
                                         module_name,
                                         "MDHIM",
                                         (int)KORVANE_MDHIM_FIXED_SIZE,
                                         MDHIM_NUM_INDICES,
                                         MDHIM_F_NUM_INDICES,
                                         mdhim_counter_names,
                                         mdhim_f_counter_names,
                                         -1,
                                         head_versions,
                                         1,
                                         false,
                                         nullptr};

const char *const description_lines[] = {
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

// The histogram is declared with one entry, so its entries are reached from
// the record's start rather than through that array.
int64_t *histogram(korvane_mdhim_record *rec)
{
    return (int64_t *)((char *)rec + KORVANE_MDHIM_FIXED_SIZE);
}

// Plain 64-bit sum; counts from a corrupt log may overflow, which must not be
// undefined behaviour.
int64_t wrapping_sum(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a + (uint64_t)b);
}

} // namespace

size_t korvane_mdhim_record_size(const struct korvane_mdhim_record *rec)
{
    int64_t servers = server_count(rec);
    return KORVANE_MDHIM_RECORD_SIZE(servers > 1 ? servers : 1);
}

// Versions newer than this library's are refused by the region reader.
int korvane_log_get_mdhim_record(korvane_fd fd, void **buf_p)
{
    if (fd->mod_map[KORVANE_MDHIM_MOD].len == 0) return 0;

    korvane_mdhim_record head;
    int got = korvane_log_get_mod(fd, KORVANE_MDHIM_MOD, &head, (int)sizeof head);
    if (got < 0) return -1;
    if (got < (int)sizeof head) return 0;
    if (fd->swap_flag) swap64_array(&head, sizeof head / 8);

    int64_t servers = head.counters[MDHIM_SERVERS];
    uint64_t more = servers > 1 ? (uint64_t)(servers - 1) : 0;
    // A count beyond any machine's memory saturates; the tail reader refuses it.
    uint64_t tail = more > UINT64_MAX / sizeof(int64_t) ? UINT64_MAX : more * sizeof(int64_t);
    if (korvane_read_record_tail(fd, KORVANE_MDHIM_MOD, &head, sizeof head, tail, buf_p, "MDHIM") <
        0)
        return -1;
    if (fd->swap_flag) swap64_array(histogram((korvane_mdhim_record *)*buf_p) + 1, more);
    return 1;
}

int korvane_log_put_mdhim_record(korvane_fd fd, void *buf)
{
    auto *rec = (korvane_mdhim_record *)buf;
    return korvane_write_record(fd, KORVANE_MDHIM_MOD, rec, korvane_mdhim_record_size(rec),
                                KORVANE_MDHIM_VER);
}

void korvane_log_print_mdhim_record(void *rec_p, char *file_name, char *mnt_pt, char *fs_type)
{
    auto *rec = (korvane_mdhim_record *)rec_p;
    records::print_counter_record(head_kind, rec, file_name, mnt_pt, fs_type);
    const int64_t *entries = histogram(rec);
    char name[KORVANE_TAIL_NAME_MAX + 1];
    for (int64_t i = 0; i < server_count(rec); i++) {
        korvane_tail_entry_name(name, server_name_prefix, i);
        korvane_print_int_line("", module_name, &rec->base_rec, name, entries[i], file_name, mnt_pt,
                               fs_type);
    }
}

void korvane_log_print_mdhim_description(int ver)
{
    records::print_counter_description(module_name, description_lines,
                                       (int)(sizeof description_lines / sizeof *description_lines),
                                       nullptr, 0, ver);
}

void korvane_log_print_mdhim_record_diff(void *rec1_p, char *name1, void *rec2_p, char *name2)
{
    auto *rec1 = (korvane_mdhim_record *)rec1_p;
    auto *rec2 = (korvane_mdhim_record *)rec2_p;
    const korvane_base_record *base1 = rec1 ? &rec1->base_rec : nullptr;
    const korvane_base_record *base2 = rec2 ? &rec2->base_rec : nullptr;
    records::print_counter_diff(head_kind, rec1, name1, rec2, name2);
    korvane_diff_tail(module_name, server_name_prefix, base1, rec1 ? histogram(rec1) : nullptr,
                      rec1 ? server_count(rec1) : 0, name1, base2, rec2 ? histogram(rec2) : nullptr,
                      rec2 ? server_count(rec2) : 0, name2);
}

// MDHIM_SERVERS is the length of the record's histogram: the aggregate keeps
// the largest server count folded in (every process of a job talks to the
// same servers), so that the aggregate stays a record that can be written and
// read back with all its entries. The other per-process maxima have no
// meaning across processes and become -1.
void korvane_log_agg_mdhim_records(void *rec_p, void *agg_p, int init_flag)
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

    int64_t *sums = histogram(agg);
    const int64_t *entries = histogram(rec);
    for (int64_t i = 0; i < server_count(rec); i++)
        sums[i] = wrapping_sum(sums[i], entries[i]);
}

const struct korvane_mod_logutil_funcs mdhim_logutils = {
    korvane_log_get_mdhim_record,        korvane_log_put_mdhim_record,
    korvane_log_print_mdhim_record,      korvane_log_print_mdhim_description,
    korvane_log_print_mdhim_record_diff, korvane_log_agg_mdhim_records,
};
