// The shutdown benchmark end to end: a driver linked like any application
// calls korvane_shutdown_bench under mpiexec; its standard error and the four
// logs it leaves are checked. Nothing here measures time.
#include <gtest/gtest.h>

#include <regex>

#include "korvane-hash.h"
#include "mpi-harness.h"

using namespace korvane_test;

namespace
{

const char *const kTitles[] = {
    "# 1 unique file per proc",
    "# 1 shared file per proc",
    "# 1024 unique files per proc",
    "# 1024 shared files per proc",
};

struct bench_log {
    std::string path;
    log_contents contents;
};

// The logs of one run in the order they were written: each case starts its
// core at least one second after the previous one, so the job start times
// order them.
std::vector<bench_log> logs_in_case_order(const scratch &dirs)
{
    std::vector<bench_log> logs;
    for (const std::string &name : dirs.list())
        logs.push_back({dirs.logs + "/" + name, read_log(dirs.logs + "/" + name)});
    std::sort(logs.begin(), logs.end(), [](const bench_log &a, const bench_log &b) {
        return a.contents.job.start_time < b.contents.job.start_time;
    });
    return logs;
}

class ShutdownBenchByRanks : public ::testing::TestWithParam<int>
{
};

// With KORVANE_INTERNAL_TIMING, rank 0 prints each case's title and then the
// complete timing report of that case's shutdown; every case leaves one
// complete log, and nothing the application recorded before the call reaches
// any of them.
TEST_P(ShutdownBenchByRanks, FourTitledReportsAndFourCleanLogs)
{
    const int n = GetParam();
    scratch dirs;
    run_result r = run_mpi(dirs, n, "shutdown_bench", {}, {{"KORVANE_INTERNAL_TIMING", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    for (int rank = 0; rank < n; rank++)
        EXPECT_NE(r.out.find("rank " + std::to_string(rank) + " of " + std::to_string(n) + " done"),
                  std::string::npos)
            << r.describe();

    // Standard error: the start-up reports of the cores, and for each case its
    // title immediately followed by its shutdown report.
    const std::vector<std::string> lines = lines_of(r.err);
    const std::string num = "\t" + std::to_string(n) + "\t[0-9]+\\.[0-9]{6}";
    const std::regex op_header("#korvane:<op>\t<nprocs>\t<time>");
    const std::regex init_line("korvane:init" + num);
    const std::regex module_line("korvane:[A-Za-z0-9-]+_shutdown" + num);
    const std::regex core_line("korvane:core_shutdown" + num);
    const char *const report_ops[] = {"log_open", "job_write", "hash_write", "header_write"};
    size_t at = 0;
    for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(kTitles[c]);
        while (at < lines.size() && lines[at] != kTitles[c]) {
            // Nothing but start-up reports comes before a title.
            EXPECT_TRUE(std::regex_match(lines[at], op_header) ||
                        std::regex_match(lines[at], init_line))
                << lines[at] << "\n"
                << r.describe();
            at++;
        }
        ASSERT_LT(at, lines.size()) << r.describe();
        at++;
        ASSERT_LE(at + 6, lines.size()) << r.describe();
        EXPECT_TRUE(std::regex_match(lines[at++], op_header)) << r.describe();
        for (const char *op : report_ops)
            EXPECT_TRUE(
                std::regex_match(lines[at++], std::regex(std::string("korvane:") + op + num)))
                << op << "\n"
                << r.describe();
        while (at < lines.size() && !std::regex_match(lines[at], core_line) &&
               std::regex_match(lines[at], module_line))
            at++;
        ASSERT_LT(at, lines.size()) << r.describe();
        EXPECT_TRUE(std::regex_match(lines[at++], core_line)) << r.describe();
    }
    // After the fourth report: nothing (the last core is gone before
    // MPI_Finalize, which therefore writes no log and no report).
    EXPECT_EQ(at, lines.size()) << r.describe();

    std::vector<bench_log> logs = logs_in_case_order(dirs);
    ASSERT_EQ(logs.size(), 4u) << r.describe();
    const korvane_record_id before_null = korvane_hash("/app/before-bench", 17, 0);
    for (const bench_log &log : logs) {
        SCOPED_TRACE(log.path);
        ASSERT_EQ(log.path.substr(log.path.size() - 8), ".korvane");
        ASSERT_TRUE(log.contents.ok) << log.contents.error;
        EXPECT_EQ(log.contents.job.nprocs, n);
        EXPECT_EQ(log.contents.partial_flag, 0);
        EXPECT_EQ(log.contents.mod_map[KORVANE_NULL_MOD].len, 0u);
        EXPECT_EQ(log.contents.names.count(before_null), 0u);
        for (const auto &name : log.contents.names)
            EXPECT_EQ(name.second.find("before-bench"), std::string::npos) << name.second;
    }
    for (size_t i = 1; i < logs.size(); i++)
        EXPECT_LT(logs[i - 1].contents.job.start_time, logs[i].contents.job.start_time);
}

INSTANTIATE_TEST_SUITE_P(Ranks, ShutdownBenchByRanks, ::testing::Values(1, 2, 4));

} // namespace
