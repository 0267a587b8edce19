// The harness that runs the MPI tests: what it promises every run under
// mpiexec, checked with mpiexec itself.
#include <gtest/gtest.h>

#include <string>

#include "mpi-harness.h"

namespace
{

using namespace korvane_test;

// The processors a process may run on, as the kernel lists them.
std::string allowed_processors(const std::string &status)
{
    const std::string key = "Cpus_allowed_list:";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "";
    size_t begin = status.find_first_not_of(" \t", at + key.size());
    size_t end = status.find('\n', begin);
    return status.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Every rank of a small job may run on every processor the test may use: the
// many jobs of a parallel test run then spread over the machine instead of
// queueing on the processors that the MPI library binds first.
TEST(Harness, RanksOfSmallJobsAreNotBoundToTheFirstProcessors)
{
    const std::string own = allowed_processors(slurp("/proc/self/status"));
    ASSERT_NE(own, "") << "no processor list in /proc/self/status";
    for (int n : {1, 2}) {
        SCOPED_TRACE(std::to_string(n) + " processes");
        scratch dirs;
        run_result r = run_command(dirs,
                                   {KORVANE_MPIEXEC, "--oversubscribe", "-n", std::to_string(n),
                                    "/bin/sh", "-c", "grep Cpus_allowed_list /proc/self/status"},
                                   {});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ((int)lines.size(), n) << r.describe();
        for (const std::string &line : lines)
            EXPECT_EQ(allowed_processors(line + "\n"), own) << r.describe();
    }
}

} // namespace
