// The MPI-IO module end to end: MPI programs linked with the runtime the
// documented way run under mpiexec with 1, 2 and 4 processes; their logs are
// read back with the util library and every record is checked against what
// the program did.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvane-logutils.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-zev-logutils.h"
#include "mpi-harness.h"
#include "mpiio_cases.h"

namespace
{

// ---- reading a log -----------------------------------------------------------

struct mpiio_log {
    uint32_t partial_flag = 0;
    std::multimap<std::string, korvane_mpiio_file> records; // by record name

    std::vector<korvane_mpiio_file> all(const std::string &name) const
    {
        std::vector<korvane_mpiio_file> found;
        auto range = records.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            found.push_back(it->second);
        std::sort(found.begin(), found.end(),
                  [](const auto &a, const auto &b) { return a.base_rec.rank < b.base_rec.rank; });
        return found;
    }

    // The one record of a name; fails the test (and returns a zero record)
    // when there is not exactly one.
    korvane_mpiio_file one(const std::string &name) const
    {
        std::vector<korvane_mpiio_file> found = all(name);
        EXPECT_EQ(found.size(), 1u) << "records named " << name;
        korvane_mpiio_file rec{};
        if (!found.empty()) rec = found.front();
        return rec;
    }
};

mpiio_log read_mpiio_log(const std::string &path)
{
    mpiio_log log;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        ADD_FAILURE() << "cannot open log " << path;
        return log;
    }
    log.partial_flag = fd->partial_flag;
    korvane_name_record_ref *names = nullptr;
    EXPECT_EQ(korvane_log_get_namehash(fd, &names), 0);
    void *buf = nullptr;
    int ret;
    while ((ret = mpiio_logutils.log_get_record(fd, &buf)) == 1) {
        auto *rec = static_cast<korvane_mpiio_file *>(buf);
        korvane_name_record_ref *ref = nullptr;
        HASH_FIND(hlink, names, &rec->base_rec.id, sizeof(korvane_record_id), ref);
        EXPECT_NE(ref, nullptr) << "record " << rec->base_rec.id << " has no name";
        log.records.emplace(ref ? ref->name_record->name : "", *rec);
    }
    EXPECT_EQ(ret, 0);
    free(buf);
    korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, names, ref, tmp)
    {
        HASH_DELETE(hlink, names, ref);
        free(ref->name_record);
        free(ref);
    }
    korvane_log_close(fd);
    return log;
}

// The MPI-IO trace of every file, by record name: write segments, then read
// segments, each in call order.
struct file_trace {
    std::vector<segment_info> writes, reads;
};

std::map<std::string, file_trace> read_mpiio_traces(const std::string &path)
{
    std::map<std::string, file_trace> traces;
    const korvane_test::log_contents contents = korvane_test::read_log(path);
    EXPECT_TRUE(contents.ok) << contents.error;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        ADD_FAILURE() << "cannot open log " << path;
        return traces;
    }
    void *buf = nullptr;
    int ret;
    while ((ret = zev_log_get_mpiio_file(fd, &buf)) == 1) {
        auto *rec = static_cast<zev_file_record *>(buf);
        const auto *seg = reinterpret_cast<const segment_info *>(rec + 1);
        auto name = contents.names.find(rec->base_rec.id);
        EXPECT_NE(name, contents.names.end()) << "trace " << rec->base_rec.id << " has no name";
        file_trace &t = traces[name != contents.names.end() ? name->second : ""];
        t.writes.assign(seg, seg + rec->write_count);
        t.reads.assign(seg + rec->write_count, seg + rec->write_count + rec->read_count);
        free(buf);
        buf = nullptr;
    }
    EXPECT_EQ(ret, 0);
    korvane_log_close(fd);
    return traces;
}

// ---- expectations --------------------------------------------------------------

const int read_bins = MPIIO_SIZE_READ_AGG_0_100;
const int write_bins = MPIIO_SIZE_WRITE_AGG_0_100;

// Per direction, the counters a read or a write touches.
struct direction {
    int bins, bytes, max_size, start, end, time, max_time;
};
const direction read_dir = {read_bins,
                            MPIIO_BYTES_READ,
                            MPIIO_MAX_READ_TIME_SIZE,
                            MPIIO_F_READ_START_TIMESTAMP,
                            MPIIO_F_READ_END_TIMESTAMP,
                            MPIIO_F_READ_TIME,
                            MPIIO_F_MAX_READ_TIME};
const direction write_dir = {write_bins,
                             MPIIO_BYTES_WRITTEN,
                             MPIIO_MAX_WRITE_TIME_SIZE,
                             MPIIO_F_WRITE_START_TIMESTAMP,
                             MPIIO_F_WRITE_END_TIMESTAMP,
                             MPIIO_F_WRITE_TIME,
                             MPIIO_F_MAX_WRITE_TIME};

// The counter each wrapped call must land on, and the histogram bin of the
// size the calls program gives it (mpiio_cases.h).
struct expected_call {
    const char *call;
    int counter;
    int bin;
};
const expected_call expected_calls[] = {
    {"read", MPIIO_INDEP_READS, MPIIO_SIZE_READ_AGG_0_100},
    {"read_at", MPIIO_INDEP_READS, MPIIO_SIZE_READ_AGG_0_100},
    {"read_all", MPIIO_COLL_READS, MPIIO_SIZE_READ_AGG_100_1K},
    {"read_at_all", MPIIO_COLL_READS, MPIIO_SIZE_READ_AGG_100_1K},
    {"read_shared", MPIIO_INDEP_READS, MPIIO_SIZE_READ_AGG_1K_10K},
    {"read_ordered", MPIIO_COLL_READS, MPIIO_SIZE_READ_AGG_1K_10K},
    {"read_all_begin", MPIIO_SPLIT_READS, MPIIO_SIZE_READ_AGG_10K_100K},
    {"read_at_all_begin", MPIIO_SPLIT_READS, MPIIO_SIZE_READ_AGG_10K_100K},
    {"read_ordered_begin", MPIIO_SPLIT_READS, MPIIO_SIZE_READ_AGG_100K_1M},
    {"iread", MPIIO_NB_READS, MPIIO_SIZE_READ_AGG_100K_1M},
    {"iread_at", MPIIO_NB_READS, MPIIO_SIZE_READ_AGG_1M_4M},
    {"iread_shared", MPIIO_NB_READS, MPIIO_SIZE_READ_AGG_1M_4M},
    {"write", MPIIO_INDEP_WRITES, MPIIO_SIZE_WRITE_AGG_0_100},
    {"write_at", MPIIO_INDEP_WRITES, MPIIO_SIZE_WRITE_AGG_100_1K},
    {"write_all", MPIIO_COLL_WRITES, MPIIO_SIZE_WRITE_AGG_0_100},
    {"write_at_all", MPIIO_COLL_WRITES, MPIIO_SIZE_WRITE_AGG_1K_10K},
    {"write_shared", MPIIO_INDEP_WRITES, MPIIO_SIZE_WRITE_AGG_100_1K},
    {"write_ordered", MPIIO_COLL_WRITES, MPIIO_SIZE_WRITE_AGG_10K_100K},
    {"write_all_begin", MPIIO_SPLIT_WRITES, MPIIO_SIZE_WRITE_AGG_1K_10K},
    {"write_at_all_begin", MPIIO_SPLIT_WRITES, MPIIO_SIZE_WRITE_AGG_100K_1M},
    {"write_ordered_begin", MPIIO_SPLIT_WRITES, MPIIO_SIZE_WRITE_AGG_10K_100K},
    {"iwrite", MPIIO_NB_WRITES, MPIIO_SIZE_WRITE_AGG_1M_4M},
    {"iwrite_at", MPIIO_NB_WRITES, MPIIO_SIZE_WRITE_AGG_100K_1M},
    {"iwrite_shared", MPIIO_NB_WRITES, MPIIO_SIZE_WRITE_AGG_4M_10M},
};
static_assert(sizeof(expected_calls) / sizeof(expected_calls[0]) == MPIIO_NUM_CASES,
              "one expectation per call of the calls program");

std::vector<std::pair<int64_t, int64_t>> access_slots(const korvane_mpiio_file &rec)
{
    std::vector<std::pair<int64_t, int64_t>> slots;
    for (int i = 0; i < 4; i++)
        slots.emplace_back(rec.counters[MPIIO_ACCESS1_ACCESS + i],
                           rec.counters[MPIIO_ACCESS1_COUNT + i]);
    return slots;
}

int64_t sum(const korvane_mpiio_file &rec, int first, int last)
{
    int64_t total = 0;
    for (int i = first; i <= last; i++)
        total += rec.counters[i];
    return total;
}

// Open and close of a file that saw nothing else in between as metadata:
// their times, nothing more.
double open_close_time(const korvane_mpiio_file &rec)
{
    return (rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP] -
            rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP]) +
           (rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP] -
            rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP]);
}

// A file one process opened once through MPI_COMM_SELF and closed. In a job
// of one process, that process is every process: its record went through
// the shared-record reduction alone.
void expect_opened_alone_once(const korvane_mpiio_file &rec, int rank, int nprocs)
{
    EXPECT_EQ(rec.counters[MPIIO_INDEP_OPENS], 1);
    EXPECT_EQ(rec.counters[MPIIO_COLL_OPENS], 0);
    EXPECT_GT(rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP], 0.0);
    EXPECT_LE(rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP],
              rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP]);
    EXPECT_LE(rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP],
              rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP]);
    EXPECT_LE(rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP],
              rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP]);
    if (nprocs == 1) {
        EXPECT_EQ(rec.base_rec.rank, -1);
        const int64_t bytes = rec.counters[MPIIO_BYTES_READ] + rec.counters[MPIIO_BYTES_WRITTEN];
        const double time = rec.fcounters[MPIIO_F_READ_TIME] + rec.fcounters[MPIIO_F_WRITE_TIME] +
                            rec.fcounters[MPIIO_F_META_TIME];
        EXPECT_EQ(rec.counters[MPIIO_FASTEST_RANK], 0);
        EXPECT_EQ(rec.counters[MPIIO_SLOWEST_RANK], 0);
        EXPECT_EQ(rec.counters[MPIIO_FASTEST_RANK_BYTES], bytes);
        EXPECT_EQ(rec.counters[MPIIO_SLOWEST_RANK_BYTES], bytes);
        EXPECT_EQ(rec.fcounters[MPIIO_F_FASTEST_RANK_TIME], time);
        EXPECT_EQ(rec.fcounters[MPIIO_F_SLOWEST_RANK_TIME], time);
        EXPECT_EQ(rec.fcounters[MPIIO_F_VARIANCE_RANK_TIME], 0.0);
        EXPECT_EQ(rec.fcounters[MPIIO_F_VARIANCE_RANK_BYTES], 0.0);
        return;
    }
    // Per-process records carry no reduction results.
    EXPECT_EQ(rec.base_rec.rank, rank);
    for (int i = MPIIO_FASTEST_RANK; i <= MPIIO_SLOWEST_RANK_BYTES; i++)
        EXPECT_EQ(rec.counters[i], 0) << mpiio_counter_names[i];
    for (int i = MPIIO_F_FASTEST_RANK_TIME; i <= MPIIO_F_VARIANCE_RANK_BYTES; i++)
        EXPECT_EQ(rec.fcounters[i], 0.0) << mpiio_f_counter_names[i];
}

// ---- runs, one per program, process count and environment -----------------

// One run of a program: its scratch directories, the directory the program
// works in (passed as its first argument; records name files in it), its
// result and its log.
struct mpiio_run {
    std::unique_ptr<korvane_test::scratch> dirs = std::make_unique<korvane_test::scratch>();
    std::string dir;
    korvane_test::run_result result;
    std::string log;

    bool ok() const { return result.exit_status == 0 && !log.empty(); }
    std::string describe() const { return result.describe(); }

    // An access mode the program reported on its output ("amode <name> <value>").
    int64_t amode(const std::string &name) const
    {
        for (const std::string &line : korvane_test::lines_of(result.out)) {
            const std::string prefix = "amode " + name + " ";
            if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
        }
        ADD_FAILURE() << "the program reported no access mode " << name;
        return -1;
    }
};

std::unique_ptr<mpiio_run> run_program(const std::string &program, int nprocs,
                                       const std::vector<std::string> &args = {},
                                       const korvane_test::env_list &env = {},
                                       int timeout_seconds = 300)
{
    auto run = std::make_unique<mpiio_run>();
    // Records carry cleaned absolute names: the program gets the real path,
    // so that names it builds and names relative to its working directory
    // agree.
    char real[PATH_MAX];
    run->dir = realpath(run->dirs->work.c_str(), real) ? real : run->dirs->work;
    std::vector<std::string> argv = {run->dir};
    argv.insert(argv.end(), args.begin(), args.end());
    run->result = korvane_test::run_mpi(*run->dirs, nprocs, program, argv, env, timeout_seconds);
    run->log = run->result.single_log();
    return run;
}

const int process_counts[] = {1, 2, 4};

class MpiioRun : public ::testing::TestWithParam<int>
{
  protected:
    int nprocs() const { return GetParam(); }
    static std::string path(const mpiio_run &run, const std::string &name, int rank)
    {
        return run.dir + "/" + name + "." + std::to_string(rank);
    }
};

// The calls program once per process count: every test below reads the same
// log.
const mpiio_run &calls_run(int nprocs)
{
    static std::map<int, std::unique_ptr<mpiio_run>> runs;
    auto it = runs.find(nprocs);
    if (it == runs.end()) it = runs.emplace(nprocs, run_program("mpiio_calls", nprocs)).first;
    return *it->second;
}

const mpiio_log &calls_log(int nprocs)
{
    static std::map<int, mpiio_log> logs;
    auto it = logs.find(nprocs);
    if (it == logs.end()) it = logs.emplace(nprocs, read_mpiio_log(calls_run(nprocs).log)).first;
    return it->second;
}

// ---- the calls program -----------------------------------------------------------

using MpiioCalls = MpiioRun;

TEST_P(MpiioCalls, ProgramSucceedsAndLogIsComplete)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(calls_log(nprocs()).partial_flag, 0u);
}

TEST_P(MpiioCalls, EveryCallLandsOnItsCounter)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log &log = calls_log(nprocs());
    for (int i = 0; i < MPIIO_NUM_CASES; i++) {
        const mpiio_case &c = mpiio_cases[i];
        const expected_call &e = expected_calls[i];
        ASSERT_STREQ(c.call, e.call);
        const direction &d = c.is_write ? write_dir : read_dir;
        const direction &other = c.is_write ? read_dir : write_dir;
        for (int rank = 0; rank < nprocs(); rank++) {
            SCOPED_TRACE(std::string("MPI_File_") + c.call + " on rank " + std::to_string(rank));
            const korvane_mpiio_file rec = log.one(path(run, c.call, rank));
            expect_opened_alone_once(rec, rank, nprocs());
            EXPECT_EQ(rec.counters[MPIIO_MODE], run.amode("create-rdwr"));

            for (int k = MPIIO_INDEP_READS; k <= MPIIO_VIEWS; k++)
                EXPECT_EQ(rec.counters[k], k == e.counter ? 1 : 0) << mpiio_counter_names[k];
            EXPECT_EQ(rec.counters[d.bytes], c.size);
            EXPECT_EQ(rec.counters[other.bytes], 0);
            for (int k = MPIIO_SIZE_READ_AGG_0_100; k <= MPIIO_SIZE_WRITE_AGG_1G_PLUS; k++)
                EXPECT_EQ(rec.counters[k], k == e.bin ? 1 : 0) << mpiio_counter_names[k];
            EXPECT_EQ(rec.counters[MPIIO_RW_SWITCHES], 0);

            // A size of 0 never enters the most common sizes.
            using slots = std::vector<std::pair<int64_t, int64_t>>;
            const slots expected_slots = c.size == 0 ? slots{{0, 0}, {0, 0}, {0, 0}, {0, 0}}
                                                     : slots{{c.size, 1}, {0, 0}, {0, 0}, {0, 0}};
            EXPECT_EQ(access_slots(rec), expected_slots);

            // One call: its start and end are the first start and last end,
            // and its time is the whole time and the slowest call's.
            const double start = rec.fcounters[d.start], end = rec.fcounters[d.end];
            EXPECT_GE(start, rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP]);
            EXPECT_LE(start, end);
            EXPECT_LE(end, rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP]);
            EXPECT_EQ(rec.fcounters[d.time], end - start);
            EXPECT_EQ(rec.fcounters[d.max_time], end - start);
            EXPECT_GT(rec.fcounters[d.max_time], 0.0);
            EXPECT_EQ(rec.counters[d.max_size], c.size);
            EXPECT_EQ(rec.fcounters[other.start], 0.0);
            EXPECT_EQ(rec.fcounters[other.end], 0.0);
            EXPECT_EQ(rec.fcounters[other.time], 0.0);
            EXPECT_EQ(rec.counters[other.max_size], 0);

            EXPECT_EQ(rec.fcounters[MPIIO_F_META_TIME], open_close_time(rec));
        }
    }
}

// 64-bit sizes: nothing wraps, the 1 GiB bound holds exactly, the access
// above 2 GiB lands in the last bin and among the most common sizes.
TEST_P(MpiioCalls, LargeAccessesKeepTheirSize)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const korvane_mpiio_file rec = calls_log(nprocs()).one(path(run, "big", rank));
        expect_opened_alone_once(rec, rank, nprocs());
        int64_t total = 0;
        for (long long size : mpiio_big_sizes)
            total += size;
        EXPECT_GT(total, int64_t{1} << 32) << "the byte counters need their 64 bits";
        EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], MPIIO_NUM_BIG_SIZES);
        EXPECT_EQ(rec.counters[MPIIO_INDEP_READS], MPIIO_NUM_BIG_SIZES);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], total);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_READ], total);
        // 10485760 | 10485761, 104857600 | 104857601, 1073741824 | 1073741825, 2147484672
        for (int bins : {read_bins, write_bins}) {
            EXPECT_EQ(rec.counters[bins + 6], 1) << "4M_10M";
            EXPECT_EQ(rec.counters[bins + 7], 2) << "10M_100M";
            EXPECT_EQ(rec.counters[bins + 8], 2) << "100M_1G";
            EXPECT_EQ(rec.counters[bins + 9], 2) << "1G_PLUS";
        }
        // Write, read, write, read, ...
        EXPECT_EQ(rec.counters[MPIIO_RW_SWITCHES], 2 * MPIIO_NUM_BIG_SIZES - 1);
        // Every size seen twice (read and write): the four largest win.
        using slots = std::vector<std::pair<int64_t, int64_t>>;
        EXPECT_EQ(access_slots(rec),
                  (slots{{2147484672LL, 2}, {1073741825, 2}, {1073741824, 2}, {104857601, 2}}));
        for (int size_counter : {MPIIO_MAX_READ_TIME_SIZE, MPIIO_MAX_WRITE_TIME_SIZE}) {
            const int64_t size = rec.counters[size_counter];
            EXPECT_TRUE(std::find(std::begin(mpiio_big_sizes), std::end(mpiio_big_sizes), size) !=
                        std::end(mpiio_big_sizes))
                << mpiio_counter_names[size_counter] << " = " << size;
        }
        // Overlap-free: never more than the span from first start to last end,
        // never less than the slowest call.
        for (const direction &d : {read_dir, write_dir}) {
            EXPECT_LE(rec.fcounters[d.time], rec.fcounters[d.end] - rec.fcounters[d.start]);
            EXPECT_GE(rec.fcounters[d.time], rec.fcounters[d.max_time]);
        }
    }
}

TEST_P(MpiioCalls, FourMostCommonSizesAndSwitches)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        // Sizes 8, 8, 16, 16, 4: equal counts rank the larger size first.
        const korvane_mpiio_file access = calls_log(nprocs()).one(path(run, "access", rank));
        using slots = std::vector<std::pair<int64_t, int64_t>>;
        EXPECT_EQ(access_slots(access), (slots{{16, 2}, {8, 2}, {4, 1}, {0, 0}}));
        EXPECT_EQ(access.counters[MPIIO_INDEP_WRITES], 5);
        EXPECT_EQ(access.counters[MPIIO_BYTES_WRITTEN], 52);
        EXPECT_EQ(access.counters[MPIIO_RW_SWITCHES], 0);

        // Read, read, write, read.
        const korvane_mpiio_file sw = calls_log(nprocs()).one(path(run, "switches", rank));
        EXPECT_EQ(sw.counters[MPIIO_RW_SWITCHES], 2);
        EXPECT_EQ(sw.counters[MPIIO_INDEP_READS], 3);
        EXPECT_EQ(sw.counters[MPIIO_INDEP_WRITES], 1);
        EXPECT_LE(sw.fcounters[MPIIO_F_READ_START_TIMESTAMP],
                  sw.fcounters[MPIIO_F_WRITE_START_TIMESTAMP]);
        EXPECT_GE(sw.fcounters[MPIIO_F_READ_END_TIMESTAMP],
                  sw.fcounters[MPIIO_F_WRITE_END_TIMESTAMP]);
    }
}

// Sizes in bytes whatever the datatype: predefined ones, derived ones, and a
// derived one made after another was freed.
TEST_P(MpiioCalls, DatatypeSizesAreCountedInBytes)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const korvane_mpiio_file rec = calls_log(nprocs()).one(path(run, "typed", rank));
        EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], 5);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], 40 + 24 + 5 + 48 + 5);
        EXPECT_EQ(rec.counters[MPIIO_SIZE_WRITE_AGG_0_100], 5);
        using slots = std::vector<std::pair<int64_t, int64_t>>;
        EXPECT_EQ(access_slots(rec), (slots{{5, 2}, {48, 1}, {40, 1}, {24, 1}}));
    }
}

TEST_P(MpiioCalls, TwoHandlesShareOneRecord)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const korvane_mpiio_file rec = calls_log(nprocs()).one(path(run, "twice", rank));
        EXPECT_EQ(rec.counters[MPIIO_INDEP_OPENS], 2);
        EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], 2);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], 30) << "the write after the first close";
    }
}

TEST_P(MpiioCalls, ViewsHintsAndSync)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log &log = calls_log(nprocs());
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        // A view without hints: counted, no time.
        const korvane_mpiio_file view = log.one(path(run, "view", rank));
        expect_opened_alone_once(view, rank, nprocs());
        EXPECT_EQ(view.counters[MPIIO_VIEWS], 1);
        EXPECT_EQ(view.counters[MPIIO_HINTS], 0);
        EXPECT_EQ(view.fcounters[MPIIO_F_META_TIME], open_close_time(view));

        // A view with hints: counted twice over, and its time is metadata.
        const korvane_mpiio_file hinted_view = log.one(path(run, "viewinfo", rank));
        EXPECT_EQ(hinted_view.counters[MPIIO_VIEWS], 1);
        EXPECT_EQ(hinted_view.counters[MPIIO_HINTS], 1);
        EXPECT_GT(hinted_view.fcounters[MPIIO_F_META_TIME], open_close_time(hinted_view));
        EXPECT_EQ(hinted_view.counters[MPIIO_INDEP_WRITES], 1);
        EXPECT_EQ(hinted_view.counters[MPIIO_BYTES_WRITTEN], 5);

        // An open with hints.
        const korvane_mpiio_file hinted = log.one(path(run, "hinted", rank));
        expect_opened_alone_once(hinted, rank, nprocs());
        EXPECT_EQ(hinted.counters[MPIIO_HINTS], 1);
        EXPECT_EQ(hinted.counters[MPIIO_VIEWS], 0);

        // A sync: write time, but the write timestamps stay the write's.
        const korvane_mpiio_file sync = log.one(path(run, "sync", rank));
        EXPECT_EQ(sync.counters[MPIIO_SYNCS], 1);
        EXPECT_EQ(sync.counters[MPIIO_INDEP_WRITES], 1);
        const double write_span = sync.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] -
                                  sync.fcounters[MPIIO_F_WRITE_START_TIMESTAMP];
        EXPECT_EQ(sync.fcounters[MPIIO_F_MAX_WRITE_TIME], write_span);
        EXPECT_GT(sync.fcounters[MPIIO_F_WRITE_TIME], write_span);
        EXPECT_EQ(sync.fcounters[MPIIO_F_META_TIME], open_close_time(sync));
    }
}

TEST_P(MpiioCalls, FailedCallsAreNotRecordedButFailedClosesAre)
{
    const mpiio_run &run = calls_run(nprocs());
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log &log = calls_log(nprocs());
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        EXPECT_TRUE(log.all(run.dir + "/missing/absent." + std::to_string(rank)).empty());

        // The write, the write through the file pointer and the bad view
        // failed; the read did not.
        const korvane_mpiio_file ro = log.one(path(run, "readonly", rank));
        expect_opened_alone_once(ro, rank, nprocs());
        EXPECT_EQ(ro.counters[MPIIO_MODE], run.amode("rdonly"));
        EXPECT_EQ(ro.counters[MPIIO_INDEP_WRITES], 0);
        EXPECT_EQ(ro.counters[MPIIO_BYTES_WRITTEN], 0);
        EXPECT_EQ(ro.counters[MPIIO_VIEWS], 0);
        EXPECT_EQ(ro.counters[MPIIO_INDEP_READS], 1);
        EXPECT_EQ(ro.counters[MPIIO_RW_SWITCHES], 0);
        EXPECT_EQ(ro.fcounters[MPIIO_F_WRITE_START_TIMESTAMP], 0.0);
        EXPECT_EQ(ro.fcounters[MPIIO_F_WRITE_TIME], 0.0);

        // The sync failed: not counted, no time. The close failed: recorded.
        const korvane_mpiio_file fc = log.one(path(run, "failclose", rank));
        expect_opened_alone_once(fc, rank, nprocs());
        EXPECT_EQ(fc.counters[MPIIO_SYNCS], 0);
        EXPECT_EQ(fc.fcounters[MPIIO_F_WRITE_TIME], fc.fcounters[MPIIO_F_MAX_WRITE_TIME]);
        EXPECT_GT(fc.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP], 0.0);
        EXPECT_EQ(fc.fcounters[MPIIO_F_META_TIME], open_close_time(fc));
    }
}

// Without ZEV_ENABLE_IO_TRACE (and without triggers) nothing is traced; with
// it, every read and write is one segment at its absolute byte offset, taken
// from the offset argument, the individual or the shared file pointer, or
// through a file view with a displacement.
TEST_P(MpiioCalls, TracedCallsCarryTheirAbsoluteOffsets)
{
    const korvane_test::log_contents untraced = korvane_test::read_log(calls_run(nprocs()).log);
    ASSERT_TRUE(untraced.ok) << untraced.error;
    EXPECT_EQ(untraced.mod_map[ZEV_MPIIO_MOD].len, 0u);
    EXPECT_EQ(untraced.mod_map[ZEV_POSIX_MOD].len, 0u);

    const std::unique_ptr<mpiio_run> owned =
        run_program("mpiio_calls", nprocs(), {}, {{"ZEV_ENABLE_IO_TRACE", "1"}});
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    const std::map<std::string, file_trace> traces = read_mpiio_traces(run.log);
    auto trace_of = [&](const std::string &name) {
        auto it = traces.find(name);
        EXPECT_NE(it, traces.end()) << "no trace of " << name;
        return it != traces.end() ? it->second : file_trace{};
    };

    for (int rank = 0; rank < nprocs(); rank++) {
        for (const mpiio_case &c : mpiio_cases) {
            SCOPED_TRACE(std::string("MPI_File_") + c.call + " on rank " + std::to_string(rank));
            const std::string name = path(run, c.call, rank);
            const korvane_mpiio_file rec = log.one(name);
            const file_trace t = trace_of(name);
            const std::vector<segment_info> &mine = c.is_write ? t.writes : t.reads;
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_TRUE((c.is_write ? t.reads : t.writes).empty());
            const int64_t offset = c.position == MPIIO_CASE_EXPLICIT ? MPIIO_CASE_EXPLICIT_OFFSET
                                   : c.position == MPIIO_CASE_INDIVIDUAL
                                       ? MPIIO_CASE_INDIVIDUAL_OFFSET
                                       : MPIIO_CASE_SHARED_OFFSET;
            EXPECT_EQ(mine[0].offset, offset);
            EXPECT_EQ(mine[0].length, c.size);
            const direction &d = c.is_write ? write_dir : read_dir;
            EXPECT_EQ(mine[0].start_time, rec.fcounters[d.start]);
            EXPECT_EQ(mine[0].end_time, rec.fcounters[d.end]);
        }
        SCOPED_TRACE("rank " + std::to_string(rank));

        // The view starts at byte 1000: view offset 10 is byte 1010.
        const file_trace view = trace_of(path(run, "viewinfo", rank));
        ASSERT_EQ(view.writes.size(), 1u);
        EXPECT_EQ(view.writes[0].offset, 1010);
        EXPECT_EQ(view.writes[0].length, 5);

        // Segments in call order, each with its full 64-bit length.
        const file_trace big = trace_of(path(run, "big", rank));
        ASSERT_EQ(big.writes.size(), size_t(MPIIO_NUM_BIG_SIZES));
        ASSERT_EQ(big.reads.size(), size_t(MPIIO_NUM_BIG_SIZES));
        for (int i = 0; i < MPIIO_NUM_BIG_SIZES; i++) {
            EXPECT_EQ(big.writes[i].length, mpiio_big_sizes[i]);
            EXPECT_EQ(big.reads[i].length, mpiio_big_sizes[i]);
            EXPECT_EQ(big.writes[i].offset, 0);
            EXPECT_LE(big.writes[i].end_time, big.reads[i].start_time);
            if (i > 0) {
                EXPECT_LE(big.reads[i - 1].end_time, big.writes[i].start_time);
            }
        }

        // Failed calls leave no segment.
        const file_trace ro = trace_of(path(run, "readonly", rank));
        EXPECT_TRUE(ro.writes.empty());
        EXPECT_EQ(ro.reads.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Procs, MpiioCalls, ::testing::ValuesIn(process_counts),
                         korvane_test::process_count_name);

// ---- files opened by several processes -------------------------------------------

// What process r of the shared program moves on the file "shared".
int64_t shared_written(int r)
{
    return (r + 1) * 1000 + 2 * 4096;
}
int64_t shared_read(int r)
{
    return (r + 1) * 1000;
}

using MpiioShared = MpiioRun;

TEST_P(MpiioShared, FileOfAllProcessesBecomesOneRecord)
{
    const int n = nprocs();
    const std::unique_ptr<mpiio_run> owned = run_program("mpiio_shared", n);
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    const korvane_mpiio_file rec = log.one(run.dir + "/shared");
    EXPECT_EQ(rec.base_rec.rank, -1);
    EXPECT_EQ(rec.counters[MPIIO_COLL_OPENS], n > 1 ? n : 0);
    EXPECT_EQ(rec.counters[MPIIO_INDEP_OPENS], n > 1 ? 0 : 1);
    EXPECT_EQ(rec.counters[MPIIO_COLL_WRITES], n);
    EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], 2 * n);
    EXPECT_EQ(rec.counters[MPIIO_COLL_READS], n);
    EXPECT_EQ(rec.counters[MPIIO_RW_SWITCHES], n);
    EXPECT_EQ(rec.counters[MPIIO_MODE], run.amode("create-rdwr"));

    int64_t written = 0, read = 0;
    double mean = 0;
    for (int r = 0; r < n; r++) {
        written += shared_written(r);
        read += shared_read(r);
        mean += double(shared_written(r) + shared_read(r)) / n;
    }
    EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], written);
    EXPECT_EQ(rec.counters[MPIIO_BYTES_READ], read);
    // Each process: 2 writes of 4096 and one of (r + 1) * 1000 bytes.
    EXPECT_EQ(sum(rec, MPIIO_SIZE_WRITE_AGG_0_100, MPIIO_SIZE_WRITE_AGG_1G_PLUS), 3 * n);
    EXPECT_EQ(rec.counters[MPIIO_SIZE_WRITE_AGG_100_1K], 1); // 1000, on process 0
    EXPECT_EQ(rec.counters[MPIIO_SIZE_WRITE_AGG_1K_10K], 3 * n - 1);
    EXPECT_EQ(rec.counters[MPIIO_SIZE_READ_AGG_100_1K], 1);
    EXPECT_EQ(rec.counters[MPIIO_SIZE_READ_AGG_1K_10K], n - 1);

    // Merged most common sizes: 4096 from everybody, then each process's own
    // size (seen twice: written and read), larger first.
    using slots = std::vector<std::pair<int64_t, int64_t>>;
    slots expected = {{4096, 2 * n}};
    for (int r = n - 1; r >= 0 && expected.size() < 4; r--)
        expected.push_back({(r + 1) * 1000, 2});
    while (expected.size() < 4)
        expected.push_back({0, 0});
    EXPECT_EQ(access_slots(rec), expected);

    // Timestamps: the earliest start and the latest end of all processes.
    for (auto [start, end] : {std::pair{MPIIO_F_OPEN_START_TIMESTAMP, MPIIO_F_OPEN_END_TIMESTAMP},
                              {MPIIO_F_READ_START_TIMESTAMP, MPIIO_F_READ_END_TIMESTAMP},
                              {MPIIO_F_WRITE_START_TIMESTAMP, MPIIO_F_WRITE_END_TIMESTAMP},
                              {MPIIO_F_CLOSE_START_TIMESTAMP, MPIIO_F_CLOSE_END_TIMESTAMP}}) {
        EXPECT_GT(rec.fcounters[start], 0.0) << mpiio_f_counter_names[start];
        EXPECT_LE(rec.fcounters[start], rec.fcounters[end]) << mpiio_f_counter_names[start];
    }
    EXPECT_GT(rec.fcounters[MPIIO_F_WRITE_TIME], 0.0);

    // Fastest and slowest process: real ranks, with their own bytes.
    for (auto [rank_c, bytes_c] : {std::pair{MPIIO_FASTEST_RANK, MPIIO_FASTEST_RANK_BYTES},
                                   {MPIIO_SLOWEST_RANK, MPIIO_SLOWEST_RANK_BYTES}}) {
        const int64_t r = rec.counters[rank_c];
        ASSERT_GE(r, 0);
        ASSERT_LT(r, n);
        EXPECT_EQ(rec.counters[bytes_c], shared_written(r) + shared_read(r));
    }
    const double fastest = rec.fcounters[MPIIO_F_FASTEST_RANK_TIME];
    const double slowest = rec.fcounters[MPIIO_F_SLOWEST_RANK_TIME];
    EXPECT_GT(fastest, 0.0);
    EXPECT_LE(fastest, slowest);
    const double total_time = rec.fcounters[MPIIO_F_READ_TIME] + rec.fcounters[MPIIO_F_WRITE_TIME] +
                              rec.fcounters[MPIIO_F_META_TIME];
    EXPECT_LE(slowest, total_time * (1 + 1e-12));
    EXPECT_GE(total_time, n * fastest * (1 - 1e-12));
    if (n == 1) {
        EXPECT_EQ(fastest, slowest);
    }

    // Variances across processes: bytes exactly as the program moved them;
    // time between 0 and the bound that the spread allows.
    double variance = 0;
    for (int r = 0; r < n; r++) {
        const double d = double(shared_written(r) + shared_read(r)) - mean;
        variance += d * d / n;
    }
    EXPECT_NEAR(rec.fcounters[MPIIO_F_VARIANCE_RANK_BYTES], variance, 1e-6 * (1 + variance));
    const double time_variance = rec.fcounters[MPIIO_F_VARIANCE_RANK_TIME];
    EXPECT_GE(time_variance, 0.0);
    EXPECT_LE(time_variance, (slowest - fastest) * (slowest - fastest) / 4 * (1 + 1e-9) + 1e-18);

    // A file opened by all processes but one: each keeps its record.
    const std::vector<korvane_mpiio_file> partial = log.all(run.dir + "/partial");
    ASSERT_EQ(partial.size(), size_t(n - 1));
    for (int r = 0; r < n - 1; r++) {
        SCOPED_TRACE("partial, rank " + std::to_string(r));
        EXPECT_EQ(partial[r].base_rec.rank, r);
        EXPECT_EQ(partial[r].counters[MPIIO_COLL_OPENS], n - 1 > 1 ? 1 : 0);
        EXPECT_EQ(partial[r].counters[MPIIO_INDEP_OPENS], n - 1 > 1 ? 0 : 1);
        EXPECT_EQ(partial[r].counters[MPIIO_INDEP_WRITES], 1);
        EXPECT_EQ(partial[r].counters[MPIIO_BYTES_WRITTEN], 100);
        EXPECT_EQ(partial[r].counters[MPIIO_FASTEST_RANK_BYTES], 0);
    }
}

TEST_P(MpiioShared, DisabledReductionKeepsEveryProcessRecord)
{
    const int n = nprocs();
    const std::unique_ptr<mpiio_run> owned =
        run_program("mpiio_shared", n, {}, {{"KORVANE_DISABLE_SHARED_REDUCTION", "1"}});
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    const std::vector<korvane_mpiio_file> recs = log.all(run.dir + "/shared");
    ASSERT_EQ(recs.size(), size_t(n));
    for (int r = 0; r < n; r++) {
        SCOPED_TRACE("rank " + std::to_string(r));
        const korvane_mpiio_file &rec = recs[r];
        EXPECT_EQ(rec.base_rec.rank, r);
        EXPECT_EQ(rec.counters[n > 1 ? MPIIO_COLL_OPENS : MPIIO_INDEP_OPENS], 1);
        EXPECT_EQ(rec.counters[MPIIO_COLL_WRITES], 1);
        EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], 2);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], shared_written(r));
        EXPECT_EQ(rec.counters[MPIIO_BYTES_READ], shared_read(r));
        using slots = std::vector<std::pair<int64_t, int64_t>>;
        EXPECT_EQ(access_slots(rec), (slots{{4096, 2}, {(r + 1) * 1000, 2}, {0, 0}, {0, 0}}));
        for (int i = MPIIO_FASTEST_RANK; i <= MPIIO_SLOWEST_RANK_BYTES; i++)
            EXPECT_EQ(rec.counters[i], 0) << mpiio_counter_names[i];
        for (int i = MPIIO_F_FASTEST_RANK_TIME; i <= MPIIO_F_VARIANCE_RANK_BYTES; i++)
            EXPECT_EQ(rec.fcounters[i], 0.0) << mpiio_f_counter_names[i];
    }
    EXPECT_EQ(log.all(run.dir + "/partial").size(), size_t(n - 1));
}

// A process that cannot allocate what the reduction needs must not leave the
// others waiting in it: all agree to skip the reduction and every process
// keeps its own records. (A hang would end in the harness's time-out.)
TEST_P(MpiioShared, NoMemoryForTheReductionKeepsEveryProcessRecord)
{
    const int n = nprocs();
    const std::unique_ptr<mpiio_run> owned = run_program("mpiio_redux_nomem", n, {}, {}, 120);
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    for (const char *name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        const std::vector<korvane_mpiio_file> recs = log.all(run.dir + "/" + name);
        ASSERT_EQ(recs.size(), size_t(n));
        for (int r = 0; r < n; r++) {
            EXPECT_EQ(recs[r].base_rec.rank, r);
            EXPECT_EQ(recs[r].counters[MPIIO_INDEP_WRITES], 1);
            EXPECT_EQ(recs[r].counters[MPIIO_BYTES_WRITTEN], 10);
            EXPECT_EQ(recs[r].counters[MPIIO_SLOWEST_RANK_BYTES], 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Procs, MpiioShared, ::testing::ValuesIn(process_counts),
                         korvane_test::process_count_name);

// ---- names -----------------------------------------------------------------------

using MpiioNames = MpiioRun;

TEST_P(MpiioNames, FileSystemPrefixIsTrimmed)
{
    // Only ROMIO understands "ufs:" names.
    const std::unique_ptr<mpiio_run> owned =
        run_program("mpiio_names", nprocs(), {"prefix"}, {{"OMPI_MCA_io", "romio321"}});
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    for (int rank = 0; rank < nprocs(); rank++)
        expect_opened_alone_once(log.one(path(run, "ufs", rank)), rank, nprocs());
    EXPECT_EQ(log.records.size(), size_t(nprocs()));
}

TEST_P(MpiioNames, NamesAreCleanedAndExclusionsHold)
{
    const std::unique_ptr<mpiio_run> owned = run_program("mpiio_names", nprocs(), {"plain"}, {});
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        // "a:b.R": a ':' at index 1 is part of the name.
        expect_opened_alone_once(log.one(path(run, "a:b", rank)), rank, nprocs());
        // "xy:c.R": what precedes a ':' at index 2 or later is taken for a
        // file-system prefix.
        expect_opened_alone_once(log.one(path(run, "c", rank)), rank, nprocs());
        // "<dir>//sub/./d.R"
        expect_opened_alone_once(log.one(path(run, "sub/d", rank)), rank, nprocs());
    }
    EXPECT_TRUE(log.all("/dev/null").empty());
    EXPECT_EQ(log.records.size(), size_t(3 * nprocs()));
}

INSTANTIATE_TEST_SUITE_P(Procs, MpiioNames, ::testing::ValuesIn(process_counts),
                         korvane_test::process_count_name);

// ---- threads -----------------------------------------------------------------------

using MpiioThreads = MpiioRun;

TEST_P(MpiioThreads, ConcurrentCallsAreCountedOnceAndTimedWithoutOverlap)
{
    const int threads = 4, ops = 64; // as in mpiio_threads.c
    // Shared memory between processes only: Open MPI's TCP transport takes its
    // own locks in an order that a ThreadSanitizer build reports, which would
    // hide what this test is about.
    const std::unique_ptr<mpiio_run> owned =
        run_program("mpiio_threads", nprocs(), {}, {{"OMPI_MCA_btl", "self,vader"}});
    const mpiio_run &run = *owned;
    ASSERT_TRUE(run.ok()) << run.describe();
    const mpiio_log log = read_mpiio_log(run.log);
    for (int rank = 0; rank < nprocs(); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const korvane_mpiio_file rec = log.one(path(run, "threads", rank));
        EXPECT_EQ(rec.counters[MPIIO_INDEP_OPENS], threads);
        EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], threads * ops);
        EXPECT_EQ(rec.counters[MPIIO_INDEP_READS], threads * ops);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], int64_t{threads} * ops * 4096);
        EXPECT_EQ(rec.counters[MPIIO_BYTES_READ], int64_t{threads} * ops * 4096);
        EXPECT_EQ(rec.counters[MPIIO_SIZE_WRITE_AGG_1K_10K], threads * ops);
        EXPECT_EQ(rec.counters[MPIIO_SIZE_READ_AGG_1K_10K], threads * ops);
        using slots = std::vector<std::pair<int64_t, int64_t>>;
        EXPECT_EQ(access_slots(rec), (slots{{4096, 2 * threads * ops}, {0, 0}, {0, 0}, {0, 0}}));
        // Calls that overlap are not counted twice: their time fits between
        // the first start and the last end, whatever order the threads
        // recorded them in. (Calls recorded out of their start order can make
        // the sum smaller than the slowest call; no bound below holds but 0.)
        for (const direction &d : {read_dir, write_dir}) {
            const double span = rec.fcounters[d.end] - rec.fcounters[d.start];
            EXPECT_GT(rec.fcounters[d.time], 0.0);
            EXPECT_LE(rec.fcounters[d.time], span);
            EXPECT_LE(rec.fcounters[d.max_time], span);
        }
        // And all of them between the last open and the first close.
        EXPECT_LE(rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP],
                  rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP]);
        EXPECT_LE(rec.fcounters[MPIIO_F_READ_END_TIMESTAMP],
                  rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP]);
    }
}

INSTANTIATE_TEST_SUITE_P(Procs, MpiioThreads, ::testing::ValuesIn(process_counts),
                         korvane_test::process_count_name);

} // namespace
