// The cost instrumentation adds to one call: foo through the null module's
// wrapper (two clock readings, the module mutex, the record lookup and the
// counter updates) against the same foo called directly, in one run, on one
// thread, with the core active in serial mode. The difference of the two
// medians is the added cost per call; the target is at most 40 ns. The two
// clock readings alone are measured beside them. The core reads the clock
// KORVANE_CLOCK names, or its default: the suite runs the program both ways.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "korvane.h"

extern "C" {
// The library function being instrumented: as cheap as a function can be, so
// that the difference is the instrumentation alone.
__attribute__((noinline)) int foo(const char *name, int arg)
{
    benchmark::DoNotOptimize(name);
    return arg;
}
int __real_foo(const char *name, int arg); // foo itself, through the wrapping
int __wrap_foo(const char *name, int arg); // the null module's wrapper
}

namespace
{

const char *const kName = "/bench/null/foo";

void start_core()
{
    static bool started = false;
    if (started) return;
    started = true;
    unsetenv("KORVANE_DISABLE");
    korvane_core_initialize(0, nullptr);
}

void BM_foo_direct(benchmark::State &state)
{
    start_core();
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(__real_foo(kName, i++ & 1023));
}
BENCHMARK(BM_foo_direct);

void BM_foo_instrumented(benchmark::State &state)
{
    start_core();
    if (korvane_core_disabled_instrumentation()) {
        state.SkipWithError("the core did not start");
        return;
    }
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(__wrap_foo(kName, i++ & 1023));
}
BENCHMARK(BM_foo_instrumented);

// The part of the added cost that is the two clock readings every wrapper
// takes, for the breakdown.
void BM_two_clock_readings(benchmark::State &state)
{
    start_core();
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane_core_wtime());
        benchmark::DoNotOptimize(korvane_core_wtime());
    }
}
BENCHMARK(BM_two_clock_readings);

} // namespace

BENCHMARK_MAIN();
