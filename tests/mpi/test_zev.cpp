// The tracing runtime end to end, driven by zev_trace standing in for a POSIX
// instrumentation module (the runtime has none of its own): the program runs
// under mpiexec with the runtime linked the documented way, and its log is
// read back with the util library's trace-record readers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zev-traces.h"

namespace
{

using korvane_test::read_log;
using korvane_test::run_mpi;
using korvane_test::scratch;
using namespace zev_test;

TEST(ZevTrace, PosixLayerTracesWhatAPosixModuleReports)
{
    scratch dirs;
    auto run = run_mpi(dirs, 2, "zev_trace", {dirs.work, "--posix", "100"},
                       {{"ZEV_ENABLE_IO_TRACE", "yes"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    auto log = read_log(run.single_log());
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_EQ(log.mod_ver[ZEV_POSIX_MOD], 1u);
    EXPECT_EQ(log.partial_flag & bit(ZEV_POSIX_MOD), 0u);
    Traces traces = read_traces(run.single_log(), ZEV_POSIX_MOD);
    ASSERT_TRUE(traces.ok);
    ASSERT_EQ(traces.records.size(), 2u);
    for (int r = 0; r < 2; r++) {
        const Trace &t = traces.records[r];
        EXPECT_EQ(t.header.base_rec.id, 1000u + r);
        EXPECT_EQ(t.header.base_rec.rank, r);
        EXPECT_EQ(t.header.read_count, 0);
        ASSERT_EQ(t.writes.size(), 100u);
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(t.writes[i].offset, 8 * i);
            EXPECT_EQ(t.writes[i].length, 8);
            EXPECT_DOUBLE_EQ(t.writes[i].start_time, 1.0 + i);
            EXPECT_DOUBLE_EQ(t.writes[i].end_time, 1.5 + i);
        }
    }
}

// 140000 reported writes cannot all fit into the 4 MiB budget of a process:
// the first ones stay, the rest are dropped, and the log says so.
TEST(ZevTrace, PosixBudgetDropsSegmentsAndMarksTheLogPartial)
{
    const long many = 140000;
    scratch dirs;
    auto run = run_mpi(dirs, 2, "zev_trace", {dirs.work, "--posix", std::to_string(many)},
                       {{"ZEV_ENABLE_IO_TRACE", "1"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    const std::string path = run.single_log();
    auto log = read_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_NE(log.partial_flag & bit(ZEV_POSIX_MOD), 0u);

    Traces posix = read_traces(path, ZEV_POSIX_MOD);
    ASSERT_TRUE(posix.ok);
    ASSERT_EQ(posix.records.size(), 2u);
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE("rank " + std::to_string(r));
        const Trace &t = posix.records[r];
        EXPECT_EQ(t.header.base_rec.rank, r);
        EXPECT_LE(record_bytes(t), 4194304);
        const int64_t kept = t.header.write_count;
        EXPECT_LT(kept, many);
        EXPECT_GT(kept, 130000); // all but a few kilobytes of the budget were used
        bool in_order = true;
        for (int64_t i = 0; i < kept; i++)
            in_order = in_order && t.writes[i].offset == 8 * i;
        EXPECT_TRUE(in_order) << "the first segments are the ones kept";
    }
}

TEST(ZevTrace, NoTraceRegionsUnlessEnabled)
{
    const korvane_test::env_list cases[] = {
        {},
        {{"ZEV_DISABLE_IO_TRACE", "1"}},
    };
    for (const auto &env : cases) {
        scratch dirs;
        auto run = run_mpi(dirs, 2, "zev_trace", {dirs.work, "--posix", "3"}, env);
        ASSERT_EQ(run.exit_status, 0) << run.describe();
        auto log = read_log(run.single_log());
        ASSERT_TRUE(log.ok) << log.error << run.describe();
        for (korvane_module_id mod : {ZEV_POSIX_MOD, ZEV_MPIIO_MOD}) {
            EXPECT_EQ(log.mod_map[mod].len, 0u) << mod << run.describe();
            EXPECT_EQ(log.mod_ver[mod], 0u) << mod;
        }
        EXPECT_EQ(log.partial_flag, 0);
    }
}

// A POSIX module linked into the program replaces the runtime's stand-ins:
// the shutdown benchmark's set-up reaches the program's own function, which
// reports a segment for each case through the POSIX trace layer.
TEST(ZevTrace, PosixModuleOfTheProgramReplacesTheStandIns)
{
    scratch dirs;
    auto run = run_mpi(dirs, 2, "zev_posix_module", {}, {{"ZEV_ENABLE_IO_TRACE", "1"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    EXPECT_NE(run.out.find("posix set-up: 1 2 3 4\n"), std::string::npos) << run.describe();

    std::vector<std::string> names = dirs.list();
    ASSERT_EQ(names.size(), 4u) << run.describe();
    std::set<korvane_record_id> cases;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Traces traces = read_traces(dirs.logs + "/" + name, ZEV_POSIX_MOD);
        ASSERT_TRUE(traces.ok);
        ASSERT_EQ(traces.records.size(), 2u); // one per process
        const korvane_record_id c = traces.records[0].header.base_rec.id;
        cases.insert(c);
        for (int r = 0; r < 2; r++) {
            const Trace &t = traces.records[r];
            EXPECT_EQ(t.header.base_rec.id, c);
            EXPECT_EQ(t.header.base_rec.rank, r);
            EXPECT_EQ(spans(t.writes), (std::vector<Seg>{{100 * (int64_t)c, (int64_t)c}}));
        }
    }
    EXPECT_EQ(cases, (std::set<korvane_record_id>{1, 2, 3, 4}));
}

} // namespace
