// The shared reading layer of the tools; see korvane-log-reader.h. The record
// reader reports failures on the handle; the fold has no handle and prints its
// one message (memory ran out) to standard error itself.
#include "korvane-log-reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "korvane-kinds.h"
#include "korvane-variable-record.h"
#include "korvane-zev-logutils.h"
#include "korvane-logutils-internal.h"

namespace
{

// Size of the records of a kind that holds no count of its own: the
// registry's size of a counter record; 0 for the kinds whose size is held in
// the record and for ids without record functions.
size_t fixed_record_size(int mod_id)
{
    if (mod_id < 0 || mod_id >= KORVANE_MAX_MODULES || !mod_logutils[mod_id]) return 0;
    const korvane_kind &kind = korvane_kinds[mod_id];
    return kind.shape == KORVANE_SHAPE_COUNTERS ? static_cast<size_t>(kind.rec_size) : 0;
}

// Grows a zero-filled allocation to at least need bytes; false when memory
// runs out (the old allocation is kept).
bool grow_zeroed(void **buf, size_t *cap, size_t need)
{
    if (*buf && *cap >= need) return true;
    size_t new_cap = std::max(need, *cap * 2);
    void *p = realloc(*buf, new_cap);
    if (!p) return false;
    memset(static_cast<char *>(p) + *cap, 0, new_cap - *cap);
    *buf = p;
    *cap = new_cap;
    return true;
}

const char *module_name(int mod_id)
{
    return korvane_module_names[mod_id] ? korvane_module_names[mod_id] : "UNKNOWN";
}

} // namespace

int korvane_record_buffer_reserve(korvane_record_buffer *rb, size_t need)
{
    if (!rb->buf) rb->cap = 0;
    return grow_zeroed(&rb->buf, &rb->cap, std::max(need, (size_t)KORVANE_MERGE_REC_BUF_SZ)) ? 0
                                                                                             : -1;
}

void korvane_record_buffer_free(korvane_record_buffer *rb)
{
    free(rb->buf);
    rb->buf = nullptr;
    rb->cap = 0;
}

size_t korvane_record_size(int mod_id, const void *rec)
{
    if (mod_id < 0 || mod_id >= KORVANE_MAX_MODULES || !mod_logutils[mod_id]) return 0;
    switch (korvane_kinds[mod_id].shape) {
    case KORVANE_SHAPE_COUNTED_TAIL:
        return korvane_tail_record_size(static_cast<korvane_module_id>(mod_id), rec);
    case KORVANE_SHAPE_TRACE:
        return zev_record_size(static_cast<const zev_file_record *>(rec));
    default:
        return fixed_record_size(mod_id);
    }
}

int korvane_read_record(korvane_fd fd, int mod_id, korvane_record_buffer *rb)
{
    if (mod_id < 0 || mod_id >= KORVANE_MAX_MODULES || !mod_logutils[mod_id]) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: no log utility handlers defined for module %d.\n", mod_id);
        return -1;
    }
    auto get_record = mod_logutils[mod_id]->log_get_record;

    // A counter record is read straight into the buffer; a record whose size
    // it holds itself is read at its own size first, so that nothing is ever
    // read past the end of the buffer, and then moved in.
    if (size_t fixed = fixed_record_size(mod_id)) {
        if (korvane_record_buffer_reserve(rb, fixed + KORVANE_AGG_STATE_SIZE) < 0) {
            korvane_log_fail(fd, KORVANE_STATUS_NOMEM,
                             "Error: failed to allocate memory for a %s record.\n",
                             module_name(mod_id));
            return -1;
        }
        void *buf = rb->buf;
        return get_record(fd, &buf);
    }

    void *rec = nullptr;
    int ret = get_record(fd, &rec);
    if (ret != 1) return ret;
    const size_t size = korvane_record_size(mod_id, rec);
    if (korvane_record_buffer_reserve(rb, size + KORVANE_AGG_STATE_SIZE) < 0) {
        korvane_log_fail(fd, KORVANE_STATUS_NOMEM,
                         "Error: failed to allocate memory for a %s record.\n",
                         module_name(mod_id));
        free(rec);
        return -1;
    }
    memcpy(rb->buf, rec, size);
    free(rec);
    return 1;
}

int korvane_aggregate_fold(int mod_id, korvane_aggregate *agg, korvane_record_buffer *work)
{
    const size_t size = korvane_record_size(mod_id, work->buf);
    if (korvane_record_buffer_reserve(work, size + KORVANE_AGG_STATE_SIZE) < 0) {
        fprintf(stderr, "Error: failed to allocate memory for a %s record.\n", module_name(mod_id));
        return -1;
    }
    if (!agg->rec) agg->cap = 0;
    // The aggregate holds the largest record folded in (an MDHIM aggregate
    // keeps the longest server histogram).
    if (!grow_zeroed(&agg->rec, &agg->cap, size)) {
        fprintf(stderr, "Error: failed to allocate memory for a %s aggregate record.\n",
                module_name(mod_id));
        return -1;
    }

    // The aggregation function keeps its running state behind the incoming
    // record. That state belongs to this aggregate: it is put there before the
    // fold and taken back after, so aggregates of several files folded in
    // turn through one buffer never mix their variances.
    unsigned char *behind = static_cast<unsigned char *>(work->buf) + size;
    const korvane_record_id id = static_cast<korvane_base_record *>(work->buf)->id;
    const int init_flag = agg->members == 0;
    memcpy(behind, agg->state, KORVANE_AGG_STATE_SIZE);
    mod_logutils[mod_id]->log_agg_records(work->buf, agg->rec, init_flag);
    memcpy(agg->state, behind, KORVANE_AGG_STATE_SIZE);
    if (init_flag) {
        auto *base = static_cast<korvane_base_record *>(agg->rec);
        base->id = id;
        base->rank = -1;
    }
    agg->members++;
    return 0;
}

void korvane_aggregate_free(korvane_aggregate *agg)
{
    free(agg->rec);
    memset(agg, 0, sizeof *agg);
}
