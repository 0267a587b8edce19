// Cost of the POSIX module per call: each instrumented call against the real
// call it stands in for, measured side by side in one process and one run, on
// a file in the page cache.
//
// The program needs an active core, which a serial program gets only from
// KORVANE_ENABLE_NONMPI at process start. Run without it, the program starts
// itself again with the variable set and a throw-away log file, waits, and
// removes the log afterwards.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvane.h"

extern "C" {
ssize_t __real_write(int fd, const void *buf, size_t count);
ssize_t __real_read(int fd, void *buf, size_t count);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_fstat(int fd, struct stat *buf);
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
const char *korvane_kit_fd_record_name(int fd); // the kit asks the POSIX module
}

namespace
{

int bench_fd = -1;
std::string bench_path;
char bytes[8] = "1234567";

// Both variants go back to the start of the file equally often (through the
// real lseek, so the instrumented variant's records see only its own calls),
// so the file stays small and in the page cache.
constexpr int kRewindEvery = 1 << 12;

inline void keep_small(int &n)
{
    if (++n == kRewindEvery) {
        __real_lseek(bench_fd, 0, SEEK_SET);
        n = 0;
    }
}

void BM_write8_real(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(__real_write(bench_fd, bytes, 8));
        keep_small(n);
    }
}

void BM_write8_instrumented(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(bench_fd, bytes, 8));
        keep_small(n);
    }
}

void BM_read8_real(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(__real_read(bench_fd, bytes, 8));
        keep_small(n);
    }
}

void BM_read8_instrumented(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(bench_fd, bytes, 8));
        keep_small(n);
    }
}

void BM_lseek_real(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(__real_lseek(bench_fd, 8, SEEK_SET));
}

void BM_lseek_instrumented(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(lseek(bench_fd, 8, SEEK_SET));
}

void BM_fstat_real(benchmark::State &state)
{
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(__real_fstat(bench_fd, &st));
}

void BM_fstat_instrumented(benchmark::State &state)
{
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(fstat(bench_fd, &st));
}

void BM_open_close_real(benchmark::State &state)
{
    for (auto _ : state)
        __real_close(__real_open(bench_path.c_str(), O_RDONLY));
}

void BM_open_close_instrumented(benchmark::State &state)
{
    for (auto _ : state)
        close(open(bench_path.c_str(), O_RDONLY));
}

// The two clock readings every recorded call takes, for reference.
void BM_two_clock_readings(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane_core_wtime());
        benchmark::DoNotOptimize(korvane_core_wtime());
    }
}

BENCHMARK(BM_write8_real);
BENCHMARK(BM_write8_instrumented);
BENCHMARK(BM_read8_real);
BENCHMARK(BM_read8_instrumented);
BENCHMARK(BM_lseek_real);
BENCHMARK(BM_lseek_instrumented);
BENCHMARK(BM_fstat_real);
BENCHMARK(BM_fstat_instrumented);
BENCHMARK(BM_open_close_real);
BENCHMARK(BM_open_close_instrumented);
BENCHMARK(BM_two_clock_readings);

// The same comparison made robust against a machine whose speed drifts
// (other jobs on it): short blocks of real and instrumented calls alternate,
// and the median over the blocks of the per-call difference is reported.
double interleaved_added_ns(const std::function<void()> &real, const std::function<void()> &instr)
{
    constexpr int kRounds = 400, kCalls = 256;
    std::vector<double> diffs;
    using clock = std::chrono::steady_clock;
    for (int round = 0; round < kRounds; round++) {
        double ns[2];
        for (int k = 0; k < 2; k++) {
            const bool instrumented = (k == 0) == (round % 2 == 0);
            const auto t0 = clock::now();
            for (int i = 0; i < kCalls; i++)
                instrumented ? instr() : real();
            ns[instrumented] = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        }
        diffs.push_back((ns[1] - ns[0]) / kCalls);
    }
    std::nth_element(diffs.begin(), diffs.begin() + kRounds / 2, diffs.end());
    return diffs[kRounds / 2];
}

void print_interleaved(void)
{
    struct stat st;
    int n = 0;
    const struct {
        const char *call;
        std::function<void()> real, instr;
    } pairs[] = {
        {"write8",
         [&] {
             __real_write(bench_fd, bytes, 8);
             keep_small(n);
         },
         [&] {
             write(bench_fd, bytes, 8);
             keep_small(n);
         }},
        {"read8",
         [&] {
             __real_read(bench_fd, bytes, 8);
             keep_small(n);
         },
         [&] {
             read(bench_fd, bytes, 8);
             keep_small(n);
         }},
        {"lseek", [] { __real_lseek(bench_fd, 8, SEEK_SET); },
         [] { lseek(bench_fd, 8, SEEK_SET); }},
        {"fstat", [&] { __real_fstat(bench_fd, &st); }, [&] { fstat(bench_fd, &st); }},
        {"open_close", [] { __real_close(__real_open(bench_path.c_str(), O_RDONLY)); },
         [] { close(open(bench_path.c_str(), O_RDONLY)); }},
    };
    printf("\nadded ns per call, blocks of real and instrumented calls interleaved (median):\n");
    for (const auto &p : pairs)
        printf("%-11s %8.1f\n", p.call, interleaved_added_ns(p.real, p.instr));
}

// Prints as usual and keeps each benchmark's time per call for the summary:
// the median when the benchmarks are repeated, otherwise the single run.
class SummaryReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> ns_per_call, cpu_ns_per_call;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && medians.count(name)) continue;
            if (median) medians.insert(name);
            const double to_ns = benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                 benchmark::GetTimeUnitMultiplier(run.time_unit);
            ns_per_call[name] = run.GetAdjustedRealTime() * to_ns;
            cpu_ns_per_call[name] = run.GetAdjustedCPUTime() * to_ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    std::set<std::string> medians;
};

int run_benchmarks(int argc, char **argv)
{
    if (korvane_core_disabled_instrumentation()) {
        fprintf(stderr, "bench_posix: the core is not active\n");
        return 1;
    }
    // In the current directory's file system rather than a memory one: the
    // page cache of a real file is what the figures are about.
    char path[] = "korvane-bench-posix-XXXXXX";
    int tmp = mkstemp(path);
    if (tmp < 0) return 1;
    __real_close(tmp);
    char *cwd = getcwd(nullptr, 0);
    bench_path = std::string(cwd ? cwd : ".") + "/" + path;
    free(cwd);
    bench_fd = open(bench_path.c_str(), O_RDWR);
    if (bench_fd < 0 || !korvane_kit_fd_record_name(bench_fd)) {
        fprintf(stderr, "bench_posix: the benchmark file is not instrumented\n");
        unlink(bench_path.c_str());
        return 1;
    }
    for (int i = 0; i < kRewindEvery; i++)
        __real_write(bench_fd, bytes, 8);
    __real_lseek(bench_fd, 0, SEEK_SET);

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Wall time, and the process's CPU time, which a loaded machine disturbs
    // less (the calls never sleep).
    for (auto *t : {&reporter.ns_per_call, &reporter.cpu_ns_per_call}) {
        printf("\nper call, one thread, same run (%s):\n",
               t == &reporter.ns_per_call ? "wall time" : "CPU time");
        printf("%-11s %12s %16s %12s %8s\n", "call", "real ns", "instrumented ns", "added ns",
               "ratio");
        for (const char *call : {"write8", "read8", "lseek", "fstat", "open_close"}) {
            std::string real = std::string("BM_") + call + "_real";
            std::string instr = std::string("BM_") + call + "_instrumented";
            if (!t->count(real) || !t->count(instr)) continue;
            double r = (*t)[real], i = (*t)[instr];
            printf("%-11s %12.1f %16.1f %12.1f %8.2f\n", call, r, i, i - r, i / r);
        }
    }
    print_interleaved();
    auto &t = reporter.ns_per_call;
    if (t.count("BM_two_clock_readings"))
        printf("two clock readings: %.1f ns\n", t["BM_two_clock_readings"]);
    close(bench_fd);
    unlink(bench_path.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (getenv("KORVANE_ENABLE_NONMPI")) return run_benchmarks(argc, argv);

    char dir[] = "/tmp/korvane-bench-log-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string log = std::string(dir) + "/bench.korvane";
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        setenv("KORVANE_ENABLE_NONMPI", "1", 1);
        setenv("KORVANE_LOGFILE", log.c_str(), 1);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(log.c_str());
    rmdir(dir);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
