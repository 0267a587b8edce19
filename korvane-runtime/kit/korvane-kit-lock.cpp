// The module lock's and the module gate's out-of-line parts (see korvane-kit.h). A unit of its own:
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

__thread int korvane::kit_gate_depth = 0;
__thread unsigned char korvane::kit_gate_stripe = 0;

namespace
{

void pause_or_yield(int spins)
{
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        sched_yield();
    }
}

} // namespace

void korvane::module_gate::assign_stripe()
{
    // Round robin: the first kit_gate_stripes threads that enter get a stripe
    // each.
    static std::atomic<unsigned> next{0};
    kit_gate_stripe =
        (unsigned char)(next.fetch_add(1, std::memory_order_relaxed) % kit_gate_stripes + 1);
}

void korvane::module_gate::close()
{
    if (module_mutex::single_threaded()) return; // no other thread can be inside
    closed_.store(1, std::memory_order_seq_cst);
    for (auto &stripe : stripes_)
        for (int spins = 0; stripe.inside.load(std::memory_order_seq_cst) != 0; spins++)
            pause_or_yield(spins);
}

void korvane::module_gate::wait_open(std::atomic<int> &mine)
{
    for (;;) {
        mine.fetch_sub(1, std::memory_order_release);
        for (int spins = 0; closed_.load(std::memory_order_acquire) != 0; spins++)
            pause_or_yield(spins);
        mine.fetch_add(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst) == 0) return;
    }
}

void korvane::module_gate::wait_record(int &word)
{
    for (int spins = 0;; spins++) {
        if (__atomic_load_n(&word, __ATOMIC_RELAXED) == 0 &&
            __atomic_exchange_n(&word, 1, __ATOMIC_ACQUIRE) == 0)
            return;
        pause_or_yield(spins);
    }
}
