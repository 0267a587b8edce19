// The POSIX module's bookkeeping below the wrappers: the descriptor table
// with its open file descriptions, and the counting rules of one call. See
// korvane-posix-internal.h for the contracts; the module mutex is held by
// every caller here except posix_fd_maybe_tracked's.
#include <search.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "korvane-posix-internal.h"

// ---- the descriptor table ---------------------------------------------------

posix_open_file **posix_fd_chunks[POSIX_FD_CHUNKS];

namespace
{

// The slot of fd, its chunk allocated when missing and create is set.
posix_open_file **fd_slot(int fd, bool create)
{
    if (posix_open_file **slot = posix_fd_slot(fd)) return slot;
    if (!create || fd < 0 || fd >= POSIX_FD_LIMIT) return nullptr;
    auto *chunk =
        static_cast<posix_open_file **>(calloc(POSIX_FD_CHUNK, sizeof(posix_open_file *)));
    if (!chunk) return nullptr;
    __atomic_store_n(&posix_fd_chunks[fd / POSIX_FD_CHUNK], chunk, __ATOMIC_RELEASE);
    return &chunk[fd % POSIX_FD_CHUNK];
}

void set_slot(posix_open_file **slot, posix_open_file *of)
{
    __atomic_store_n(slot, of, __ATOMIC_RELAXED);
}

// One description kept back from the last close for the next open: a
// program that opens and closes files in turn allocates nothing.
posix_open_file *spare_description;

void release(posix_open_file *of)
{
    if (!of || --of->refs > 0) return;
    free(of->inherited_name);
    of->inherited_name = nullptr;
    if (spare_description)
        free(of);
    else
        spare_description = of;
}

posix_open_file *new_description(void)
{
    posix_open_file *of = spare_description;
    spare_description = nullptr;
    return of ? of : static_cast<posix_open_file *>(malloc(sizeof(posix_open_file)));
}

} // namespace

posix_open_file *posix_fd_open(int fd, posix_file_record_ref *file, bool append)
{
    posix_open_file **slot = fd_slot(fd, true);
    if (!slot) return nullptr;
    release(*slot);
    set_slot(slot, nullptr);
    posix_open_file *of = new_description();
    if (!of) return nullptr;
    of->file = file;
    of->offset = 0;
    of->refs = 1;
    of->append = append;
    of->inherited_name = nullptr;
    set_slot(slot, of);
    return of;
}

bool posix_fd_inherit(int fd, char *name, int64_t offset, bool append)
{
    posix_open_file *of = posix_fd_open(fd, nullptr, append);
    if (!of) {
        free(name);
        return false;
    }
    of->offset = offset;
    of->inherited_name = name;
    return true;
}

bool posix_fd_dup(int fd, posix_open_file *from)
{
    posix_open_file **slot = fd_slot(fd, true);
    if (!slot) return false;
    if (*slot == from) return true;
    from->refs++; // first, in case the slot held the last other reference
    release(*slot);
    set_slot(slot, from);
    return true;
}

posix_file_record_ref *posix_fd_close(int fd)
{
    posix_open_file **slot = fd_slot(fd, false);
    if (!slot || !*slot) return nullptr;
    posix_file_record_ref *file = (*slot)->file;
    release(*slot);
    set_slot(slot, nullptr);
    return file;
}

void posix_fd_forget(void)
{
    for (int c = 0; c < POSIX_FD_CHUNKS; c++) {
        posix_open_file **chunk = posix_fd_chunks[c];
        if (!chunk) continue;
        for (int i = 0; i < POSIX_FD_CHUNK; i++)
            set_slot(&chunk[i], nullptr);
    }
    spare_description = nullptr;
}

void posix_fd_clear(void)
{
    for (int c = 0; c < POSIX_FD_CHUNKS; c++) {
        posix_open_file **chunk = posix_fd_chunks[c];
        if (!chunk) continue;
        for (int i = 0; i < POSIX_FD_CHUNK; i++) {
            release(chunk[i]);
            set_slot(&chunk[i], nullptr);
        }
    }
}

// ---- counting rules -----------------------------------------------------------

namespace
{

// Calls of several threads are recorded in the order they take the module
// mutex, not the order in which they ended: a call recorded after a longer
// one that ended later adds no time and moves no end back.
inline void overlap_free_time(double tm1, double tm2, double *last_end, double *time)
{
    if (tm2 > *last_end) korvane_overlap_free_time(tm1, tm2, last_end, time);
}

inline void last_end(double *stamp, double tm2)
{
    if (tm2 > *stamp) *stamp = tm2;
}

inline int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Whether value is off a multiple of alignment (> 0). Alignments are
// nearly always powers of two, where a mask spares two divisions per call.
inline bool misaligned(uint64_t value, int64_t alignment)
{
    const uint64_t a = (uint64_t)alignment;
    return (a & (a - 1)) == 0 ? (value & (a - 1)) != 0 : value % a != 0;
}

// Moves a counted value with its new count into the four slots V/C. A value
// of 0 (an empty access, a repeated offset) never enters the slots.
inline void place_common(int64_t value, int freq, int64_t *V, int64_t *C)
{
    if (value == 0) return;
    // The steady state of a regular pattern: the value already leads, and a
    // growing count keeps it there.
    if (V[0] == value && C[0] <= freq) {
        C[0] = freq;
        return;
    }
    korvane_common_access_update(V, C, value, freq);
}

// A value other than the one counted last: a search of the tree (and a new
// node when there is room).
__attribute__((noinline)) void count_common_search(void **root, int *count,
                                                   korvane_common_val_counter **last, int64_t value,
                                                   int64_t *V, int64_t *C)
{
    korvane_common_val_counter *node = korvane_track_common_val_counters(root, &value, 1, count);
    if (!node) return;
    *last = node;
    place_common(value, node->freq, V, C);
}

// Counts value in the tree and moves it in the four slots V/C. Regular
// patterns repeat the value counted last, which needs no search.
__attribute__((always_inline)) inline void count_common(void **root, int *count,
                                                        korvane_common_val_counter **last,
                                                        int64_t value, int64_t *V, int64_t *C)
{
    korvane_common_val_counter *node = *last;
    if (__builtin_expect(node && node->vals[0] == value, 1)) {
        node->freq++;
        place_common(value, node->freq, V, C);
        return;
    }
    count_common_search(root, count, last, value, V, C);
}

} // namespace

int posix_size_bin(int64_t size)
{
    static constexpr int64_t bounds[] = {100,     1024,     10240,     102400,    1048576,
                                         4194304, 10485760, 104857600, 1073741824};
    for (int i = 0; i < (int)(sizeof(bounds) / sizeof(bounds[0])); i++)
        if (size <= bounds[i]) return i;
    return 9;
}

void posix_file_init(posix_file_record_ref *ref, korvane_posix_file *rec, int64_t mem_alignment,
                     int64_t file_alignment)
{
    memset(ref, 0, sizeof(*ref));
    ref->rec = rec;
    ref->next_read_offset = ref->next_write_offset = -1;
    ref->last_read_start = ref->last_write_start = -1;
    ref->mem_alignment = mem_alignment > 0 ? mem_alignment : 0;
    ref->file_alignment = file_alignment > 0 ? file_alignment : 0;
    rec->counters[POSIX_MEM_ALIGNMENT] = ref->mem_alignment;
    rec->counters[POSIX_FILE_ALIGNMENT] = ref->file_alignment;
}

void posix_file_release(posix_file_record_ref *ref)
{
    tdestroy(ref->access_root, free);
    tdestroy(ref->stride_root, free);
    ref->access_root = ref->stride_root = nullptr;
    ref->access_count = ref->stride_count = 0;
    ref->last_access = ref->last_stride = nullptr;
}

void posix_count_open(posix_file_record_ref *ref, posix_open_kind kind, bool has_mode, int64_t mode,
                      double tm1, double tm2)
{
    korvane_posix_file *rec = ref->rec;
    rec->counters[POSIX_OPENS] += 1;
    if (kind == POSIX_OPEN_DUP) rec->counters[POSIX_DUPS] += 1;
    if (kind == POSIX_OPEN_FILENO) rec->counters[POSIX_FILENOS] += 1;
    if (has_mode) rec->counters[POSIX_MODE] = mode;
    korvane_first_start(&rec->fcounters[POSIX_F_OPEN_START_TIMESTAMP], tm1);
    last_end(&rec->fcounters[POSIX_F_OPEN_END_TIMESTAMP], tm2);
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[POSIX_F_META_TIME]);
}

void posix_count_close(posix_file_record_ref *ref, double tm1, double tm2)
{
    korvane_posix_file *rec = ref->rec;
    korvane_first_start(&rec->fcounters[POSIX_F_CLOSE_START_TIMESTAMP], tm1);
    last_end(&rec->fcounters[POSIX_F_CLOSE_END_TIMESTAMP], tm2);
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[POSIX_F_META_TIME]);
}

void posix_count_meta(posix_file_record_ref *ref, int counter, double tm1, double tm2)
{
    ref->rec->counters[counter] += 1;
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &ref->rec->fcounters[POSIX_F_META_TIME]);
}

void posix_count_sync(posix_file_record_ref *ref, int counter, double tm1, double tm2)
{
    ref->rec->counters[counter] += 1;
    overlap_free_time(tm1, tm2, &ref->last_write_end, &ref->rec->fcounters[POSIX_F_WRITE_TIME]);
}

void posix_count_rename(posix_file_record_ref *from, posix_file_record_ref *to, double tm1,
                        double tm2)
{
    if (from) posix_count_meta(from, POSIX_RENAME_SOURCES, tm1, tm2);
    if (to) {
        posix_count_meta(to, POSIX_RENAME_TARGETS, tm1, tm2);
        if (from && to->rec->counters[POSIX_RENAMED_FROM] == 0)
            to->rec->counters[POSIX_RENAMED_FROM] = (int64_t)from->rec->base_rec.id;
    }
}

// The direction-dependent counters and state of one access.
struct posix_direction {
    int count, bytes, max_byte, consec, seq, first_bin, start_stamp, end_stamp, max_time,
        max_time_size, time;
    int64_t posix_file_record_ref::*next_offset;
    int64_t posix_file_record_ref::*last_start;
    double posix_file_record_ref::*last_time_end;
};

static constexpr posix_direction posix_read_direction = {POSIX_READS,
                                                         POSIX_BYTES_READ,
                                                         POSIX_MAX_BYTE_READ,
                                                         POSIX_CONSEC_READS,
                                                         POSIX_SEQ_READS,
                                                         POSIX_SIZE_READ_0_100,
                                                         POSIX_F_READ_START_TIMESTAMP,
                                                         POSIX_F_READ_END_TIMESTAMP,
                                                         POSIX_F_MAX_READ_TIME,
                                                         POSIX_MAX_READ_TIME_SIZE,
                                                         POSIX_F_READ_TIME,
                                                         &posix_file_record_ref::next_read_offset,
                                                         &posix_file_record_ref::last_read_start,
                                                         &posix_file_record_ref::last_read_end};

static constexpr posix_direction posix_write_direction = {POSIX_WRITES,
                                                          POSIX_BYTES_WRITTEN,
                                                          POSIX_MAX_BYTE_WRITTEN,
                                                          POSIX_CONSEC_WRITES,
                                                          POSIX_SEQ_WRITES,
                                                          POSIX_SIZE_WRITE_0_100,
                                                          POSIX_F_WRITE_START_TIMESTAMP,
                                                          POSIX_F_WRITE_END_TIMESTAMP,
                                                          POSIX_F_MAX_WRITE_TIME,
                                                          POSIX_MAX_WRITE_TIME_SIZE,
                                                          POSIX_F_WRITE_TIME,
                                                          &posix_file_record_ref::next_write_offset,
                                                          &posix_file_record_ref::last_write_start,
                                                          &posix_file_record_ref::last_write_end};

// One access in direction d (read tells which): a template, so that every
// counter index and state member is a constant of the code.
template <const posix_direction &d, bool read>
inline void count_access_in(posix_file_record_ref *ref, const posix_access *a)
{
    korvane_posix_file *rec = ref->rec;
    int64_t *c = rec->counters;
    double *f = rec->fcounters;
    const int64_t bytes = a->bytes > 0 ? a->bytes : 0;

    c[d.count] += 1;
    c[d.bytes] = saturating_add(c[d.bytes], bytes);
    if (bytes > 0 && a->offset >= 0 && a->offset + bytes - 1 > c[d.max_byte])
        c[d.max_byte] = a->offset + bytes - 1;

    // Consecutive: starts at the byte after the previous access of the same
    // direction ended; sequential: starts there or further on (so every
    // consecutive access is also sequential). The first access is neither.
    const int64_t next = ref->*d.next_offset;
    if (next >= 0 && a->offset >= 0) {
        if (a->offset == next) c[d.consec] += 1;
        if (a->offset >= next) c[d.seq] += 1;
    }
    if (a->offset >= 0) ref->*d.next_offset = a->offset + bytes;

    // Strides: from the start of the previous access of the same direction.
    const int64_t prev_start = ref->*d.last_start;
    if (prev_start >= 0 && a->offset >= 0)
        count_common(&ref->stride_root, &ref->stride_count, &ref->last_stride,
                     a->offset - prev_start, &c[POSIX_STRIDE1_STRIDE], &c[POSIX_STRIDE1_COUNT]);
    if (a->offset >= 0) ref->*d.last_start = a->offset;

    const int other = read ? KORVANE_IO_WRITE : KORVANE_IO_READ;
    if (ref->last_io_type == other) c[POSIX_RW_SWITCHES] += 1;
    ref->last_io_type = a->io_type;

    if (ref->mem_alignment > 0 && misaligned((uint64_t)(uintptr_t)a->buf, ref->mem_alignment))
        c[POSIX_MEM_NOT_ALIGNED] += 1;
    if (ref->file_alignment > 0 && a->offset >= 0 &&
        misaligned((uint64_t)a->offset, ref->file_alignment))
        c[POSIX_FILE_NOT_ALIGNED] += 1;

    c[d.first_bin + posix_size_bin(bytes)] += 1;
    count_common(&ref->access_root, &ref->access_count, &ref->last_access, bytes,
                 &c[POSIX_ACCESS1_ACCESS], &c[POSIX_ACCESS1_COUNT]);

    korvane_first_start(&f[d.start_stamp], a->tm1);
    last_end(&f[d.end_stamp], a->tm2);
    if (a->tm2 - a->tm1 > f[d.max_time]) {
        f[d.max_time] = a->tm2 - a->tm1;
        c[d.max_time_size] = bytes;
    }
    overlap_free_time(a->tm1, a->tm2, &(ref->*d.last_time_end), &f[d.time]);
}

void posix_count_access(posix_file_record_ref *ref, const posix_access *a)
{
    if (a->io_type == KORVANE_IO_READ)
        count_access_in<posix_read_direction, true>(ref, a);
    else
        count_access_in<posix_write_direction, false>(ref, a);
}

// ---- the shared-record reduction ----------------------------------------------------

namespace
{

// How the copies of a shared file's record combine (korvane_shared_record_redux).
const korvane_rule_range posix_int_rules[] = {
    {POSIX_OPENS, POSIX_RENAME_TARGETS, KORVANE_RULE_SUM},
    {POSIX_RENAMED_FROM, POSIX_MODE, KORVANE_RULE_INCOMING},
    {POSIX_BYTES_READ, POSIX_BYTES_WRITTEN, KORVANE_RULE_SUM},
    {POSIX_MAX_BYTE_READ, POSIX_MAX_BYTE_WRITTEN, KORVANE_RULE_MAX},
    {POSIX_CONSEC_READS, POSIX_MEM_NOT_ALIGNED, KORVANE_RULE_SUM},
    {POSIX_MEM_ALIGNMENT, POSIX_MEM_ALIGNMENT, KORVANE_RULE_INCOMING},
    {POSIX_FILE_NOT_ALIGNED, POSIX_FILE_NOT_ALIGNED, KORVANE_RULE_SUM},
    {POSIX_FILE_ALIGNMENT, POSIX_FILE_ALIGNMENT, KORVANE_RULE_INCOMING},
    {POSIX_SIZE_READ_0_100, POSIX_SIZE_WRITE_1G_PLUS, KORVANE_RULE_SUM},
};
const korvane_rule_range posix_float_rules[] = {
    {POSIX_F_OPEN_START_TIMESTAMP, POSIX_F_CLOSE_START_TIMESTAMP, KORVANE_RULE_FIRST_START},
    {POSIX_F_OPEN_END_TIMESTAMP, POSIX_F_CLOSE_END_TIMESTAMP, KORVANE_RULE_LAST_END},
    {POSIX_F_READ_TIME, POSIX_F_META_TIME, KORVANE_RULE_SUM},
};
const korvane_slowest_op posix_slowest_ops[] = {
    {POSIX_F_MAX_READ_TIME, POSIX_MAX_READ_TIME_SIZE},
    {POSIX_F_MAX_WRITE_TIME, POSIX_MAX_WRITE_TIME_SIZE},
};
const korvane_top_four posix_top_fours[] = {
    {POSIX_STRIDE1_STRIDE, POSIX_STRIDE1_COUNT},
    {POSIX_ACCESS1_ACCESS, POSIX_ACCESS1_COUNT},
};
const korvane_process_counters posix_process = {
    POSIX_F_READ_TIME,          POSIX_F_WRITE_TIME,        POSIX_F_META_TIME,
    POSIX_BYTES_READ,           POSIX_BYTES_WRITTEN,       POSIX_FASTEST_RANK,
    POSIX_FASTEST_RANK_BYTES,   POSIX_F_FASTEST_RANK_TIME, POSIX_SLOWEST_RANK,
    POSIX_SLOWEST_RANK_BYTES,   POSIX_F_SLOWEST_RANK_TIME, POSIX_F_VARIANCE_RANK_TIME,
    POSIX_F_VARIANCE_RANK_BYTES};

} // namespace

#define POSIX_COUNT_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))
const korvane_record_layout posix_record_layout = {(int)sizeof(korvane_posix_file),
                                                   (int)offsetof(korvane_posix_file, counters),
                                                   (int)offsetof(korvane_posix_file, fcounters),
                                                   posix_int_rules,
                                                   POSIX_COUNT_OF(posix_int_rules),
                                                   posix_float_rules,
                                                   POSIX_COUNT_OF(posix_float_rules),
                                                   posix_slowest_ops,
                                                   POSIX_COUNT_OF(posix_slowest_ops),
                                                   posix_top_fours,
                                                   POSIX_COUNT_OF(posix_top_fours),
                                                   &posix_process};
#undef POSIX_COUNT_OF
