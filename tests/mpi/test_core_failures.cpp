// Where the log goes and what happens when it cannot be written: the naming
// forms, and failures that must leave the application undisturbed (its exit
// status and output unchanged, one warning from rank 0, no log, no partial
// file, nobody waiting forever).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "mpi-harness.h"

using namespace korvane_test;

namespace
{

mode_t mode_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string expected_output(int n)
{
    std::string out;
    for (int rank = 0; rank < n; rank++)
        out += "plain rank " + std::to_string(rank) + " of " + std::to_string(n) + "\n";
    return out;
}

// Output lines in any order (processes print concurrently).
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void make_dirs(const std::string &path)
{
    std::string partial;
    for (size_t at = 1; at <= path.size(); at++)
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0700);
}

// A directory whose path is exactly `length` characters long, under base.
std::string deep_dir(const std::string &base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        size_t component = std::min<size_t>(200, length - path.size() - 1);
        if (component == 0) component = 1; // cannot happen for lengths > base + 1
        path += "/" + std::string(component, 'd');
    }
    make_dirs(path);
    return path;
}

// The runtime's own lines on standard error (mpiexec adds its report of a
// non-zero exit status).
std::vector<std::string> runtime_lines(const std::string &err)
{
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(err))
        if (line.rfind("korvane", 0) == 0 || line.rfind("Korvane", 0) == 0 ||
            line.rfind("#korvane", 0) == 0)
            lines.push_back(line);
    return lines;
}

class FailureByRanks : public ::testing::TestWithParam<int>
{
};

// The application's own exit status and output pass through, and exactly one
// warning (from rank 0) says why there is no log.
void expect_undisturbed(const run_result &r, int n, int status, const std::string &warning_regex)
{
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.exit_status, status) << r.describe();
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(expected_output(n))) << r.describe();
    std::vector<std::string> err = runtime_lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.describe();
    EXPECT_TRUE(std::regex_match(err[0], std::regex(warning_regex))) << r.describe();
    if (status == 0) {
        EXPECT_EQ(r.err, err[0] + "\n");
    }
}

TEST_P(FailureByRanks, NoLogNameGivesOneWarning)
{
    const int n = GetParam();
    scratch dirs;
    run_result r = run_mpi(dirs, n, "mpi_plain", {"--exit", "5"}, {{"KORVANE_LOG_DIR", unset}});
    expect_undisturbed(r, n, 5,
                       "korvane_library_warning: unable to determine log file path: none of "
                       "KORVANE_LOG_DIR, KORVANE_LOGPATH and KORVANE_LOGFILE is set\\.");
    EXPECT_TRUE(dirs.list().empty());
}

TEST_P(FailureByRanks, MissingDirectoryGivesNoLog)
{
    const int n = GetParam();
    scratch dirs;
    const std::string missing = dirs.logs + "/missing";
    run_result r = run_mpi(dirs, n, "mpi_plain", {"--exit", "3"}, {{"KORVANE_LOG_DIR", missing}});
    expect_undisturbed(r, n, 3,
                       "korvane_library_warning: unable to create log file " + missing +
                           "/.*\\.korvane_partial: No such file or directory\\.");
    EXPECT_TRUE(dirs.list().empty());
}

TEST_P(FailureByRanks, UnwritableDirectoryGivesNoLog)
{
    const int n = GetParam();
    scratch dirs;
    run_result r = run_mpi(dirs, n, "mpi_plain", {}, {{"KORVANE_LOG_DIR", "/proc"}});
    expect_undisturbed(r, n, 0,
                       "korvane_library_warning: unable to create log file /proc/"
                       ".*\\.korvane_partial: No such file or directory\\.");
}

TEST_P(FailureByRanks, ExistingFileIsLeftUntouched)
{
    const int n = GetParam();
    scratch dirs;
    const std::string existing = dirs.logs + "/taken.log";
    {
        int fd = open(existing.c_str(), O_CREAT | O_WRONLY, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "keep me\n", 8), 8);
        close(fd);
    }
    run_result r = run_mpi(dirs, n, "mpi_plain", {}, {{"KORVANE_LOGFILE", existing}});
    expect_undisturbed(r, n, 0,
                       "korvane_library_warning: unable to create log file " + existing +
                           ": File exists\\.");
    EXPECT_EQ(slurp(existing), "keep me\n");
    EXPECT_EQ(mode_of(existing), 0640u);
    EXPECT_EQ(dirs.list(), std::vector<std::string>{"taken.log"});
}

INSTANTIATE_TEST_SUITE_P(Ranks, FailureByRanks, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

class OneProcessFails : public ::testing::TestWithParam<int>
{
};

// Process 1 cannot compress its names into its small buffer: every process
// learns of it, rank 0 removes the log, and the job ends normally.
TEST_P(OneProcessFails, NameRegionFailureOnOneProcessRemovesTheLog)
{
    const int n = GetParam();
    scratch dirs;
    run_result r =
        run_mpi(dirs, n, "null_foo",
                {"--long", "3", "--rank-env", "1", "KORVANE_MODMEM=0.001", "--exit", "4"});
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.exit_status, 4) << r.describe();
    EXPECT_EQ(count_occurrences(r.out, " done\n"), n) << r.describe();
    std::vector<std::string> err = runtime_lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.describe();
    EXPECT_TRUE(std::regex_match(err[0], std::regex("korvane_library_warning: unable to write name "
                                                    "records to log file .*\\.korvane_partial: "
                                                    "it failed on another process\\.")))
        << r.describe();
    EXPECT_TRUE(dirs.list().empty()) << r.describe();
}

// Process 1 cannot even start (its record pool cannot be allocated): no
// process starts, so none waits for it at the end; no log, no message.
TEST_P(OneProcessFails, StartUpFailureOnOneProcessStartsNone)
{
    const int n = GetParam();
    scratch dirs;
    run_result r =
        run_mpi(dirs, n, "null_foo", {"--rank-env", "1", "KORVANE_MODMEM=1e13", "--exit", "6"});
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.exit_status, 6) << r.describe();
    EXPECT_EQ(count_occurrences(r.out, " done\n"), n) << r.describe();
    EXPECT_TRUE(runtime_lines(r.err).empty()) << r.describe();
    EXPECT_TRUE(dirs.list().empty()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Ranks, OneProcessFails, ::testing::Values(2, 4),
                         korvane_test::process_count_name);

// ---- naming forms ------------------------------------------------------------

TEST(LogNaming, UserFileNameIsKeptAndMadeReadOnly)
{
    scratch dirs;
    const std::string name = dirs.logs + "/exact-name.log";
    run_result r = run_mpi(dirs, 2, "mpi_plain", {}, {{"KORVANE_LOGFILE", name}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dirs.list(), std::vector<std::string>{"exact-name.log"});
    EXPECT_EQ(mode_of(name), 0400u);
    log_contents c = read_log(name);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.job.nprocs, 2);
}

TEST(LogNaming, DatedDirectoriesAndTheFlatFormWins)
{
    scratch dirs;
    const std::string dated = dirs.root + "/dated";
    // The job's start date: today, or tomorrow if the run crosses midnight.
    std::vector<std::string> days;
    for (time_t t : {time(nullptr), time(nullptr) + 120}) {
        struct tm tm;
        localtime_r(&t, &tm);
        std::string day = std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1) +
                          "/" + std::to_string(tm.tm_mday);
        make_dirs(dated + "/" + day);
        days.push_back(day);
    }

    run_result r =
        run_mpi(dirs, 2, "mpi_plain", {}, {{"KORVANE_LOG_DIR", unset}, {"KORVANE_LOGPATH", dated}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::string found;
    for (const std::string &day : days)
        for (const std::string &f : dirs.list(dated + "/" + day))
            found = day + "/" + f;
    EXPECT_TRUE(std::regex_match(found, std::regex("[0-9]+/[0-9]+/[0-9]+/[^/]+_mpi_plain_id[0-9]+_"
                                                   "[0-9]+-[0-9]+-[0-9]+-[0-9]+_[0-9]+\\.korvane")))
        << found;
    EXPECT_EQ(mode_of(dated + "/" + found), 0400u);

    // Both set: the flat directory wins.
    scratch second;
    r = run_mpi(second, 2, "mpi_plain", {}, {{"KORVANE_LOGPATH", dated}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.single_log(), "") << r.describe();
}

// A directory so long that the full name does not fit: "id<jobid>" and the
// random part alone.
TEST(LogNaming, ShortFormForLongDirectories)
{
    scratch dirs;
    const std::string dir = deep_dir(dirs.logs, 4040);
    for (const char *mode : {"serial", "mpi"}) {
        run_result r =
            std::string(mode) == "serial"
                ? run_serial(dirs, "mpi_plain", {},
                             {{"KORVANE_LOG_DIR", dir},
                              {"KORVANE_ENABLE_NONMPI", "1"},
                              {"KORVANE_JOBID", "JOB"},
                              {"JOB", "4321"}})
                : run_mpi(dirs, 2, "mpi_plain", {},
                          {{"KORVANE_LOG_DIR", dir}, {"KORVANE_JOBID", "JOB"}, {"JOB", "4321"}});
        ASSERT_EQ(r.exit_status, 0) << mode << "\n" << r.describe();
        EXPECT_EQ(r.err, "") << mode;
        std::vector<std::string> files = dirs.list(dir);
        ASSERT_EQ(files.size(), 1u) << mode;
        EXPECT_TRUE(std::regex_match(files[0], std::regex("id4321-[0-9]{20}_[0-9]+\\.korvane")))
            << files[0];
        log_contents c = read_log(dir + "/" + files[0]);
        EXPECT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.job.jobid, 4321);
        unlink((dir + "/" + files[0]).c_str());
    }
}

// Open MPI's MPI-IO layer cannot open names longer than about 240
// characters; such a log is written with plain file calls, piece by piece at
// the same offsets, and must read back like any other.
TEST(LogNaming, LongNameInMpiMode)
{
    scratch dirs;
    const std::string dir = deep_dir(dirs.logs, 220);
    run_result r = run_mpi(dirs, 4, "null_foo", {"--unique", "3"}, {{"KORVANE_LOG_DIR", dir}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::vector<std::string> files = dirs.list(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string log = dir + "/" + files[0];
    EXPECT_TRUE(std::regex_match(files[0], std::regex(".*_null_foo_id[0-9]+_.*_[0-9]+\\.korvane")));
    EXPECT_EQ(mode_of(log), 0400u);
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.job.nprocs, 4);
    EXPECT_EQ(raw_region(log, c.name_map.off, c.name_map.len).streams, 4);
    raw_region_data null_region =
        raw_region(log, c.mod_map[KORVANE_NULL_MOD].off, c.mod_map[KORVANE_NULL_MOD].len);
    EXPECT_TRUE(null_region.ok);
    EXPECT_EQ(null_region.streams, 4);
    EXPECT_EQ(module_bytes(log, KORVANE_NULL_MOD).size(), (4u * 8 + 3) * 48);
}

} // namespace
