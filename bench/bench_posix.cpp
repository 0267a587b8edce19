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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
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

// The calling thread's CPU time in ns: a block preempted by other work on a
// loaded machine is not charged for the wait, a thread that spins for a lock
// is.
double thread_cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double median_of(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Threads writing files of their own: the cost the runtime adds to each
// write when 1 and when 8 threads write at once, each thread timing
// interleaved blocks of real and instrumented 8-byte writes on its own file
// (so the kernel's cost, which stays flat, drops out). Threads on separate
// files should not wait for each other: the 8-thread figure is to stay within
// 1.5 times the 1-thread one. Returns the median added ns per call over the
// blocks of all threads, on the threads' CPU clocks (cpu) and the wall clock.
struct added_ns {
    double cpu, wall;
};
added_ns threaded_added_ns(int nthreads)
{
    constexpr int kRounds = 300, kCalls = 128;
    std::vector<std::vector<double>> diffs(nthreads), wall_diffs(nthreads);
    std::vector<int> fds(nthreads, -1);
    std::vector<std::string> paths(nthreads);
    for (int t = 0; t < nthreads; t++) {
        paths[t] = bench_path + ".thread" + std::to_string(t);
        fds[t] = open(paths[t].c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (fds[t] < 0) return {-1, -1};
        for (int i = 0; i < kRewindEvery; i++)
            __real_write(fds[t], bytes, 8);
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([&, t] {
            const int fd = fds[t];
            char buf[8] = "1234567";
            int n = 0;
            auto small = [&] {
                if (++n == kRewindEvery) {
                    __real_lseek(fd, 0, SEEK_SET);
                    n = 0;
                }
            };
            ready.fetch_add(1);
            while (ready.load() < nthreads)
                std::this_thread::yield();
            using clock = std::chrono::steady_clock;
            for (int round = 0; round < kRounds; round++) {
                double ns[2], wall[2];
                for (int k = 0; k < 2; k++) {
                    const bool instrumented = (k == 0) == (round % 2 == 0);
                    const auto t0 = clock::now();
                    const double c0 = thread_cpu_ns();
                    for (int i = 0; i < kCalls; i++) {
                        if (instrumented)
                            write(fd, buf, 8);
                        else
                            __real_write(fd, buf, 8);
                        small();
                    }
                    ns[instrumented] = thread_cpu_ns() - c0;
                    wall[instrumented] =
                        std::chrono::duration<double, std::nano>(clock::now() - t0).count();
                }
                diffs[t].push_back((ns[1] - ns[0]) / kCalls);
                wall_diffs[t].push_back((wall[1] - wall[0]) / kCalls);
            }
        });
    for (auto &t : threads)
        t.join();
    std::vector<double> all, all_wall;
    for (int t = 0; t < nthreads; t++) {
        close(fds[t]);
        unlink(paths[t].c_str());
        all.insert(all.end(), diffs[t].begin(), diffs[t].end());
        all_wall.insert(all_wall.end(), wall_diffs[t].begin(), wall_diffs[t].end());
    }
    return {median_of(all), median_of(all_wall)};
}

// 1 and 8 threads alternately, three times each; the median of each.
void print_threaded(void)
{
    constexpr int kRepeats = 3;
    std::vector<double> one, eight, one_wall, eight_wall;
    for (int r = 0; r < kRepeats; r++) {
        const added_ns a = threaded_added_ns(1), b = threaded_added_ns(8);
        one.push_back(a.cpu);
        one_wall.push_back(a.wall);
        eight.push_back(b.cpu);
        eight_wall.push_back(b.wall);
    }
    printf("\nadded ns per write of 8 B, threads on files of their own, interleaved blocks "
           "(median; CPU time, then wall time):\n");
    printf("%-16s %8.1f\n", "threads_1", median_of(one));
    printf("%-16s %8.1f\n", "threads_8", median_of(eight));
    printf("%-16s %8.1f\n", "threads_1_wall", median_of(one_wall));
    printf("%-16s %8.1f\n", "threads_8_wall", median_of(eight_wall));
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
    print_threaded();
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
