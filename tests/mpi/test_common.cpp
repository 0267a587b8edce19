// The common utilities that only work across processes, run under mpiexec.
#include <gtest/gtest.h>

#include <string>

#include "mpi-harness.h"

namespace
{

using namespace korvane_test;

// The sliced reduction gives the sums one reduction would, for counts from
// none to several slices with a short last one, with and without MPI_IN_PLACE
// on the root.
class ReduceInSlicesByRanks : public ::testing::TestWithParam<int>
{
};

TEST_P(ReduceInSlicesByRanks, SumsEveryElementOfEverySlice)
{
    const int n = GetParam();
    scratch dirs;
    run_result r = run_mpi(dirs, n, "reduce_slices", {});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(count_occurrences(r.out, "FAIL"), 0) << r.describe();
    for (int rank = 0; rank < n; rank++)
        EXPECT_NE(r.out.find("rank " + std::to_string(rank) + " of " + std::to_string(n) + " done"),
                  std::string::npos)
            << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Ranks, ReduceInSlicesByRanks, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

// The module kit's shared-record reduction, on a table of record layouts:
// every rule kind, a file opened by every process but one (left alone), and
// reductions of one record, of none and of several slices.
class SharedReduxByRanks : public ::testing::TestWithParam<int>
{
};

TEST_P(SharedReduxByRanks, EveryLayoutReducesToTheExpectedRecords)
{
    const int n = GetParam();
    scratch dirs;
    run_result r = run_mpi(dirs, n, "shared_redux", {});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(count_occurrences(r.out, "FAIL"), 0) << r.describe();
    for (int rank = 0; rank < n; rank++)
        EXPECT_NE(r.out.find("rank " + std::to_string(rank) + " of " + std::to_string(n) + " done"),
                  std::string::npos)
            << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Ranks, SharedReduxByRanks, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

} // namespace
