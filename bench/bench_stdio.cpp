// Cost of the stream module per call: each instrumented call against the real
// call it stands in for, measured side by side in one process and one run.
//
// The program needs an active core, which a serial program gets only from
// KORVANE_ENABLE_NONMPI at process start. Run without it, the program starts
// itself again with the variable set and a throw-away log file, waits, and
// removes the log afterwards.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvane.h"
#include "korvane-stdio.h"

// The kit asks the module that tracks streams.
extern "C" const char *korvane_kit_stream_record_name(FILE *stream);

extern "C" {
int __real_fputc(int c, FILE *stream);
size_t __real_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream);
void __real_rewind(FILE *stream);
}

namespace
{

FILE *bench_stream;

// Both variants go back to the start of the file equally often, so the file
// stays small and the real work per call is the same.
constexpr int kRewindEvery = 1 << 16;

inline void keep_small(int &n)
{
    if (++n == kRewindEvery) {
        __real_rewind(bench_stream);
        n = 0;
    }
}

void BM_fputc_real(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(__real_fputc('a', bench_stream));
        keep_small(n);
    }
}

void BM_fputc_instrumented(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fputc('a', bench_stream));
        keep_small(n);
    }
}

void BM_fwrite8_real(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(__real_fwrite("12345678", 1, 8, bench_stream));
        keep_small(n);
    }
}

void BM_fwrite8_instrumented(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fwrite("12345678", 1, 8, bench_stream));
        keep_small(n);
    }
}

// The two clock readings every wrapper takes, for reference.
void BM_two_clock_readings(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane_core_wtime());
        benchmark::DoNotOptimize(korvane_core_wtime());
    }
}

BENCHMARK(BM_fputc_real);
BENCHMARK(BM_fputc_instrumented);
BENCHMARK(BM_fwrite8_real);
BENCHMARK(BM_fwrite8_instrumented);
BENCHMARK(BM_two_clock_readings);

// Prints as usual and keeps each benchmark's time per call for the summary:
// the median when the benchmarks are repeated, otherwise the single run.
class SummaryReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> ns_per_call;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && medians.count(name)) continue;
            if (median) medians.insert(name);
            ns_per_call[name] = run.GetAdjustedRealTime() *
                                benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    std::set<std::string> medians;
};

int run_benchmarks(int argc, char **argv)
{
    if (korvane_core_disabled_instrumentation()) {
        fprintf(stderr, "bench_stdio: the core is not active\n");
        return 1;
    }
    char path[] = "/tmp/korvane-bench-stdio-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    bench_stream = fopen(path, "w");
    unlink(path);
    if (!bench_stream || !korvane_kit_stream_record_name(bench_stream)) {
        fprintf(stderr, "bench_stdio: the benchmark stream is not instrumented\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &t = reporter.ns_per_call;
    printf("\nper call, one thread, same run:\n");
    printf("%-8s %12s %16s %12s %8s\n", "call", "real ns", "instrumented ns", "added ns", "ratio");
    for (const char *call : {"fputc", "fwrite8"}) {
        std::string real = std::string("BM_") + call + "_real";
        std::string instr = std::string("BM_") + call + "_instrumented";
        if (!t.count(real) || !t.count(instr)) continue;
        printf("%-8s %12.1f %16.1f %12.1f %8.2f\n", call, t[real], t[instr], t[instr] - t[real],
               t[instr] / t[real]);
    }
    if (t.count("BM_two_clock_readings"))
        printf("two clock readings: %.1f ns\n", t["BM_two_clock_readings"]);
    __real_rewind(bench_stream);
    fclose(bench_stream);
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
