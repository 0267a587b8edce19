// The POSIX module's table of asynchronous requests in flight (see
// korvane-posix-async.h): an open-addressing hash table keyed by control
// block, grown by doubling up to its bound, with deletion by backward shift
// (no tombstones, so a long run of requests never slows the look-ups).
#include "korvane-posix-async.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane.h"

namespace
{

constexpr int MIN_SLOTS = 64;
constexpr int MAX_SLOTS = 2 * POSIX_AIO_MAX_REQUESTS; // load at most one half

posix_aio_request *slots = nullptr; // empty slot: cb null
int slot_count = 0;
int used = 0;
bool reported = false;

unsigned slot_of(const void *cb, int count)
{
    uint64_t h = (uint64_t)(uintptr_t)cb;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return (unsigned)h & (unsigned)(count - 1);
}

// The slot holding cb, or the empty slot where it would go.
int find(const void *cb)
{
    unsigned i = slot_of(cb, slot_count);
    while (slots[i].cb && slots[i].cb != cb)
        i = (i + 1) & (unsigned)(slot_count - 1);
    return (int)i;
}

bool grow(void)
{
    const int count = slot_count ? slot_count * 2 : MIN_SLOTS;
    if (count > MAX_SLOTS) return false;
    posix_aio_request *next = static_cast<posix_aio_request *>(calloc(count, sizeof(*next)));
    if (!next) return false;
    posix_aio_request *old = slots;
    const int old_count = slot_count;
    slots = next;
    slot_count = count;
    for (int i = 0; i < old_count; i++)
        if (old[i].cb) slots[find(old[i].cb)] = old[i];
    free(old);
    return true;
}

void report_untracked(void)
{
    if (reported) return;
    reported = true;
    korvane_core_fprintf(stderr,
                         "korvane_library_warning: more asynchronous requests in flight "
                         "than the POSIX module can follow (at most %d, or memory ran "
                         "out): the requests it cannot follow are not counted.\n",
                         POSIX_AIO_MAX_REQUESTS);
}

} // namespace

bool posix_aio_add(const posix_aio_request *r)
{
    const int saved_errno = errno;
    bool ok = true;
    if (slot_count) {
        int i = find(r->cb);
        if (slots[i].cb) {
            slots[i] = *r;
            return true;
        }
    }
    if ((used + 1) * 2 > slot_count) ok = grow();
    if (ok) {
        slots[find(r->cb)] = *r;
        used++;
    } else {
        report_untracked();
    }
    errno = saved_errno;
    return ok;
}

bool posix_aio_take(const void *cb, posix_aio_request *out)
{
    if (!slot_count || !cb) return false;
    int i = find(cb);
    if (!slots[i].cb) return false;
    *out = slots[i];
    // Backward shift: later members of the run move into the hole when their
    // home slot does not lie between the hole and them.
    const unsigned mask = (unsigned)(slot_count - 1);
    unsigned hole = (unsigned)i;
    unsigned j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (!slots[j].cb) break;
        const unsigned home = slot_of(slots[j].cb, slot_count);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    memset(&slots[hole], 0, sizeof(slots[hole]));
    used--;
    return true;
}

void posix_aio_drop_fd(int fd)
{
    for (int i = 0; i < slot_count;) {
        if (slots[i].cb && slots[i].fd == fd) {
            posix_aio_request gone;
            posix_aio_take(slots[i].cb, &gone); // may shift another request into slot i
        } else {
            i++;
        }
    }
}

void posix_aio_clear(void)
{
    free(slots);
    slots = nullptr;
    slot_count = 0;
    used = 0;
}

int posix_aio_in_flight(void)
{
    return used;
}
