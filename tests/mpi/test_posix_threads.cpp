// Threads writing through separate and shared descriptors (posix_threads.c),
// serially and under mpiexec with MPI_THREAD_MULTIPLE: no call is lost or
// counted twice, and built with ThreadSanitizer the run reports nothing.
#include <gtest/gtest.h>

#include "korvane-posix-log-format.h"
#include "mpi-harness.h"

using namespace korvane_test;

namespace
{

// The expected counters below are computed from these values, so they must match the loop counts
// that the posix_threads program uses.
constexpr int kThreads = 8, kIters = 1000, kChurn = 200;
// Indexed by counter number in the failure messages of expect, so its order has to be that of the
// POSIX counter constants.
const char *const kNames[] = {POSIX_COUNTERS(KORVANE_COUNTER_NAME)};

struct run_mode {
    const char *name;
    int nprocs; // 0: serial
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// run_mode; without it a failing parameter prints as raw bytes.
void PrintTo(const run_mode &mode, std::ostream *os)
{
    *os << mode.name;
}

class PosixThreads : public ::testing::TestWithParam<run_mode>
{
};

TEST_P(PosixThreads, ConcurrentDescriptorsRecordExactCounts)
{
    const run_mode mode = GetParam();
    scratch dirs;
    run_result run = mode.nprocs ? run_mpi(dirs, mode.nprocs, "posix_threads", {"--mpi", dirs.work})
                                 : run_serial(dirs, "posix_threads", {dirs.work},
                                              {{"KORVANE_ENABLE_NONMPI", "1"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    // The report goes to standard error and carries the tool's name; in a build without the
    // sanitizer this check simply passes.
    EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    const std::string log = run.single_log();
    ASSERT_NE(log, "") << run.describe();
    log_contents contents = read_log(log);
    ASSERT_TRUE(contents.ok) << contents.error;
    std::vector<char> bytes = module_bytes(log, KORVANE_POSIX_MOD);
    // Has to stop the test here: the division below rounds down, so with leftover bytes the memcpy
    // would write past the end of recs.
    ASSERT_EQ(bytes.size() % sizeof(korvane_posix_file), 0u);
    std::vector<korvane_posix_file> recs(bytes.size() / sizeof(korvane_posix_file));
    memcpy(recs.data(), bytes.data(), bytes.size());

    // Exactly one record must match both name and rank. None or several fails the test and yields
    // a null pointer, which expect turns into a second failure instead of dereferencing it.
    auto one = [&](const std::string &name, int64_t rank) -> const korvane_posix_file * {
        const korvane_posix_file *found = nullptr;
        int count = 0;
        for (const auto &rec : recs)
            if (contents.names[rec.base_rec.id] == name && rec.base_rec.rank == rank) {
                found = &rec;
                count++;
            }
        EXPECT_EQ(count, 1) << name << " rank " << rank;
        return count == 1 ? found : nullptr;
    };
    // The ASSERT returns from this lambda only, so a missing record does not keep the remaining
    // files from being checked.
    auto expect = [](const korvane_posix_file *rec, const std::string &what,
                     std::initializer_list<std::pair<int, int64_t>> expected) {
        ASSERT_NE(rec, nullptr) << what;
        for (const auto &e : expected)
            EXPECT_EQ(rec->counters[e.first], e.second) << what << ": " << kNames[e.first];
    };

    const int n = mode.nprocs ? mode.nprocs : 1;
    for (int r = 0; r < n; r++) {
        // A one-process MPI run is expected to give its records rank -1, while the serial run,
        // with nprocs 0, keeps rank 0. Neither entry of kThreadModes has one process.
        const int64_t rank = mode.nprocs == 1 ? -1 : r;
        const std::string suffix = "." + std::to_string(r);
        for (int t = 0; t < kThreads; t++) {
            const std::string name = dirs.work + "/thread" + suffix + "." + std::to_string(t);
            // With 1000 calls of 8 bytes each way, 8000 bytes are expected per direction, and 999
            // consecutive calls because the first has no predecessor.
            expect(one(name, rank), name,
                   {{POSIX_OPENS, 1},
                    {POSIX_WRITES, kIters},
                    {POSIX_READS, kIters},
                    {POSIX_BYTES_WRITTEN, 8 * kIters},
                    {POSIX_BYTES_READ, 8 * kIters},
                    {POSIX_CONSEC_WRITES, kIters - 1},
                    {POSIX_CONSEC_READS, kIters - 1},
                    {POSIX_SEEKS, 1}});
        }
        const std::string shared = dirs.work + "/shared" + suffix;
        // Each dup counts as an open too: 1 + 8 = 9 opens. The 16000 writes of 8 bytes make 128000
        // bytes, so the highest offset, counted from zero, is 127999.
        expect(one(shared, rank), shared,
               {{POSIX_OPENS, 1 + kThreads},
                {POSIX_DUPS, kThreads},
                {POSIX_WRITES, 2 * kThreads * kIters},
                {POSIX_BYTES_WRITTEN, 16 * kThreads * kIters},
                {POSIX_MAX_BYTE_WRITTEN, 16 * kThreads * kIters - 1}});
        const std::string apart = dirs.work + "/apart" + suffix;
        // One seek goes with each write, 8000 of both; the 64000 bytes end at offset 63999.
        expect(one(apart, rank), apart,
               {{POSIX_OPENS, kThreads},
                {POSIX_WRITES, kThreads * kIters},
                {POSIX_BYTES_WRITTEN, 8 * kThreads * kIters},
                {POSIX_MAX_BYTE_WRITTEN, 8 * kThreads * kIters - 1},
                {POSIX_SEEKS, kThreads * kIters}});
        const std::string churn = dirs.work + "/churn" + suffix;
        // Every open is paired with a single one-byte write: 8 * 200 = 1600 of each, the last at
        // offset 1599.
        expect(one(churn, rank), churn,
               {{POSIX_OPENS, kThreads * kChurn},
                {POSIX_WRITES, kThreads * kChurn},
                {POSIX_BYTES_WRITTEN, kThreads * kChurn},
                {POSIX_MAX_BYTE_WRITTEN, kThreads * kChurn - 1}});
    }
}

const run_mode kThreadModes[] = {{"serial", 0}, {"mpi2", 2}};
INSTANTIATE_TEST_SUITE_P(Modes, PosixThreads, ::testing::ValuesIn(kThreadModes),
                         [](const ::testing::TestParamInfo<run_mode> &info) {
                             // Becomes the suffix of the test's name, so each mode's name must be
                             // unique and hold only letters, digits and underscores.
                             return info.param.name;
                         });

} // namespace
