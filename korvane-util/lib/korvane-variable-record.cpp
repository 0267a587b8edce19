// Shared steps of the variable-length record kinds; see the header.
#include "korvane-variable-record.h"
#include "korvane-kinds.h"
#include "korvane-logutils-internal.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace
{

// Largest piece handed to the region reader or writer in one call: their
// lengths are ints.
constexpr uint64_t max_piece = 1u << 30;

// A buffer allocated for the caller grows by at most this much ahead of the
// bytes actually read.
constexpr uint64_t growth_step = 16u << 20;

// Reads len bytes of the region into dst; 0 when all arrived, -1 otherwise
// (after the message).
int read_exact(korvane_fd fd, korvane_module_id mod_id, char *dst, uint64_t len, const char *what)
{
    while (len > 0) {
        int piece = (int)std::min(len, max_piece);
        // A count below the requested piece is taken as the end of the region, so a short read is
        // an error here and is not retried. A len of 0 succeeds without touching the region.
        int got = korvane_log_get_mod(fd, mod_id, dst, piece);
        if (got < 0) return -1;
        if (got < piece) {
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: %s record ends beyond its module region.\n", what);
            return -1;
        }
        dst += got;
        len -= (uint64_t)got;
    }
    return 0;
}

// What glibc's printf shows for a null string, without relying on it.
const char *or_null(const char *s)
{
    return s ? s : "(null)";
}

} // namespace

// The size follows from the record's own tail counter, with room for at least one 8-byte entry: a
// count of 3 gives rec_size + 24, while 0 or a negative count gives rec_size + 8. The counter is
// copied out with memcpy, so rec needs no particular alignment.
size_t korvane_tail_record_size(korvane_module_id mod_id, const void *rec)
{
    const korvane_kind &kind = korvane_kinds[mod_id];
    int64_t count;
    memcpy(&count,
           static_cast<const char *>(rec) + sizeof(korvane_base_record) + 8 * kind.tail_counter, 8);
    return static_cast<size_t>(kind.rec_size) + 8 * static_cast<size_t>(count > 1 ? count : 1);
}

// An upper bound on the uncompressed bytes of a region, used to refuse absurd sizes early. A zlib
// map of 10 bytes yields 10384; a length whose product would wrap yields UINT64_MAX, as does
// bzip2, which gets no bound here.
uint64_t korvane_region_capacity(korvane_fd fd, korvane_module_id mod_id)
{
    const korvane_log_map &map = fd->mod_map[mod_id];
    switch (fd->comp_type) {
    case KORVANE_ZLIB_COMP:
        // deflate never shrinks data by more than 1032 to 1.
        return map.len > (UINT64_MAX - 64) / 1032 ? UINT64_MAX : map.len * 1032 + 64;
    case KORVANE_NO_COMP:
        return map.len;
    default:
        return UINT64_MAX;
    }
}

int korvane_read_record_tail(korvane_fd fd, korvane_module_id mod_id, const void *head,
                             size_t head_size, uint64_t tail_size, void **buf_p, const char *what)
{
    // What the region cannot hold is refused before anything is allocated.
    if (tail_size > korvane_region_capacity(fd, mod_id) - head_size) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: %s record claims more bytes than its module region can hold.\n",
                         what);
        return -1;
    }
    if (tail_size > SIZE_MAX - head_size) {
        korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                         "Error: %s record is too large for this machine.\n", what);
        return -1;
    }
    // A buffer supplied by the caller must have room for head_size + tail_size bytes. It stays the
    // caller's on failure, possibly partly filled.
    if (*buf_p) {
        char *buf = (char *)*buf_p;
        memcpy(buf, head, head_size);
        return read_exact(fd, mod_id, buf + head_size, tail_size, what) < 0 ? -1 : 1;
    }

    // The claimed size is not allocated at once, so a false claim costs little memory before the
    // read fails. A 40 MiB tail is read as 16, 16 and 8 MiB, the buffer growing in between; an
    // empty tail allocates just the head.
    uint64_t capacity = head_size + std::min(tail_size, growth_step);
    char *buf = (char *)malloc(capacity);
    if (!buf) return -1;
    memcpy(buf, head, head_size);

    uint64_t have = 0;
    while (have < tail_size) {
        if (head_size + have == capacity) {
            uint64_t grown = head_size + std::min(tail_size, have + std::max(have, growth_step));
            char *bigger = (char *)realloc(buf, grown);
            if (!bigger) {
                // A failed realloc leaves the old block allocated, so it is freed here. *buf_p is
                // set only once the whole tail has arrived and stays null on failure.
                free(buf);
                return -1;
            }
            buf = bigger;
            capacity = grown;
        }
        uint64_t piece = capacity - head_size - have;
        if (read_exact(fd, mod_id, buf + head_size + have, piece, what) < 0) {
            free(buf);
            return -1;
        }
        have += piece;
    }
    *buf_p = buf;
    return 1;
}

// A record above 1 GiB goes out in several put calls with the same ver: 2.5 GiB becomes 1, 1 and
// 0.5 GiB. On failure, earlier pieces have already been handed over.
int korvane_write_record(korvane_fd fd, korvane_module_id mod_id, const void *rec, uint64_t size,
                         int ver)
{
    const char *src = (const char *)rec;
    while (size > 0) {
        int piece = (int)std::min(size, max_piece);
        if (korvane_log_put_mod(fd, mod_id, (void *)src, piece, ver) < 0) return -1;
        src += piece;
        size -= (uint64_t)piece;
    }
    return 0;
}

void korvane_tail_entry_name(char name[KORVANE_TAIL_NAME_MAX + 1], const char *prefix,
                             int64_t index)
{
    snprintf(name, KORVANE_TAIL_NAME_MAX + 1, "%s%" PRId64, prefix, index);
}

void korvane_print_int_line(const char *prefix, const char *module_name,
                            const struct korvane_base_record *base, const char *counter_name,
                            int64_t value, const char *file_name, const char *mnt_pt,
                            const char *fs_type)
{
    fputs(prefix, stdout);
    // The casts make the fixed-width fields match %ld and %lu, whatever types they have on the
    // platform.
    printf("%s\t%ld\t%lu\t%s\t%ld\t%s\t%s\t%s\n", module_name, (long)base->rank,
           (unsigned long)base->id, counter_name, (long)value, or_null(file_name), or_null(mnt_pt),
           or_null(fs_type));
}

namespace
{

// One entry of two tails; either side may be null, not both.
void diff_entry(const char *module_name, const char *counter_name,
                const struct korvane_base_record *base1, const int64_t *value1, const char *name1,
                const struct korvane_base_record *base2, const int64_t *value2, const char *name2)
{
    // Equal values print nothing; differing ones print a "-" line, then a "+" line. An entry
    // present on one side prints that side's line alone.
    if (value1 && value2 && *value1 == *value2) return;
    if (value1)
        korvane_print_int_line("- ", module_name, base1, counter_name, *value1, name1, "", "");
    if (value2)
        korvane_print_int_line("+ ", module_name, base2, counter_name, *value2, name2, "", "");
}

} // namespace

void korvane_diff_tail(const char *module_name, const char *prefix,
                       const struct korvane_base_record *base1, const int64_t *tail1, int64_t n1,
                       const char *name1, const struct korvane_base_record *base2,
                       const int64_t *tail2, int64_t n2, const char *name2)
{
    // A null tail counts as empty, so it is never indexed and its base record is never read. With
    // n1 = 2 and n2 = 3, entries 0 and 1 are compared and entry 2 gives just a "+" line.
    if (!tail1) n1 = 0;
    if (!tail2) n2 = 0;
    char entry_name[KORVANE_TAIL_NAME_MAX + 1];
    for (int64_t i = 0; i < n1 || i < n2; i++) {
        korvane_tail_entry_name(entry_name, prefix, i);
        diff_entry(module_name, entry_name, base1, i < n1 ? &tail1[i] : nullptr, name1, base2,
                   i < n2 ? &tail2[i] : nullptr, name2);
    }
}
