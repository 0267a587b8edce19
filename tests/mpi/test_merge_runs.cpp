// The merge tool on the logs of real runs of the runtime: two runs of
// mpiio_shared that kept every process's records, merged with and without
// --shared-redux and printed by korvane-parser. The merge's reduction must
// agree with the one the runtime makes at shutdown (a third run).
#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvane-merge.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-parser.h"
#include "mpi-harness.h"
#include "tests/util/log-fixture.h"

namespace
{

struct program_run {
    std::unique_ptr<korvane_test::scratch> dirs = std::make_unique<korvane_test::scratch>();
    std::string dir; // the program's directory, as the records name it
    korvane_test::run_result result;
    std::string log;
};

std::unique_ptr<program_run> run_shared(int nprocs, bool runtime_reduction)
{
    auto run = std::make_unique<program_run>();
    char real[PATH_MAX];
    run->dir = realpath(run->dirs->work.c_str(), real) ? real : run->dirs->work;
    korvane_test::env_list env;
    if (!runtime_reduction) env.push_back({"KORVANE_DISABLE_SHARED_REDUCTION", "1"});
    run->result = korvane_test::run_mpi(*run->dirs, nprocs, "mpiio_shared", {run->dir}, env);
    run->log = run->result.single_log();
    return run;
}

struct tool_result {
    int status;
    std::string out, err;
};

template <typename Main> tool_result run_tool(Main main, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    korvane_test::OutputCapture err(2);
    korvane_test::OutputCapture out(1);
    int status = main(static_cast<int>(args.size()), argv.data());
    std::string o = out.finish();
    return {status, o, err.finish()};
}

// The data lines of a parser report: one counter each, tab-separated.
std::vector<std::string> data_lines(const std::string &report)
{
    std::vector<std::string> out;
    for (const std::string &line : korvane_test::lines_of(report))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

std::vector<korvane_mpiio_file> mpiio_records(const std::string &path)
{
    std::vector<korvane_mpiio_file> out;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    korvane_mpiio_file rec;
    void *buf = &rec;
    int ret;
    while ((ret = mod_logutils[KORVANE_MPIIO_MOD]->log_get_record(fd, &buf)) == 1)
        out.push_back(rec);
    EXPECT_EQ(ret, 0);
    korvane_log_close(fd);
    return out;
}

class MergeRuns : public ::testing::TestWithParam<int>
{
  protected:
    int nprocs() const { return GetParam(); }

    // Per process count and kind, made once per test program: two runs that
    // kept every record (kind 0 and 1) and one that reduced (kind 2).
    const program_run &run(int kind)
    {
        static std::map<std::pair<int, int>, std::unique_ptr<program_run>> runs;
        auto key = std::make_pair(nprocs(), kind);
        auto it = runs.find(key);
        if (it == runs.end()) it = runs.emplace(key, run_shared(nprocs(), kind == 2)).first;
        const program_run &r = *it->second;
        EXPECT_EQ(r.result.exit_status, 0) << r.result.describe();
        EXPECT_FALSE(r.log.empty()) << r.result.describe();
        return r;
    }
};

TEST_P(MergeRuns, MergedLogPrintsTheRecordsOfItsInputsInOrder)
{
    const program_run &first = run(0), &second = run(1);
    ASSERT_FALSE(first.log.empty() || second.log.empty());
    korvane_test::TempDir out_dir;
    const std::string merged = out_dir.path("merged.korvane");
    tool_result m =
        run_tool(korvane_merge_main, {"korvane-merge", "--output", merged, first.log, second.log});
    ASSERT_EQ(m.status, 0) << m.err;

    // Per module, the merged records are the first log's then the second's,
    // with the same names and mounts.
    for (const char *module : {"MPI-IO", "STDIO", "POSIX"}) {
        SCOPED_TRACE(module);
        auto parse = [&](const std::string &log) {
            tool_result p =
                run_tool(korvane_parser_main, {"korvane-parser", "--module", module, log});
            EXPECT_EQ(p.status, 0) << p.err;
            return data_lines(p.out);
        };
        std::vector<std::string> expected = parse(first.log);
        std::vector<std::string> then = parse(second.log);
        expected.insert(expected.end(), then.begin(), then.end());
        EXPECT_EQ(parse(merged), expected);
    }
    // Nothing is missing: every process's records of both files of each run.
    std::vector<korvane_mpiio_file> recs = mpiio_records(merged);
    EXPECT_EQ(static_cast<int>(recs.size()), 2 * (nprocs() + nprocs() - 1));
}

TEST_P(MergeRuns, SharedReduxAgreesWithTheRuntimeReduction)
{
    const int n = nprocs();
    const program_run &first = run(0), &second = run(1), &reduced = run(2);
    ASSERT_FALSE(first.log.empty() || second.log.empty() || reduced.log.empty());
    korvane_test::TempDir out_dir;
    const std::string merged = out_dir.path("merged.korvane");
    tool_result m = run_tool(korvane_merge_main, {"korvane-merge", "--shared-redux", "--output",
                                                  merged, first.log, second.log});
    ASSERT_EQ(m.status, 0) << m.err;

    const korvane_test::log_contents names = korvane_test::read_log(merged);
    ASSERT_TRUE(names.ok) << names.error;
    auto name_of = [&](const korvane_mpiio_file &rec) {
        auto it = names.names.find(rec.base_rec.id);
        return it == names.names.end() ? std::string("?") : it->second;
    };

    // Both runs' shared files come first as one record each; the files of
    // fewer processes keep their records.
    std::vector<korvane_mpiio_file> recs = mpiio_records(merged);
    ASSERT_EQ(static_cast<int>(recs.size()), 2 + 2 * (n - 1));
    EXPECT_EQ(name_of(recs[0]), first.dir + "/shared");
    EXPECT_EQ(name_of(recs[1]), second.dir + "/shared");
    for (size_t i = 0; i < recs.size(); i++) {
        SCOPED_TRACE(name_of(recs[i]));
        EXPECT_EQ(recs[i].base_rec.rank, i < 2 ? -1 : static_cast<int64_t>((i - 2) % (n - 1)));
    }

    // The runtime's own reduction of the same program: every counter that
    // does not depend on timing (which operation was slowest, which process
    // was fastest) is the same.
    std::vector<korvane_mpiio_file> runtime = mpiio_records(reduced.log);
    const korvane_test::log_contents runtime_names = korvane_test::read_log(reduced.log);
    const korvane_mpiio_file *runtime_shared = nullptr;
    for (const korvane_mpiio_file &rec : runtime)
        if (runtime_names.names.at(rec.base_rec.id) == reduced.dir + "/shared")
            runtime_shared = &rec;
    ASSERT_NE(runtime_shared, nullptr);
    EXPECT_EQ(runtime_shared->base_rec.rank, -1);
    for (int i = 0; i < MPIIO_FASTEST_RANK; i++) {
        if (i == MPIIO_MAX_READ_TIME_SIZE || i == MPIIO_MAX_WRITE_TIME_SIZE) continue;
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(recs[k].counters[i], runtime_shared->counters[i]) << mpiio_counter_names[i];
    }
    for (int k = 0; k < 2; k++) {
        EXPECT_NEAR(recs[k].fcounters[MPIIO_F_VARIANCE_RANK_BYTES],
                    runtime_shared->fcounters[MPIIO_F_VARIANCE_RANK_BYTES],
                    1e-6 * (1 + runtime_shared->fcounters[MPIIO_F_VARIANCE_RANK_BYTES]));
        EXPECT_GE(recs[k].counters[MPIIO_FASTEST_RANK], 0);
        EXPECT_LT(recs[k].counters[MPIIO_SLOWEST_RANK], n);
    }

    // The parser prints the merged records: the shared file as rank -1.
    tool_result p = run_tool(korvane_parser_main, {"korvane-parser", "--module", "MPI-IO", merged});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string line = "MPI-IO\t-1\t" + std::to_string(recs[0].base_rec.id) +
                             "\tMPIIO_INDEP_WRITES\t" + std::to_string(2 * n) + "\t" + first.dir +
                             "/shared\t";
    EXPECT_NE(p.out.find(line), std::string::npos) << p.out;
    EXPECT_EQ(static_cast<int>(data_lines(p.out).size()),
              static_cast<int>(recs.size()) * (MPIIO_NUM_INDICES + MPIIO_F_NUM_INDICES));
}

INSTANTIATE_TEST_SUITE_P(Procs, MergeRuns, ::testing::Values(2, 4),
                         korvane_test::process_count_name);

} // namespace
