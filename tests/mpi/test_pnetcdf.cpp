// PnetCDF module end to end: programs that create, write, close and reopen
// real netCDF datasets through PnetCDF run under mpiexec with 1, 2 and 4
// processes; their logs are read back with the util library.
#include <gtest/gtest.h>

#include "mpi-harness.h"

extern "C" {
#include "korvane-hash.h"
#include "korvane-pnetcdf-log-format.h"
}

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using korvane_test::run_mpi;
using korvane_test::scratch;

// PnetCDF hands dataset names to MPI-IO, which resolves file-system prefixes
// such as "ufs:". ROMIO understands them; the other MPI-IO layer of Open MPI
// does not, so the datasets program runs on ROMIO.
const korvane_test::env_list romio = {{"OMPI_MCA_io", "romio321"}};

struct pnetcdf_log {
    bool ok = false;
    std::string error;
    korvane_test::log_contents contents;
    // Records with their names, in stored order.
    std::vector<std::pair<std::string, korvane_pnetcdf_file>> records;

    std::vector<korvane_pnetcdf_file> named(const std::string &name) const
    {
        std::vector<korvane_pnetcdf_file> found;
        for (const auto &r : records)
            if (r.first == name) found.push_back(r.second);
        return found;
    }
};

pnetcdf_log read_pnetcdf_log(const std::string &path)
{
    pnetcdf_log log;
    log.contents = korvane_test::read_log(path);
    if (!log.contents.ok) {
        log.error = log.contents.error;
        return log;
    }
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        log.error = "korvane_log_open failed";
        return log;
    }
    const korvane_mod_logutil_funcs *funcs = mod_logutils[KORVANE_PNETCDF_MOD];
    int rc = -1;
    for (;;) {
        korvane_pnetcdf_file rec;
        void *buf = &rec;
        rc = funcs->log_get_record(fd, &buf);
        if (rc != 1) break;
        auto name = log.contents.names.find(rec.base_rec.id);
        log.records.emplace_back(name == log.contents.names.end() ? "" : name->second, rec);
    }
    korvane_log_close(fd);
    if (rc != 0) {
        log.error = "reading PnetCDF records failed";
        return log;
    }
    log.ok = true;
    return log;
}

// Both trees hold the same files with the same bytes, and none is empty.
void expect_same_files(const std::string &written_dir, const std::string &reference_dir)
{
    auto written = korvane_test::files_under(written_dir),
         reference = korvane_test::files_under(reference_dir);
    std::vector<std::string> written_names, reference_names;
    for (const auto &f : written)
        written_names.push_back(f.first);
    for (const auto &f : reference)
        reference_names.push_back(f.first);
    ASSERT_EQ(written_names, reference_names);
    for (const auto &f : reference) {
        EXPECT_FALSE(f.second.empty()) << f.first;
        EXPECT_TRUE(written[f.first] == f.second) << f.first << " differs";
    }
}

class PnetcdfDatasets : public ::testing::TestWithParam<int>
{
};

// Opens per communicator size, reduction of the datasets every process
// opened, per-process records of the others, timestamps, the "ufs:" prefix,
// and the calls that must leave no trace. Then the same source built without
// Korvane runs once more: both runs must write byte for byte the same files.
TEST_P(PnetcdfDatasets, RecordsFollowTheOpensAndFilesMatchARunWithoutKorvane)
{
    const int n = GetParam();
    scratch dirs;
    korvane_test::env_list env = romio;
    env.push_back({"KORVANE_EXCLUDE_DIRS", dirs.work + "/excluded/"});
    auto run = run_mpi(dirs, n, "pnetcdf_datasets", {dirs.work}, env);
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    std::string path = run.single_log();
    ASSERT_NE(path, "") << run.describe();
    pnetcdf_log log = read_pnetcdf_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_EQ(log.contents.partial_flag, 0);

    const std::string dir = dirs.work + "/";
    // Every record has a name; failed opens and creates, the excluded
    // dataset and the closes of unknown ids left none.
    std::set<std::string> want_names = {dir + "shared.nc", dir + "mixed.nc", dir + "ufs.nc",
                                        dir + "aborted.nc"};
    for (int r = 0; r < n; r++) {
        want_names.insert(dir + "rank" + std::to_string(r) + ".nc");
        want_names.insert(dir + "abandoned" + std::to_string(r) + ".nc");
        want_names.insert(dir + "pair" + std::to_string(r) + ".nc");
    }
    std::multiset<std::string> got_names;
    for (const auto &r : log.records)
        got_names.insert(r.first);
    EXPECT_EQ(got_names, std::multiset<std::string>(want_names.begin(), want_names.end()));

    // With one process its communicators all have size 1: every open is
    // independent, and every record is shared by all (one) processes.
    const bool one = n == 1;
    struct expected {
        const char *name;
        int64_t indep, coll;
    };
    const expected shared_cases[] = {
        // create and reopen through the world communicator on every process
        {"shared.nc", one ? 2 : 0, one ? 0 : 2 * n},
        // created by process 0 alone, then opened by all through the world
        {"mixed.nc", one ? 2 : 1, one ? 0 : n},
        {"ufs.nc", one ? 1 : 0, one ? 0 : n},
        // created by process 0 alone, then opened by each process alone
        {"aborted.nc", 1 + n, 0},
    };
    for (const expected &c : shared_cases) {
        SCOPED_TRACE(c.name);
        auto recs = log.named(dir + c.name);
        ASSERT_EQ(recs.size(), 1u);
        const korvane_pnetcdf_file &rec = recs[0];
        EXPECT_EQ(rec.base_rec.rank, -1);
        const std::string name = dir + c.name;
        EXPECT_EQ(rec.base_rec.id, korvane_hash(name.data(), name.size(), 0));
        EXPECT_EQ(rec.counters[PNETCDF_INDEP_OPENS], c.indep);
        EXPECT_EQ(rec.counters[PNETCDF_COLL_OPENS], c.coll);
        EXPECT_GT(rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP], 0.0);
        EXPECT_LE(rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP]);
        EXPECT_GT(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP], 0.0);
        EXPECT_LE(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP]);
    }

    // shared.nc: create, close, reopen, close on every process. The first
    // open starts before the first close, which starts before the last open
    // ends: first starts and last ends are kept, through the reduction too.
    {
        const korvane_pnetcdf_file rec = log.named(dir + "shared.nc").at(0);
        EXPECT_LT(rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP]);
        EXPECT_LT(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP]);
        EXPECT_LT(rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP]);
    }

    // aborted.nc was closed by process 0 only (twice); the other processes'
    // close timestamps are 0. Above: the reduced close start is not 0 (the
    // smallest non-zero start) and neither is the close end (the largest).
    // Process 0 reopened it after its first close, so that close starts
    // before the last open ends.
    {
        const korvane_pnetcdf_file rec = log.named(dir + "aborted.nc").at(0);
        EXPECT_LT(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP]);
    }

    // Each process's own dataset stays its own record.
    for (int r = 0; r < n; r++) {
        SCOPED_TRACE("rank" + std::to_string(r) + ".nc");
        auto recs = log.named(dir + "rank" + std::to_string(r) + ".nc");
        ASSERT_EQ(recs.size(), 1u);
        const korvane_pnetcdf_file &rec = recs[0];
        EXPECT_EQ(rec.base_rec.rank, one ? -1 : r);
        EXPECT_EQ(rec.counters[PNETCDF_INDEP_OPENS], 1);
        EXPECT_EQ(rec.counters[PNETCDF_COLL_OPENS], 0);
        EXPECT_GT(rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP], 0.0);
        EXPECT_LE(rec.fcounters[PNETCDF_F_OPEN_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP]);
        EXPECT_LE(rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP]);
        EXPECT_LE(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP],
                  rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP]);

        // Closed before pair<r>.nc; the second close of its id, after that,
        // was of an id nobody knew any more and left no trace.
        auto pair = log.named(dir + "pair" + std::to_string(r) + ".nc");
        ASSERT_EQ(pair.size(), 1u);
        EXPECT_EQ(pair[0].base_rec.rank, one ? -1 : r);
        EXPECT_EQ(pair[0].counters[PNETCDF_INDEP_OPENS], 1);
        EXPECT_LT(rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP],
                  pair[0].fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP]);
    }

    // Aborted datasets were never closed through the module. Their ids were
    // handed out again to the excluded dataset, whose close must not land
    // here.
    for (int r = 0; r < n; r++) {
        SCOPED_TRACE("abandoned" + std::to_string(r) + ".nc");
        auto recs = log.named(dir + "abandoned" + std::to_string(r) + ".nc");
        ASSERT_EQ(recs.size(), 1u);
        const korvane_pnetcdf_file &rec = recs[0];
        EXPECT_EQ(rec.base_rec.rank, one ? -1 : r);
        EXPECT_EQ(rec.counters[PNETCDF_INDEP_OPENS], 1);
        EXPECT_GT(rec.fcounters[PNETCDF_F_OPEN_END_TIMESTAMP], 0.0);
        EXPECT_EQ(rec.fcounters[PNETCDF_F_CLOSE_START_TIMESTAMP], 0.0);
        EXPECT_EQ(rec.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP], 0.0);
    }

    scratch without;
    auto plain = run_mpi(without, n, "pnetcdf_datasets_plain", {without.work}, romio);
    ASSERT_EQ(plain.exit_status, 0) << plain.describe();
    EXPECT_TRUE(without.list().empty()) << "the program without Korvane wrote a log";
    EXPECT_EQ(korvane_test::files_under(without.work).size(), 6u + 3 * n);
    expect_same_files(dirs.work, without.work);
}

// Only process 0 uses PnetCDF: the module of the other processes never
// starts, so shutdown reduces nothing, nobody waits, and process 0 keeps its
// record.
TEST_P(PnetcdfDatasets, DatasetOfOneProcessAmongManyStaysItsOwn)
{
    const int n = GetParam();
    scratch dirs;
    auto run = run_mpi(dirs, n, "pnetcdf_one_rank", {dirs.work});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    std::string path = run.single_log();
    ASSERT_NE(path, "") << run.describe();
    pnetcdf_log log = read_pnetcdf_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].first, dirs.work + "/solo.nc");
    EXPECT_EQ(log.records[0].second.base_rec.rank, n == 1 ? -1 : 0);
    EXPECT_EQ(log.records[0].second.counters[PNETCDF_INDEP_OPENS], 1);
    EXPECT_EQ(log.records[0].second.counters[PNETCDF_COLL_OPENS], 0);
    EXPECT_GT(log.records[0].second.fcounters[PNETCDF_F_CLOSE_END_TIMESTAMP], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Processes, PnetcdfDatasets, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

// The reduction operator on hand-made pairs: the smaller non-zero start, the
// larger end, sums, the incoming id and rank -1 (the cases are in the
// program).
TEST(PnetcdfReduction, OperatorCombinesRecordPairs)
{
    scratch dirs;
    auto run = run_mpi(dirs, 1, "pnetcdf_reduction_op", {dirs.work});
    EXPECT_EQ(run.exit_status, 0) << run.describe();
    EXPECT_EQ(korvane_test::count_occurrences(run.out, "FAIL"), 0) << run.out;
}

// Whether a binary names a library among the ones it needs: the dynamic
// section's names are plain strings in the file.
bool mentions(const std::string &program, const std::string &text)
{
    return korvane_test::slurp(korvane_test::program_path(program)).find(text) != std::string::npos;
}

// PnetCDF is an optional group of the link line: a program that never calls
// it links with the normal line, needs no PnetCDF library and its log has no
// PnetCDF region; a PnetCDF program linked with --pnetcdf is recorded.
TEST(PnetcdfLinking, OnlyProgramsThatAskForPnetcdfGetIt)
{
    EXPECT_FALSE(mentions("pnetcdf_free", "libpnetcdf"));
    EXPECT_TRUE(mentions("pnetcdf_datasets", "libpnetcdf"));

    scratch dirs;
    auto run = run_mpi(dirs, 2, "pnetcdf_free");
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    std::string path = run.single_log();
    ASSERT_NE(path, "") << run.describe();
    pnetcdf_log log = read_pnetcdf_log(path);
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_TRUE(log.records.empty());
    EXPECT_EQ(log.contents.mod_ver[KORVANE_PNETCDF_MOD], 0u);
    EXPECT_EQ(log.contents.mod_map[KORVANE_PNETCDF_MOD].len, 0u);
}

} // namespace
