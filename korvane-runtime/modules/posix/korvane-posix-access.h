/*
 * The POSIX module's rule for one read or write, inline (not installed).
 *
 * A read or write of a file in the page cache costs the application a
 * microsecond or two, nearly all of it in the kernel; what the module adds
 * is mostly the instructions, cache lines and pages of its bookkeeping. So
 * the rule is inlined into the module's one hot recording function (and
 * into posix_count_access), keeps to the first lines of the file's state and
 * to the record counters it must update, and leaves everything rare (tree
 * searches, reordering the top-four slots, large sizes, alignments that are
 * not powers of two) to out-of-line functions of korvane-posix-files.cpp,
 * placed apart from the hot code.
 *
 * Caller holds the file's lock (or the module mutex with the gate closed).
 * Nothing here changes errno (the out-of-line tree search keeps it).
 */
#ifndef KORVANE_POSIX_ACCESS_H
#define KORVANE_POSIX_ACCESS_H

#include <stdint.h>

#include "korvane-posix-internal.h"

#define POSIX_HOT __attribute__((hot))
#define POSIX_COLD __attribute__((cold, noinline))
#define POSIX_INLINE __attribute__((always_inline)) inline

/* ---- the rare steps (korvane-posix-files.cpp) ------------------------------- */

/* value % alignment != 0, for an alignment that is not a power of two. */
bool posix_misaligned_slow(uint64_t value, uint64_t alignment);
/* posix_size_bin of a size above 100. */
int posix_size_bin_slow(int64_t size);
/* korvane_common_access_update of the four slots V/C. */
void posix_place_common_slow(int64_t value, int64_t freq, int64_t *V, int64_t *C);
/* Counts a value other than the one counted last in the tree t (see
 * posix_common_values) and moves it in the slots V/C. */
void posix_count_common_search(struct posix_common_tree *t, struct posix_common_last *last,
                               int64_t value, int64_t *V, int64_t *C);

/* ---- small rules ---------------------------------------------------------------- */

/* Calls of several threads on one file are recorded in the order they take
 * the file's lock, not the order in which they ended: a call recorded after
 * a longer one that ended later adds no time and moves no end back. */
POSIX_INLINE void posix_overlap_free_time(double tm1, double tm2, double *last_end, double *time)
{
    if (__builtin_expect(tm2 > *last_end, 1)) korvane_overlap_free_time(tm1, tm2, last_end, time);
}

POSIX_INLINE void posix_last_end(double *stamp, double tm2)
{
    if (tm2 > *stamp) *stamp = tm2;
}

POSIX_INLINE int64_t posix_saturating_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_expect(__builtin_add_overflow(a, b, &r), 0)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

/* Whether value is off a multiple of alignment (> 0). Alignments are nearly
 * always powers of two, where a mask spares a division. */
POSIX_INLINE bool posix_misaligned(uint64_t value, int64_t alignment)
{
    const uint64_t a = (uint64_t)alignment;
    if (__builtin_expect((a & (a - 1)) == 0, 1)) return (value & (a - 1)) != 0;
    return posix_misaligned_slow(value, a);
}

POSIX_INLINE int posix_size_bin_inline(int64_t size)
{
    return __builtin_expect(size <= 100, 1) ? 0 : posix_size_bin_slow(size);
}

/* Moves a counted value with its new count into the four slots V/C. A value
 * of 0 (an empty access, a repeated offset) never enters the slots. */
POSIX_INLINE void posix_place_common(int64_t value, int64_t freq, int64_t *V, int64_t *C)
{
    if (__builtin_expect(value == 0, 0)) return;
    /* The steady state of a regular pattern: the value already leads, and a
     * growing count keeps it there. */
    if (__builtin_expect(V[0] == value && C[0] <= freq, 1)) {
        C[0] = freq;
        return;
    }
    posix_place_common_slow(value, freq, V, C);
}

/* Counts value in the tree t and moves it in the four slots V/C. Regular
 * patterns repeat the value counted last, which needs neither a search nor
 * its node. */
POSIX_INLINE void posix_count_common(struct posix_common_tree *t, struct posix_common_last *last,
                                     int64_t value, int64_t *V, int64_t *C)
{
    if (__builtin_expect(last->count > 0 && last->value == value, 1)) {
        posix_place_common(value, ++last->count, V, C);
        return;
    }
    posix_count_common_search(t, last, value, V, C);
}

/* ---- one access ------------------------------------------------------------------ */

/* The direction-dependent counters and state of one access. */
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

/* One read (read true) or write of `bytes` bytes (the call's result, 0 at the
 * end of a file) at file offset `offset` (-1: unknown) from or to buf. */
template <bool read>
POSIX_INLINE void posix_count_rw(struct posix_file_record_ref *ref, int64_t offset, int64_t bytes,
                                 const void *buf, double tm1, double tm2)
{
    constexpr const posix_direction &d = read ? posix_read_direction : posix_write_direction;
    struct korvane_posix_file *rec = ref->rec;
    int64_t *c = rec->counters;
    double *f = rec->fcounters;
    if (bytes < 0) bytes = 0;

    c[d.count] += 1;
    c[d.bytes] = posix_saturating_add(c[d.bytes], bytes);
    if (__builtin_expect(offset >= 0, 1)) {
        if (__builtin_expect(bytes > 0, 1) && offset + bytes - 1 > c[d.max_byte])
            c[d.max_byte] = offset + bytes - 1;

        /* Consecutive: starts at the byte after the previous access of the
         * same direction ended; sequential: starts there or further on (so
         * every consecutive access is also sequential). The first access is
         * neither. */
        const int64_t next = ref->*d.next_offset;
        if (__builtin_expect(next >= 0, 1)) {
            c[d.consec] += offset == next;
            c[d.seq] += offset >= next;
        }
        ref->*d.next_offset = offset + bytes;

        /* Strides: from the start of the previous access of the same direction. */
        const int64_t prev_start = ref->*d.last_start;
        if (__builtin_expect(prev_start >= 0, 1))
            posix_count_common(&ref->strides, &ref->last_stride, offset - prev_start,
                               &c[POSIX_STRIDE1_STRIDE], &c[POSIX_STRIDE1_COUNT]);
        ref->*d.last_start = offset;

        if (__builtin_expect(ref->file_alignment > 0, 1) &&
            posix_misaligned((uint64_t)offset, ref->file_alignment))
            c[POSIX_FILE_NOT_ALIGNED] += 1;
    }

    const int other = read ? KORVANE_IO_WRITE : KORVANE_IO_READ;
    if (ref->last_io_type == other) c[POSIX_RW_SWITCHES] += 1;
    ref->last_io_type = read ? KORVANE_IO_READ : KORVANE_IO_WRITE;

    if (__builtin_expect(ref->mem_alignment > 0, 1) &&
        posix_misaligned((uint64_t)(uintptr_t)buf, ref->mem_alignment))
        c[POSIX_MEM_NOT_ALIGNED] += 1;

    c[d.first_bin + posix_size_bin_inline(bytes)] += 1;
    posix_count_common(&ref->accesses, &ref->last_access, bytes, &c[POSIX_ACCESS1_ACCESS],
                       &c[POSIX_ACCESS1_COUNT]);

    korvane_first_start(&f[d.start_stamp], tm1);
    posix_last_end(&f[d.end_stamp], tm2);
    if (tm2 - tm1 > f[d.max_time]) {
        f[d.max_time] = tm2 - tm1;
        c[d.max_time_size] = bytes;
    }
    posix_overlap_free_time(tm1, tm2, &(ref->*d.last_time_end), &f[d.time]);
}

#endif /* KORVANE_POSIX_ACCESS_H */
