// The core clock in one process, in serial mode: which source start-up
// chooses (automatically, by KORVANE_CLOCK, and on a machine whose counter is
// not usable), the metadata line that names it, its agreement with
// CLOCK_MONOTONIC over a few seconds, its order within threads and across
// processors, and shutdown's drift report.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane-clock.h"
#include "korvane-core.h"
#include "korvane.h"

namespace
{

korvane_core_runtime *core()
{
    return korvane_core.load();
}

void stop_core()
{
    pthread_mutex_lock(&korvane_core_mutex);
    korvane_core_runtime *c = korvane_core.exchange(nullptr);
    pthread_mutex_unlock(&korvane_core_mutex);
    korvane_core_cleanup(c);
}

double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// One reading of the core clock bracketed by two monotonic readings, so that
// a check can allow for the thread being preempted between them.
struct sample {
    double mono_before, wtime, mono_after;
};

sample take_sample()
{
    sample s;
    s.mono_before = monotonic_seconds();
    s.wtime = korvane_core_wtime();
    s.mono_after = monotonic_seconds();
    return s;
}

// The core clock's time from a to b agrees with CLOCK_MONOTONIC's within
// 0.1 % of the elapsed time (beyond what the brackets leave open).
::testing::AssertionResult agrees(const sample &a, const sample &b)
{
    const double shortest = b.mono_before - a.mono_after;
    const double longest = b.mono_after - a.mono_before;
    const double tolerance = 0.001 * (shortest > 0 ? shortest : 0);
    const double counted = b.wtime - a.wtime;
    if (counted >= shortest - tolerance && counted <= longest + tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the core clock counted " << counted << " s where CLOCK_MONOTONIC counted between "
           << shortest << " and " << longest << " s (tolerance " << tolerance << " s)";
}

bool always()
{
    return true;
}
bool never()
{
    return false;
}

// Every test starts without a core and without KORVANE_ variables, and gets
// the real machine probes back at the end.
class Clock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        stop_core();
        unset_variables();
        saved_probes_ = korvane::clock_probes;
        char tmpl[] = "/tmp/korvane-clock-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        stop_core();
        unset_variables();
        korvane::clock_probes = saved_probes_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }

    static void unset_variables()
    {
        for (const char *var : {"KORVANE_CLOCK", "KORVANE_DISABLE", "KORVANE_LOGHINTS",
                                "KORVANE_EXCLUDE_DIRS", "KORVANE_INTERNAL_TIMING"})
            unsetenv(var);
    }

    // Starts the core with KORVANE_CLOCK set to value (null: unset).
    void start(const char *value)
    {
        if (value)
            setenv("KORVANE_CLOCK", value, 1);
        else
            unsetenv("KORVANE_CLOCK");
        korvane_core_initialize(-1, nullptr);
        ASSERT_NE(core(), nullptr);
    }

    // The name in the state's "clock=" metadata line.
    std::string metadata_clock()
    {
        std::string text = core()->log_job_p->metadata;
        size_t at = text.find("clock=");
        if (at == std::string::npos) return "";
        return text.substr(at + 6, text.find('\n', at) - at - 6);
    }

    // A new kernel clock-source file with this content.
    const char *clocksource_file(const std::string &content)
    {
        clocksources_.push_back(dir_ + "/clocksource-" + std::to_string(clocksources_.size()));
        std::ofstream(clocksources_.back()) << content;
        return clocksources_.back().c_str();
    }

    // The real machine's counter is one the clock would use on its own.
    bool machine_counter_usable()
    {
        std::ifstream in(saved_probes_.clocksource_path);
        std::string source;
        in >> source;
        return KORVANE_CLOCK_HAVE_TSC && saved_probes_.tsc_readable() &&
               saved_probes_.tsc_invariant() && source == "tsc";
    }

    korvane::korvane_clock_probes saved_probes_{};
    std::string dir_;
    std::deque<std::string> clocksources_;
};

// ---- choice, override and metadata ---------------------------------------------

TEST_F(Clock, OverrideSelectsEachClockAndTheMetadataNamesIt)
{
    // In serial mode "mpi" reads what the runtime always read there, the
    // wall clock, and says so.
    const bool counter = KORVANE_CLOCK_HAVE_TSC && saved_probes_.tsc_readable();
    struct {
        const char *value;
        std::string want;
    } cases[] = {
        {"tsc", counter ? "tsc" : "monotonic"},
        {"monotonic", "monotonic"},
        {"mpi", "wall"},
        {"MONOTONIC", "monotonic"},
        {"Tsc", counter ? "tsc" : "monotonic"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        start(c.value);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.value;
        EXPECT_EQ(korvane::korvane_clock_name(), c.want) << c.value;
        EXPECT_EQ(metadata_clock(), c.want) << c.value;
        double t1 = korvane_core_wtime(), t2 = korvane_core_wtime();
        EXPECT_GT(t1, 0.0) << c.value;
        EXPECT_LT(t1, 5.0) << c.value << ": seconds since start-up";
        EXPECT_GE(t2, t1) << c.value;
        stop_core();
    }
}

TEST_F(Clock, AutomaticChoiceTakesTheCounterWhereProcessorAndKernelVouchForIt)
{
    if (!KORVANE_CLOCK_HAVE_TSC) GTEST_SKIP() << "no time-stamp counter on this processor";
    korvane::clock_probes = {always, always, clocksource_file("tsc\n")};
    for (const char *value : {(const char *)nullptr, ""}) {
        start(value);
        EXPECT_EQ(metadata_clock(), "tsc");
        stop_core();
    }

    // The real machine: the counter exactly where it is usable.
    korvane::clock_probes = saved_probes_;
    start(nullptr);
    EXPECT_EQ(metadata_clock(), machine_counter_usable() ? "tsc" : "monotonic");
}

TEST_F(Clock, UnusableCounterFallsBackToTheMonotonicClockSilently)
{
    const std::string missing = dir_ + "/no-such-file";
    struct {
        const char *what;
        korvane::korvane_clock_probes probes;
        const char *value;
    } cases[] = {
        {"processor does not vouch", {always, never, clocksource_file("tsc\n")}, nullptr},
        {"kernel keeps time otherwise", {always, always, clocksource_file("kvm-clock\n")}, nullptr},
        {"kernel's choice unreadable", {always, always, missing.c_str()}, nullptr},
        {"instruction not allowed", {never, always, clocksource_file("tsc\n")}, nullptr},
        {"instruction not allowed, asked for", {never, always, clocksource_file("tsc\n")}, "tsc"},
    };
    for (auto &c : cases) {
        korvane::clock_probes = c.probes;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        start(c.value);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(metadata_clock(), "monotonic") << c.what;
        sample a = take_sample();
        usleep(20000);
        sample b = take_sample();
        EXPECT_TRUE(agrees(a, b)) << c.what;
        stop_core();
    }
}

TEST_F(Clock, ValueNamingNoClockWarnsOnceAndChoosesAutomatically)
{
    testing::internal::CaptureStderr();
    start("hpet");
    std::string err = testing::internal::GetCapturedStderr();
    const std::string chosen = metadata_clock();
    EXPECT_TRUE(chosen == "tsc" || chosen == "monotonic") << chosen;
    EXPECT_EQ(err, "korvane_library_warning: KORVANE_CLOCK=hpet names no clock (tsc, monotonic, "
                   "mpi); the runtime chose " +
                       chosen + ".\n");
}

TEST_F(Clock, MetadataKeepsRoomForTheClockLine)
{
    // The longest hints line that still fits leaves exactly the room of the
    // longest clock line; one character more and the hints are left out.
    std::string longest(1023 - 14 - 3 - KORVANE_CLOCK_METADATA_MAX, 'h');
    setenv("KORVANE_LOGHINTS", longest.c_str(), 1);
    start("monotonic");
    EXPECT_EQ(std::string(core()->log_job_p->metadata),
              "lib_ver=3.2.1\nh=" + longest + "\nclock=monotonic\n");
    stop_core();

    std::string too_long = longest + "h";
    setenv("KORVANE_LOGHINTS", too_long.c_str(), 1);
    start("monotonic");
    EXPECT_EQ(std::string(core()->log_job_p->metadata), "lib_ver=3.2.1\nclock=monotonic\n");
}

// ---- agreement and order ------------------------------------------------------------

// Over about two seconds the chosen clock never disagrees with CLOCK_MONOTONIC
// by more than 0.1 % of the elapsed time, while four threads reading it as
// fast as they can never see it go backwards. Then every other source for a
// moment, and shutdown's check finds no drift.
TEST_F(Clock, AgreesWithTheMonotonicClockAndNeverGoesBackInAThread)
{
    struct {
        const char *value;
        double seconds;
    } cases[] = {{nullptr, 2.0}, {"monotonic", 0.2}, {"mpi", 0.2}};
    for (auto &c : cases) {
        start(c.value);
        const std::string name = korvane::korvane_clock_name();
        std::atomic<bool> stop{false};
        std::atomic<long> backwards{0}, readings{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; i++)
            readers.emplace_back([&] {
                double last = korvane_core_wtime();
                long n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    double now = korvane_core_wtime();
                    if (now < last) backwards++;
                    last = now;
                    n++;
                }
                readings += n;
            });

        sample first = take_sample(), previous = first;
        const double until = first.mono_after + c.seconds;
        // At least three samples however slowly a loaded machine schedules
        // this thread beside the four readers.
        int checks = 0;
        while (monotonic_seconds() < until || checks < 3) {
            usleep(50000);
            sample s = take_sample();
            EXPECT_TRUE(agrees(first, s)) << name << " after " << s.mono_after - first.mono_after;
            EXPECT_GE(s.wtime, previous.wtime) << name;
            previous = s;
            checks++;
        }
        stop = true;
        for (auto &t : readers)
            t.join();
        EXPECT_GT(readings.load(), 1000) << name;
        EXPECT_EQ(backwards.load(), 0) << name << ": readings that went back within a thread";
        const int64_t drift = korvane::korvane_clock_drift_ppm();
        if (name == "tsc")
            EXPECT_LE(drift, KORVANE_CLOCK_DRIFT_LIMIT_PPM);
        else
            EXPECT_EQ(drift, 0) << name;
        stop_core();
    }
}

// Pinned to one processor, then another, and back, many times: every reading
// comes after the previous one and agrees with CLOCK_MONOTONIC.
TEST_F(Clock, ConsistentWhenTheThreadMovesBetweenProcessors)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "only one processor to run on";

    start(nullptr);
    const std::string name = korvane::korvane_clock_name();
    sample first = take_sample(), previous = first;
    int moves = 0;
    for (int hop = 0; hop < 400; hop++) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[hop % cpus.size()], &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
        if (sched_getcpu() == cpus[hop % cpus.size()]) moves++;
        sample s = take_sample();
        EXPECT_GE(s.wtime, previous.wtime) << name << ", hop " << hop;
        EXPECT_TRUE(agrees(first, s)) << name << ", hop " << hop;
        EXPECT_TRUE(agrees(previous, s)) << name << ", hop " << hop;
        previous = s;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_GT(moves, 100);
}

// ---- shutdown's drift report --------------------------------------------------------

TEST_F(Clock, DriftBeyondTheLimitWarnsAndIsRecorded)
{
    struct {
        int64_t ppm;
        std::string metadata_before, warning, metadata_after;
    } cases[] = {
        {0, "clock=tsc\n", "", "clock=tsc\n"},
        {1000, "clock=tsc\n", "", "clock=tsc\n"},
        {2500, "clock=tsc\n",
         "korvane_library_warning: the processor's time-stamp counter ran 0.250% off the "
         "monotonic clock during this job; the log's times may be off by as much "
         "(KORVANE_CLOCK=monotonic avoids the counter).\n",
         "clock=tsc\nclock_drift_ppm=2500\n"},
        // A full metadata text keeps the warning but has no room for the line.
        {2500, std::string(1010, 'm'), "korvane_library_warning", std::string(1010, 'm')},
    };
    for (auto &c : cases) {
        char metadata[1024] = {0};
        memcpy(metadata, c.metadata_before.data(), c.metadata_before.size());
        testing::internal::CaptureStderr();
        korvane::korvane_clock_report_drift(c.ppm, metadata, sizeof(metadata));
        std::string err = testing::internal::GetCapturedStderr();
        if (c.warning.empty())
            EXPECT_EQ(err, "") << c.ppm;
        else
            EXPECT_EQ(err.rfind(c.warning, 0), 0u) << err;
        EXPECT_EQ(std::string(metadata), c.metadata_after) << c.ppm;
    }
}

} // namespace
