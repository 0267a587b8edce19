// Segment tracing of the MPI-IO layer end to end: zev_trace makes MPI-IO
// calls with every kind of offset under mpiexec, with the runtime linked the
// documented way, and its log is read back with the util library's
// trace-record readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zev-traces.h"

namespace
{

using korvane_test::read_log;
using korvane_test::run_mpi;
using korvane_test::scratch;
using namespace zev_test;

TEST(ZevMpiioTrace, EverySegmentLandsWithItsAbsoluteOffsetInCallOrder)
{
    for (int nprocs : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(nprocs) + " processes");
        scratch dirs;
        auto run = run_mpi(dirs, nprocs, "zev_trace", {dirs.work}, {{"ZEV_ENABLE_IO_TRACE", "1"}});
        ASSERT_EQ(run.exit_status, 0) << run.describe();
        const std::string path = run.single_log();
        ASSERT_FALSE(path.empty()) << run.describe();
        auto log = read_log(path);
        ASSERT_TRUE(log.ok) << log.error;
        EXPECT_EQ(log.partial_flag & (bit(ZEV_POSIX_MOD) | bit(ZEV_MPIIO_MOD)), 0u);
        EXPECT_EQ(log.mod_ver[ZEV_MPIIO_MOD], 2u);
        // No POSIX module in the program: its trace layer never started.
        EXPECT_EQ(log.mod_map[ZEV_POSIX_MOD].len, 0u);
        EXPECT_EQ(log.mod_ver[ZEV_POSIX_MOD], 0u);

        Traces traces = read_traces(path, ZEV_MPIIO_MOD);
        ASSERT_TRUE(traces.ok);
        ASSERT_EQ(traces.records.size(), 2u * nprocs);
        const korvane_record_id shared_id = id_of(log, dirs.work + "/trace.dat");
        for (int r = 0; r < nprocs; r++) {
            SCOPED_TRACE("rank " + std::to_string(r));
            const Trace &shared = traces.records[2 * r];
            const Trace &own = traces.records[2 * r + 1];
            const int64_t base = 1000 * r, disp = 65536 + 4096 * r;
            EXPECT_EQ(shared.header.base_rec.id, shared_id);
            EXPECT_EQ(shared.header.base_rec.rank, r);
            EXPECT_EQ(shared.header.shared_record, 0);
            EXPECT_EQ(std::string(shared.header.hostname, strnlen(shared.header.hostname, 64)),
                      host_name());
            EXPECT_EQ(
                spans(shared.writes),
                (std::vector<Seg>{{base, 100}, {base + 200, 50}, {disp, 20}, {disp + 10, 30}}));
            EXPECT_EQ(spans(shared.reads), (std::vector<Seg>{{base, 10}, {disp + 20, 5}}));
            expect_call_order(shared.writes);
            expect_call_order(shared.reads);

            EXPECT_EQ(own.header.base_rec.id, id_of(log, dirs.work + "/self." + std::to_string(r)));
            EXPECT_EQ(own.header.base_rec.rank, r);
            EXPECT_EQ(spans(own.writes), (std::vector<Seg>{{0, 30}, {30, 30}}));
            EXPECT_EQ(spans(own.reads), (std::vector<Seg>{{0, 60}}));
            expect_call_order(own.writes);
        }
    }
}

// Calls that alternate between two open files: each segment lands in the
// trace of its own file, in call order (the layer remembers the file it
// recorded last and must not confuse the two).
TEST(ZevMpiioTrace, AlternatingFilesKeepTheirOwnSegments)
{
    const int rounds = 100;
    scratch dirs;
    auto run = run_mpi(dirs, 2, "zev_trace", {dirs.work, "--alternate", std::to_string(rounds)},
                       {{"ZEV_ENABLE_IO_TRACE", "1"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    const std::string path = run.single_log();
    auto log = read_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    Traces traces = read_traces(path, ZEV_MPIIO_MOD);
    ASSERT_TRUE(traces.ok);
    std::vector<Seg> want_a, want_b;
    for (int64_t i = 0; i < rounds; i++) {
        want_a.push_back({i, 1});
        want_b.push_back({10 * i, 2});
    }
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE("rank " + std::to_string(r));
        const korvane_record_id a = id_of(log, dirs.work + "/alt_a." + std::to_string(r));
        const korvane_record_id b = id_of(log, dirs.work + "/alt_b." + std::to_string(r));
        int found = 0;
        for (const Trace &t : traces.records) {
            if (t.header.base_rec.rank != r) continue;
            if (t.header.base_rec.id == a) {
                EXPECT_EQ(spans(t.writes), want_a);
                found++;
            } else if (t.header.base_rec.id == b) {
                EXPECT_EQ(spans(t.writes), want_b);
                found++;
            }
        }
        EXPECT_EQ(found, 2);
    }
}

// 140000 one-byte writes cannot all fit into the 4 MiB budget of a process:
// the first ones stay, the rest are dropped, and the log says so. A layer
// that starts after the budget is spent gets no fresh one.
TEST(ZevMpiioTrace, BudgetDropsSegmentsAndMarksTheLogPartial)
{
    const long many = 140000;
    scratch dirs;
    auto run =
        run_mpi(dirs, 2, "zev_trace", {dirs.work, "--many", std::to_string(many), "--posix", "10"},
                {{"ZEV_ENABLE_IO_TRACE", "1"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    const std::string path = run.single_log();
    auto log = read_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_NE(log.partial_flag & bit(ZEV_MPIIO_MOD), 0u);
    EXPECT_NE(log.partial_flag & bit(ZEV_POSIX_MOD), 0u);
    EXPECT_EQ(log.partial_flag & bit(KORVANE_MPIIO_MOD), 0u);

    Traces mpiio = read_traces(path, ZEV_MPIIO_MOD), posix = read_traces(path, ZEV_POSIX_MOD);
    ASSERT_TRUE(mpiio.ok);
    ASSERT_TRUE(posix.ok);
    EXPECT_TRUE(posix.records.empty());
    ASSERT_EQ(mpiio.records.size(), 6u);
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE("rank " + std::to_string(r));
        int64_t bytes = 0;
        for (int i = 0; i < 3; i++)
            bytes += record_bytes(mpiio.records[3 * r + i]);
        EXPECT_LE(bytes, 4194304);

        const Trace &t = mpiio.records[3 * r + 2];
        EXPECT_EQ(t.header.base_rec.id, id_of(log, dirs.work + "/many." + std::to_string(r)));
        const int64_t kept = t.header.write_count;
        EXPECT_LT(kept, many);
        EXPECT_GT(kept, 130000); // all but a few dozen bytes of the budget were used
        bool in_order = true;
        for (int64_t i = 0; i < kept; i++)
            in_order = in_order && t.writes[i].offset == i;
        EXPECT_TRUE(in_order) << "the first segments are the ones kept";
    }
}

// Threads of one process write and read one file at once through handles of
// their own (MPI_THREAD_MULTIPLE): every segment is kept exactly once.
TEST(ZevMpiioTrace, SegmentsFromConcurrentThreadsAreAllKept)
{
    const int threads = 4, ops = 64, block = 4096; // as in mpiio_threads.c
    scratch dirs;
    // Shared memory between processes only, as in the MPI-IO thread test.
    auto run = run_mpi(dirs, 2, "mpiio_threads", {dirs.work},
                       {{"ZEV_ENABLE_IO_TRACE", "1"}, {"OMPI_MCA_btl", "self,vader"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    const std::string path = run.single_log();
    auto log = read_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    Traces traces = read_traces(path, ZEV_MPIIO_MOD);
    ASSERT_TRUE(traces.ok);
    ASSERT_EQ(traces.records.size(), 2u);
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE("rank " + std::to_string(r));
        const Trace &t = traces.records[r];
        EXPECT_EQ(t.header.base_rec.id, id_of(log, dirs.work + "/threads." + std::to_string(r)));
        for (const std::vector<segment_info> *segs : {&t.writes, &t.reads}) {
            ASSERT_EQ(segs->size(), (size_t)threads * ops);
            std::vector<int> seen(threads * ops, 0);
            for (const segment_info &s : *segs) {
                EXPECT_EQ(s.length, block);
                ASSERT_EQ(s.offset % block, 0);
                ASSERT_LT(s.offset / block, threads * ops);
                seen[s.offset / block]++;
            }
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), threads * ops);
        }
    }
}

} // namespace
