// korvane-merge --join on process logs built here: ordered by rank whatever
// the order given, shared records reduced, reasons and missing ranks in the
// metadata, partial flags united; inputs that are not the process logs of
// one job are refused without an output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "korvane-merge.h"
#include "korvane-mpiio-log-format.h"
#include "tool-run.h"

using namespace korvane_test;
using namespace tool_test;

namespace
{

// Record ids of the two files. read_joined puts records with kShared in one list and any other id
// in the second, so a third id added here would land in own.
constexpr uint64_t kShared = 0x5eed, kOwn = 0x0ffe;

// One process log of a job of nprocs processes: an MPI-IO record of the
// shared file (bytes written = 100 * (rank + 1)) and, for rank 2, one of a
// file of its own.
struct ProcessLog {
    // The tests fill this struct by position, as in {1, "SIGTERM", 3, 7, 0, false}, so a new field
    // belongs at the end; anywhere else it would shift the values after it.
    int64_t rank;
    std::string why = "SIGTERM";
    int64_t nprocs = 3, jobid = 7;
    uint32_t partial_flag = 1u << KORVANE_MPIIO_MOD;
    bool marked = true; // the rank and partial metadata lines
};

// The file name is made from the rank and the reason only. Two logs in one directory that agree in
// both would overwrite each other, which is why the case with the same rank twice gives its second
// log another reason.
std::string write_process_log(const TempDir &dir, const ProcessLog &p)
{
    std::string metadata = "lib_ver=3.2.1\nh=romio_no_indep_rw=true\n";
    if (p.marked) metadata += "rank=" + std::to_string(p.rank) + "\npartial=" + p.why + "\n";
    LogSpec spec;
    spec.comp_type = KORVANE_NO_COMP;
    spec.partial_flag = p.partial_flag;
    // Start and end differ by rank, so a join of ranks 0 to 2 must show the earliest start, 100
    // (rank 0), and the latest end, 202 (rank 2), a pair that none of the inputs holds.
    spec.job =
        job_region(make_job(1000, 100 + p.rank, 200 + p.rank, p.nprocs, p.jobid, metadata.c_str()),
                   "/bin/app\next4\t/");
    NameList names = {{kShared, "/data/shared"}};
    std::vector<Rec> recs = {
        Rec(KORVANE_MPIIO_MOD, kShared, p.rank).set(MPIIO_BYTES_WRITTEN, 100 * (p.rank + 1))};
    if (p.rank == 2) {
        names.push_back({kOwn, "/data/own.2"});
        recs.push_back(Rec(KORVANE_MPIIO_MOD, kOwn, 2).set(MPIIO_BYTES_WRITTEN, 5));
    }
    spec.names = name_region(names);
    spec.mods[KORVANE_MPIIO_MOD] = stored(recs);
    spec.mod_ver[KORVANE_MPIIO_MOD] = 3;
    std::string path = dir.path("job_rank" + std::to_string(p.rank) + "_" + p.why + ".korvane");
    write_file(path, build_log(spec));
    return path;
}

// The inputs follow the options in the order given, so a test decides the order in which the tool
// meets them. An empty list leaves --join without a process log.
Result join(const std::string &output, const std::vector<std::string> &inputs)
{
    std::vector<std::string> args = {"korvane-merge", "--join", "--output", output};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return run(korvane_merge_main, args);
}

struct Joined {
    korvane_job job{};
    int partial_flag = 0;
    std::vector<std::pair<int64_t, int64_t>> shared; // (rank, bytes) of the shared file
    std::vector<std::pair<int64_t, int64_t>> own;
};

// A log that cannot be opened is recorded as a failure and gives an empty Joined, so the caller's
// comparisons still run. ADD_FAILURE is used because gtest's fatal assertions do not compile in a
// function that returns a value.
Joined read_joined(const std::string &path)
{
    Joined j;
    log_handle fd(korvane_log_open(path.c_str()));
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path;
        return j;
    }
    j.partial_flag = fd->partial_flag;
    EXPECT_EQ(korvane_log_get_job(fd.get(), &j.job), 0);
    fd.reset();
    // The callback gives the size of a record. MPI-IO records have a fixed size, so it ignores its
    // argument.
    auto recs =
        read_records(path, KORVANE_MPIIO_MOD, [](void *) { return sizeof(korvane_mpiio_file); });
    for (const auto &bytes : recs) {
        auto *rec = reinterpret_cast<const korvane_mpiio_file *>(bytes.data());
        auto entry = std::make_pair(rec->base_rec.rank, rec->counters[MPIIO_BYTES_WRITTEN]);
        (rec->base_rec.id == kShared ? j.shared : j.own).push_back(entry);
    }
    return j;
}

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

TEST(MergeJoin, OrdersByRankReducesSharedRecordsAndMarksTheJobPartial)
{
    TempDir dir;
    ProcessLog r1{1};
    r1.why = "MPI_Abort";
    // Rank 1 flags STDIO but not MPI-IO, the reverse of the other two, so both bits appear in the
    // result only if the flags are united over the inputs.
    r1.partial_flag = 1u << KORVANE_STDIO_MOD;
    std::vector<std::string> inputs = {write_process_log(dir, {2}), write_process_log(dir, r1),
                                       write_process_log(dir, {0})};
    const std::string out = dir.path("job.korvane");
    Result r = join(out, inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Joined j = read_joined(out);
    // SIGTERM is the reason of ranks 0 and 2 but is listed once. The inputs' rank lines are gone,
    // and as no rank is absent there is no missing_ranks line.
    EXPECT_EQ(std::string(j.job.metadata),
              "lib_ver=3.2.1\nh=romio_no_indep_rw=true\npartial=SIGTERM,MPI_Abort\n");
    EXPECT_EQ(j.job.start_time, 100);
    EXPECT_EQ(j.job.end_time, 202);
    EXPECT_EQ(j.job.nprocs, 3);
    EXPECT_EQ(j.partial_flag, (1 << KORVANE_MPIIO_MOD) | (1 << KORVANE_STDIO_MOD));
    // Ranks 0, 1 and 2 all hold the shared file, so its records become one of rank -1. Rank 2's
    // own file keeps its record and its rank.
    EXPECT_EQ(j.shared, (Pairs{{-1, 100 + 200 + 300}}));
    EXPECT_EQ(j.own, (Pairs{{2, 5}}));
}

TEST(MergeJoin, MissingProcessesAreNamedAndTheirFilesNotReduced)
{
    TempDir dir;
    std::vector<std::string> inputs = {write_process_log(dir, {2, "SIGTERM", 6}),
                                       write_process_log(dir, {0, "SIGTERM", 6})};
    const std::string out = dir.path("job.korvane");
    Result r = join(out, inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    // Ranks 0 and 2 of 6 are given, so 1, 3, 4 and 5 are absent: four processes, written as 1,3-5
    // in the metadata. This is a warning only; the status is 0 and the output is written.
    EXPECT_EQ(r.err, "Warning: 4 of the job's 6 processes left no process log; their records "
                     "are missing and the files they shared are not reduced.\n");
    Joined j = read_joined(out);
    EXPECT_EQ(std::string(j.job.metadata), "lib_ver=3.2.1\nh=romio_no_indep_rw=true\n"
                                           "partial=SIGTERM\nmissing_ranks=1,3-5\n");
    // One record per rank remains, in rank order although the log of rank 2 was given first.
    EXPECT_EQ(j.shared, (Pairs{{0, 100}, {2, 300}}));
}

TEST(MergeJoin, RefusesInputsThatAreNotTheProcessLogsOfOneJob)
{
    struct Case {
        const char *name;
        std::vector<ProcessLog> logs;
        std::string err; // %0 and %1: the paths of the first and second input
    } cases[] = {
        {"not a process log",
         {{0}, {1, "SIGTERM", 3, 7, 0, false}},
         "Error: %1 is not a process log (its metadata has no rank).\n"},
        {"another job",
         {{0}, {1, "SIGTERM", 3, 8}},
         "Error: process logs %0 and %1 belong to "
         "different jobs.\n"},
        {"another size",
         {{0}, {1, "SIGTERM", 4}},
         "Error: process logs %0 and %1 belong to "
         "different jobs.\n"},
        {"the same rank twice",
         {{1}, {1, "MPI_Abort"}},
         "Error: process logs %0 and %1 are both of rank 1.\n"},
        {"a rank outside the job",
         {{0}, {3}},
         "Error: process log %1 has rank 3 in a job of 3 processes.\n"},
        {"no inputs", {}, "Error: --join needs the process logs of a job.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so a log or an output of an earlier case cannot be
        // taken for one of this case.
        TempDir dir;
        std::vector<std::string> inputs;
        for (const ProcessLog &p : c.logs)
            inputs.push_back(write_process_log(dir, p));
        std::string err = c.err;
        for (size_t i = 0; i < inputs.size(); i++) {
            const std::string mark = "%" + std::to_string(i);
            // Replaces the mark until none is left, which ends only as long as the input path does
            // not contain the mark itself.
            for (size_t at; (at = err.find(mark)) != std::string::npos;)
                err.replace(at, mark.size(), inputs[i]);
        }
        const std::string out = dir.path("job.korvane");
        Result r = join(out, inputs);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, err);
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << "an output was left";
    }
}

} // namespace
