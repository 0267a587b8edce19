// The stream module end to end: the probe programs of this directory
// (stdio_probe, stdio_threads, stdio_timing) are run serially with
// KORVANE_ENABLE_NONMPI and under mpiexec with 1, 2 and 4 processes, and the
// STDIO records of their logs are compared with the calls they made.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "korvane-stdio-log-format.h"
#include "mpi-harness.h"

using namespace korvane_test;

namespace
{

constexpr int kRecSize = sizeof(struct korvane_stdio_file);
const char *const kCounterNames[] = {STDIO_COUNTERS(KORVANE_COUNTER_NAME)};
const char *const kFCounterNames[] = {STDIO_F_COUNTERS(KORVANE_COUNTER_NAME)};

// ---- runs ---------------------------------------------------------------------

struct run_mode {
    const char *name;
    int nprocs; // 0: serial, without mpiexec
};

void PrintTo(const run_mode &mode, std::ostream *os)
{
    *os << mode.name;
}

const run_mode kSerial = {"serial", 0};
const run_mode kModes[] = {kSerial, {"mpi1", 1}, {"mpi2", 2}, {"mpi4", 4}};

std::string mode_name(const ::testing::TestParamInfo<run_mode> &info)
{
    return info.param.name;
}

int process_count(const run_mode &mode)
{
    return mode.nprocs ? mode.nprocs : 1;
}

// The rank a record of a file opened by only process r carries in the log,
// and the rank of a file that every process opened.
int64_t own_rank(const run_mode &mode, int r)
{
    return mode.nprocs == 1 ? -1 : r;
}
int64_t all_rank(const run_mode &mode)
{
    return mode.nprocs ? -1 : 0;
}

run_result run_program(const scratch &dirs, const run_mode &mode, const std::string &program,
                       std::vector<std::string> args, env_list env = {})
{
    if (mode.nprocs == 0) {
        env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
        return run_serial(dirs, program, args, env);
    }
    args.insert(args.begin(), "--mpi");
    return run_mpi(dirs, mode.nprocs, program, args, env);
}

// ---- records ------------------------------------------------------------------

struct stdio_log {
    std::string error; // empty when the log was read
    std::map<korvane_record_id, std::string> names;
    std::vector<korvane_stdio_file> recs;

    std::string name_of(const korvane_stdio_file &rec) const
    {
        auto it = names.find(rec.base_rec.id);
        return it == names.end() ? "<unnamed>" : it->second;
    }

    std::vector<korvane_stdio_file> named(const std::string &name) const
    {
        std::vector<korvane_stdio_file> out;
        for (const auto &rec : recs)
            if (name_of(rec) == name) out.push_back(rec);
        return out;
    }

    // The one record of `name` with `rank`; null (and a test failure) if
    // there is not exactly one.
    const korvane_stdio_file *one(const std::string &name, int64_t rank) const
    {
        const korvane_stdio_file *found = nullptr;
        int count = 0;
        for (const auto &rec : recs)
            if (name_of(rec) == name && rec.base_rec.rank == rank) {
                found = &rec;
                count++;
            }
        EXPECT_EQ(count, 1) << "records of " << name << " with rank " << rank << "\n" << describe();
        return count == 1 ? found : nullptr;
    }

    std::multiset<std::string> record_names() const
    {
        std::multiset<std::string> out;
        for (const auto &rec : recs)
            out.insert(name_of(rec));
        return out;
    }

    std::string describe() const
    {
        std::ostringstream s;
        s << recs.size() << " STDIO records:\n";
        for (const auto &rec : recs) {
            s << "  " << name_of(rec) << " rank " << rec.base_rec.rank << ":";
            for (int i = 0; i < STDIO_NUM_INDICES; i++)
                if (rec.counters[i]) s << " " << kCounterNames[i] << "=" << rec.counters[i];
            s << "\n";
        }
        return s.str();
    }
};

stdio_log read_stdio_log(const run_result &run)
{
    stdio_log out;
    std::string path = run.single_log();
    if (path.empty()) {
        out.error = "no single log\n" + run.describe();
        return out;
    }
    log_contents log = read_log(path);
    if (!log.ok) {
        out.error = log.error;
        return out;
    }
    out.names = log.names;
    std::vector<char> bytes = module_bytes(path, KORVANE_STDIO_MOD);
    if (bytes.size() % kRecSize) {
        out.error = "STDIO region of " + std::to_string(bytes.size()) + " bytes";
        return out;
    }
    out.recs.resize(bytes.size() / kRecSize);
    if (!bytes.empty()) memcpy(out.recs.data(), bytes.data(), bytes.size());
    if (!out.recs.empty() && log.mod_ver[KORVANE_STDIO_MOD] != 2)
        out.error = "STDIO records under version " + std::to_string(log.mod_ver[KORVANE_STDIO_MOD]);
    return out;
}

using counter_list = std::vector<std::pair<int, int64_t>>;
using fcounter_list = std::vector<std::pair<int, double>>;

void expect_counters(const korvane_stdio_file *rec, const counter_list &expected,
                     const std::string &what)
{
    ASSERT_NE(rec, nullptr) << what;
    for (const auto &e : expected)
        EXPECT_EQ(rec->counters[e.first], e.second) << what << ": " << kCounterNames[e.first];
}

void expect_fcounters(const korvane_stdio_file *rec, const fcounter_list &expected,
                      const std::string &what)
{
    ASSERT_NE(rec, nullptr) << what;
    for (const auto &e : expected)
        EXPECT_DOUBLE_EQ(rec->fcounters[e.first], e.second)
            << what << ": " << kFCounterNames[e.first];
}

// What every record of one process's own file satisfies on a real clock:
// each first start comes no later than its last end, and a cumulative time,
// counted without overlaps, never exceeds the span of its calls.
void expect_consistent_times(const korvane_stdio_file *rec, const std::string &what)
{
    ASSERT_NE(rec, nullptr) << what;
    const double *f = rec->fcounters;
    EXPECT_LE(f[STDIO_F_OPEN_START_TIMESTAMP], f[STDIO_F_OPEN_END_TIMESTAMP]) << what;
    EXPECT_LE(f[STDIO_F_WRITE_START_TIMESTAMP], f[STDIO_F_WRITE_END_TIMESTAMP]) << what;
    EXPECT_LE(f[STDIO_F_READ_START_TIMESTAMP], f[STDIO_F_READ_END_TIMESTAMP]) << what;
    EXPECT_LE(f[STDIO_F_CLOSE_START_TIMESTAMP], f[STDIO_F_CLOSE_END_TIMESTAMP]) << what;
    EXPECT_GE(f[STDIO_F_WRITE_TIME], 0) << what;
    EXPECT_GE(f[STDIO_F_READ_TIME], 0) << what;
    EXPECT_GE(f[STDIO_F_META_TIME], 0) << what;
    EXPECT_LE(f[STDIO_F_WRITE_TIME],
              f[STDIO_F_WRITE_END_TIMESTAMP] - f[STDIO_F_WRITE_START_TIMESTAMP] + 1e-9)
        << what;
    EXPECT_LE(f[STDIO_F_READ_TIME],
              f[STDIO_F_READ_END_TIMESTAMP] - f[STDIO_F_READ_START_TIMESTAMP] + 1e-9)
        << what;
}

std::string work_path(const scratch &dirs, const std::string &name, int rank = -1)
{
    return dirs.work + "/" + name + (rank >= 0 ? "." + std::to_string(rank) : "");
}

// ---- probe scenarios ------------------------------------------------------------

class StdioProbe : public ::testing::TestWithParam<run_mode>
{
  protected:
    scratch dirs;
    run_result run;
    stdio_log log;

    // Runs stdio_probe with a scenario and reads the log.
    void probe(const std::string &scenario, env_list env = {})
    {
        run = run_program(dirs, GetParam(), "stdio_probe", {scenario, dirs.work}, env);
        ASSERT_EQ(run.exit_status, 0) << run.describe();
        log = read_stdio_log(run);
        ASSERT_EQ(log.error, "");
    }

    int nprocs() const { return process_count(GetParam()); }
};

// Every wrapped call, with the exact counts, bytes and highest offsets the
// probe's sequence gives (see scenario_calls in stdio_probe.c).
TEST_P(StdioProbe, EveryWrappedCallIsCounted)
{
    probe("calls");
    for (int r = 0; r < nprocs(); r++) {
        std::string name = work_path(dirs, "calls", r);
        const korvane_stdio_file *rec = log.one(name, own_rank(GetParam(), r));
        expect_counters(rec,
                        {{STDIO_OPENS, 4},
                         {STDIO_FDOPENS, 0},
                         {STDIO_WRITES, 9},
                         {STDIO_BYTES_WRITTEN, 53},
                         {STDIO_MAX_BYTE_WRITTEN, 100},
                         {STDIO_READS, 11},
                         {STDIO_BYTES_READ, 55},
                         {STDIO_MAX_BYTE_READ, 51},
                         {STDIO_SEEKS, 8},
                         {STDIO_FLUSHES, 1}},
                        name);
        expect_consistent_times(rec, name);
        if (!rec) continue;
        // The order of the calls shows in the timestamps: the first close
        // comes after the last write, the last open after the first close,
        // and the last read (on the reopened stream) between them.
        const double *f = rec->fcounters;
        EXPECT_GT(f[STDIO_F_OPEN_START_TIMESTAMP], 0);
        EXPECT_LE(f[STDIO_F_OPEN_START_TIMESTAMP], f[STDIO_F_WRITE_START_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_WRITE_START_TIMESTAMP], f[STDIO_F_READ_START_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_WRITE_END_TIMESTAMP], f[STDIO_F_CLOSE_START_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_CLOSE_START_TIMESTAMP], f[STDIO_F_READ_END_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_READ_END_TIMESTAMP], f[STDIO_F_OPEN_END_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_OPEN_END_TIMESTAMP], f[STDIO_F_CLOSE_END_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_META_TIME],
                  f[STDIO_F_CLOSE_END_TIMESTAMP] - f[STDIO_F_OPEN_START_TIMESTAMP] + 1e-9);
    }
    // Each process printed the result of every call: 32 writes on the
    // standard output, whose bytes are exactly what came out.
    const korvane_stdio_file *out = log.one("<STDOUT>", all_rank(GetParam()));
    expect_counters(out,
                    {{STDIO_OPENS, nprocs()},
                     {STDIO_WRITES, 32 * nprocs()},
                     {STDIO_BYTES_WRITTEN, (int64_t)run.out.size()},
                     {STDIO_MAX_BYTE_WRITTEN, (int64_t)run.out.size() / nprocs() - 1},
                     {STDIO_READS, 0}},
                    "<STDOUT>");
    EXPECT_EQ(log.named("<STDIN>").size(), 0u) << log.describe();
    EXPECT_EQ(log.named("<STDERR>").size(), 0u) << log.describe();
    EXPECT_EQ(log.recs.size(), (size_t)nprocs() + 1) << log.describe();
}

// Optimised programs reach the standard output through puts, putchar, putc,
// fwrite and vfprintf as often as through printf: all of it is counted.
TEST_P(StdioProbe, StandardOutputIsCountedOnEveryRoute)
{
    probe("stdout");
    const korvane_stdio_file *out = log.one("<STDOUT>", all_rank(GetParam()));
    expect_counters(out,
                    {{STDIO_OPENS, nprocs()},
                     {STDIO_WRITES, 12 * nprocs()},
                     {STDIO_BYTES_WRITTEN, (int64_t)run.out.size()},
                     {STDIO_FLUSHES, 0}},
                    "<STDOUT>");
    if (out) {
        EXPECT_EQ(out->fcounters[STDIO_F_OPEN_START_TIMESTAMP], 0);
    }
    EXPECT_EQ(log.recs.size(), 1u) << log.describe();
}

// Calls that fail by the table's test leave no trace; fscanf at the end of
// input, getw of an EOF-valued word, and every close are recorded. /dev/full
// is tracked because the user's exclusions replace the built-in ones.
TEST_P(StdioProbe, FailedCallsAreNotRecorded)
{
    probe("failures", {{"KORVANE_EXCLUDE_DIRS", "/nonexistent/"}});
    for (int r = 0; r < nprocs(); r++) {
        std::string name = work_path(dirs, "fail", r);
        const korvane_stdio_file *rec = log.one(name, own_rank(GetParam(), r));
        expect_counters(rec,
                        {{STDIO_OPENS, 2},
                         {STDIO_READS, 2},
                         {STDIO_BYTES_READ, 4},
                         {STDIO_MAX_BYTE_READ, 3},
                         {STDIO_WRITES, 1},
                         {STDIO_BYTES_WRITTEN, 3},
                         {STDIO_MAX_BYTE_WRITTEN, 6},
                         {STDIO_SEEKS, 1},
                         {STDIO_FLUSHES, 1}},
                        name);
        expect_consistent_times(rec, name);
        if (rec) {
            EXPECT_GT(rec->fcounters[STDIO_F_CLOSE_START_TIMESTAMP], 0);
        }
    }
    EXPECT_EQ(log.named(work_path(dirs, "missing/x")).size(), 0u);
    // The flush and the close of /dev/full fail; only the close is recorded.
    const korvane_stdio_file *full = log.one("/dev/full", all_rank(GetParam()));
    expect_counters(full, {{STDIO_OPENS, nprocs()}, {STDIO_WRITES, nprocs()}, {STDIO_FLUSHES, 0}},
                    "/dev/full");
    if (full) {
        EXPECT_GT(full->fcounters[STDIO_F_CLOSE_END_TIMESTAMP], 0);
    }
}

// Streams the module never saw opened, and streams after their close, pass
// through unrecorded; so do excluded files.
TEST_P(StdioProbe, UnknownAndStaleStreamsPassThrough)
{
    mkdir((dirs.work + "/excluded").c_str(), 0700);
    probe("unknown", {{"KORVANE_EXCLUDE_DIRS", dirs.work + "/excluded/"}});
    std::multiset<std::string> expected = {"<STDOUT>"};
    for (int r = 0; r < nprocs(); r++) {
        std::string name = work_path(dirs, "stale", r);
        expected.insert(name);
        expect_counters(log.one(name, own_rank(GetParam(), r)),
                        {{STDIO_OPENS, 1}, {STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 1}}, name);
    }
    EXPECT_EQ(log.record_names(), expected) << log.describe();
    expect_counters(log.one("<STDOUT>", all_rank(GetParam())),
                    {{STDIO_WRITES, 3 * nprocs()}, {STDIO_BYTES_WRITTEN, (int64_t)run.out.size()}},
                    "<STDOUT>");
}

// After freopen of the standard output, printf counts for the new file; after
// a reopen onto an excluded file, for nothing. Every reopen with a path
// closes the stream's old file, whether it succeeds or fails; a reopen to
// another mode closes nothing.
TEST_P(StdioProbe, FreopenMovesStandardOutput)
{
    mkdir((dirs.work + "/excluded").c_str(), 0700);
    probe("freopen", {{"KORVANE_EXCLUDE_DIRS", dirs.work + "/excluded/"}});
    const korvane_stdio_file *out = log.one("<STDOUT>", all_rank(GetParam()));
    expect_counters(
        out,
        {{STDIO_WRITES, nprocs()}, {STDIO_BYTES_WRITTEN, 7 * nprocs()}, {STDIO_FLUSHES, nprocs()}},
        "<STDOUT>");
    if (out) {
        const double *f = out->fcounters;
        EXPECT_GT(f[STDIO_F_CLOSE_START_TIMESTAMP], 0) << "no close of the standard output";
        EXPECT_LE(f[STDIO_F_WRITE_END_TIMESTAMP], f[STDIO_F_CLOSE_END_TIMESTAMP]);
    }
    std::multiset<std::string> expected = {"<STDOUT>"};
    for (int r = 0; r < nprocs(); r++) {
        const int64_t rank = own_rank(GetParam(), r);
        std::string name = work_path(dirs, "reopened", r);
        expected.insert(name);
        const korvane_stdio_file *rec = log.one(name, rank);
        expect_counters(rec,
                        {{STDIO_OPENS, 1},
                         {STDIO_WRITES, 1},
                         {STDIO_BYTES_WRITTEN, 8},
                         {STDIO_MAX_BYTE_WRITTEN, 7},
                         {STDIO_FLUSHES, 1}},
                        name);
        expect_consistent_times(rec, name);
        EXPECT_EQ(slurp(name), "after 1\n");
        // Opened by one reopen, closed by the next: the metadata time is
        // those two calls.
        if (rec) {
            const double *f = rec->fcounters;
            EXPECT_GT(f[STDIO_F_CLOSE_START_TIMESTAMP], 0) << name << ": no close";
            EXPECT_LE(f[STDIO_F_OPEN_END_TIMESTAMP], f[STDIO_F_WRITE_START_TIMESTAMP]);
            EXPECT_LE(f[STDIO_F_WRITE_END_TIMESTAMP], f[STDIO_F_CLOSE_START_TIMESTAMP]);
            EXPECT_NEAR(f[STDIO_F_META_TIME],
                        f[STDIO_F_OPEN_END_TIMESTAMP] - f[STDIO_F_OPEN_START_TIMESTAMP] +
                            f[STDIO_F_CLOSE_END_TIMESTAMP] - f[STDIO_F_CLOSE_START_TIMESTAMP],
                        1e-9)
                << name;
        }

        name = work_path(dirs, "kept", r);
        expected.insert(name);
        rec = log.one(name, rank);
        expect_counters(rec, {{STDIO_OPENS, 1}, {STDIO_WRITES, 1}, {STDIO_FLUSHES, 0}}, name);
        expect_consistent_times(rec, name);
        EXPECT_EQ(slurp(name), "kept");
        if (rec) {
            EXPECT_GT(rec->fcounters[STDIO_F_CLOSE_START_TIMESTAMP], 0) << name << ": no close";
        }

        name = work_path(dirs, "mode", r);
        expected.insert(name);
        rec = log.one(name, rank);
        expect_counters(rec, {{STDIO_OPENS, 1}, {STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 4}}, name);
        expect_consistent_times(rec, name);
        EXPECT_EQ(slurp(name), "mode");
        // The only close is the fclose after the write.
        if (rec) {
            EXPECT_LE(rec->fcounters[STDIO_F_WRITE_END_TIMESTAMP],
                      rec->fcounters[STDIO_F_CLOSE_START_TIMESTAMP])
                << name;
        }
    }
    EXPECT_EQ(log.record_names(), expected) << log.describe();
}

// A program that never calls a stream function has no STDIO records; one
// that touches only a file loses its untouched standard-stream records.
TEST_P(StdioProbe, UntouchedStandardStreamsAreDropped)
{
    probe("none");
    EXPECT_EQ(log.recs.size(), 0u) << log.describe();

    scratch other;
    run = run_program(other, GetParam(), "stdio_probe", {"file-only", other.work});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    log = read_stdio_log(run);
    ASSERT_EQ(log.error, "");
    std::multiset<std::string> expected;
    for (int r = 0; r < nprocs(); r++)
        expected.insert(work_path(other, "only", r));
    EXPECT_EQ(log.record_names(), expected) << log.describe();
}

// When the core has no room left for a record, the file is not recorded, the
// log says the module's data is partial, and the program runs on unharmed:
// room for three records holds the standard streams and nothing else.
TEST_P(StdioProbe, NoRoomForRecordsMarksTheLogPartial)
{
    probe("calls", {{"KORVANE_MODMEM", "0.0009"}});
    EXPECT_EQ(log.record_names(), std::multiset<std::string>{"<STDOUT>"}) << log.describe();
    expect_counters(log.one("<STDOUT>", all_rank(GetParam())),
                    {{STDIO_WRITES, 32 * nprocs()}, {STDIO_BYTES_WRITTEN, (int64_t)run.out.size()}},
                    "<STDOUT>");
    log_contents contents = read_log(run.single_log());
    ASSERT_TRUE(contents.ok) << contents.error;
    EXPECT_NE(contents.partial_flag & (1 << KORVANE_STDIO_MOD), 0);
}

// The standard streams' names are tested against the exclusions like paths.
TEST_P(StdioProbe, StandardStreamsCanBeExcluded)
{
    probe("stdout", {{"KORVANE_EXCLUDE_DIRS", "<STDOUT>"}});
    EXPECT_EQ(log.recs.size(), 0u) << log.describe();
    EXPECT_FALSE(run.out.empty());
}

// The runtime's own messages go around the stream module.
TEST_P(StdioProbe, RuntimeMessagesAreNotRecorded)
{
    probe("runtime-print");
    EXPECT_NE(run.err.find("probe: a runtime message"), std::string::npos) << run.describe();
    EXPECT_EQ(log.named("<STDERR>").size(), 0u) << log.describe();
    EXPECT_EQ(log.recs.size(), (size_t)nprocs()) << log.describe();
}

// A stream on a descriptor is recorded under the name the POSIX module gave
// the descriptor (asked through the kit); a stream on a descriptor the POSIX
// module does not track (a pipe's) is not recorded.
TEST_P(StdioProbe, FdopenUsesThePosixModulesName)
{
    probe("fdopen");
    std::multiset<std::string> expected = {"<STDOUT>"};
    for (int r = 0; r < nprocs(); r++) {
        std::string name = work_path(dirs, "fdopened", r);
        expected.insert(name);
        const korvane_stdio_file *rec = log.one(name, own_rank(GetParam(), r));
        expect_counters(
            rec,
            {{STDIO_OPENS, 1}, {STDIO_FDOPENS, 1}, {STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 12}},
            name);
        expect_consistent_times(rec, name);
    }
    EXPECT_EQ(log.record_names(), expected) << log.describe();
}

// Other modules find the record name of a tracked stream, and nothing for a
// stream the module does not track or no longer tracks.
TEST_P(StdioProbe, RecordNamesOfStreams)
{
    probe("lookup");
    // Each process prints four lines; under mpiexec they may interleave.
    EXPECT_EQ(count_occurrences(run.out, "stdout <STDOUT>\n"), nprocs()) << run.out;
    EXPECT_EQ(count_occurrences(run.out, "unknown (null)\n"), nprocs()) << run.out;
    EXPECT_EQ(count_occurrences(run.out, "closed (null)\n"), nprocs()) << run.out;
    for (int r = 0; r < nprocs(); r++) {
        std::string tracked = "tracked " + work_path(dirs, "looked-up", r) + "\n";
        EXPECT_EQ(count_occurrences(run.out, tracked), 1) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StdioProbe, ::testing::ValuesIn(kModes), mode_name);

// ---- shared files ---------------------------------------------------------------

class StdioShared : public ::testing::TestWithParam<run_mode>
{
};

// Rank r writes (r + 1) * 100 bytes at offset r * 1000 of one file that
// every process opened, and 10 bytes of its own file.
TEST_P(StdioShared, FilesOfEveryProcessReduceToOneRecord)
{
    const run_mode mode = GetParam();
    const int n = mode.nprocs;
    scratch dirs;
    run_result run = run_program(dirs, mode, "stdio_probe", {"shared", dirs.work});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    stdio_log log = read_stdio_log(run);
    ASSERT_EQ(log.error, "");

    int64_t bytes = 0, max_byte = 0;
    double mean = 0, variance = 0;
    for (int r = 0; r < n; r++) {
        bytes += (r + 1) * 100;
        max_byte = std::max<int64_t>(max_byte, r * 1000 + (r + 1) * 100 - 1);
        mean += (r + 1) * 100.0 / n;
    }
    for (int r = 0; r < n; r++)
        variance += ((r + 1) * 100.0 - mean) * ((r + 1) * 100.0 - mean) / n;

    const std::string shared = dirs.work + "/shared.dat";
    const korvane_stdio_file *rec = log.one(shared, -1);
    expect_counters(rec,
                    {{STDIO_OPENS, n},
                     {STDIO_WRITES, n},
                     {STDIO_BYTES_WRITTEN, bytes},
                     {STDIO_MAX_BYTE_WRITTEN, max_byte},
                     {STDIO_SEEKS, n}},
                    shared);
    if (rec) {
        const int64_t *c = rec->counters;
        const double *f = rec->fcounters;
        EXPECT_NEAR(f[STDIO_F_VARIANCE_RANK_BYTES], variance, 1e-9 * (1 + variance));
        EXPECT_GE(f[STDIO_F_VARIANCE_RANK_TIME], 0);
        // The fastest and slowest processes are named with their own bytes.
        ASSERT_GE(c[STDIO_FASTEST_RANK], 0);
        ASSERT_LT(c[STDIO_FASTEST_RANK], n);
        ASSERT_GE(c[STDIO_SLOWEST_RANK], 0);
        ASSERT_LT(c[STDIO_SLOWEST_RANK], n);
        EXPECT_EQ(c[STDIO_FASTEST_RANK_BYTES], (c[STDIO_FASTEST_RANK] + 1) * 100);
        EXPECT_EQ(c[STDIO_SLOWEST_RANK_BYTES], (c[STDIO_SLOWEST_RANK] + 1) * 100);
        EXPECT_LE(f[STDIO_F_FASTEST_RANK_TIME], f[STDIO_F_SLOWEST_RANK_TIME]);
        EXPECT_LE(f[STDIO_F_SLOWEST_RANK_TIME],
                  f[STDIO_F_META_TIME] + f[STDIO_F_WRITE_TIME] + f[STDIO_F_READ_TIME] + 1e-9);
        EXPECT_GT(f[STDIO_F_OPEN_START_TIMESTAMP], 0);
        EXPECT_LE(f[STDIO_F_OPEN_START_TIMESTAMP], f[STDIO_F_WRITE_START_TIMESTAMP]);
        EXPECT_LE(f[STDIO_F_WRITE_END_TIMESTAMP], f[STDIO_F_CLOSE_END_TIMESTAMP]);
    }
    for (int r = 0; r < n; r++) {
        std::string own = work_path(dirs, "own", r);
        expect_counters(log.one(own, own_rank(mode, r)),
                        {{STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 10}}, own);
    }
    // Everybody printed one line: one reduced standard-output record, whose
    // highest byte is the longest line's; nobody read or wrote the others.
    const korvane_stdio_file *out = log.one("<STDOUT>", -1);
    expect_counters(out,
                    {{STDIO_OPENS, n},
                     {STDIO_WRITES, n},
                     {STDIO_BYTES_WRITTEN, (int64_t)run.out.size()},
                     {STDIO_MAX_BYTE_WRITTEN, (int64_t)std::string("rank 0 of 4\n").size() - 1}},
                    "<STDOUT>");
    if (out) {
        EXPECT_EQ(out->fcounters[STDIO_F_OPEN_START_TIMESTAMP], 0);
    }
    EXPECT_EQ(log.recs.size(), (size_t)n + 2) << log.describe();
}

// Without the reduction every process keeps its records, and its untouched
// standard-stream records are still dropped.
TEST_P(StdioShared, WithoutReductionEveryProcessKeepsItsRecords)
{
    const run_mode mode = GetParam();
    const int n = mode.nprocs;
    scratch dirs;
    run_result run = run_program(dirs, mode, "stdio_probe", {"shared", dirs.work},
                                 {{"KORVANE_DISABLE_SHARED_REDUCTION", "1"}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    stdio_log log = read_stdio_log(run);
    ASSERT_EQ(log.error, "");
    for (int r = 0; r < n; r++) {
        const korvane_stdio_file *rec = log.one(dirs.work + "/shared.dat", r);
        expect_counters(rec,
                        {{STDIO_OPENS, 1},
                         {STDIO_WRITES, 1},
                         {STDIO_BYTES_WRITTEN, (r + 1) * 100},
                         {STDIO_MAX_BYTE_WRITTEN, r * 1000 + (r + 1) * 100 - 1},
                         {STDIO_FASTEST_RANK, 0},
                         {STDIO_SLOWEST_RANK_BYTES, 0}},
                        "shared.dat");
        expect_counters(log.one("<STDOUT>", r), {{STDIO_WRITES, 1}}, "<STDOUT>");
    }
    EXPECT_EQ(log.recs.size(), (size_t)3 * n) << log.describe();
}

const run_mode kMpiModes[] = {{"mpi1", 1}, {"mpi2", 2}, {"mpi4", 4}};
INSTANTIATE_TEST_SUITE_P(Modes, StdioShared, ::testing::ValuesIn(kMpiModes), mode_name);

// ---- the same program without Korvane -------------------------------------------

struct twin_case {
    run_mode mode;
    const char *scenario;
};

void PrintTo(const twin_case &c, std::ostream *os)
{
    *os << c.mode.name << " " << c.scenario;
}

class StdioTwin : public ::testing::TestWithParam<twin_case>
{
};

// The application sees the same results (printed by the probe), exit status
// and files with and without Korvane.
TEST_P(StdioTwin, SameResultsAndFilesAsWithoutKorvane)
{
    const twin_case &c = GetParam();
    scratch plain_dirs, instr_dirs;
    for (const scratch *d : {&plain_dirs, &instr_dirs})
        mkdir((d->work + "/excluded").c_str(), 0700);
    run_result plain =
        run_program(plain_dirs, c.mode, "stdio_probe_plain", {c.scenario, plain_dirs.work});
    run_result instr = run_program(instr_dirs, c.mode, "stdio_probe", {c.scenario, instr_dirs.work},
                                   {{"KORVANE_EXCLUDE_DIRS", instr_dirs.work + "/excluded/"}});
    ASSERT_EQ(instr.exit_status, plain.exit_status) << plain.describe() << instr.describe();
    ASSERT_FALSE(instr.single_log().empty()) << instr.describe();
    EXPECT_EQ(plain.err.find("korvane"), std::string::npos) << plain.describe();

    auto strip = [](std::string text, const std::string &dir) {
        for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
            text.replace(at, dir.size(), "<dir>");
        return text;
    };
    // Processes print whole lines, in an order that differs from run to run.
    auto lines = [&](const std::string &text, const std::string &dir) {
        std::vector<std::string> l = lines_of(strip(text, dir));
        if (c.mode.nprocs > 1) std::sort(l.begin(), l.end());
        return l;
    };
    EXPECT_EQ(lines(instr.out, instr_dirs.work), lines(plain.out, plain_dirs.work));
    EXPECT_EQ(files_under(instr_dirs.work), files_under(plain_dirs.work));
}

std::vector<twin_case> twin_cases()
{
    std::vector<twin_case> cases;
    for (const run_mode &m : {kSerial, run_mode{"mpi2", 2}})
        for (const char *s : {"calls", "stdout", "failures", "unknown", "freopen", "fdopen"})
            cases.push_back({m, s});
    cases.push_back({{"mpi4", 4}, "shared"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, StdioTwin, ::testing::ValuesIn(twin_cases()),
                         [](const ::testing::TestParamInfo<twin_case> &info) {
                             return std::string(info.param.mode.name) + "_" + info.param.scenario;
                         });

// ---- threads ----------------------------------------------------------------------

constexpr int kThreads = 8, kIters = 2000, kChurn = 200;

class StdioThreads : public ::testing::TestWithParam<run_mode>
{
};

// Eight threads of stream I/O lose no call; built with ThreadSanitizer, the
// run reports nothing.
TEST_P(StdioThreads, ConcurrentStreamsRecordExactCounts)
{
    const run_mode mode = GetParam();
    scratch dirs;
    run_result run = run_program(dirs, mode, "stdio_threads", {dirs.work});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    stdio_log log = read_stdio_log(run);
    ASSERT_EQ(log.error, "");
    for (int r = 0; r < process_count(mode); r++) {
        int64_t rank = own_rank(mode, r);
        for (int t = 0; t < kThreads; t++) {
            std::string name = dirs.work + "/thread." + std::to_string(r) + "." + std::to_string(t);
            const korvane_stdio_file *rec = log.one(name, rank);
            expect_counters(rec,
                            {{STDIO_OPENS, 1},
                             {STDIO_WRITES, 3 * kIters},
                             {STDIO_BYTES_WRITTEN, 13 * kIters},
                             {STDIO_MAX_BYTE_WRITTEN, 13 * kIters - 1},
                             {STDIO_READS, kIters},
                             {STDIO_BYTES_READ, 13 * kIters},
                             {STDIO_SEEKS, 1}},
                            name);
            expect_consistent_times(rec, name);
        }
        std::string shared = work_path(dirs, "shared", r);
        const korvane_stdio_file *rec = log.one(shared, rank);
        expect_counters(rec,
                        {{STDIO_OPENS, 1},
                         {STDIO_WRITES, kThreads * kIters},
                         {STDIO_BYTES_WRITTEN, 8 * kThreads * kIters},
                         {STDIO_MAX_BYTE_WRITTEN, 8 * kThreads * kIters - 1}},
                        shared);
        expect_consistent_times(rec, shared);
        std::string churn = work_path(dirs, "churn", r);
        expect_counters(log.one(churn, rank),
                        {{STDIO_OPENS, kThreads * kChurn},
                         {STDIO_WRITES, kThreads * kChurn},
                         {STDIO_BYTES_WRITTEN, kThreads * kChurn}},
                        churn);
    }
}

const run_mode kThreadModes[] = {kSerial, {"mpi2", 2}};
INSTANTIATE_TEST_SUITE_P(Modes, StdioThreads, ::testing::ValuesIn(kThreadModes), mode_name);

// ---- exact times on a scripted clock -----------------------------------------------

// A program built with _FORTIFY_SOURCE calls the C library's checking
// variants of fprintf, vfprintf, printf, vprintf, fread and fgets: they count
// like the calls in its source, and its output is the same as without
// Korvane.
class StdioFortified : public ::testing::TestWithParam<run_mode>
{
};

TEST_P(StdioFortified, CheckingVariantsAreCounted)
{
    const std::string program = program_path("stdio_fortified");
    // (vprintf becomes __vfprintf_chk on the standard output here;
    // __printf_chk reaches the C library through __vprintf_chk.)
    for (const char *variant :
         {"__fprintf_chk", "__vfprintf_chk", "__printf_chk", "__fread_chk", "__fgets_chk"})
        ASSERT_NE(slurp(program).find(variant), std::string::npos)
            << variant << ": the program does not call it, so this test would prove nothing";

    scratch dirs;
    run_result run = run_program(dirs, GetParam(), "stdio_fortified", {dirs.work, "2"});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    stdio_log log = read_stdio_log(run);
    ASSERT_EQ(log.error, "");
    for (int r = 0; r < process_count(GetParam()); r++) {
        const std::string file = work_path(dirs, "fortified", r);
        expect_counters(log.one(file, own_rank(GetParam(), r)),
                        {{STDIO_OPENS, 1},
                         {STDIO_WRITES, 2},
                         {STDIO_BYTES_WRITTEN, 10},
                         {STDIO_READS, 2},
                         {STDIO_BYTES_READ, 4 + 3}},
                        file);
    }
    expect_counters(log.one("<STDOUT>", all_rank(GetParam())),
                    {{STDIO_WRITES, 2 * process_count(GetParam())},
                     {STDIO_BYTES_WRITTEN, (int64_t)run.out.size()}},
                    "<STDOUT>");

    scratch plain_dirs;
    run_result plain =
        run_program(plain_dirs, GetParam(), "stdio_fortified_plain", {plain_dirs.work, "2"});
    ASSERT_EQ(plain.exit_status, 0) << plain.describe();
    // The processes' lines may interleave differently from run to run.
    auto sorted_lines = [](const std::string &text) {
        std::multiset<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
        return lines;
    };
    EXPECT_EQ(sorted_lines(run.out), sorted_lines(plain.out));
    EXPECT_NE(run.out.find("rank 0 rest [ 2\n]"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, StdioFortified, ::testing::Values(kSerial, run_mode{"mpi2", 2}),
                         mode_name);

// The timing probe replaces the clock, so every call's start and end are
// known: timestamps and overlap-free times come out exactly (see the table
// at the top of stdio_timing.c). The probe scripts CLOCK_MONOTONIC, which the
// runtime reads when asked to; left to itself, the runtime finds that the
// processor's counter runs while that clock stands still, rejects the
// counter's rate and falls back to it without a word.
class StdioTiming : public ::testing::TestWithParam<std::string>
{
};

TEST_P(StdioTiming, TimestampsAndOverlapFreeTimesAreExact)
{
    scratch dirs;
    run_result run =
        run_program(dirs, kSerial, "stdio_timing", {dirs.work}, {{"KORVANE_CLOCK", GetParam()}});
    ASSERT_EQ(run.exit_status, 0) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    stdio_log log = read_stdio_log(run);
    ASSERT_EQ(log.error, "");
    const korvane_stdio_file *rec = log.one(dirs.work + "/timing", 0);
    expect_counters(rec,
                    {{STDIO_OPENS, 2},
                     {STDIO_WRITES, 3},
                     {STDIO_FLUSHES, 1},
                     {STDIO_BYTES_WRITTEN, 21},
                     {STDIO_MAX_BYTE_WRITTEN, 20},
                     {STDIO_READS, 2},
                     {STDIO_BYTES_READ, 21},
                     {STDIO_MAX_BYTE_READ, 20},
                     {STDIO_SEEKS, 2}},
                    "timing");
    expect_fcounters(rec,
                     {{STDIO_F_META_TIME, 6.25},
                      {STDIO_F_WRITE_TIME, 4},
                      {STDIO_F_READ_TIME, 2},
                      {STDIO_F_OPEN_START_TIMESTAMP, 1},
                      {STDIO_F_OPEN_END_TIMESTAMP, 17},
                      {STDIO_F_WRITE_START_TIMESTAMP, 3},
                      {STDIO_F_WRITE_END_TIMESTAMP, 8},
                      {STDIO_F_READ_START_TIMESTAMP, 11},
                      {STDIO_F_READ_END_TIMESTAMP, 13},
                      {STDIO_F_CLOSE_START_TIMESTAMP, 14},
                      {STDIO_F_CLOSE_END_TIMESTAMP, 20}},
                     "timing");
    const korvane_stdio_file *out = log.one("<STDOUT>", 0);
    expect_counters(out,
                    {{STDIO_OPENS, 1},
                     {STDIO_WRITES, 1},
                     {STDIO_BYTES_WRITTEN, 7},
                     {STDIO_MAX_BYTE_WRITTEN, 6}},
                    "<STDOUT>");
    expect_fcounters(out,
                     {{STDIO_F_OPEN_START_TIMESTAMP, 0},
                      {STDIO_F_OPEN_END_TIMESTAMP, 0},
                      {STDIO_F_META_TIME, 0},
                      {STDIO_F_WRITE_START_TIMESTAMP, 31},
                      {STDIO_F_WRITE_END_TIMESTAMP, 32},
                      {STDIO_F_WRITE_TIME, 1}},
                     "<STDOUT>");

    // A stream opened at the address of one being closed keeps its mapping.
    // The C library hands the freed address out again at once, except under
    // AddressSanitizer, which holds freed memory back (the counts below hold
    // either way).
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(run.out, "done 1\n") << "the C library did not reuse the stream's address";
#endif
    const korvane_stdio_file *a = log.one(dirs.work + "/reuse-a", 0);
    expect_counters(a, {{STDIO_OPENS, 1}, {STDIO_WRITES, 0}}, "reuse-a");
    expect_fcounters(a,
                     {{STDIO_F_OPEN_START_TIMESTAMP, 23},
                      {STDIO_F_OPEN_END_TIMESTAMP, 24},
                      {STDIO_F_CLOSE_START_TIMESTAMP, 25},
                      {STDIO_F_CLOSE_END_TIMESTAMP, 26},
                      {STDIO_F_META_TIME, 2}},
                     "reuse-a");
    const korvane_stdio_file *b = log.one(dirs.work + "/reuse-b", 0);
    expect_counters(b, {{STDIO_OPENS, 1}, {STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 5}}, "reuse-b");
    expect_fcounters(b,
                     {{STDIO_F_OPEN_START_TIMESTAMP, 26},
                      {STDIO_F_OPEN_END_TIMESTAMP, 26},
                      {STDIO_F_WRITE_START_TIMESTAMP, 27},
                      {STDIO_F_WRITE_END_TIMESTAMP, 28},
                      {STDIO_F_CLOSE_START_TIMESTAMP, 29},
                      {STDIO_F_CLOSE_END_TIMESTAMP, 30},
                      {STDIO_F_WRITE_TIME, 1},
                      {STDIO_F_META_TIME, 1}},
                     "reuse-b");

    // freopen closes the stream's file, with a path or after a failure, and
    // with a path opens the new one; the stream of a failed reopen counts
    // for nothing any more.
    const korvane_stdio_file *old_file = log.one(dirs.work + "/reopen-old", 0);
    expect_counters(old_file, {{STDIO_OPENS, 1}, {STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 3}},
                    "reopen-old");
    expect_fcounters(old_file,
                     {{STDIO_F_OPEN_START_TIMESTAMP, 33},
                      {STDIO_F_OPEN_END_TIMESTAMP, 34},
                      {STDIO_F_WRITE_START_TIMESTAMP, 35},
                      {STDIO_F_WRITE_END_TIMESTAMP, 36},
                      {STDIO_F_CLOSE_START_TIMESTAMP, 37},
                      {STDIO_F_CLOSE_END_TIMESTAMP, 38},
                      {STDIO_F_META_TIME, 2}},
                     "reopen-old");
    const korvane_stdio_file *new_file = log.one(dirs.work + "/reopen-new", 0);
    expect_counters(new_file,
                    {{STDIO_OPENS, 1},
                     {STDIO_WRITES, 1},
                     {STDIO_BYTES_WRITTEN, 3},
                     {STDIO_MAX_BYTE_WRITTEN, 2},
                     {STDIO_FLUSHES, 0}},
                    "reopen-new");
    expect_fcounters(new_file,
                     {{STDIO_F_OPEN_START_TIMESTAMP, 37},
                      {STDIO_F_OPEN_END_TIMESTAMP, 38},
                      {STDIO_F_WRITE_START_TIMESTAMP, 39},
                      {STDIO_F_WRITE_END_TIMESTAMP, 40},
                      {STDIO_F_WRITE_TIME, 1},
                      {STDIO_F_CLOSE_START_TIMESTAMP, 41},
                      {STDIO_F_CLOSE_END_TIMESTAMP, 42},
                      {STDIO_F_META_TIME, 2}},
                     "reopen-new");
    const korvane_stdio_file *mode_only = log.one(dirs.work + "/mode-only", 0);
    expect_counters(mode_only, {{STDIO_OPENS, 1}, {STDIO_WRITES, 1}, {STDIO_BYTES_WRITTEN, 4}},
                    "mode-only");
    expect_fcounters(mode_only,
                     {{STDIO_F_OPEN_START_TIMESTAMP, 47},
                      {STDIO_F_OPEN_END_TIMESTAMP, 48},
                      {STDIO_F_WRITE_START_TIMESTAMP, 51},
                      {STDIO_F_WRITE_END_TIMESTAMP, 52},
                      {STDIO_F_CLOSE_START_TIMESTAMP, 53},
                      {STDIO_F_CLOSE_END_TIMESTAMP, 54},
                      {STDIO_F_META_TIME, 2}},
                     "mode-only");
    EXPECT_EQ(slurp(dirs.work + "/reopen-old"), "old");
    EXPECT_EQ(slurp(dirs.work + "/reopen-new"), "new");
    EXPECT_EQ(slurp(dirs.work + "/mode-only"), "mode");
    EXPECT_EQ(log.recs.size(), 7u) << log.describe();
}

INSTANTIATE_TEST_SUITE_P(Clocks, StdioTiming, ::testing::Values("monotonic", unset),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param == unset ? std::string("automatic") : info.param;
                         });

} // namespace
