/*
 * The core clock inside the runtime library (not installed): seconds since the
 * core's start-up, read on every intercepted call through korvane_core_wtime.
 *
 * Three sources, chosen once per start-up:
 *  - the processor's time-stamp counter, where it runs at a constant rate in
 *    every power state and the kernel keeps its own time with it: one
 *    instruction, converted with a rate calibrated against CLOCK_MONOTONIC
 *    while the core starts and checked again at shutdown;
 *  - clock_gettime(CLOCK_MONOTONIC), wherever the counter is not usable;
 *  - the runtime's former clock where neither is: PMPI_Wtime in MPI mode,
 *    gettimeofday in serial mode.
 * KORVANE_CLOCK (tsc, monotonic, mpi) overrides the choice.
 *
 * Every source gives seconds since the same point of start-up (right after
 * the processes' first agreement in MPI mode), so the timestamps of the
 * processes of a job compare as they always did.
 *
 * Threads: start-up writes the clock before it publishes the core state
 * (release) and every reader loads that state first (acquire), so a reader
 * that sees an active core sees the finished clock. A process starts its
 * core once; a forked child starts its own with one thread. Plain fields:
 * nothing writes them while a reader can be at them.
 */
#ifndef KORVANE_CLOCK_H
#define KORVANE_CLOCK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define KORVANE_CLOCK_HAVE_TSC 1
#else
#define KORVANE_CLOCK_HAVE_TSC 0
#endif

/* What the clock reads; the names are those of KORVANE_CLOCK and of the
 * "clock=" metadata line. */
enum korvane_clock_kind : int {
    KORVANE_CLOCK_TSC = 0,   /* "tsc": the time-stamp counter */
    KORVANE_CLOCK_MONOTONIC, /* "monotonic": clock_gettime(CLOCK_MONOTONIC) */
    KORVANE_CLOCK_MPI,       /* "mpi": PMPI_Wtime (MPI mode) */
    KORVANE_CLOCK_WALL,      /* "wall": gettimeofday (what "mpi" reads in serial mode) */
};

/* The longest "clock=" metadata line, newline included: room that the
 * metadata keeps for it. */
#define KORVANE_CLOCK_METADATA_MAX 16

/* Beyond this disagreement with CLOCK_MONOTONIC over the run (parts per
 * million) the shutdown check warns. */
#define KORVANE_CLOCK_DRIFT_LIMIT_PPM 1000

namespace korvane
{

/* On a cache line of its own: read on every call by every thread, written only
 * at start-up, it must not share a line with data that threads write. */
struct alignas(64) korvane_clock_state {
    int kind = KORVANE_CLOCK_MONOTONIC;
    uint64_t tsc_origin = 0; /* the counter at the origin */
    double tsc_period = 0.0; /* seconds per tick */
    double origin = 0.0;     /* absolute seconds at the origin, every source */
};
extern korvane_clock_state core_clock;

/* What start-up asks of the machine, replaceable by tests that need a
 * machine without a usable counter. */
struct korvane_clock_probes {
    /* The instruction exists and this process may execute it. */
    bool (*tsc_readable)(void);
    /* The processor says the counter ticks at a constant rate in every power
     * state. */
    bool (*tsc_invariant)(void);
    /* The kernel's current clock source ("tsc" when it keeps time with the
     * counter). */
    const char *clocksource_path;
};
extern korvane_clock_probes clock_probes;

/* Absolute seconds on a source other than the counter (out of line). */
double korvane_clock_read_absolute(int kind);

/* Seconds since the origin. Hot path: one counter read, a subtraction and a
 * multiplication where the counter is in use. */
inline double korvane_clock_since_origin(void)
{
    const int kind = core_clock.kind;
#if KORVANE_CLOCK_HAVE_TSC
    if (__builtin_expect(kind == KORVANE_CLOCK_TSC, 1)) {
        const uint64_t ticks = __rdtsc() - core_clock.tsc_origin;
        return (double)(int64_t)ticks * core_clock.tsc_period;
    }
#endif
    return korvane_clock_read_absolute(kind) - core_clock.origin;
}

/* ---- start-up and shutdown (korvane-clock.cpp), on the starting thread --- */

/* In a forked child, before its own start-up: the counter and its rate, as
 * the parent settled them, are kept (the calibration window is skipped; the
 * drift check still measures from the parent's calibration). */
void korvane_clock_keep_for_child(void);
/* First thing of start-up: reads KORVANE_CLOCK, asks whether the counter is
 * usable and, if so, opens the calibration window. Nothing of the clock
 * prints, except start-up's warning about a KORVANE_CLOCK naming no clock. */
void korvane_clock_begin(void);
/* Right after the processes' first agreement (where the former clock took
 * its origin): takes the origin and, unless the counter is still in the
 * running, settles the source. */
void korvane_clock_set_origin(int using_mpi);
/* Last step before the core is published: closes the calibration window
 * (waiting only for what remains of its minimum once start-up's own work is
 * done) and settles the source, falling back silently to CLOCK_MONOTONIC,
 * from the same origin, when the counter's rate is implausible. Returns the
 * origin as absolute seconds of the chosen source (the state's wtime_offset). */
double korvane_clock_finish(void);
/* The chosen source's name ("tsc", "monotonic", "mpi", "wall"). */
const char *korvane_clock_name(void);
/* Appends "clock=<name>\n" to a metadata text of the given capacity, if it
 * fits. */
void korvane_clock_record_metadata(char *metadata, size_t capacity);
/* KORVANE_CLOCK named no clock: the value, for start-up's warning; null
 * otherwise. */
const char *korvane_clock_rejected_value(void);

/* Shutdown's check: how far the counter's time has drifted from
 * CLOCK_MONOTONIC since calibration, in parts per million of the elapsed
 * time; 0 for the other sources. */
int64_t korvane_clock_drift_ppm(void);
/* Rank 0, with the job's worst drift: beyond the limit, one warning and a
 * "clock_drift_ppm=" metadata line (if it fits). */
void korvane_clock_report_drift(int64_t drift_ppm, char *metadata, size_t capacity);

/* Parses a KORVANE_CLOCK value: the kind, -1 for unset or empty (automatic),
 * -2 for a value that names no clock. */
int korvane_clock_parse(const char *value);

} // namespace korvane

#endif /* KORVANE_CLOCK_H */
