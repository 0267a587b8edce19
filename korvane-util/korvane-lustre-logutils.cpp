// Lustre records: the striping of one file, a fixed head and one OST id per
// stripe. A record of width N is 56 + 8 * N bytes; the stored head (64 bytes)
// always carries the first OST id, so a width below 1 is read and written as
// the head alone, which keeps every later record of the region in step.
#include "korvane-lustre-logutils.h"

#include <stdio.h>
#include <string.h>

#include "korvane-codec.h"
#include "korvane-counter-record.h"
#include "korvane-variable-record.h"
#include "korvane-logutils-internal.h"

const char *const lustre_counter_names[LUSTRE_NUM_INDICES + 1] = {
    LUSTRE_COUNTERS(KORVANE_COUNTER_NAME)};

namespace
{

namespace records = korvane::records;

const char module_name[] = "LUSTRE";
const char ost_name_prefix[] = "LUSTRE_OST_ID_";

// The fixed part of a record (base record and counters, without the OST ids)
// prints and compares like any counter record.
const records::version_layout head_versions[] = {
    {KORVANE_LUSTRE_VER, (int)KORVANE_LUSTRE_FIXED_SIZE, nullptr, 0}};
const records::counter_kind head_kind = {KORVANE_LUSTRE_MOD,
                                         module_name,
                                         "Lustre",
                                         (int)KORVANE_LUSTRE_FIXED_SIZE,
                                         LUSTRE_NUM_INDICES,
                                         0,
                                         lustre_counter_names,
                                         nullptr,
                                         -1,
                                         head_versions,
                                         1,
                                         false,
                                         nullptr};

const char *const description_lines[] = {
    "#   LUSTRE_OSTS: number of OSTs across the entire file system.",
    "#   LUSTRE_MDTS: number of MDTs across the entire file system.",
    "#   LUSTRE_STRIPE_OFFSET: OST ID offset specified when the file was created.",
    "#   LUSTRE_STRIPE_SIZE: stripe size for file in bytes.",
    "#   LUSTRE_STRIPE_WIDTH: number of OSTs over which the file is striped.",
    "#   LUSTRE_OST_ID_*: indices of OSTs over which the file is striped.",
};

// OST ids a record holds; the array is declared with one element, so the ids
// are reached from the record's start rather than through that array.
int64_t stripe_width(const korvane_lustre_record *rec)
{
    int64_t width = rec->counters[LUSTRE_STRIPE_WIDTH];
    return width > 0 ? width : 0;
}

OST_ID *ost_ids(korvane_lustre_record *rec)
{
    return (OST_ID *)((char *)rec + KORVANE_LUSTRE_FIXED_SIZE);
}

} // namespace

size_t korvane_lustre_record_size(const struct korvane_lustre_record *rec)
{
    int64_t width = stripe_width(rec);
    return KORVANE_LUSTRE_RECORD_SIZE(width > 1 ? width : 1);
}

int korvane_log_get_lustre_record(korvane_fd fd, void **buf_p)
{
    if (fd->mod_map[KORVANE_LUSTRE_MOD].len == 0) return 0;
    if (fd->mod_ver[KORVANE_LUSTRE_MOD] != KORVANE_LUSTRE_VER) {
        korvane_log_fail(fd, KORVANE_STATUS_VERSION,
                         "Error: Invalid Lustre module version number (got %d)\n",
                         (int)fd->mod_ver[KORVANE_LUSTRE_MOD]);
        return -1;
    }

    korvane_lustre_record head;
    int got = korvane_log_get_mod(fd, KORVANE_LUSTRE_MOD, &head, (int)sizeof head);
    if (got < 0) return -1;
    if (got < (int)sizeof head) return 0;
    if (fd->swap_flag) swap64_array(&head, sizeof head / 8);

    int64_t width = head.counters[LUSTRE_STRIPE_WIDTH];
    uint64_t more = width > 1 ? (uint64_t)(width - 1) : 0;
    // A width beyond any machine's memory saturates; the tail reader refuses it.
    uint64_t tail = more > UINT64_MAX / sizeof(OST_ID) ? UINT64_MAX : more * sizeof(OST_ID);
    if (korvane_read_record_tail(fd, KORVANE_LUSTRE_MOD, &head, sizeof head, tail, buf_p,
                                 "Lustre") < 0)
        return -1;
    if (fd->swap_flag) swap64_array(ost_ids((korvane_lustre_record *)*buf_p) + 1, more);
    return 1;
}

int korvane_log_put_lustre_record(korvane_fd fd, void *buf)
{
    auto *rec = (korvane_lustre_record *)buf;
    return korvane_write_record(fd, KORVANE_LUSTRE_MOD, rec, korvane_lustre_record_size(rec),
                                KORVANE_LUSTRE_VER);
}

void korvane_log_print_lustre_record(void *rec_p, char *file_name, char *mnt_pt, char *fs_type)
{
    auto *rec = (korvane_lustre_record *)rec_p;
    records::print_counter_record(head_kind, rec, file_name, mnt_pt, fs_type);
    const OST_ID *ids = ost_ids(rec);
    char name[KORVANE_TAIL_NAME_MAX + 1];
    for (int64_t i = 0; i < stripe_width(rec); i++) {
        korvane_tail_entry_name(name, ost_name_prefix, i);
        korvane_print_int_line("", module_name, &rec->base_rec, name, ids[i], file_name, mnt_pt,
                               fs_type);
    }
}

void korvane_log_print_lustre_description(int ver)
{
    records::print_counter_description(module_name, description_lines,
                                       (int)(sizeof description_lines / sizeof *description_lines),
                                       nullptr, 0, ver);
}

void korvane_log_print_lustre_record_diff(void *rec1_p, char *name1, void *rec2_p, char *name2)
{
    auto *rec1 = (korvane_lustre_record *)rec1_p;
    auto *rec2 = (korvane_lustre_record *)rec2_p;
    const korvane_base_record *base1 = rec1 ? &rec1->base_rec : nullptr;
    const korvane_base_record *base2 = rec2 ? &rec2->base_rec : nullptr;
    records::print_counter_diff(head_kind, rec1, name1, rec2, name2);
    korvane_diff_tail(module_name, ost_name_prefix, base1, rec1 ? ost_ids(rec1) : nullptr,
                      rec1 ? stripe_width(rec1) : 0, name1, base2, rec2 ? ost_ids(rec2) : nullptr,
                      rec2 ? stripe_width(rec2) : 0, name2);
}

// All records of one file share its striping, so the aggregate is the first
// record. A later record that differs (a file restriped between two merged
// runs) leaves the aggregate as it is: the aggregate's buffer was sized for the
// first record, and no one striping is more right than another.
void korvane_log_agg_lustre_records(void *rec, void *agg_rec, int init_flag)
{
    if (init_flag) memcpy(agg_rec, rec, korvane_lustre_record_size((korvane_lustre_record *)rec));
}

const struct korvane_mod_logutil_funcs lustre_logutils = {
    korvane_log_get_lustre_record,        korvane_log_put_lustre_record,
    korvane_log_print_lustre_record,      korvane_log_print_lustre_description,
    korvane_log_print_lustre_record_diff, korvane_log_agg_lustre_records,
};
