// The shutdown benchmark end to end: a driver linked like any application
// calls korvane_shutdown_bench under mpiexec; its standard error and the four
// logs it leaves are checked. Nothing here measures time.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "korvane-hash.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-posix-log-format.h"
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

std::vector<korvane_mpiio_file> mpiio_records(const std::string &log)
{
    std::vector<char> bytes = module_bytes(log, KORVANE_MPIIO_MOD);
    EXPECT_EQ(bytes.size() % sizeof(korvane_mpiio_file), 0u);
    std::vector<korvane_mpiio_file> recs(bytes.size() / sizeof(korvane_mpiio_file));
    if (!recs.empty()) memcpy(recs.data(), bytes.data(), recs.size() * sizeof(recs[0]));
    return recs;
}

// The access sizes a process of the given rank writes with: the C library's
// generator seeded with the rank, offsets and sizes drawn in turn.
std::vector<int64_t> bench_sizes(int rank)
{
    srand((unsigned)rank);
    std::vector<int64_t> sizes;
    for (int i = 0; i < 32; i++) {
        rand(); // the offset
        sizes.push_back(rand());
    }
    return sizes;
}

struct bench_case {
    int files;
    bool shared;
};
const bench_case kCases[] = {{1, false}, {1, true}, {1024, false}, {1024, true}};

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The MPI-IO records of one case's log on n processes: one record per file
// and process, or, for files every process has (always with one process),
// one reduced record (rank -1) per file with the counters of all processes.
void check_case_records(int c, int n, const bench_log &log)
{
    SCOPED_TRACE(kTitles[c]);
    const bench_case &bc = kCases[c];
    const bool reduced = bc.shared || n == 1;
    std::vector<korvane_mpiio_file> recs = mpiio_records(log.path);
    ASSERT_EQ((int)recs.size(), reduced ? bc.files : bc.files * n);

    std::vector<std::vector<int64_t>> sizes;
    for (int rank = 0; rank < n; rank++)
        sizes.push_back(bench_sizes(rank));
    std::map<std::string, int> seen;
    for (const korvane_mpiio_file &rec : recs) {
        auto name = log.contents.names.find(rec.base_rec.id);
        ASSERT_NE(name, log.contents.names.end());
        const std::string file = base_name(name->second);
        SCOPED_TRACE(file);
        seen[file]++;
        int index = 0, owner = -1;
        if (bc.shared) {
            ASSERT_EQ(sscanf(file.c_str(), "shared-%d", &index), 1);
        } else {
            ASSERT_EQ(sscanf(file.c_str(), "fpp-%d_rank-%d", &index, &owner), 2);
            ASSERT_TRUE(owner >= 0 && owner < n);
        }
        ASSERT_TRUE(index >= 0 && index < bc.files);
        if (reduced)
            EXPECT_EQ(rec.base_rec.rank, -1);
        else
            EXPECT_EQ(rec.base_rec.rank, owner);

        // One open and one write per process that holds the file.
        const int holders = bc.shared ? n : 1;
        int64_t bytes = 0;
        for (int rank = 0; rank < n; rank++)
            if (bc.shared || rank == owner) bytes += sizes[rank][index % 32];
        EXPECT_EQ(rec.counters[MPIIO_INDEP_OPENS], (bc.shared && n > 1) ? 0 : 1);
        EXPECT_EQ(rec.counters[MPIIO_COLL_OPENS], (bc.shared && n > 1) ? n : 0);
        EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], bc.shared ? 0 : 1);
        EXPECT_EQ(rec.counters[MPIIO_COLL_WRITES], bc.shared ? n : 0);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], bytes);
        EXPECT_EQ(rec.counters[MPIIO_MODE], 2);
        EXPECT_EQ(rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP], 0.0);
        EXPECT_EQ(rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP], 1.0);
        EXPECT_EQ(rec.fcounters[MPIIO_F_META_TIME], 0.0);
        EXPECT_EQ(rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP], 1.0);
        EXPECT_EQ(rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP], 2.0);
        EXPECT_EQ(rec.fcounters[MPIIO_F_WRITE_TIME], (double)holders);
        EXPECT_EQ(rec.fcounters[MPIIO_F_MAX_WRITE_TIME], 1.0);
    }
    // Every file of the case once.
    EXPECT_EQ((int)seen.size(), (int)recs.size());
}

// The POSIX records of one case: made by the module's counting steps as one
// open, one write and one close per file and process, the write's size drawn
// from rand_r seeded with the rank (offset, then size modulo 1 MiB).
void check_posix_case_records(int c, int n, const bench_log &log)
{
    SCOPED_TRACE(std::string("POSIX: ") + kTitles[c]);
    const bench_case &bc = kCases[c];
    const bool reduced = bc.shared || n == 1;
    std::vector<char> bytes = module_bytes(log.path, KORVANE_POSIX_MOD);
    ASSERT_EQ(bytes.size() % sizeof(korvane_posix_file), 0u);
    std::vector<korvane_posix_file> recs(bytes.size() / sizeof(korvane_posix_file));
    if (!recs.empty()) memcpy(recs.data(), bytes.data(), bytes.size());
    ASSERT_EQ((int)recs.size(), reduced ? bc.files : bc.files * n);
    EXPECT_EQ(log.contents.mod_ver[KORVANE_POSIX_MOD], 4u);

    std::vector<std::vector<int64_t>> sizes(n);
    for (int rank = 0; rank < n; rank++) {
        unsigned seed = (unsigned)rank;
        for (int i = 0; i < 32; i++) {
            rand_r(&seed);
            sizes[rank].push_back(rand_r(&seed) % (1 << 20));
        }
    }
    std::set<std::string> seen;
    for (const korvane_posix_file &rec : recs) {
        auto name = log.contents.names.find(rec.base_rec.id);
        ASSERT_NE(name, log.contents.names.end());
        SCOPED_TRACE(name->second);
        seen.insert(name->second);
        int index = 0, owner = -1;
        if (bc.shared)
            ASSERT_EQ(sscanf(name->second.c_str(), "/korvane-bench/posix-shared-%d", &index), 1);
        else
            ASSERT_EQ(
                sscanf(name->second.c_str(), "/korvane-bench/posix-fpp-%d_rank-%d", &index, &owner),
                2);
        ASSERT_TRUE(index >= 0 && index < bc.files);
        EXPECT_EQ(rec.base_rec.rank, reduced ? -1 : owner);
        const int holders = bc.shared ? n : 1;
        int64_t written = 0;
        for (int rank = 0; rank < n; rank++)
            if (bc.shared || rank == owner) written += sizes[rank][index % 32];
        EXPECT_EQ(rec.counters[POSIX_OPENS], holders);
        EXPECT_EQ(rec.counters[POSIX_WRITES], holders);
        EXPECT_EQ(rec.counters[POSIX_BYTES_WRITTEN], written);
        EXPECT_EQ(rec.fcounters[POSIX_F_WRITE_TIME], (double)holders);
        EXPECT_EQ(rec.fcounters[POSIX_F_CLOSE_END_TIMESTAMP], 3.5);
    }
    EXPECT_EQ(seen.size(), recs.size());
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
    // Without tracing, the POSIX and MPI-IO modules are the ones in use.
    const std::regex posix_line("korvane:POSIX_shutdown" + num);
    const std::regex module_line("korvane:MPI-IO_shutdown" + num);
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
        ASSERT_LE(at + 7, lines.size()) << r.describe();
        EXPECT_TRUE(std::regex_match(lines[at++], op_header)) << r.describe();
        for (const char *op : report_ops)
            EXPECT_TRUE(
                std::regex_match(lines[at++], std::regex(std::string("korvane:") + op + num)))
                << op << "\n"
                << r.describe();
        EXPECT_TRUE(std::regex_match(lines[at++], posix_line)) << r.describe();
        ASSERT_LT(at, lines.size()) << r.describe();
        EXPECT_TRUE(std::regex_match(lines[at++], module_line)) << r.describe();
        ASSERT_LT(at, lines.size()) << r.describe();
        EXPECT_TRUE(std::regex_match(lines[at++], std::regex("korvane:core_shutdown" + num)))
            << r.describe();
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
    for (int c = 0; c < 4; c++) {
        check_case_records(c, n, logs[c]);
        check_posix_case_records(c, n, logs[c]);
    }
}

INSTANTIATE_TEST_SUITE_P(Ranks, ShutdownBenchByRanks, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

// A test case the MPI-IO set-up does not know: the error line from every
// process and no MPI-IO record (the module is not even started).
TEST(ShutdownBench, UnknownCaseCreatesNothing)
{
    const int n = 2;
    scratch dirs;
    run_result r = run_mpi(dirs, n, "shutdown_bench", {"--case", "5"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(count_occurrences(r.err, "Error: invalid Korvane benchmark test case.\n"), n)
        << r.describe();
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.mod_map[KORVANE_MPIIO_MOD].len, 0u);
    EXPECT_EQ(c.mod_ver[KORVANE_MPIIO_MOD], 0u);
}

} // namespace
