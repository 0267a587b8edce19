// The runtime core end to end: real programs linked with korvane-config, run
// under mpiexec with 1, 2 and 4 processes (or serially), their logs read back
// with the util library.
#include <gtest/gtest.h>

#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "korvane-hash.h"
#include "korvane-null-log-format.h"
#include "mpi-harness.h"
#include "null-records.h"

using namespace korvane_test;

namespace
{

int name_record_count(const std::string &log, const log_contents &c, const std::string &name)
{
    raw_region_data region = raw_region(log, c.name_map.off, c.name_map.len);
    EXPECT_TRUE(region.ok);
    int n = 0;
    for (const auto &rec : parse_name_records(region.bytes))
        if (rec.first == id_of(name) && rec.second == name) n++;
    return n;
}

std::string user_name()
{
    struct passwd *pw = getpwuid(geteuid());
    std::string name = pw ? pw->pw_name : "";
    return name.substr(0, 8);
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class NullFooByRanks : public ::testing::TestWithParam<int>
{
};

// One log per job, named and placed as documented, read-only, holding the job
// record, command line, mounts, names and the null records of every process.
TEST_P(NullFooByRanks, LogHoldsEveryProcessRecords)
{
    const int n = GetParam();
    scratch dirs;
    run_result r = run_mpi(dirs, n, "null_foo", {"--unique", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    for (int rank = 0; rank < n; rank++)
        EXPECT_NE(r.out.find("rank " + std::to_string(rank) + " of " + std::to_string(n) + " done"),
                  std::string::npos)
            << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();

    std::vector<std::string> files = dirs.list();
    ASSERT_EQ(files.size(), 1u) << r.describe();
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << files[0];
    EXPECT_EQ(mode_of(log), 0400u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0], m,
                                 std::regex(user_name() + "_null_foo_id([0-9]+)_([0-9]+)-([0-9]+)-"
                                                          "([0-9]+)-([0-9]+)_([0-9]+)\\.korvane")))
        << files[0];

    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(std::string(c.header.version_string), "3.21");
    EXPECT_EQ(c.header.magic_nr, KORVANE_LOG_MAGIC);
    EXPECT_EQ(c.header.comp_type, KORVANE_ZLIB_COMP);
    EXPECT_EQ(c.partial_flag, 0);
    EXPECT_EQ(c.job.nprocs, n);
    EXPECT_EQ(c.job.uid, (int64_t)getuid());
    EXPECT_EQ(std::to_string(c.job.jobid), m[1].str());
    EXPECT_LE(c.job.start_time, c.job.end_time);
    EXPECT_LE(time(nullptr) - c.job.end_time, 600);
    struct tm tm;
    time_t start = (time_t)c.job.start_time;
    localtime_r(&start, &tm);
    EXPECT_EQ(m[2].str(), std::to_string(tm.tm_mon + 1));
    EXPECT_EQ(m[3].str(), std::to_string(tm.tm_mday));
    EXPECT_EQ(m[4].str(), std::to_string(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
    EXPECT_GE(std::stoi(m[6].str()), 1);
    // The clock line names whichever clock this machine allows by default;
    // the host table, last, puts every rank on this host.
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    const std::string table = std::string("hosts=") + host + "\nrank_hosts=0" +
                              (n > 1 ? "*" + std::to_string(n) : "") + "\n";
    const std::string metadata = c.metadata();
    ASSERT_GE(metadata.size(), table.size()) << metadata;
    EXPECT_EQ(metadata.substr(metadata.size() - table.size()), table) << metadata;
    EXPECT_TRUE(std::regex_match(
        metadata.substr(0, metadata.size() - table.size()),
        std::regex(
            "lib_ver=3\\.2\\.1\nh=romio_no_indep_rw=true;cb_nodes=4\nclock=(tsc|monotonic)\n")))
        << metadata;
    EXPECT_EQ(c.exe, program_path("null_foo") + " --unique 2");
    EXPECT_FALSE(c.mounts.empty());

    // Header maps: the job region, then the names, then every present module
    // region in id order (the null module first), back to back up to the end
    // of the file. (The program's printing makes the stream module appear.)
    EXPECT_GT(c.name_map.off, (uint64_t)KORVANE_HEADER_SIZE);
    EXPECT_EQ(c.mod_map[KORVANE_NULL_MOD].off, c.name_map.off + c.name_map.len);
    EXPECT_EQ(c.mod_ver[KORVANE_NULL_MOD], 1u);
    uint64_t end = c.name_map.off + c.name_map.len;
    for (int m2 = 0; m2 < KORVANE_MAX_MODULES; m2++) {
        if (c.mod_map[m2].len == 0) continue;
        EXPECT_EQ(c.mod_map[m2].off, end) << m2;
        EXPECT_EQ(c.mod_ver[m2], (uint32_t)korvane_module_versions[m2]) << m2;
        end = c.mod_map[m2].off + c.mod_map[m2].len;
    }
    for (int m2 :
         {KORVANE_POSIX_MOD, KORVANE_MPIIO_MOD, KORVANE_PNETCDF_MOD, ZEV_POSIX_MOD, ZEV_MPIIO_MOD})
        EXPECT_EQ(c.mod_map[m2].len, 0u) << m2;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(end, (uint64_t)st.st_size);

    // Names: a name every process registered is written once (by rank 0);
    // the others by each process that has them.
    EXPECT_EQ(name_record_count(log, c, "/shared/file"), 1);
    EXPECT_EQ(name_record_count(log, c, "/dir"), 1);
    EXPECT_EQ(name_record_count(log, c, "/all-but-last"), n == 1 ? 1 : n - 1);
    for (int rank = 0; rank < n; rank++) {
        EXPECT_EQ(name_record_count(log, c, "/rank/" + std::to_string(rank)), 1);
        EXPECT_EQ(name_record_count(log, c, "/u/" + std::to_string(rank) + "/1"), 1);
    }
    EXPECT_EQ(c.names.count(id_of("/fail/x")), 0u);
    EXPECT_EQ(c.names[id_of("/dir/")], "/dir/");
    raw_region_data names = raw_region(log, c.name_map.off, c.name_map.len);
    EXPECT_EQ(names.streams, n);

    // Null records: per process in rank order, each in first-call order.
    std::vector<korvane_null_record> recs = null_records(log);
    const int per_rank_common = 7; // shared, own, negative, /dir, /dir/, 2 unique
    EXPECT_EQ((int)recs.size(), n * per_rank_common + (n == 1 ? 1 : n - 1));
    raw_region_data null_region =
        raw_region(log, c.mod_map[KORVANE_NULL_MOD].off, c.mod_map[KORVANE_NULL_MOD].len);
    EXPECT_EQ(null_region.streams, n);
    for (size_t i = 1; i < recs.size(); i++)
        EXPECT_LE(recs[i - 1].base_rec.rank, recs[i].base_rec.rank);
    for (int rank = 0; rank < n; rank++) {
        const korvane_null_record *shared = find_record(recs, "/shared/file", rank);
        ASSERT_NE(shared, nullptr) << rank;
        EXPECT_EQ(shared->counters[NULL_FOOS], 3);
        EXPECT_EQ(shared->counters[NULL_FOO_MAX_DAT], 9);
        EXPECT_GT(shared->fcounters[NULL_F_FOO_TIMESTAMP], 0.0);
        EXPECT_GE(shared->fcounters[NULL_F_FOO_MAX_DURATION], 0.0);
        // Seconds since the process's start-up, within the job's own span
        // (whole seconds, so one more for the rounding of both ends).
        EXPECT_LE(shared->fcounters[NULL_F_FOO_TIMESTAMP] +
                      shared->fcounters[NULL_F_FOO_MAX_DURATION],
                  (double)(c.job.end_time - c.job.start_time + 1));
        const korvane_null_record *own = find_record(recs, "/rank/" + std::to_string(rank), rank);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->counters[NULL_FOOS], 1);
        EXPECT_EQ(own->counters[NULL_FOO_MAX_DAT], rank + 1);
        EXPECT_GE(own->fcounters[NULL_F_FOO_TIMESTAMP], shared->fcounters[NULL_F_FOO_TIMESTAMP]);
        const korvane_null_record *negative = find_record(recs, "/negative", rank);
        ASSERT_NE(negative, nullptr);
        EXPECT_EQ(negative->counters[NULL_FOOS], 1);
        EXPECT_EQ(negative->counters[NULL_FOO_MAX_DAT], 0);
        EXPECT_EQ(negative->fcounters[NULL_F_FOO_MAX_DURATION], 0.0);
        EXPECT_EQ(find_record(recs, "/fail/x", rank), nullptr);
        EXPECT_NE(find_record(recs, "/dir", rank), nullptr);
        EXPECT_NE(find_record(recs, "/dir/", rank), nullptr);
        EXPECT_EQ(find_record(recs, "/all-but-last", rank) != nullptr, n == 1 || rank != n - 1);
    }
    // Order within a process: the order of the first successful call.
    const korvane_null_record *first = nullptr;
    for (const korvane_null_record &rec : recs)
        if (rec.base_rec.rank == 0) {
            first = &rec;
            break;
        }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->base_rec.id, id_of("/shared/file"));
    EXPECT_EQ((first + 1)->base_rec.id, id_of("/rank/0"));
    EXPECT_EQ((first + 2)->base_rec.id, id_of("/negative"));
}

INSTANTIATE_TEST_SUITE_P(Ranks, NullFooByRanks, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

} // namespace
