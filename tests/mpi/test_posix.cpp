// The POSIX module end to end: the small programs of posix_calls.c, run
// serially with KORVANE_ENABLE_NONMPI and under mpiexec with 1, 2 and 4
// processes; each file's POSIX record must show exactly the counters its
// calls make. Also: the log is never a record, failed and unseen calls leave
// nothing, the STDIO record of an fdopened descriptor, shared and nearly
// shared files, and a program with more files than the record pool holds.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "korvane-hash.h"
#include "korvane-parser.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "mpi-harness.h"
#include "tests/util/log-fixture.h"
#include "zev-traces.h"

using namespace korvane_test;

namespace
{

// Indexed by counter number, the same index that the rows of the table and a record's counters
// array use, so a failed comparison can print the counter's name instead of a bare number.
const char *const kNames[] = {POSIX_COUNTERS(KORVANE_COUNTER_NAME)};

// One way of running the programs. Serial (0) and one MPI process (1) are separate modes because
// they give the same file different ranks in the log: see own_rank and all_rank.
struct run_mode {
    const char *name;
    int nprocs; // 0: serial, without mpiexec
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// run_mode. Without it a parameter would be printed as the raw bytes of the struct.
void PrintTo(const run_mode &mode, std::ostream *os)
{
    *os << mode.name;
}
const run_mode kModes[] = {{"serial", 0}, {"mpi1", 1}, {"mpi2", 2}, {"mpi4", 4}};

// The bound of the loops over ranks: a serial run has nprocs 0 but still one process, whose files
// end in ".0". Looping up to nprocs itself would check nothing in serial mode.
int process_count(const run_mode &m)
{
    return m.nprocs ? m.nprocs : 1;
}
// The rank of the record of a file only process r used (every process's, in
// a run of one process), and of a file every process used.
int64_t own_rank(const run_mode &m, int r)
{
    // Rank -1 marks a record that stands for all processes. With one MPI process each file is used
    // by "all" of them, so mpi1 gives -1; serial has nprocs 0 and gives r, which is 0; in mpi4 the
    // file of process 2 keeps rank 2.
    return m.nprocs == 1 ? -1 : r;
}
int64_t all_rank(const run_mode &m)
{
    // Serial gives 0, since nothing is reduced there; mpi1, mpi2 and mpi4 give -1.
    return m.nprocs ? -1 : 0;
}

// Both args and env are taken by value because they are extended here: a serial run gains an
// environment variable, an MPI run a leading argument. Callers pass just the scenarios and their
// own settings.
run_result run_program(const scratch &dirs, const run_mode &m, const std::string &program,
                       std::vector<std::string> args, env_list env = {})
{
    if (m.nprocs == 0) {
        env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
        return run_serial(dirs, program, args, env);
    }
    // The flag goes in front of the scenario names, and a serial run does not get it.
    args.insert(args.begin(), "--mpi");
    return run_mpi(dirs, m.nprocs, program, args, env);
}

// Cuts a module's bytes into fixed-size records. If the size is not a multiple of the record, the
// expectation fails the test, but the division rounds down, so the copy still stays inside the
// buffer.
template <typename Rec> std::vector<Rec> records_of(const std::string &log, korvane_module_id mod)
{
    std::vector<char> bytes = module_bytes(log, mod);
    EXPECT_EQ(bytes.size() % sizeof(Rec), 0u);
    std::vector<Rec> recs(bytes.size() / sizeof(Rec));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!recs.empty()) memcpy(recs.data(), bytes.data(), recs.size() * sizeof(Rec));
    return recs;
}

// A run's log, read back: names and POSIX (and STDIO) records.
struct posix_log {
    std::string path;
    log_contents contents;
    std::vector<korvane_posix_file> recs;
    std::vector<korvane_stdio_file> stdio;

    // Uses find because the method is const and a lookup must not add names; an id without a name
    // gets a placeholder, so describe can still print its record.
    std::string name_of(korvane_record_id id) const
    {
        auto it = contents.names.find(id);
        return it == contents.names.end() ? "<unnamed>" : it->second;
    }
    // Computes the id from the path with seed 0, without looking it up in the log. The rename and
    // parser tests compare it with ids the runtime wrote, so hash and seed must agree with the
    // runtime's.
    korvane_record_id id_of(const std::string &name) const
    {
        return korvane_hash(name.data(), name.size(), 0);
    }
    // The one POSIX record of `name` with `rank`, or null (a failure).
    const korvane_posix_file *one(const std::string &name, int64_t rank) const
    {
        // The pointer returned points into recs, so it is valid while this posix_log lives and
        // recs is not changed.
        const korvane_posix_file *found = nullptr;
        int count = 0;
        for (const auto &rec : recs)
            if (name_of(rec.base_rec.id) == name && rec.base_rec.rank == rank) {
                found = &rec;
                count++;
            }
        // Not fatal, so a missing or doubled record does not stop the loops over the remaining
        // files; the message lists the records that were there.
        EXPECT_EQ(count, 1) << name << " rank " << rank << "\n" << describe();
        // Two matches give null just like none, so that no caller goes on to check an arbitrary
        // one of them. Callers must therefore test the result before using it.
        return count == 1 ? found : nullptr;
    }
    // Ignores the rank, unlike one(). That suits names that must be absent (0) and files that keep
    // a record for each process that used them.
    int count_named(const std::string &name) const
    {
        int n = 0;
        for (const auto &rec : recs)
            n += name_of(rec.base_rec.id) == name;
        return n;
    }
    // Leaves out zero counters to keep failure messages readable; a counter missing from the text
    // was 0.
    std::string describe() const
    {
        std::ostringstream s;
        s << recs.size() << " POSIX records:\n";
        for (const auto &rec : recs) {
            s << "  " << name_of(rec.base_rec.id) << " rank " << rec.base_rec.rank << ":";
            for (int i = 0; i < POSIX_NUM_INDICES; i++)
                if (rec.counters[i]) s << " " << kNames[i] << "=" << rec.counters[i];
            s << "\n";
        }
        return s.str();
    }
};

// Uses EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
// returning void. On failure the caller gets a log with few or no records, and its own
// expectations fail as well.
posix_log read_posix_log(const run_result &run)
{
    posix_log out;
    out.path = run.single_log();
    EXPECT_NE(out.path, "") << run.describe();
    // Without a path there is nothing to read; the empty path lets a caller such as the parser
    // test stop.
    if (out.path.empty()) return out;
    out.contents = read_log(out.path);
    EXPECT_TRUE(out.contents.ok) << out.contents.error;
    out.recs = records_of<korvane_posix_file>(out.path, KORVANE_POSIX_MOD);
    out.stdio = records_of<korvane_stdio_file>(out.path, KORVANE_STDIO_MOD);
    // The format version is compared only if there are records laid out by it; a run that recorded
    // no POSIX file passes this point.
    if (!out.recs.empty()) {
        EXPECT_EQ(out.contents.mod_ver[KORVANE_POSIX_MOD], 4u);
    }
    return out;
}

// ---- the table of small programs ---------------------------------------------------

using counter_list = std::vector<std::pair<int, int64_t>>;

// The accesses at these offsets that are off the file alignment of the
// record (the block size of the file system holding the test directory).
int64_t unaligned(const korvane_posix_file &rec, std::initializer_list<int64_t> offsets)
{
    // The alignment comes from the record, so the expected number adapts to the file system. With
    // 4096, the offsets {4096, 4097, 8192} give 1; with 8192 they give 2.
    const int64_t align = rec.counters[POSIX_FILE_ALIGNMENT];
    int64_t n = 0;
    // An alignment of 0 counts nothing, and the test in front of the remainder keeps it from
    // dividing by zero. Offset 0 is aligned whatever the value.
    for (int64_t off : offsets)
        n += align > 0 && off % align != 0;
    return n;
}

// One file of one scenario and what its record must hold. The numbers are those of a single
// process, so the same row serves each mode and only the rank of the record differs.
struct file_case {
    // Passed to posix_calls as an argument. Rows of the same scenario must stay next to each
    // other: the test drops only adjacent repeats, and a scenario named again later in the table
    // would run twice.
    const char *scenario;
    const char *file; // per process: <file>.<rank>
    // Pairs of counter number and value. Counters not listed are not compared, so a zero that
    // matters has to be written out.
    counter_list expected;
    // Counters that depend on the record itself (the file alignment).
    std::function<counter_list(const korvane_posix_file &)> derived;
};

// To add a row, keep it beside the others of its scenario, and put any value that depends on the
// file system's block size in the derived function instead of the fixed list.
const file_case kFileCases[] = {
    {"seq",
     "seq",
     {{POSIX_OPENS, 2},
      {POSIX_MODE, 0640},
      {POSIX_WRITES, 3},
      {POSIX_READS, 4},
      {POSIX_BYTES_WRITTEN, 300},
      {POSIX_BYTES_READ, 300},
      {POSIX_MAX_BYTE_WRITTEN, 299},
      {POSIX_MAX_BYTE_READ, 299},
      {POSIX_CONSEC_WRITES, 2},
      {POSIX_SEQ_WRITES, 2},
      {POSIX_CONSEC_READS, 3},
      {POSIX_SEQ_READS, 3},
      {POSIX_SEEKS, 1},
      {POSIX_RW_SWITCHES, 1},
      {POSIX_SIZE_WRITE_0_100, 3},
      {POSIX_SIZE_READ_0_100, 4},
      {POSIX_ACCESS1_ACCESS, 100},
      {POSIX_ACCESS1_COUNT, 6},
      {POSIX_STRIDE1_STRIDE, 100},
      {POSIX_STRIDE1_COUNT, 5},
      {POSIX_MEM_NOT_ALIGNED, 0}},
     [](const korvane_posix_file &r) {
         // Three writes at 0, 100 and 200, then four reads at 0, 100, 200 and 300. The last read
         // starts at the end of the file and returns nothing, which is why 4 reads make 300 bytes.
         // Starts at 0 are left out of the list, being aligned anyway. With an alignment of 4096
         // the five listed offsets are all off it, giving 5.
         return counter_list{{POSIX_FILE_NOT_ALIGNED, unaligned(r, {100, 200, 100, 200, 300})}};
     }},
    {"pread",
     "pread",
     {{POSIX_OPENS, 1},
      {POSIX_WRITES, 2},
      {POSIX_READS, 3},
      {POSIX_BYTES_WRITTEN, 16},
      {POSIX_BYTES_READ, 22},
      {POSIX_MAX_BYTE_WRITTEN, 4103},
      {POSIX_MAX_BYTE_READ, 4103},
      {POSIX_CONSEC_WRITES, 0},
      {POSIX_SEQ_WRITES, 0},
      {POSIX_CONSEC_READS, 0},
      {POSIX_SEQ_READS, 0},
      {POSIX_SEEKS, 0},
      {POSIX_RW_SWITCHES, 1}},
     [](const korvane_posix_file &r) {
         // The offsets of the two writes, then of the three reads, in call order. With an
         // alignment of 4096 only offset 2 is off, giving 1; with 8192 the two accesses at 4096
         // count too, giving 3. The highest byte is 4096 + 8 - 1 = 4103.
         return counter_list{{POSIX_FILE_NOT_ALIGNED, unaligned(r, {4096, 0, 4096, 2, 0})}};
     }},
    {"vector",
     "vec",
     {{POSIX_WRITES, 2},
      {POSIX_READS, 3},
      {POSIX_BYTES_WRITTEN, 76},
      {POSIX_BYTES_READ, 86},
      {POSIX_MAX_BYTE_WRITTEN, 115},
      {POSIX_MAX_BYTE_READ, 115},
      {POSIX_SEEKS, 1},
      {POSIX_SEQ_WRITES, 1},
      {POSIX_CONSEC_WRITES, 0},
      {POSIX_SEQ_READS, 1},
      {POSIX_CONSEC_READS, 0},
      {POSIX_ACCESS1_ACCESS, 60},
      {POSIX_ACCESS1_COUNT, 2},
      {POSIX_ACCESS2_ACCESS, 16},
      {POSIX_ACCESS2_COUNT, 2},
      {POSIX_ACCESS3_ACCESS, 10},
      {POSIX_ACCESS3_COUNT, 1},
      {POSIX_MEM_NOT_ALIGNED, 0}},
     nullptr},
    {"dup",
     "dup",
     {{POSIX_OPENS, 4},
      {POSIX_DUPS, 3},
      {POSIX_WRITES, 4},
      {POSIX_BYTES_WRITTEN, 40},
      {POSIX_MAX_BYTE_WRITTEN, 39},
      {POSIX_CONSEC_WRITES, 3},
      {POSIX_SEQ_WRITES, 3}},
     nullptr},
    {"rename",
     "old",
     {{POSIX_OPENS, 1}, {POSIX_WRITES, 1}, {POSIX_RENAME_SOURCES, 1}, {POSIX_RENAME_TARGETS, 0}},
     nullptr},
    {"rename",
     "new",
     {{POSIX_OPENS, 1},
      {POSIX_READS, 1},
      {POSIX_STATS, 1},
      {POSIX_RENAME_SOURCES, 1},
      {POSIX_RENAME_TARGETS, 1}},
     nullptr},
    {"rename",
     "final",
     {{POSIX_OPENS, 0}, {POSIX_RENAME_SOURCES, 0}, {POSIX_RENAME_TARGETS, 1}},
     nullptr},
    {"fdopen",
     "stream",
     {{POSIX_OPENS, 2},
      {POSIX_FILENOS, 1},
      {POSIX_WRITES, 1},
      {POSIX_BYTES_WRITTEN, 4},
      {POSIX_READS, 0}},
     nullptr},
    {"fdopen",
     "fopened",
     {{POSIX_OPENS, 1}, {POSIX_FILENOS, 1}, {POSIX_WRITES, 1}, {POSIX_BYTES_WRITTEN, 3}},
     nullptr},
    {"fdopen",
     "reopen",
     {{POSIX_OPENS, 1}, {POSIX_FILENOS, 0}, {POSIX_WRITES, 1}, {POSIX_BYTES_WRITTEN, 2}},
     nullptr},
    {"fdopen",
     "reopened",
     {{POSIX_OPENS, 1}, {POSIX_FILENOS, 1}, {POSIX_WRITES, 1}, {POSIX_BYTES_WRITTEN, 3}},
     nullptr},
    {"modern",
     "sx",
     {{POSIX_OPENS, 1},
      {POSIX_WRITES, 1},
      {POSIX_STATS, 3},
      {POSIX_RENAME_SOURCES, 0},
      {POSIX_RENAME_TARGETS, 0}},
     nullptr},
    {"modern",
     "ra_old",
     {{POSIX_OPENS, 1}, {POSIX_RENAME_SOURCES, 1}, {POSIX_RENAME_TARGETS, 0}},
     nullptr},
    {"modern",
     "ra_new",
     {{POSIX_OPENS, 0}, {POSIX_RENAME_SOURCES, 1}, {POSIX_RENAME_TARGETS, 1}},
     nullptr},
    {"modern",
     "ra_final",
     {{POSIX_OPENS, 0}, {POSIX_RENAME_SOURCES, 0}, {POSIX_RENAME_TARGETS, 1}},
     nullptr},
    {"modern",
     "xa",
     {{POSIX_OPENS, 1}, {POSIX_RENAME_SOURCES, 1}, {POSIX_RENAME_TARGETS, 1}},
     nullptr},
    {"modern",
     "xb",
     {{POSIX_OPENS, 1}, {POSIX_RENAME_SOURCES, 1}, {POSIX_RENAME_TARGETS, 1}},
     nullptr},
    {"meta",
     "meta",
     {{POSIX_OPENS, 2},
      {POSIX_WRITES, 1},
      {POSIX_STATS, 8},
      {POSIX_MMAPS, 1},
      {POSIX_FSYNCS, 1},
      {POSIX_FDSYNCS, 1},
      {POSIX_SIZE_WRITE_1K_10K, 1}},
     nullptr},
    {"meta", "made", {{POSIX_OPENS, 1}, {POSIX_MODE, 0600}, {POSIX_WRITES, 1}}, nullptr},
    {"failures",
     "fail",
     {{POSIX_OPENS, 2},
      {POSIX_WRITES, 1},
      {POSIX_READS, 1},
      {POSIX_SEEKS, 0},
      {POSIX_BYTES_WRITTEN, 3},
      {POSIX_BYTES_READ, 3}},
     nullptr},
    {"patterns",
     "strided",
     {{POSIX_WRITES, 16},
      {POSIX_STRIDE1_STRIDE, 1000},
      {POSIX_STRIDE1_COUNT, 15},
      {POSIX_STRIDE2_COUNT, 0},
      {POSIX_SEQ_WRITES, 15},
      {POSIX_CONSEC_WRITES, 0},
      {POSIX_MAX_BYTE_WRITTEN, 15007}},
     [](const korvane_posix_file &r) {
         // Sixteen writes of 8 bytes, 1000 apart: fifteen steps between them, and a last byte of
         // 15000 + 7. The steps go forward but leave gaps, so they are sequential and not
         // consecutive. With an alignment of 4096 only offset 0 is aligned, giving 15.
         return counter_list{{POSIX_FILE_NOT_ALIGNED,
                              unaligned(r, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000,
                                            10000, 11000, 12000, 13000, 14000, 15000})}};
     }},
    {"patterns",
     "random",
     {{POSIX_WRITES, 5},
      {POSIX_SEQ_WRITES, 2},
      {POSIX_CONSEC_WRITES, 0},
      {POSIX_MAX_BYTE_WRITTEN, 9015},
      {POSIX_STRIDE1_STRIDE, 8900},
      {POSIX_STRIDE1_COUNT, 1},
      {POSIX_STRIDE2_STRIDE, 7008},
      {POSIX_STRIDE3_STRIDE, -4900},
      {POSIX_STRIDE4_STRIDE, -7000},
      {POSIX_STRIDE4_COUNT, 1}},
     nullptr},
    {"alignment",
     "align",
     {{POSIX_WRITES, 3}, {POSIX_MEM_NOT_ALIGNED, 2}, {POSIX_MEM_ALIGNMENT, 8}},
     [](const korvane_posix_file &r) {
         // Only the file alignment is derived here. The memory alignment of 8 and its two
         // misaligned buffers do not depend on the file system, so they are in the fixed list.
         return counter_list{{POSIX_FILE_NOT_ALIGNED, unaligned(r, {4096, 4097, 8192})}};
     }},
    {"append",
     "append",
     {{POSIX_OPENS, 2},
      {POSIX_WRITES, 3},
      {POSIX_BYTES_WRITTEN, 20},
      {POSIX_CONSEC_WRITES, 2},
      {POSIX_MAX_BYTE_WRITTEN, 19}},
     nullptr},
    {"copies",
     "src",
     {{POSIX_OPENS, 1},
      {POSIX_WRITES, 1},
      {POSIX_BYTES_WRITTEN, 1000},
      {POSIX_SEEKS, 1},
      {POSIX_READS, 4},
      {POSIX_BYTES_READ, 1364},
      {POSIX_MAX_BYTE_READ, 999},
      {POSIX_CONSEC_READS, 1},
      {POSIX_SEQ_READS, 1},
      {POSIX_RW_SWITCHES, 1}},
     nullptr},
    {"copies",
     "cf",
     {{POSIX_OPENS, 1},
      {POSIX_READS, 0},
      {POSIX_WRITES, 3},
      {POSIX_BYTES_WRITTEN, 660},
      {POSIX_MAX_BYTE_WRITTEN, 2049},
      {POSIX_CONSEC_WRITES, 1},
      {POSIX_SEQ_WRITES, 2}},
     nullptr},
    {"copies",
     "sf",
     {{POSIX_OPENS, 1},
      {POSIX_WRITES, 1},
      {POSIX_BYTES_WRITTEN, 300},
      {POSIX_MAX_BYTE_WRITTEN, 299}},
     nullptr},
    {"async",
     "aio",
     {{POSIX_OPENS, 2},
      {POSIX_WRITES, 3},
      {POSIX_BYTES_WRITTEN, 8292},
      {POSIX_MAX_BYTE_WRITTEN, 20099},
      {POSIX_CONSEC_WRITES, 0},
      {POSIX_SEQ_WRITES, 2},
      {POSIX_READS, 1},
      {POSIX_BYTES_READ, 4096},
      {POSIX_MAX_BYTE_READ, 4095},
      {POSIX_FSYNCS, 1},
      {POSIX_SIZE_WRITE_1K_10K, 2},
      {POSIX_SIZE_WRITE_0_100, 1}},
     nullptr},
    {"removals",
     "trunc",
     {{POSIX_OPENS, 1}, {POSIX_WRITES, 1}, {POSIX_BYTES_WRITTEN, 10}, {POSIX_STATS, 0}},
     nullptr},
    {"removals", "tlink", {{POSIX_OPENS, 0}, {POSIX_WRITES, 0}, {POSIX_STATS, 0}}, nullptr},
    {"removals", "ulink", {{POSIX_OPENS, 0}, {POSIX_WRITES, 0}, {POSIX_STATS, 0}}, nullptr},
    {"removals", "rlink", {{POSIX_OPENS, 0}, {POSIX_WRITES, 0}, {POSIX_STATS, 0}}, nullptr},
    {"removals", "sym", {{POSIX_OPENS, 0}, {POSIX_WRITES, 0}, {POSIX_STATS, 0}}, nullptr},
};

// The parameter is the mode, so each test below runs four times. GoogleTest builds a new fixture
// for each of these runs, which gives each its own directories and keeps logs and files of one
// test out of another.
class PosixCalls : public ::testing::TestWithParam<run_mode>
{
  protected:
    scratch dirs;

    // Runs the scenarios in one execution of the program, so their records share a single log. A
    // bad exit status fails the test, yet the log is still read, which helps to see how far the
    // program got.
    posix_log run(const std::vector<std::string> &scenarios, env_list env = {})
    {
        run_result r = run_program(dirs, GetParam(), "posix_calls", scenarios, env);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        return read_posix_log(r);
    }
    // Must give exactly the path the program used, since records are found by comparing full
    // names: process 2's "seq" is <work>/seq.2.
    std::string work(const std::string &file, int rank) const
    {
        return dirs.work + "/" + file + "." + std::to_string(rank);
    }
};

// Every scenario in one run; every file of every process against its row.
TEST_P(PosixCalls, EachCallLandsOnItsCounters)
{
    std::vector<std::string> scenarios;
    // Drops repeats of neighbouring rows: the three "rename" rows pass the scenario once. Running
    // it again would double counters such as POSIX_OPENS.
    for (const file_case &c : kFileCases)
        if (scenarios.empty() || scenarios.back() != c.scenario) scenarios.push_back(c.scenario);
    posix_log log = run(scenarios);
    const run_mode &m = GetParam();
    for (int r = 0; r < process_count(m); r++)
        for (const file_case &c : kFileCases) {
            SCOPED_TRACE(std::string(c.file) + "." + std::to_string(r));
            const korvane_posix_file *rec = log.one(work(c.file, r), own_rank(m, r));
            // one() has already reported the failure, so the next file can be checked.
            if (!rec) continue;
            // A copy, because the derived values are appended for this record alone and the table
            // is shared by the ranks.
            counter_list expected = c.expected;
            if (c.derived) {
                for (const auto &e : c.derived(*rec))
                    expected.push_back(e);
            }
            for (const auto &e : expected)
                EXPECT_EQ(rec->counters[e.first], e.second) << kNames[e.first];
            // Timestamps of what happened are set and ordered.
            const double *f = rec->fcounters;
            // Names that were only renamed or removed have no opens, and their open and close
            // timestamps are not checked.
            if (rec->counters[POSIX_OPENS] > 0) {
                EXPECT_GT(f[POSIX_F_OPEN_START_TIMESTAMP], 0.0);
                EXPECT_LE(f[POSIX_F_OPEN_START_TIMESTAMP], f[POSIX_F_OPEN_END_TIMESTAMP]);
            }
            // Every file was closed, by close() or by the fclose or freopen
            // of a stream on its descriptor (which close it inside the C
            // library).
            if (rec->counters[POSIX_OPENS] > 0) {
                EXPECT_GT(f[POSIX_F_CLOSE_END_TIMESTAMP], 0.0);
                EXPECT_LE(f[POSIX_F_OPEN_START_TIMESTAMP], f[POSIX_F_CLOSE_START_TIMESTAMP]);
            }
            if (rec->counters[POSIX_WRITES] > 0) {
                EXPECT_GT(f[POSIX_F_WRITE_START_TIMESTAMP], 0.0);
                EXPECT_LE(f[POSIX_F_WRITE_START_TIMESTAMP], f[POSIX_F_WRITE_END_TIMESTAMP]);
                // Syncs add write time without moving the write timestamps.
                if (rec->counters[POSIX_FSYNCS] + rec->counters[POSIX_FDSYNCS] == 0) {
                    // The time spent in writes that do not overlap cannot exceed the span from the
                    // first start to the last end. The added 1e-9 absorbs rounding from summing
                    // many small differences.
                    EXPECT_LE(f[POSIX_F_WRITE_TIME], f[POSIX_F_WRITE_END_TIMESTAMP] -
                                                         f[POSIX_F_WRITE_START_TIMESTAMP] + 1e-9);
                }
                EXPECT_GT(f[POSIX_F_MAX_WRITE_TIME], 0.0);
            }
            if (rec->counters[POSIX_READS] > 0) {
                EXPECT_GT(f[POSIX_F_READ_START_TIMESTAMP], 0.0);
                EXPECT_LE(f[POSIX_F_READ_START_TIMESTAMP], f[POSIX_F_READ_END_TIMESTAMP]);
            }
        }

    for (int r = 0; r < process_count(m); r++) {
        // The rename chains: each target names its first source; names that
        // swapped name each other.
        const std::pair<const char *, const char *> renamed[] = {
            {"new", "old"},         {"final", "new"}, {"ra_new", "ra_old"},
            {"ra_final", "ra_new"}, {"xa", "xb"},     {"xb", "xa"}};
        for (const auto &target_source : renamed) {
            // Looks up the target's record, as the source id is stored there and not in the
            // source's record.
            const korvane_posix_file *target =
                log.one(work(target_source.first, r), own_rank(m, r));
            if (target) {
                // Counters are signed but record ids are unsigned 64-bit hashes. An id with its
                // top bit set is stored as a negative counter, and the cast brings back the same
                // bits for the comparison.
                EXPECT_EQ((uint64_t)target->counters[POSIX_RENAMED_FROM],
                          log.id_of(work(target_source.second, r)))
                    << target_source.first;
            }
        }
        // Nothing for failed calls, excluded paths and unseen descriptors.
        for (const std::string &name : {work("missing", r), work("other", r),
                                        work("nowhere/missing", r), dirs.work + "/nowhere"})
            EXPECT_EQ(log.count_named(name), 0) << name;
        // The stream on a recorded descriptor has its STDIO record.
        int stdio_stream = 0;
        // Counted by hand because one() searches the POSIX records only. The name carries the
        // process number, so one match per process is expected whatever the rank.
        for (const auto &rec : log.stdio)
            if (log.name_of(rec.base_rec.id) == work("stream", r)) {
                stdio_stream++;
                EXPECT_EQ(rec.counters[STDIO_FDOPENS], 1);
                EXPECT_EQ(rec.counters[STDIO_WRITES], 1);
                // The table expects 4 bytes in the POSIX record of the same file: what goes
                // through the stream is counted by the STDIO module and not added to the POSIX
                // bytes.
                EXPECT_EQ(rec.counters[STDIO_BYTES_WRITTEN], 10);
            }
        EXPECT_EQ(stdio_stream, 1);
    }
    // The checks above look up known names; this sweep catches records nobody asked for, such as
    // libraries' files or the log.
    for (const auto &rec : log.recs) {
        const std::string name = log.name_of(rec.base_rec.id);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(name.rfind(dirs.work, 0), 0u) << "a record outside the work directory: " << name;
        EXPECT_EQ(name.find(dirs.logs), std::string::npos) << "the log was recorded: " << name;
    }
}

// Truncations, preallocations and removals have no counter: a name that only
// they touched has a record whose only content is metadata time; removed
// directories are no file's.
TEST_P(PosixCalls, RemovalsAndTruncationsCountInMetadataTime)
{
    // Run alone, so the log holds nothing but this scenario's files and the absent directories
    // cannot come from another one.
    posix_log log = run({"removals"});
    const run_mode &m = GetParam();
    for (int r = 0; r < process_count(m); r++)
        for (const char *file : {"tlink", "ulink", "rlink", "sym", "trunc"}) {
            SCOPED_TRACE(std::string(file) + "." + std::to_string(r));
            const korvane_posix_file *rec = log.one(work(file, r), own_rank(m, r));
            if (rec) {
                // For the four link names this is the sole trace of the calls: the table expects
                // their opens, writes and stats to be 0.
                EXPECT_GT(rec->fcounters[POSIX_F_META_TIME], 0.0);
            }
        }
    for (int r = 0; r < process_count(m); r++)
        for (const char *dir : {"rdir", "udir", "missing"})
            EXPECT_EQ(log.count_named(work(dir, r)), 0) << dir;
}

// A file that every process opened is one record of all of them, with the
// variance of the processes' bytes; a file opened by all but one is not.
TEST_P(PosixCalls, SharedFilesReduceToOneRecord)
{
    const run_mode &m = GetParam();
    const int n = process_count(m);
    posix_log log = run({"shared"});
    const korvane_posix_file *shared = log.one(dirs.work + "/shared", all_rank(m));
    ASSERT_NE(shared, nullptr);
    const int64_t *c = shared->counters;
    EXPECT_EQ(c[POSIX_OPENS], n);
    EXPECT_EQ(c[POSIX_WRITES], n);
    // Process r writes 100 (r + 1) bytes at offset 1000 r. With four processes that is 100 + 200 +
    // 300 + 400 = 1000 bytes, which the reduction must add up.
    EXPECT_EQ(c[POSIX_BYTES_WRITTEN], 100 * n * (n + 1) / 2);
    // The highest byte belongs to the last process, so here the reduction must take the maximum
    // and not the sum: with four processes 3000 + 400 - 1 = 3399.
    EXPECT_EQ(c[POSIX_MAX_BYTE_WRITTEN], 1000 * (n - 1) + 100 * n - 1);
    // A serial run reduces nothing, so the fields that compare processes are checked only under
    // mpiexec.
    if (m.nprocs > 0) {
        // Bytes 100, 200, ... 100 n: a population variance of 100^2 (n^2 - 1) / 12.
        EXPECT_DOUBLE_EQ(shared->fcounters[POSIX_F_VARIANCE_RANK_BYTES],
                         10000.0 * (n * n - 1) / 12.0);
        EXPECT_GE(shared->fcounters[POSIX_F_VARIANCE_RANK_TIME], 0.0);
        EXPECT_TRUE(c[POSIX_FASTEST_RANK] >= 0 && c[POSIX_FASTEST_RANK] < n);
        EXPECT_TRUE(c[POSIX_SLOWEST_RANK] >= 0 && c[POSIX_SLOWEST_RANK] < n);
        // Which process is fastest depends on timing, so the test fixes the link between rank and
        // bytes instead: if rank 2 is named, its bytes must be 300.
        EXPECT_EQ(c[POSIX_FASTEST_RANK_BYTES], 100 * (c[POSIX_FASTEST_RANK] + 1));
        EXPECT_EQ(c[POSIX_SLOWEST_RANK_BYTES], 100 * (c[POSIX_SLOWEST_RANK] + 1));
        EXPECT_LE(shared->fcounters[POSIX_F_FASTEST_RANK_TIME],
                  shared->fcounters[POSIX_F_SLOWEST_RANK_TIME]);
    }
    // The reduced record must replace those of the processes, not stand beside them.
    EXPECT_EQ(log.count_named(dirs.work + "/shared"), 1);
    // With one process there is no "all but one": that process opens the file, and the record
    // looks like that of a shared file.
    if (n == 1) {
        EXPECT_NE(log.one(dirs.work + "/most", all_rank(m)), nullptr);
    } else {
        EXPECT_EQ(log.count_named(dirs.work + "/most"), n - 1);
        // The last process is the one that does not open the file, so with four processes ranks 0,
        // 1 and 2 have records of 100, 200 and 300 bytes.
        for (int r = 0; r < n - 1; r++) {
            const korvane_posix_file *most = log.one(dirs.work + "/most", r);
            if (most) {
                EXPECT_EQ(most->counters[POSIX_BYTES_WRITTEN], 100 * (r + 1));
            }
        }
    }
}

// KORVANE_DISABLE_SHARED_REDUCTION keeps every process's record.
TEST_P(PosixCalls, DisabledReductionKeepsEveryRecord)
{
    const run_mode &m = GetParam();
    if (m.nprocs == 0) GTEST_SKIP() << "nothing is reduced in a serial run";
    posix_log log = run({"shared"}, {{"KORVANE_DISABLE_SHARED_REDUCTION", "1"}});
    // The ranks are the real ones even with one process, where the reduced record would have rank
    // -1; hence r and not own_rank.
    for (int r = 0; r < m.nprocs; r++) {
        const korvane_posix_file *rec = log.one(dirs.work + "/shared", r);
        if (rec) {
            EXPECT_EQ(rec->counters[POSIX_BYTES_WRITTEN], 100 * (r + 1));
        }
    }
}

// More files than the record pool holds: nothing crashes, the log is valid,
// holds the records that fitted and says that the POSIX data are partial.
TEST_P(PosixCalls, MoreFilesThanRecordsGiveAPartialLog)
{
    const run_mode &m = GetParam();
    posix_log log = run({"many"});
    // The flag holds one bit per module, at the position of the module's number.
    EXPECT_NE(log.contents.partial_flag & (1 << KORVANE_POSIX_MOD), 0) << log.contents.partial_flag;
    const size_t n = (size_t)process_count(m);
    // Each process has a pool of its own, so the limits grow with their number: four processes
    // must leave between 4000 and 4096 records. The range avoids fixing exactly how many fit,
    // while the lower limit shows that the pool was nearly filled before records were dropped.
    EXPECT_GE(log.recs.size(), 1000u * n);
    EXPECT_LE(log.recs.size(), 1024u * n);
    // Running out of room must not spoil the records that did fit: each still shows its one open
    // and one byte.
    for (const auto &rec : log.recs) {
        EXPECT_EQ(rec.counters[POSIX_OPENS], 1);
        EXPECT_EQ(rec.counters[POSIX_BYTES_WRITTEN], 1);
    }
}

// The dynamic triggers on real records: every file is traced while the
// program runs; at the end only the files whose share of small (or
// unaligned) accesses is above the threshold keep their traces.
TEST_P(PosixCalls, DynamicTriggersKeepExactlyTheirFiles)
{
    const run_mode &m = GetParam();
    // small.<r> writes at 100-byte steps: 19 of its 20 writes are unaligned.
    struct trigger_case {
        const char *conf;
        // Names without directory and rank; the list expected from the run is built from them for
        // each process.
        std::vector<std::string> kept;
    } cases[] = {{"SMALL_IO 0.5\n", {"small"}}, {"UNALIGNED_IO 0.5\n", {"small", "unal"}}};
    for (const trigger_case &c : cases) {
        SCOPED_TRACE(c.conf);
        // New directories for each case, since two runs in the fixture's own would leave two logs
        // where single_log looks for one.
        scratch run_dirs;
        const std::string conf = run_dirs.root + "/triggers.conf";
        {
            // The braces close the stream, which writes the text out before the program starts and
            // reads it.
            std::ofstream out(conf);
            out << c.conf;
        }
        run_result r = run_program(run_dirs, m, "posix_calls", {"triggers"},
                                   {{"ZEV_TRIGGER_CONF_PATH", conf}});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::string path = r.single_log();
        ASSERT_NE(path, "") << r.describe();
        log_contents contents = read_log(path);
        ASSERT_TRUE(contents.ok);
        zev_test::Traces traces = zev_test::read_traces(path, ZEV_POSIX_MOD);
        ASSERT_TRUE(traces.ok);
        // A multiset, so that a trace stored twice for the same file shows up as a difference; a
        // set would hide it.
        std::multiset<std::string> kept;
        for (const zev_test::Trace &t : traces.records) {
            const std::string name = contents.names[t.header.base_rec.id];
            kept.insert(name);
            // The slash and the dot tie the match to the file's own name, so a directory
            // containing "small" does not count.
            const bool small = name.find("/small.") != std::string::npos;
            // A kept trace must be whole: the writes made before the triggers were evaluated at
            // the end have to be in it.
            EXPECT_EQ(t.writes.size(), small ? 20u : 4u) << name;
        }
        // The trigger file is the runtime's own: never a record.
        for (const auto &rec : records_of<korvane_posix_file>(path, KORVANE_POSIX_MOD))
            EXPECT_NE(contents.names[rec.base_rec.id], conf);
        std::multiset<std::string> expected;
        for (int rank = 0; rank < process_count(m); rank++)
            for (const std::string &file : c.kept)
                expected.insert(run_dirs.work + "/" + file + "." + std::to_string(rank));
        // Compares both ways: a wanted trace that was dropped and an unwanted one that stayed both
        // fail. With four processes the second case expects 8 names.
        EXPECT_EQ(kept, expected);
    }
}

// With every file traced, each read and write is a segment at its absolute
// offset.
TEST_P(PosixCalls, TracesCarryEveryAccessAtItsOffset)
{
    const run_mode &m = GetParam();
    run_result r = run_program(dirs, m, "posix_calls", {"pread"}, {{"ZEV_ENABLE_IO_TRACE", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string path = r.single_log();
    ASSERT_NE(path, "") << r.describe();
    log_contents contents = read_log(path);
    zev_test::Traces traces = zev_test::read_traces(path, ZEV_POSIX_MOD);
    ASSERT_TRUE(traces.ok);
    // One traced file per process, and no trace for anything else the program opened.
    ASSERT_EQ((int)traces.records.size(), process_count(m));
    for (const zev_test::Trace &t : traces.records) {
        // The rank in a trace is that of the process even when there is only one: the file name
        // needs "pread.0", while the POSIX record of that run under mpiexec has rank -1.
        EXPECT_EQ(contents.names[t.header.base_rec.id], work("pread", (int)t.header.base_rec.rank));
        // Offset and length in the order of the calls, not sorted by offset: the write at 4096
        // came first. These are the same accesses the "pread" row of the table counts.
        EXPECT_EQ(zev_test::spans(t.writes), (std::vector<zev_test::Seg>{{4096, 8}, {0, 8}}));
        EXPECT_EQ(zev_test::spans(t.reads),
                  (std::vector<zev_test::Seg>{{4096, 8}, {2, 4}, {0, 10}}));
        zev_test::expect_call_order(t.writes);
        zev_test::expect_call_order(t.reads);
    }
}

// A program built with _FORTIFY_SOURCE calls the C library's checking
// variants of open, openat, read, pread and pread64: they count like the
// calls in its source.
TEST_P(PosixCalls, CheckingVariantsAreCounted)
{
    const std::string program = program_path("posix_fortified");
    // Looks for the symbol names as text in the program file. None of the five contains another,
    // so each check stands on its own and cannot be met by a longer name.
    for (const char *variant :
         {"__open_2", "__openat_2", "__read_chk", "__pread_chk", "__pread64_chk"})
        ASSERT_NE(slurp(program).find(variant), std::string::npos)
            << variant << ": the program does not call it, so this test would prove nothing";
    const run_mode &m = GetParam();
    run_result r = run_program(dirs, m, "posix_fortified", {});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    posix_log log = read_posix_log(r);
    for (int rank = 0; rank < process_count(m); rank++) {
        const korvane_posix_file *rec = log.one(work("fort", rank), own_rank(m, rank));
        if (!rec) continue;
        // If one variant went unseen, the opens, reads or bytes would fall short of these totals,
        // since the records do not say which variant made a call.
        EXPECT_EQ(rec->counters[POSIX_OPENS], 3);
        EXPECT_EQ(rec->counters[POSIX_WRITES], 1);
        EXPECT_EQ(rec->counters[POSIX_READS], 3);
        EXPECT_EQ(rec->counters[POSIX_BYTES_READ], 48);
        EXPECT_EQ(rec->counters[POSIX_MAX_BYTE_READ], 47);
    }
}

// Linked with the static archive: the application's calls are recorded, and
// the runtime's own objects (linked under the same --wrap options) still
// never record the log.
TEST_P(PosixCalls, StaticArchiveRecordsTheSameCalls)
{
    const run_mode &m = GetParam();
    run_result r = run_program(dirs, m, "posix_static", {});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    posix_log log = read_posix_log(r);
    for (int rank = 0; rank < process_count(m); rank++) {
        const korvane_posix_file *rec = log.one(work("static", rank), own_rank(m, rank));
        if (!rec) continue;
        EXPECT_EQ(rec->counters[POSIX_OPENS], 1);
        EXPECT_EQ(rec->counters[POSIX_WRITES], 3);
        // Three writes one after another: the first has no predecessor, so two are consecutive.
        EXPECT_EQ(rec->counters[POSIX_CONSEC_WRITES], 2);
        EXPECT_EQ(rec->counters[POSIX_READS], 1);
        EXPECT_EQ(rec->counters[POSIX_BYTES_READ], 50);
        EXPECT_EQ(rec->counters[POSIX_STATS], 2);
    }
    // The loop above looks only at the program's file; the total shows that no other file, the log
    // included, has a record.
    EXPECT_EQ(log.recs.size(), (size_t)process_count(m)) << log.describe();
}

// korvane-parser prints the POSIX records of a run as the util library reads
// them: a rename target names its first source by record id (unsigned).
TEST_P(PosixCalls, ParserPrintsTheRecords)
{
    const run_mode &m = GetParam();
    posix_log log = run({"seq", "rename"});
    ASSERT_FALSE(log.path.empty());
    std::vector<std::string> args = {"korvane-parser", "--module", "POSIX", log.path};
    std::vector<char *> argv;
    // The parser's main takes writable strings, so the pointers go into args itself. args must not
    // change size or go out of scope while argv is in use.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // argv ends with a null pointer as for any main, and argc, taken from args, does not count it.
    argv.push_back(nullptr);
    // The parser runs inside this process, so its output is caught at descriptors 2 and 1 rather
    // than read from a child.
    korvane_test::OutputCapture err(2);
    korvane_test::OutputCapture out(1);
    const int status = korvane_parser_main((int)args.size(), argv.data());
    // Taken before the first expectation, because GoogleTest prints its failures to standard
    // output as well.
    const std::string printed = out.finish();
    EXPECT_EQ(status, 0) << err.finish();
    for (int r = 0; r < process_count(m); r++) {
        const std::string rank = std::to_string(own_rank(m, r));
        const std::string seq = work("seq", r), final_name = work("final", r);
        // Builds the start of one output line: module, rank, record id, counter, value and file
        // name, separated by tabs.
        auto line = [&](const std::string &name, const char *counter, const std::string &value) {
            return "POSIX\t" + rank + "\t" + std::to_string(log.id_of(name)) + "\t" + counter +
                   "\t" + value + "\t" + name;
        };
        auto printed_has = [&](const std::string &want) {
            // More columns follow the name. Asking for the tab after it keeps "seq.1" from
            // matching "seq.10"; the value is held between tabs in the same way, so 3 does not
            // match 30.
            return printed.find(want + "\t") != std::string::npos;
        };
        EXPECT_TRUE(printed_has(line(seq, "POSIX_WRITES", "3"))) << line(seq, "POSIX_WRITES", "3");
        EXPECT_TRUE(printed_has(line(seq, "POSIX_CONSEC_READS", "3")));
        // id_of gives an unsigned number, so the text matches only if the parser prints this
        // counter as unsigned too; an id with its top bit set would otherwise appear with a minus
        // sign.
        EXPECT_TRUE(printed_has(
            line(final_name, "POSIX_RENAMED_FROM", std::to_string(log.id_of(work("new", r))))))
            << printed;
    }
}

// The mode's name becomes the last part of the test's name, as in
// Modes/PosixCalls.ParserPrintsTheRecords/mpi2. GoogleTest requires these suffixes to be unique
// and made of letters, digits and underscores, which limits the names in kModes.
INSTANTIATE_TEST_SUITE_P(Modes, PosixCalls, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<run_mode> &info) {
                             return info.param.name;
                         });

} // namespace
