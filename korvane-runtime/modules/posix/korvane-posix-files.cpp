// The POSIX module's bookkeeping below the wrappers: the descriptor table
// with its open file descriptions, and the counting rules of one call. See
// korvane-posix-internal.h for the contracts; the module mutex is held by
// every caller here except posix_fd_maybe_tracked's.
#include <errno.h>
#include <search.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "korvane-posix-access.h"
#include "korvane-posix-internal.h"

// ---- the descriptor table ---------------------------------------------------

posix_open_file **posix_fd_chunks[POSIX_FD_CHUNKS];

namespace
{

// The slot of fd, its chunk allocated when missing and create is set.
posix_open_file **fd_slot(int fd, bool create)
{
    // The lookup comes first, so an existing chunk is returned as it is and an allocation happens
    // only after a miss.
    if (posix_open_file **slot = posix_fd_slot(fd)) return slot;
    if (!create || fd < 0 || fd >= POSIX_FD_LIMIT) return nullptr;
    auto *chunk =
        static_cast<posix_open_file **>(calloc(POSIX_FD_CHUNK, sizeof(posix_open_file *)));
    if (!chunk) return nullptr;
    // The release store publishes the chunk only after calloc has zeroed it, so a thread that
    // reads the table without the mutex and acquires the pointer finds empty slots.
    __atomic_store_n(&posix_fd_chunks[fd / POSIX_FD_CHUNK], chunk, __ATOMIC_RELEASE);
    return &chunk[fd % POSIX_FD_CHUNK];
}

void set_slot(posix_open_file **slot, posix_open_file *of)
{
    // Atomic so that a reader without the mutex sees either the old or the new pointer whole.
    // Relaxed order promises nothing about the fields behind that pointer.
    __atomic_store_n(slot, of, __ATOMIC_RELAXED);
}

// One description kept back from the last close for the next open: a
// program that opens and closes files in turn allocates nothing.
posix_open_file *spare_description;

// Gives up one reference; a null description is accepted. The last reference frees the inherited
// name and keeps the block as the spare, or frees it when a spare is already held. The caller's
// slot still points at the description afterwards, so the caller must overwrite it.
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

// The fields hold leftovers of an earlier use or raw malloc memory, so the caller has to set every
// one of them. Null when memory runs out.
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
    // Emptied before the allocation: if that fails, the slot must not keep pointing at a
    // description just released. Releasing first also lets new_description reuse that block.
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

// Takes ownership of name, which must come from malloc: it is freed here on failure, otherwise by
// release with the last reference. The description starts without a file record.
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

// Both descriptors then share one description, and with it one offset and append flag. A
// descriptor duplicated onto itself takes no extra reference, since its slot still counts once.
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

// The file is read before release, which may free the description. Null means either an untracked
// descriptor or an inherited one that has no record yet.
posix_file_record_ref *posix_fd_close(int fd)
{
    posix_open_file **slot = fd_slot(fd, false);
    if (!slot || !*slot) return nullptr;
    posix_file_record_ref *file = (*slot)->file;
    release(*slot);
    set_slot(slot, nullptr);
    return file;
}

// Unlike posix_fd_clear, this drops the pointers without touching the descriptions or calling
// free. The chunks stay in place, empty.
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

// Each slot gives back its own reference, so a description shared by three descriptors goes away
// at the third. The chunks and one spare description remain for later opens.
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
// The rule of one access is inline in korvane-posix-access.h (its rare steps in
// korvane-posix-access.cpp); the rules of the other calls are here.

namespace
{

void overlap_free_time(double tm1, double tm2, double *last_end, double *time)
{
    posix_overlap_free_time(tm1, tm2, last_end, time);
}

void stamp_last_end(double *stamp, double tm2)
{
    posix_last_end(stamp, tm2);
}

} // namespace

// Bins run from 0 to 9, upper bounds included: 100 gives 0, 101 gives 1, 4096 gives 2, and a size
// above 1073741824 gives 9.
int posix_size_bin(int64_t size)
{
    return posix_size_bin_inline(size);
}

// Overwrites ref without freeing anything, so it must not hold trees from earlier use;
// posix_file_release comes first.
void posix_file_init(posix_file_record_ref *ref, korvane_posix_file *rec, int64_t mem_alignment,
                     int64_t file_alignment)
{
    memset(ref, 0, sizeof(*ref));
    ref->rec = rec;
    // -1 means no access yet. With 0, a first read at offset 0 would count as consecutive and
    // sequential, and would add a stride.
    ref->next_read_offset = ref->next_write_offset = -1;
    ref->last_read_start = ref->last_write_start = -1;
    // An alignment of 0 turns the matching check off in posix_count_rw, which also keeps a zero
    // divisor out of it.
    ref->mem_alignment = mem_alignment > 0 ? mem_alignment : 0;
    ref->file_alignment = file_alignment > 0 ? file_alignment : 0;
    rec->counters[POSIX_MEM_ALIGNMENT] = ref->mem_alignment;
    rec->counters[POSIX_FILE_ALIGNMENT] = ref->file_alignment;
}

void posix_file_release(posix_file_record_ref *ref)
{
    for (posix_common_tree *t : {&ref->strides, &ref->accesses}) {
        tdestroy(t->root, free);
        memset(t, 0, sizeof(*t));
    }
    // A zero count makes posix_count_common miss its shortcut, so the next value is searched for
    // in the emptied tree instead of being added to a count whose node is gone.
    ref->last_stride = ref->last_access = posix_common_last{0, 0};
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
    stamp_last_end(&rec->fcounters[POSIX_F_OPEN_END_TIMESTAMP], tm2);
    // Opens, closes and other metadata calls share last_meta_end, so overlapping calls are not
    // charged twice: with a last end of 5.0, a call from 3.0 to 4.0 adds nothing.
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[POSIX_F_META_TIME]);
}

void posix_count_close(posix_file_record_ref *ref, double tm1, double tm2)
{
    korvane_posix_file *rec = ref->rec;
    korvane_first_start(&rec->fcounters[POSIX_F_CLOSE_START_TIMESTAMP], tm1);
    stamp_last_end(&rec->fcounters[POSIX_F_CLOSE_END_TIMESTAMP], tm2);
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &rec->fcounters[POSIX_F_META_TIME]);
}

POSIX_HOT void posix_count_meta(posix_file_record_ref *ref, int counter, double tm1, double tm2)
{
    ref->rec->counters[counter] += 1;
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &ref->rec->fcounters[POSIX_F_META_TIME]);
}

void posix_count_meta_time(posix_file_record_ref *ref, double tm1, double tm2)
{
    overlap_free_time(tm1, tm2, &ref->last_meta_end, &ref->rec->fcounters[POSIX_F_META_TIME]);
}

// Charged to write time and measured against last_write_end, so a sync that overlaps a write of
// the same file does not count the shared span again.
void posix_count_sync(posix_file_record_ref *ref, int counter, double tm1, double tm2)
{
    ref->rec->counters[counter] += 1;
    overlap_free_time(tm1, tm2, &ref->last_write_end, &ref->rec->fcounters[POSIX_F_WRITE_TIME]);
}

// Either side may be null when it is not recorded; the other is still counted, with the full
// duration of the call.
void posix_count_rename(posix_file_record_ref *from, posix_file_record_ref *to, double tm1,
                        double tm2)
{
    if (from) posix_count_meta(from, POSIX_RENAME_SOURCES, tm1, tm2);
    if (to) {
        posix_count_meta(to, POSIX_RENAME_TARGETS, tm1, tm2);
        // Zero stands for no source yet, so the first one stays: after a to c and then b to c, the
        // record of c still names a.
        if (from && to->rec->counters[POSIX_RENAMED_FROM] == 0)
            to->rec->counters[POSIX_RENAMED_FROM] = (int64_t)from->rec->base_rec.id;
    }
}

void posix_count_access(posix_file_record_ref *ref, const posix_access *a)
{
    // Any type other than a read is counted as a write. The branch picks a template instance, so
    // the direction is fixed at compile time inside the rule.
    if (a->io_type == KORVANE_IO_READ)
        posix_count_rw<true>(ref, a->offset, a->bytes, a->buf, a->tm1, a->tm2);
    else
        posix_count_rw<false>(ref, a->offset, a->bytes, a->buf, a->tm1, a->tm2);
}

// ---- the shared-record reduction ----------------------------------------------------

// How the copies of a shared file's record combine (korvane_shared_record_redux):
// the registry's POSIX rules (korvane-kinds.h), by which the tools aggregate too.
const korvane_record_layout posix_record_layout =
    KORVANE_KIND_LAYOUT(korvane_posix_file, korvane::kinds::posix);

void posix_access_mix_of(const korvane_posix_file *rec, korvane_access_mix *mix)
{
    const int64_t *c = rec->counters;
    mix->accesses = c[POSIX_READS] + c[POSIX_WRITES];
    // Small means at most 10240 bytes, the upper bound of the third bin: an access of 10240 bytes
    // counts, one of 10241 does not.
    mix->small = c[POSIX_SIZE_READ_0_100] + c[POSIX_SIZE_READ_100_1K] + c[POSIX_SIZE_READ_1K_10K] +
                 c[POSIX_SIZE_WRITE_0_100] + c[POSIX_SIZE_WRITE_100_1K] +
                 c[POSIX_SIZE_WRITE_1K_10K];
    // Covers file offsets only; misaligned memory buffers have their own counter and are left out.
    mix->unaligned = c[POSIX_FILE_NOT_ALIGNED];
}
