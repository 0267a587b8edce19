// The module lock's out-of-line part (see korvane-kit.h). A unit of its own:
// the tracing runtime takes this lock too, and its tests link it without the
// kit's record and reduction code, which calls into the core.
#include <sched.h>

#include "korvane-kit.h"

void korvane::module_mutex::wait()
{
    // A short spin covers a holder running on another processor; after it,
    // the holder may be waiting for this processor, so give it up.
    for (int spins = 0;; spins++) {
        if (word_.load(std::memory_order_relaxed) == 0 &&
            word_.exchange(1, std::memory_order_acquire) == 0)
            return;
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            sched_yield();
        }
    }
}
