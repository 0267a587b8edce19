// Segment tracing end to end: zev_trace runs under mpiexec with the runtime
// linked the documented way, and its log is read back with the util library's
// trace-record readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "mpi-harness.h"

extern "C" {
#include "korvane-zev-logutils.h"
}

namespace {

using korvane_test::read_log;
using korvane_test::run_mpi;
using korvane_test::scratch;

struct Seg {
    int64_t offset, length;
};

struct Trace {
    zev_file_record header;
    std::vector<segment_info> writes, reads;
};

// Every trace record of one layer, in log order (rank order, then the order
// in which each process began tracing the files). ok is false when the reader
// failed.
struct Traces {
    bool ok = false;
    std::vector<Trace> records;
};

Traces read_traces(const std::string &log, korvane_module_id mod)
{
    Traces t;
    korvane_fd fd = korvane_log_open(log.c_str());
    if (fd == nullptr) return t;
    for (;;) {
        void *buf = nullptr;
        int rc = mod == ZEV_POSIX_MOD ? zev_log_get_posix_file(fd, &buf)
                                      : zev_log_get_mpiio_file(fd, &buf);
        if (rc < 0) {
            korvane_log_close(fd);
            return t;
        }
        if (rc == 0) break;
        Trace tr;
        memcpy(&tr.header, buf, sizeof(tr.header));
        const auto *segs =
            reinterpret_cast<const segment_info *>(static_cast<char *>(buf) + sizeof(tr.header));
        tr.writes.assign(segs, segs + tr.header.write_count);
        tr.reads.assign(segs + tr.header.write_count,
                        segs + tr.header.write_count + tr.header.read_count);
        free(buf);
        t.records.push_back(std::move(tr));
    }
    korvane_log_close(fd);
    t.ok = true;
    return t;
}

std::vector<Seg> spans(const std::vector<segment_info> &segs)
{
    std::vector<Seg> out;
    for (const segment_info &s : segs) out.push_back({s.offset, s.length});
    return out;
}

bool operator==(const Seg &a, const Seg &b) { return a.offset == b.offset && a.length == b.length; }

std::ostream &operator<<(std::ostream &os, const Seg &s)
{
    return os << "(" << s.offset << ", " << s.length << ")";
}

korvane_record_id id_of(const korvane_test::log_contents &log, const std::string &name)
{
    for (const auto &kv : log.names)
        if (kv.second == name) return kv.first;
    ADD_FAILURE() << "no name record for " << name;
    return 0;
}

// Times are on the core clock: positive, each call ending after it started,
// and the calls of one direction following each other.
void expect_call_order(const std::vector<segment_info> &segs)
{
    for (size_t i = 0; i < segs.size(); i++) {
        EXPECT_GT(segs[i].start_time, 0.0) << i;
        EXPECT_LE(segs[i].start_time, segs[i].end_time) << i;
        if (i > 0) EXPECT_LE(segs[i - 1].end_time, segs[i].start_time) << i;
    }
}

std::string host_name()
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return std::string(host).substr(0, 63);
}

int64_t record_bytes(const Trace &t)
{
    return (int64_t)sizeof(zev_file_record) +
           32 * (t.header.write_count + t.header.read_count);
}

constexpr uint32_t bit(int mod) { return 1u << mod; }

TEST(ZevTrace, EverySegmentLandsWithItsAbsoluteOffsetInCallOrder)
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
            EXPECT_EQ(spans(shared.writes), (std::vector<Seg>{{base, 100},
                                                              {base + 200, 50},
                                                              {disp, 20},
                                                              {disp + 10, 30}}));
            EXPECT_EQ(spans(shared.reads), (std::vector<Seg>{{base, 10}, {disp + 20, 5}}));
            expect_call_order(shared.writes);
            expect_call_order(shared.reads);

            EXPECT_EQ(own.header.base_rec.id,
                      id_of(log, dirs.work + "/self." + std::to_string(r)));
            EXPECT_EQ(own.header.base_rec.rank, r);
            EXPECT_EQ(spans(own.writes), (std::vector<Seg>{{0, 30}, {30, 30}}));
            EXPECT_EQ(spans(own.reads), (std::vector<Seg>{{0, 60}}));
            expect_call_order(own.writes);
        }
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
        // The application's own I/O was still characterized.
        EXPECT_GT(log.mod_map[KORVANE_MPIIO_MOD].len, 0u);
    }
}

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

// 140000 one-byte writes cannot all fit into the 4 MiB budget of a process:
// the first ones stay, the rest are dropped, and the log says so. A layer
// that starts after the budget is spent gets no fresh one.
TEST(ZevTrace, BudgetDropsSegmentsAndMarksTheLogPartial)
{
    const long many = 140000;
    scratch dirs;
    auto run = run_mpi(dirs, 2, "zev_trace",
                       {dirs.work, "--many", std::to_string(many), "--posix", "10"},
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
        for (int i = 0; i < 3; i++) bytes += record_bytes(mpiio.records[3 * r + i]);
        EXPECT_LE(bytes, 4194304);

        const Trace &t = mpiio.records[3 * r + 2];
        EXPECT_EQ(t.header.base_rec.id, id_of(log, dirs.work + "/many." + std::to_string(r)));
        const int64_t kept = t.header.write_count;
        EXPECT_LT(kept, many);
        EXPECT_GT(kept, 130000); // all but a few dozen bytes of the budget were used
        bool in_order = true;
        for (int64_t i = 0; i < kept; i++) in_order = in_order && t.writes[i].offset == i;
        EXPECT_TRUE(in_order) << "the first segments are the ones kept";
    }
}

} // namespace
