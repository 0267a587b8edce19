// Allocation faults for unit tests of runtime units. A test program that
// includes this header is linked with -Wl,--wrap=malloc,--wrap=calloc,
// --wrap=realloc, so that every allocation made by the runtime objects linked
// into it passes through here; a test arms a countdown and the allocations
// from that point fail until it disarms. Include it in one file per program.
#ifndef KORVANE_TEST_ALLOC_FAULT_H
#define KORVANE_TEST_ALLOC_FAULT_H

#include <stddef.h>

#include <atomic>

namespace alloc_fault
{
// -1: never fail; n >= 0: the next n allocations succeed, later ones fail.
inline std::atomic<int> countdown{-1};
inline std::atomic<long> wrapped_calls{0};

inline bool should_fail()
{
    wrapped_calls.fetch_add(1, std::memory_order_relaxed);
    // Armed only by single-threaded tests; threads merely count.
    const int left = countdown.load(std::memory_order_relaxed);
    if (left < 0) return false;
    if (left == 0) return true;
    countdown.store(left - 1, std::memory_order_relaxed);
    return false;
}

// Arms the fault: after `succeed` more allocations, every allocation fails.
inline void fail_after(int succeed)
{
    countdown = succeed;
}
inline void disarm()
{
    countdown = -1;
}
} // namespace alloc_fault

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);

void *__wrap_malloc(size_t size)
{
    return alloc_fault::should_fail() ? nullptr : __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size)
{
    return alloc_fault::should_fail() ? nullptr : __real_calloc(count, size);
}
void *__wrap_realloc(void *ptr, size_t size)
{
    return alloc_fault::should_fail() ? nullptr : __real_realloc(ptr, size);
}
}

#endif
