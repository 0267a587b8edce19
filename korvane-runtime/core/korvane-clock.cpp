/*
 * The core clock: which source start-up chooses, the counter's calibration
 * against CLOCK_MONOTONIC, the origin, the metadata line and shutdown's drift
 * check. The per-call read is inline in korvane-clock.h.
 */
#include "korvane-clock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#if KORVANE_CLOCK_HAVE_TSC
#include <cpuid.h>
#endif

#include "korvane-core.h"
#include "korvane-sysio.h"

namespace korvane
{

namespace
{

bool tsc_readable_default(void)
{
#if KORVANE_CLOCK_HAVE_TSC && defined(PR_GET_TSC)
    /* A process may have asked the kernel to make the instruction fault. */
    int state = 0;
    if (prctl(PR_GET_TSC, &state, 0, 0, 0) == 0) return state == PR_TSC_ENABLE;
    return true;
#else
    return KORVANE_CLOCK_HAVE_TSC;
#endif
}

bool tsc_invariant_default(void)
{
#if KORVANE_CLOCK_HAVE_TSC
    /* Advanced power management leaf, EDX bit 8: the counter is invariant. */
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) || eax < 0x80000007u) return false;
    if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx)) return false;
    return (edx & (1u << 8)) != 0;
#else
    return false;
#endif
}

} // namespace

korvane_clock_state core_clock;
korvane_clock_probes clock_probes = {tsc_readable_default, tsc_invariant_default,
                                     "/sys/devices/system/clocksource/clocksource0/"
                                     "current_clocksource"};

namespace
{

const char *const kind_names[] = {"tsc", "monotonic", "mpi", "wall"};

/* The shortest calibration window: pairing errors of about 10 ns at each end
 * leave the rate within some 20 parts per million. Start-up waits only for
 * what remains of it after its own work. */
constexpr int64_t calibration_window_ns = 1000000;

/* A counter reading and the CLOCK_MONOTONIC time it was taken at. */
struct clock_pair {
    uint64_t tsc;
    int64_t mono_ns;
};

/* Start-up's notes, touched only by start-up and shutdown. */
int requested_kind = -1;      /* KORVANE_CLOCK: a kind or -1 (automatic) */
bool tsc_candidate = false;   /* the counter may be used if its rate is plausible */
clock_pair calibration_start; /* opens the calibration window */
char rejected_value[64];      /* KORVANE_CLOCK's value when it named no clock */
clock_pair origin_pair;       /* both clocks at the origin */
int mpi_mode = 0;             /* MPI was initialized at start-up */
/* Where the counter's time and CLOCK_MONOTONIC agree by construction: the
 * drift check measures from here. */
clock_pair calibration_end;
/* A forked child's start-up keeps the counter and the rate its parent
 * settled on (korvane_clock_keep_for_child): no calibration window. */
bool keep_counter = false;

bool monotonic_ns(int64_t *ns)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return true;
}

#if KORVANE_CLOCK_HAVE_TSC
/* The counter read between two monotonic readings, on the tightest of a few
 * tries, paired with their midpoint: the pairing error is then half of the
 * cost of one clock_gettime, about 10 ns. */
clock_pair read_pair(void)
{
    clock_pair best = {0, 0};
    int64_t best_width = INT64_MAX;
    for (int i = 0; i < 5; i++) {
        int64_t before = 0, after = 0;
        monotonic_ns(&before);
        uint64_t tsc = __rdtsc();
        monotonic_ns(&after);
        if (after - before >= 0 && after - before < best_width) {
            best_width = after - before;
            best = {tsc, before + (after - before) / 2};
        }
    }
    return best;
}
#endif

/* The kernel's opinion: does it keep its own time with the counter? An
 * unreadable answer counts as no. Read with the runtime's own system calls,
 * which no module ever sees. */
bool kernel_uses_tsc(const char *path)
{
    if (!path) return false;
    int fd = korvane_sys_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    char text[64];
    ssize_t got;
    do
        got = korvane_sys_read(fd, text, sizeof(text) - 1);
    while (got < 0 && errno == EINTR);
    korvane_sys_close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    text[strcspn(text, " \t\n")] = '\0';
    return strcmp(text, "tsc") == 0;
}

int fallback_kind(int using_mpi, int want)
{
    int64_t ns;
    if (want != KORVANE_CLOCK_MPI && monotonic_ns(&ns)) return KORVANE_CLOCK_MONOTONIC;
    return using_mpi ? KORVANE_CLOCK_MPI : KORVANE_CLOCK_WALL;
}

} // namespace

int korvane_clock_parse(const char *value)
{
    if (!value || !*value) return -1;
    for (int kind : {KORVANE_CLOCK_TSC, KORVANE_CLOCK_MONOTONIC, KORVANE_CLOCK_MPI})
        if (strcasecmp(value, kind_names[kind]) == 0) return kind;
    return -2;
}

double korvane_clock_read_absolute(int kind)
{
    switch (kind) {
#if KORVANE_CLOCK_HAVE_TSC
    case KORVANE_CLOCK_TSC:
        return (double)__rdtsc() * core_clock.tsc_period;
#endif
    case KORVANE_CLOCK_MONOTONIC: {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
    }
    case KORVANE_CLOCK_MPI:
        return PMPI_Wtime();
    default: {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
    }
    }
}

void korvane_clock_keep_for_child(void)
{
#if KORVANE_CLOCK_HAVE_TSC
    keep_counter = core_clock.kind == KORVANE_CLOCK_TSC && core_clock.tsc_period > 0;
#endif
}

void korvane_clock_begin(void)
{
    tsc_candidate = false;
    if (keep_counter) return; /* the parent's choice, made from the same settings */
    const char *value = korvane_getenv("KORVANE_CLOCK");
    requested_kind = korvane_clock_parse(value);
    rejected_value[0] = '\0';
    if (requested_kind == -2) {
        snprintf(rejected_value, sizeof(rejected_value), "%s", value);
        requested_kind = -1;
    }

    tsc_candidate = false;
    if (requested_kind == KORVANE_CLOCK_TSC)
        /* Asked for by name: the processor's and the kernel's opinions are
         * the user's to overrule; the drift check still watches. */
        tsc_candidate = clock_probes.tsc_readable && clock_probes.tsc_readable();
    else if (requested_kind == -1)
        tsc_candidate = clock_probes.tsc_readable && clock_probes.tsc_readable() &&
                        clock_probes.tsc_invariant && clock_probes.tsc_invariant() &&
                        kernel_uses_tsc(clock_probes.clocksource_path);
#if KORVANE_CLOCK_HAVE_TSC
    if (tsc_candidate) calibration_start = read_pair();
#else
    tsc_candidate = false;
#endif
}

void korvane_clock_set_origin(int using_mpi)
{
    mpi_mode = using_mpi;
#if KORVANE_CLOCK_HAVE_TSC
    if (keep_counter || tsc_candidate) {
        /* Both clocks, so that a rejected rate can fall back to the
         * monotonic clock without moving the origin. */
        origin_pair = read_pair();
        core_clock.tsc_origin = origin_pair.tsc;
        core_clock.kind = KORVANE_CLOCK_TSC;
        return;
    }
#endif
    const int want = requested_kind == KORVANE_CLOCK_TSC ? -1 : requested_kind;
    const int kind = fallback_kind(using_mpi, want);
    core_clock.kind = kind;
    core_clock.origin = korvane_clock_read_absolute(kind);
}

double korvane_clock_finish(void)
{
#if KORVANE_CLOCK_HAVE_TSC
    if (keep_counter) {
        keep_counter = false;
        const double origin = (double)origin_pair.tsc * core_clock.tsc_period;
        core_clock.origin = origin;
        return origin;
    }
    if (tsc_candidate) {
        /* The rest of the minimum window, bounded by the counter as well in
         * case CLOCK_MONOTONIC does not move (then the rate is rejected). */
        int64_t now = calibration_start.mono_ns;
        while (monotonic_ns(&now) && now - calibration_start.mono_ns < calibration_window_ns &&
               __rdtsc() - calibration_start.tsc < 50000000u)
            _mm_pause();
        const clock_pair end = read_pair();
        const double ticks = (double)(int64_t)(end.tsc - calibration_start.tsc);
        const double seconds = (double)(end.mono_ns - calibration_start.mono_ns) / 1e9;
        /* A counter between 100 MHz and 100 GHz over at least half the window. */
        if (ticks > 0 && seconds >= calibration_window_ns / 2e9 && ticks / seconds >= 1e8 &&
            ticks / seconds <= 1e11) {
            const double period = seconds / ticks;
            const double origin = (double)origin_pair.tsc * period;
            core_clock.tsc_period = period;
            core_clock.origin = origin;
            calibration_end = end;
            return origin;
        }
        const int kind = fallback_kind(mpi_mode, -1);
        core_clock.kind = kind;
        core_clock.origin = kind == KORVANE_CLOCK_MONOTONIC ? (double)origin_pair.mono_ns / 1e9
                                                            : korvane_clock_read_absolute(kind);
    }
#endif
    return core_clock.origin;
}

const char *korvane_clock_name(void)
{
    const int kind = core_clock.kind;
    return (kind >= 0 && kind <= KORVANE_CLOCK_WALL) ? kind_names[kind] : "unknown";
}

void korvane_clock_record_metadata(char *metadata, size_t capacity)
{
    const size_t used = strnlen(metadata, capacity);
    char line[KORVANE_CLOCK_METADATA_MAX + 1];
    const int len = snprintf(line, sizeof(line), "clock=%s\n", korvane_clock_name());
    if (len > 0 && used + (size_t)len < capacity) memcpy(metadata + used, line, (size_t)len + 1);
}

const char *korvane_clock_rejected_value(void)
{
    return rejected_value[0] ? rejected_value : nullptr;
}

int64_t korvane_clock_drift_ppm(void)
{
#if KORVANE_CLOCK_HAVE_TSC
    if (core_clock.kind != KORVANE_CLOCK_TSC) return 0;
    const clock_pair now = read_pair();
    const double mono = (double)(now.mono_ns - calibration_end.mono_ns) / 1e9;
    const double counted = (double)(int64_t)(now.tsc - calibration_end.tsc) * core_clock.tsc_period;
    /* Too short a run to judge: the two readings' own error would dominate. */
    if (mono < 0.01) return 0;
    const double ppm = (counted > mono ? counted - mono : mono - counted) / mono * 1e6;
    return ppm > 1e12 ? (int64_t)1e12 : (int64_t)(ppm + 0.5);
#else
    return 0;
#endif
}

void korvane_clock_report_drift(int64_t drift_ppm, char *metadata, size_t capacity)
{
    if (drift_ppm <= KORVANE_CLOCK_DRIFT_LIMIT_PPM) return;
    korvane_core_fprintf(stderr,
                         "korvane_library_warning: the processor's time-stamp counter ran %.3f%% "
                         "off the monotonic clock during this job; the log's times may be off by "
                         "as much (KORVANE_CLOCK=monotonic avoids the counter).\n",
                         (double)drift_ppm / 1e4);
    const size_t used = strnlen(metadata, capacity);
    char line[48];
    const int len = snprintf(line, sizeof(line), "clock_drift_ppm=%lld\n", (long long)drift_ppm);
    if (len > 0 && used + (size_t)len < capacity) memcpy(metadata + used, line, (size_t)len + 1);
}

} // namespace korvane

/* The absolute reading of the chosen source, in seconds; the state's
 * wtime_offset is this at the origin. */
double korvane_core_wtime_absolute(void)
{
    using namespace korvane;
    const int kind = core_clock.kind;
    return korvane_clock_read_absolute(kind);
}
