// The rare steps of the POSIX module's rule for one read or write, out of line
// and in the cold text section; the rule itself is inline in
// korvane-posix-access.h. Callers hold the file's lock (or the module mutex with
// the gate closed).
#include <errno.h>
#include <stdint.h>

#include "korvane-posix-access.h"
#include "korvane-posix-internal.h"

POSIX_COLD bool posix_misaligned_slow(uint64_t value, uint64_t alignment)
{
    return value % alignment != 0;
}

POSIX_COLD int posix_size_bin_slow(int64_t size)
{
    static constexpr int64_t bounds[] = {1024,    10240,    102400,    1048576,
                                         4194304, 10485760, 104857600, 1073741824};
    for (int i = 0; i < (int)(sizeof(bounds) / sizeof(bounds[0])); i++)
        if (size <= bounds[i]) return i + 1;
    return 9;
}

POSIX_COLD void posix_place_common_slow(int64_t value, int64_t freq, int64_t *V, int64_t *C)
{
    korvane_common_access_update(V, C, value, freq);
}

// The count kept for the value counted last goes back into its node, then a
// search of the tree (and a new node when there is room; errno stays as it
// was). A value the full tree cannot take is not counted.
POSIX_COLD void posix_count_common_search(posix_common_tree *t, posix_common_last *last,
                                          int64_t value, int64_t *V, int64_t *C)
{
    const int saved_errno = errno;
    if (t->last) t->last->freq = last->count;
    korvane_common_val_counter *node =
        korvane_track_common_val_counters(&t->root, &value, 1, &t->count);
    errno = saved_errno;
    if (!node) return;
    t->last = node;
    last->value = value;
    last->count = node->freq;
    posix_place_common(value, node->freq, V, C);
}
