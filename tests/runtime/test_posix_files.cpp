// The POSIX module's bookkeeping below its wrappers: the counting rules of
// one call, driven call by call on a record, and the descriptor table with
// its shared open file descriptions.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "korvane-posix-internal.h"

namespace
{

// Calls the POSIX module's counting, descriptor-table and reduction functions directly, on records
// built in memory and with invented timestamps, offsets and descriptor numbers. The counting tests
// feed calls through a record reference and then read the counters in the record behind it; order
// matters, because strides, sequential counts and overlap-free times depend on the calls before.
// The descriptor tests use one global table, so it is cleared after each of them. The reduction
// tests fold one record into another and check the second one, which serves as both input and
// result.
const char *const kNames[] = {POSIX_COUNTERS(KORVANE_COUNTER_NAME)};
// Indexed by the counter enums, like kNames, so that a failing check can print a counter's name.
// Both arrays expand the same lists the header offers, which keeps names and positions together.
const char *const kFNames[] = {POSIX_F_COUNTERS(KORVANE_COUNTER_NAME)};

constexpr int R = KORVANE_IO_READ;
constexpr int W = KORVANE_IO_WRITE;

// One file's record and state, released at the end.
struct file_fixture {
    korvane_posix_file rec;
    // Leads to rec: counting through ref changes the counters that the tests read in rec. The
    // record must therefore stay at its address for as long as ref is in use.
    posix_file_record_ref ref;
    // The defaults make 8-byte memory and 4096-byte file alignment the rule for a test that does
    // not choose its own.
    explicit file_fixture(int64_t mem_align = 8, int64_t file_align = 4096)
    {
        // Zeroing comes before posix_file_init, so that whatever init stores in the record
        // survives, and so that a counter no call touched compares equal to 0.
        memset(&rec, 0, sizeof(rec));
        rec.base_rec.id = 77;
        posix_file_init(&ref, &rec, mem_align, file_align);
    }
    ~file_fixture() { posix_file_release(&ref); }
    // A copied fixture would hold a ref that still leads to the other object's rec, and both
    // destructors would release the same state.
    file_fixture(const file_fixture &) = delete;
    file_fixture &operator=(const file_fixture &) = delete;

    // Counts one access with a default duration of one second. The buffer is a bare number with no
    // memory behind it, so counting can use its value, as in 4099 % 8 = 3 for misaligned memory,
    // but must not read through it.
    void access(int io, int64_t offset, int64_t bytes, uintptr_t buf = 4096, double tm1 = 1.0,
                double tm2 = 2.0)
    {
        posix_access a = {io, offset, bytes, reinterpret_cast<const void *>(buf), tm1, tm2};
        posix_count_access(&ref, &a);
    }
};

// One table row: the calls to make, in order, and pairs of counter index and expected value. A row
// lists only the counters it is about.
struct access_case {
    const char *name;
    std::vector<posix_access> calls; // buf as an integer address
    std::vector<std::pair<int, int64_t>> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe a parameter.
// Without it, the struct would be printed as raw bytes.
void PrintTo(const access_case &c, std::ostream *os)
{
    *os << '"' << c.name << '"';
}

// Gives each table access the same times, 1.0 to 2.0, so the rows say nothing about timing. Tests
// that care about time use file_fixture::access with their own values.
posix_access acc(int io, int64_t offset, int64_t bytes, uintptr_t buf = 4096)
{
    return {io, offset, bytes, reinterpret_cast<const void *>(buf), 1.0, 2.0};
}

// Each case starts from a fresh file (memory alignment 8, file alignment
// 4096); only the counters named are checked, every other must stay 0 unless
// it belongs to the always-set alignments, timestamps or slots.
const access_case kAccessCases[] = {
    {"one read at 0 is neither consecutive nor sequential",
     {acc(R, 0, 10)},
     {{POSIX_READS, 1},
      {POSIX_BYTES_READ, 10},
      {POSIX_MAX_BYTE_READ, 9},
      {POSIX_CONSEC_READS, 0},
      {POSIX_SEQ_READS, 0},
      {POSIX_SIZE_READ_0_100, 1},
      {POSIX_ACCESS1_ACCESS, 10},
      {POSIX_ACCESS1_COUNT, 1}}},
    {"back-to-back reads are consecutive and sequential",
     {acc(R, 0, 100), acc(R, 100, 100), acc(R, 200, 100)},
     {{POSIX_READS, 3},
      {POSIX_CONSEC_READS, 2},
      {POSIX_SEQ_READS, 2},
      {POSIX_MAX_BYTE_READ, 299},
      {POSIX_SIZE_READ_0_100, 3},
      {POSIX_STRIDE1_STRIDE, 100},
      {POSIX_STRIDE1_COUNT, 2},
      {POSIX_FILE_NOT_ALIGNED, 2}}},
    {"a gap is sequential only; going back is neither",
     {acc(W, 0, 8), acc(W, 100, 8), acc(W, 50, 8)},
     {{POSIX_WRITES, 3},
      {POSIX_CONSEC_WRITES, 0},
      {POSIX_SEQ_WRITES, 1},
      {POSIX_MAX_BYTE_WRITTEN, 107},
      {POSIX_BYTES_WRITTEN, 24},
      {POSIX_STRIDE1_STRIDE, 100},
      {POSIX_STRIDE1_COUNT, 1},
      {POSIX_STRIDE2_STRIDE, -50},
      {POSIX_STRIDE2_COUNT, 1}}},
    {"reads and writes keep their own previous access",
     {acc(W, 0, 10), acc(R, 0, 10), acc(W, 10, 10), acc(R, 10, 10)},
     {{POSIX_CONSEC_WRITES, 1},
      {POSIX_CONSEC_READS, 1},
      {POSIX_SEQ_WRITES, 1},
      {POSIX_SEQ_READS, 1},
      {POSIX_RW_SWITCHES, 3},
      {POSIX_STRIDE1_STRIDE, 10},
      {POSIX_STRIDE1_COUNT, 2}}},
    {"a strided pattern keeps its stride first",
     {acc(W, 0, 8), acc(W, 4096, 8), acc(W, 8192, 8), acc(W, 12288, 8), acc(W, 100, 8)},
     {{POSIX_STRIDE1_STRIDE, 4096},
      {POSIX_STRIDE1_COUNT, 3},
      {POSIX_STRIDE2_STRIDE, -12188},
      {POSIX_STRIDE2_COUNT, 1},
      {POSIX_FILE_NOT_ALIGNED, 1},
      {POSIX_SEQ_WRITES, 3},
      {POSIX_CONSEC_WRITES, 0}}},
    {"sizes that alternate count on and overtake the leader",
     {acc(R, -1, 8), acc(R, -1, 8), acc(R, -1, 16), acc(R, -1, 8), acc(R, -1, 16), acc(R, -1, 16),
      acc(R, -1, 16), acc(R, -1, 0)},
     {{POSIX_READS, 8},
      {POSIX_BYTES_READ, 88},
      {POSIX_SIZE_READ_0_100, 8},
      {POSIX_ACCESS1_ACCESS, 16},
      {POSIX_ACCESS1_COUNT, 4},
      {POSIX_ACCESS2_ACCESS, 8},
      {POSIX_ACCESS2_COUNT, 3}}},
    {"a repeated offset is no stride",
     {acc(R, 64, 8), acc(R, 64, 8)},
     {{POSIX_STRIDE1_STRIDE, 0}, {POSIX_STRIDE1_COUNT, 0}, {POSIX_FILE_NOT_ALIGNED, 2}}},
    {"unaligned memory and file offsets",
     {acc(W, 4096, 16, 4097), acc(W, 4097, 16, 4104), acc(W, 8192, 16, 4100)},
     {{POSIX_MEM_NOT_ALIGNED, 2},
      {POSIX_MEM_ALIGNMENT, 8},
      {POSIX_FILE_NOT_ALIGNED, 1},
      {POSIX_FILE_ALIGNMENT, 4096}}},
    {"histogram bounds are inclusive and the first is 100 bytes",
     {acc(R, 0, 100), acc(R, 0, 101), acc(R, 0, 1024), acc(R, 0, 1025), acc(R, 0, 10240),
      acc(R, 0, 1048576), acc(R, 0, 4194304), acc(R, 0, 1073741824), acc(R, 0, 1073741825)},
     {{POSIX_SIZE_READ_0_100, 1},
      {POSIX_SIZE_READ_100_1K, 2},
      {POSIX_SIZE_READ_1K_10K, 2},
      {POSIX_SIZE_READ_100K_1M, 1},
      {POSIX_SIZE_READ_1M_4M, 1},
      {POSIX_SIZE_READ_100M_1G, 1},
      {POSIX_SIZE_READ_1G_PLUS, 1}}},
    {"write sizes in the write histogram",
     {acc(W, 0, 102400), acc(W, 0, 102401), acc(W, 0, 10485760), acc(W, 0, 104857600)},
     {{POSIX_SIZE_WRITE_10K_100K, 1},
      {POSIX_SIZE_WRITE_100K_1M, 1},
      {POSIX_SIZE_WRITE_4M_10M, 1},
      {POSIX_SIZE_WRITE_10M_100M, 1}}},
    {"an empty read is counted but fills no access slot",
     {acc(R, 0, 0), acc(R, 0, 0)},
     {{POSIX_READS, 2},
      {POSIX_BYTES_READ, 0},
      {POSIX_MAX_BYTE_READ, 0},
      {POSIX_SIZE_READ_0_100, 2},
      {POSIX_ACCESS1_ACCESS, 0},
      {POSIX_ACCESS1_COUNT, 0},
      {POSIX_CONSEC_READS, 1}}},
    {"the most common access sizes, equal counts larger first",
     {acc(W, 0, 8), acc(W, 8, 8), acc(W, 16, 16), acc(W, 32, 16), acc(W, 48, 4)},
     {{POSIX_ACCESS1_ACCESS, 16},
      {POSIX_ACCESS1_COUNT, 2},
      {POSIX_ACCESS2_ACCESS, 8},
      {POSIX_ACCESS2_COUNT, 2},
      {POSIX_ACCESS3_ACCESS, 4},
      {POSIX_ACCESS3_COUNT, 1},
      {POSIX_ACCESS4_ACCESS, 0},
      {POSIX_ACCESS4_COUNT, 0},
      {POSIX_CONSEC_WRITES, 4}}},
};

// Carries only the parameter. The file under test is created in the test body, so no counts pass
// from one case to the next.
class PosixAccessRules : public ::testing::TestWithParam<access_case>
{
};

// Strides run from start to start, within one direction. Writes at 0, 100 and 50 give strides 100
// and -50; the write at 100 is past the previous end, 8, so it is sequential but not consecutive,
// and the one at 50 is neither. In the mixed case, writes at 0 and 10 and reads at 0 and 10 each
// give a stride of 10, hence a count of 2, although the calls interleave.
TEST_P(PosixAccessRules, CountersAfterTheCalls)
{
    const access_case &c = GetParam();
    file_fixture f;
    // The calls share one ref because it carries the previous access from call to call. With a
    // fresh one per call, the consecutive, sequential, stride and switch counts would stay 0.
    for (const posix_access &a : c.calls)
        posix_count_access(&f.ref, &a);
    // The failure message carries the row's sentence and the counter's name, since the test's own
    // name holds only an index.
    for (const auto &e : c.expected)
        EXPECT_EQ(f.rec.counters[e.first], e.second) << c.name << ": " << kNames[e.first];
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixAccessRules, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<access_case> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // rows' sentences cannot serve. The index gives case0, case1 and so
                             // on; a row inserted in the middle renumbers those after it.
                             return "case" + std::to_string(info.index);
                         });

// An alignment of 0 or -1 means unknown: it is recorded as 0 and switches the check off. Offset 3
// and address 4099 would count as misaligned under the default 4096 and 8. Taking a remainder by 0
// would also be undefined, so the check has to come first.
TEST(PosixRules, AlignmentCheckOffWithoutAKnownAlignment)
{
    file_fixture f(0, -1);
    f.access(W, 3, 5, 4099);
    EXPECT_EQ(f.rec.counters[POSIX_MEM_ALIGNMENT], 0);
    EXPECT_EQ(f.rec.counters[POSIX_FILE_ALIGNMENT], 0);
    EXPECT_EQ(f.rec.counters[POSIX_MEM_NOT_ALIGNED], 0);
    EXPECT_EQ(f.rec.counters[POSIX_FILE_NOT_ALIGNED], 0);
}

// Time is the length of the union of the calls. The reads 1.0-3.0, 2.0-4.0 and 2.5-3.5 add 2.0,
// then 1.0, then 0, which makes 3.0 and not the 5.0 of their plain sum. Reads and writes are timed
// apart from each other.
TEST(PosixRules, TimestampsSlowestCallAndOverlapFreeTime)
{
    file_fixture f;
    f.access(R, 0, 10, 4096, 1.0, 3.0);
    f.access(R, 10, 20, 4096, 2.0, 4.0); // overlaps the first: adds 1.0
    f.access(R, 30, 30, 4096, 2.5, 3.5); // inside both: adds nothing, ends nothing
    f.access(W, 0, 40, 4096, 5.0, 5.25);
    f.access(W, 40, 50, 4096, 6.0, 6.25); // as slow as the first write: the first stays
    const double *t = f.rec.fcounters;
    EXPECT_DOUBLE_EQ(t[POSIX_F_READ_START_TIMESTAMP], 1.0);
    // The last read counted ends at 3.5, yet the end stays at 4.0: the latest end is kept, not the
    // most recent one.
    EXPECT_DOUBLE_EQ(t[POSIX_F_READ_END_TIMESTAMP], 4.0);
    EXPECT_DOUBLE_EQ(t[POSIX_F_READ_TIME], 3.0);
    EXPECT_DOUBLE_EQ(t[POSIX_F_MAX_READ_TIME], 2.0);
    // The first two reads both take 2.0 seconds. Only a strictly slower call replaces the maximum
    // and its size, so the size stays 10 rather than 20.
    EXPECT_EQ(f.rec.counters[POSIX_MAX_READ_TIME_SIZE], 10);
    EXPECT_DOUBLE_EQ(t[POSIX_F_WRITE_START_TIMESTAMP], 5.0);
    EXPECT_DOUBLE_EQ(t[POSIX_F_WRITE_END_TIMESTAMP], 6.25);
    EXPECT_DOUBLE_EQ(t[POSIX_F_WRITE_TIME], 0.5);
    EXPECT_EQ(f.rec.counters[POSIX_MAX_WRITE_TIME_SIZE], 40);
}

TEST(PosixRules, OpensDupsFilenosCloseAndMetadata)
{
    file_fixture f;
    // The flag says whether the call gave a mode. Only then does the mode argument, here 0640,
    // reach POSIX_MODE.
    posix_count_open(&f.ref, POSIX_OPEN_PLAIN, true, 0640, 1.0, 2.0);
    posix_count_open(&f.ref, POSIX_OPEN_PLAIN, false, 0, 3.0, 4.0); // no mode given: kept
    posix_count_open(&f.ref, POSIX_OPEN_DUP, false, 0, 5.0, 5.5);
    posix_count_open(&f.ref, POSIX_OPEN_FILENO, false, 0, 6.0, 6.5);
    posix_count_meta(&f.ref, POSIX_SEEKS, 7.0, 7.5);
    posix_count_meta(&f.ref, POSIX_STATS, 8.0, 8.5);
    posix_count_meta(&f.ref, POSIX_MMAPS, 8.25, 9.0); // overlaps the stat: adds 0.5
    // Syncs are timed as writing, not as metadata: 1.0 and 0.5 seconds make up the whole write
    // time of 1.5, with no write counted.
    posix_count_sync(&f.ref, POSIX_FSYNCS, 10.0, 11.0);
    posix_count_sync(&f.ref, POSIX_FDSYNCS, 12.0, 12.5);
    posix_count_close(&f.ref, 13.0, 14.0);
    const int64_t *c = f.rec.counters;
    // Dups and filenos count as opens too: two plain opens, one dup and one fileno make 4.
    EXPECT_EQ(c[POSIX_OPENS], 4);
    EXPECT_EQ(c[POSIX_DUPS], 1);
    EXPECT_EQ(c[POSIX_FILENOS], 1);
    EXPECT_EQ(c[POSIX_MODE], 0640);
    EXPECT_EQ(c[POSIX_SEEKS], 1);
    EXPECT_EQ(c[POSIX_STATS], 1);
    EXPECT_EQ(c[POSIX_MMAPS], 1);
    EXPECT_EQ(c[POSIX_FSYNCS], 1);
    EXPECT_EQ(c[POSIX_FDSYNCS], 1);
    const double *t = f.rec.fcounters;
    EXPECT_DOUBLE_EQ(t[POSIX_F_OPEN_START_TIMESTAMP], 1.0);
    // The end comes from the fileno call at 6.0-6.5, so such calls move the open timestamps as
    // plain opens do.
    EXPECT_DOUBLE_EQ(t[POSIX_F_OPEN_END_TIMESTAMP], 6.5);
    EXPECT_DOUBLE_EQ(t[POSIX_F_CLOSE_START_TIMESTAMP], 13.0);
    EXPECT_DOUBLE_EQ(t[POSIX_F_CLOSE_END_TIMESTAMP], 14.0);
    // opens 1 + 1 + 0.5 + 0.5, seek 0.5, stat 0.5, mmap 0.5, close 1
    EXPECT_DOUBLE_EQ(t[POSIX_F_META_TIME], 5.5);
    EXPECT_DOUBLE_EQ(t[POSIX_F_WRITE_TIME], 1.5);
    EXPECT_DOUBLE_EQ(t[POSIX_F_WRITE_START_TIMESTAMP], 0.0); // syncs move no timestamp
    // Walks the enum from POSIX_READS to POSIX_WRITES and so relies on that order. If the two
    // changed places, the loop would check nothing.
    for (int i = POSIX_READS; i <= POSIX_WRITES; i++)
        EXPECT_EQ(c[i], 0) << kNames[i];
    EXPECT_DOUBLE_EQ(t[POSIX_F_READ_TIME], 0.0) << kFNames[POSIX_F_READ_TIME];
}

// The ids 1001 and 1002 replace the fixture's common 77, so that the recorded source can be told
// apart. The second rename onto the target raises its count to 2 but leaves the first source's id
// in place.
TEST(PosixRules, RenameNamesTheFirstSource)
{
    file_fixture a, b, target;
    a.rec.base_rec.id = 1001;
    b.rec.base_rec.id = 1002;
    posix_count_rename(&a.ref, &target.ref, 1.0, 2.0);
    posix_count_rename(&b.ref, &target.ref, 3.0, 4.0);
    // A null target is allowed: the source side is still counted and timed.
    posix_count_rename(&target.ref, nullptr, 5.0, 6.0); // the target moved on, out of sight
    EXPECT_EQ(a.rec.counters[POSIX_RENAME_SOURCES], 1);
    EXPECT_EQ(b.rec.counters[POSIX_RENAME_SOURCES], 1);
    EXPECT_EQ(target.rec.counters[POSIX_RENAME_TARGETS], 2);
    EXPECT_EQ(target.rec.counters[POSIX_RENAME_SOURCES], 1);
    EXPECT_EQ(target.rec.counters[POSIX_RENAMED_FROM], 1001);
    EXPECT_EQ(a.rec.counters[POSIX_RENAMED_FROM], 0);
    // One second from each of the three renames, two as the target and one as the source.
    EXPECT_DOUBLE_EQ(target.rec.fcounters[POSIX_F_META_TIME], 3.0);
}

// ---- the descriptor table -----------------------------------------------------

class PosixFdTable : public ::testing::Test
{
  protected:
    file_fixture a, b;
    // The table outlives a test and its entries point at a.ref and b.ref. TearDown runs before the
    // fixture's members are destroyed, so the entries are gone before the files they lead to are
    // released.
    void TearDown() override { posix_fd_clear(); }
};

// The numbers are table keys, not descriptors opened in the system. References go from 3 for 5, 9
// and 70000 down to 2, 1 and 0 as the numbers close, and each close hands back the file the number
// led to.
TEST_F(PosixFdTable, DupsShareOneDescriptionUntilTheLastClose)
{
    EXPECT_FALSE(posix_fd_maybe_tracked(5));
    posix_open_file *of = posix_fd_open(5, &a.ref, false);
    ASSERT_NE(of, nullptr);
    EXPECT_TRUE(posix_fd_maybe_tracked(5));
    ASSERT_TRUE(posix_fd_dup(9, of));
    ASSERT_TRUE(posix_fd_dup(70000, of)); // in another chunk
    EXPECT_EQ(posix_fd_lookup(9), of);
    EXPECT_EQ(posix_fd_lookup(70000), of);
    EXPECT_EQ(of->refs, 3);

    of->offset = 123; // a read through 5 moves the position seen through 9
    EXPECT_EQ(posix_fd_lookup(9)->offset, 123);

    EXPECT_EQ(posix_fd_close(5), &a.ref);
    EXPECT_FALSE(posix_fd_maybe_tracked(5));
    EXPECT_EQ(posix_fd_lookup(9), of);
    EXPECT_EQ(posix_fd_close(70000), &a.ref);
    EXPECT_EQ(of->refs, 1);
    // This drops the last reference, so the description may be freed or reused from here on and
    // must not be read through the old pointer.
    EXPECT_EQ(posix_fd_close(9), &a.ref);
    EXPECT_EQ(posix_fd_close(9), nullptr); // closed twice: nothing left
}

// References to the first description go 1, 2 with the dup, 1 when number 3 is opened again, and 0
// when 4 is pointed elsewhere. Replacing an entry must drop the reference it held, or the old
// description would never be freed.
TEST_F(PosixFdTable, ReusedNumberLeavesItsOldDescription)
{
    posix_open_file *of = posix_fd_open(3, &a.ref, false);
    ASSERT_TRUE(posix_fd_dup(4, of));
    // A new open that got number 3 (the program's close went unseen) and a
    // dup2 onto 4 replace what the numbers led to.
    posix_open_file *other = posix_fd_open(3, &b.ref, true);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->append);
    EXPECT_EQ(posix_fd_lookup(3)->file, &b.ref);
    EXPECT_EQ(posix_fd_lookup(4), of);
    EXPECT_EQ(of->refs, 1);
    ASSERT_TRUE(posix_fd_dup(4, other));
    EXPECT_EQ(posix_fd_lookup(4), other);
    EXPECT_EQ(other->refs, 2);
    // A dup onto a number that already leads to the same description.
    ASSERT_TRUE(posix_fd_dup(4, other));
    // The count stays 2 because two numbers lead here. Taking a reference without dropping the one
    // number 4 already held would give 3, and closing both numbers would then leave one over.
    EXPECT_EQ(other->refs, 2);
}

// A description freed by one close may come back for the next open: it
// must come back as new, whatever the old one held.
TEST_F(PosixFdTable, NewOpenStartsAfreshAfterCloses)
{
    // More than one round, so that a description already recycled once can be recycled again; the
    // close of 8 makes it available to the next round.
    for (int round = 0; round < 3; round++) {
        posix_open_file *of = posix_fd_open(6, &a.ref, true);
        ASSERT_NE(of, nullptr);
        ASSERT_TRUE(posix_fd_dup(7, of));
        // Leaves a non-zero offset behind, besides the append flag and the second reference, so
        // that a field not reset on reuse shows up in the checks below.
        of->offset = 4096;
        posix_fd_close(6);
        posix_fd_close(7);
        posix_open_file *next = posix_fd_open(8, &b.ref, false);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->file, &b.ref);
        EXPECT_EQ(next->offset, 0);
        EXPECT_EQ(next->refs, 1);
        EXPECT_FALSE(next->append);
        posix_fd_close(8);
    }
}

TEST_F(PosixFdTable, NumbersOutOfRangeLeadNowhere)
{
    EXPECT_EQ(posix_fd_open(-1, &a.ref, false), nullptr);
    // The limit is exclusive: POSIX_FD_LIMIT itself is already out of range.
    EXPECT_EQ(posix_fd_open(POSIX_FD_LIMIT, &a.ref, false), nullptr);
    posix_open_file *of = posix_fd_open(1, &a.ref, false);
    EXPECT_FALSE(posix_fd_dup(POSIX_FD_LIMIT + 5, of));
    // A refused dup must not take a reference, since no number exists whose close would give it
    // back.
    EXPECT_EQ(of->refs, 1);
    EXPECT_FALSE(posix_fd_maybe_tracked(-3));
    EXPECT_FALSE(posix_fd_maybe_tracked(POSIX_FD_LIMIT));
    EXPECT_EQ(posix_fd_lookup(POSIX_FD_LIMIT + 1), nullptr);
    EXPECT_EQ(posix_fd_close(-1), nullptr);
}

// Numbers 10 and 11 share one description, so clearing has to drop it once per number and free it
// only at the last. Number 5000 has a description and a file of its own.
TEST_F(PosixFdTable, ClearForgetsEverything)
{
    posix_open_file *of = posix_fd_open(10, &a.ref, false);
    ASSERT_TRUE(posix_fd_dup(11, of));
    posix_fd_open(5000, &b.ref, false);
    posix_fd_clear();
    for (int fd : {10, 11, 5000}) {
        EXPECT_FALSE(posix_fd_maybe_tracked(fd)) << fd;
        EXPECT_EQ(posix_fd_lookup(fd), nullptr) << fd;
    }
}

} // namespace

// ---- the shared-record reduction's rules --------------------------------------------

namespace
{

// Two processes' copies of one file, folded as the reduction folds them.
struct reduce_fixture {
    // Here a is the incoming copy and b the one folded into, so results are read from b.
    korvane_posix_file a, b;
    reduce_fixture()
    {
        memset(&a, 0, sizeof(a));
        memset(&b, 0, sizeof(b));
        // Same id, different ranks: the two copies describe one file as seen by two processes.
        a.base_rec.id = b.base_rec.id = 99;
        a.base_rec.rank = 0;
        b.base_rec.rank = 1;
    }
};

// Inputs are chosen to tell the rules apart. For summed counters 2 and 3 must give 5, where a
// maximum would give 3. For the highest bytes the larger value sits once in a and once in b, so
// neither copying nor always keeping b's would pass.
TEST(PosixReduction, CountersCombineByTheirMeaning)
{
    reduce_fixture r;
    int64_t *a = r.a.counters, *b = r.b.counters;
    for (int i : {POSIX_OPENS,
                  POSIX_FILENOS,
                  POSIX_DUPS,
                  POSIX_READS,
                  POSIX_WRITES,
                  POSIX_SEEKS,
                  POSIX_STATS,
                  POSIX_MMAPS,
                  POSIX_FSYNCS,
                  POSIX_FDSYNCS,
                  POSIX_RENAME_SOURCES,
                  POSIX_RENAME_TARGETS,
                  POSIX_BYTES_READ,
                  POSIX_BYTES_WRITTEN,
                  POSIX_CONSEC_READS,
                  POSIX_CONSEC_WRITES,
                  POSIX_SEQ_READS,
                  POSIX_SEQ_WRITES,
                  POSIX_RW_SWITCHES,
                  POSIX_MEM_NOT_ALIGNED,
                  POSIX_FILE_NOT_ALIGNED,
                  POSIX_SIZE_READ_0_100,
                  POSIX_SIZE_WRITE_1G_PLUS}) {
        a[i] = 2;
        b[i] = 3;
    }
    a[POSIX_MAX_BYTE_READ] = 700;
    b[POSIX_MAX_BYTE_READ] = 500;
    a[POSIX_MAX_BYTE_WRITTEN] = 10;
    b[POSIX_MAX_BYTE_WRITTEN] = 900;
    a[POSIX_MODE] = 0600;
    b[POSIX_MODE] = 0644;
    a[POSIX_RENAMED_FROM] = 1234;
    a[POSIX_MEM_ALIGNMENT] = b[POSIX_MEM_ALIGNMENT] = 8;
    a[POSIX_FILE_ALIGNMENT] = b[POSIX_FILE_ALIGNMENT] = 4096;
    // The slowest write of b, the slowest read of a.
    r.a.fcounters[POSIX_F_MAX_READ_TIME] = 5.0;
    // The size belongs to the slowest call and has to travel with its time. The reads take a's
    // pair, 5.0 and 50, and the writes keep b's, 3.0 and 30.
    a[POSIX_MAX_READ_TIME_SIZE] = 50;
    r.b.fcounters[POSIX_F_MAX_READ_TIME] = 1.0;
    b[POSIX_MAX_READ_TIME_SIZE] = 10;
    r.a.fcounters[POSIX_F_MAX_WRITE_TIME] = 2.0;
    a[POSIX_MAX_WRITE_TIME_SIZE] = 20;
    r.b.fcounters[POSIX_F_MAX_WRITE_TIME] = 3.0;
    b[POSIX_MAX_WRITE_TIME_SIZE] = 30;

    korvane_reduce_record(&posix_record_layout, &r.a, &r.b);
    const int64_t *c = r.b.counters;
    // A rank of -1 replaces both ranks and marks the record as shared by processes.
    EXPECT_EQ(r.b.base_rec.rank, -1);
    EXPECT_EQ(r.b.base_rec.id, 99u);
    // Has to name the same counters as the list that filled them; one named only here would hold 0
    // instead of 5.
    for (int i : {POSIX_OPENS,
                  POSIX_FILENOS,
                  POSIX_DUPS,
                  POSIX_READS,
                  POSIX_WRITES,
                  POSIX_SEEKS,
                  POSIX_STATS,
                  POSIX_MMAPS,
                  POSIX_FSYNCS,
                  POSIX_FDSYNCS,
                  POSIX_RENAME_SOURCES,
                  POSIX_RENAME_TARGETS,
                  POSIX_BYTES_READ,
                  POSIX_BYTES_WRITTEN,
                  POSIX_CONSEC_READS,
                  POSIX_CONSEC_WRITES,
                  POSIX_SEQ_READS,
                  POSIX_SEQ_WRITES,
                  POSIX_RW_SWITCHES,
                  POSIX_MEM_NOT_ALIGNED,
                  POSIX_FILE_NOT_ALIGNED,
                  POSIX_SIZE_READ_0_100,
                  POSIX_SIZE_WRITE_1G_PLUS})
        EXPECT_EQ(c[i], 5) << kNames[i];
    EXPECT_EQ(c[POSIX_MAX_BYTE_READ], 700);
    EXPECT_EQ(c[POSIX_MAX_BYTE_WRITTEN], 900);
    EXPECT_EQ(c[POSIX_MODE], 0644);         // of two creators, the larger
    EXPECT_EQ(c[POSIX_RENAMED_FROM], 1234); // the incoming record's
    EXPECT_EQ(c[POSIX_MEM_ALIGNMENT], 8);
    EXPECT_EQ(c[POSIX_FILE_ALIGNMENT], 4096);
    EXPECT_DOUBLE_EQ(r.b.fcounters[POSIX_F_MAX_READ_TIME], 5.0);
    EXPECT_EQ(c[POSIX_MAX_READ_TIME_SIZE], 50);
    EXPECT_DOUBLE_EQ(r.b.fcounters[POSIX_F_MAX_WRITE_TIME], 3.0);
    EXPECT_EQ(c[POSIX_MAX_WRITE_TIME_SIZE], 30);
}

// Only the process that created the file opened it with a mode; the others'
// copies hold 0, whichever order the copies fold in.
TEST(PosixReduction, TheCreatorsModeWins)
{
    // The equal pair shows that modes are not added: 0600 and 0600 must stay 0600, where a sum
    // would give 01400.
    struct {
        int64_t incoming, kept, reduced;
    } cases[] = {{0644, 0, 0644}, {0, 0644, 0644}, {0, 0, 0}, {0600, 0600, 0600}};
    for (const auto &t : cases) {
        // A fresh pair for each row, because the reduction writes its result into b.
        reduce_fixture r;
        r.a.counters[POSIX_MODE] = t.incoming;
        r.b.counters[POSIX_MODE] = t.kept;
        korvane_reduce_record(&posix_record_layout, &r.a, &r.b);
        // Prints the modes in octal, as they are written in the table.
        EXPECT_EQ(r.b.counters[POSIX_MODE], t.reduced) << std::oct << t.incoming << " " << t.kept;
    }
}

// Start times take the earlier value that is set, end times the later one, and durations add up. A
// plain minimum would turn the close times 9.0 and 0 into 0, as if the file had not been closed.
TEST(PosixReduction, TimesAndMostCommonValues)
{
    reduce_fixture r;
    double *fa = r.a.fcounters, *fb = r.b.fcounters;
    // a opened first but b never closed; b wrote last.
    fa[POSIX_F_OPEN_START_TIMESTAMP] = 1.0;
    fb[POSIX_F_OPEN_START_TIMESTAMP] = 2.0;
    fa[POSIX_F_CLOSE_START_TIMESTAMP] = 9.0;
    fa[POSIX_F_WRITE_END_TIMESTAMP] = 5.0;
    fb[POSIX_F_WRITE_END_TIMESTAMP] = 7.0;
    fa[POSIX_F_READ_TIME] = 0.5;
    fb[POSIX_F_READ_TIME] = 0.25;
    fa[POSIX_F_META_TIME] = 1.0;
    fb[POSIX_F_META_TIME] = 2.0;
    // Strides: a mostly 4096, b mostly 8; access sizes overlap.
    int64_t *a = r.a.counters, *b = r.b.counters;
    a[POSIX_STRIDE1_STRIDE] = 4096;
    a[POSIX_STRIDE1_COUNT] = 10;
    // Stride 8 sits in a's second slot and in b's first, so slots must be matched by value, not by
    // position. Its counts 1 and 12 make 13, which puts it ahead of 4096 with 10.
    a[POSIX_STRIDE2_STRIDE] = 8;
    a[POSIX_STRIDE2_COUNT] = 1;
    b[POSIX_STRIDE1_STRIDE] = 8;
    b[POSIX_STRIDE1_COUNT] = 12;
    a[POSIX_ACCESS1_ACCESS] = 100;
    a[POSIX_ACCESS1_COUNT] = 3;
    b[POSIX_ACCESS1_ACCESS] = 100;
    b[POSIX_ACCESS1_COUNT] = 4;
    b[POSIX_ACCESS2_ACCESS] = 7;
    b[POSIX_ACCESS2_COUNT] = 2;

    korvane_reduce_record(&posix_record_layout, &r.a, &r.b);
    EXPECT_DOUBLE_EQ(fb[POSIX_F_OPEN_START_TIMESTAMP], 1.0);
    EXPECT_DOUBLE_EQ(fb[POSIX_F_CLOSE_START_TIMESTAMP], 9.0); // 0 is "never"
    EXPECT_DOUBLE_EQ(fb[POSIX_F_WRITE_END_TIMESTAMP], 7.0);
    EXPECT_DOUBLE_EQ(fb[POSIX_F_READ_TIME], 0.75);
    EXPECT_DOUBLE_EQ(fb[POSIX_F_META_TIME], 3.0);
    const int64_t *c = r.b.counters;
    EXPECT_EQ(c[POSIX_STRIDE1_STRIDE], 8);
    EXPECT_EQ(c[POSIX_STRIDE1_COUNT], 13);
    EXPECT_EQ(c[POSIX_STRIDE2_STRIDE], 4096);
    EXPECT_EQ(c[POSIX_STRIDE2_COUNT], 10);
    EXPECT_EQ(c[POSIX_ACCESS1_ACCESS], 100);
    EXPECT_EQ(c[POSIX_ACCESS1_COUNT], 7);
    EXPECT_EQ(c[POSIX_ACCESS2_ACCESS], 7);
    EXPECT_EQ(c[POSIX_ACCESS2_COUNT], 2);
}

// Shared files of many processes sum their most common values' counts past
// 2^31: the sums stay exact and rank as numbers.
TEST(PosixReduction, MostCommonCountsSumPast32Bits)
{
    reduce_fixture r;
    int64_t *a = r.a.counters, *b = r.b.counters;
    // Widened before the arithmetic, so that many + 10 and 2 * many are computed in 64 bits.
    const int64_t many = (int64_t)INT_MAX;
    a[POSIX_ACCESS1_ACCESS] = b[POSIX_ACCESS1_ACCESS] = 8;
    a[POSIX_ACCESS1_COUNT] = b[POSIX_ACCESS1_COUNT] = many;
    a[POSIX_ACCESS2_ACCESS] = 4096;
    a[POSIX_ACCESS2_COUNT] = 3;
    a[POSIX_STRIDE1_STRIDE] = 8;
    a[POSIX_STRIDE1_COUNT] = many + 10;
    b[POSIX_STRIDE1_STRIDE] = 16;
    b[POSIX_STRIDE1_COUNT] = many + 20;

    korvane_reduce_record(&posix_record_layout, &r.a, &r.b);
    const int64_t *c = r.b.counters;
    EXPECT_EQ(c[POSIX_ACCESS1_ACCESS], 8);
    EXPECT_EQ(c[POSIX_ACCESS1_COUNT], 2 * many);
    EXPECT_EQ(c[POSIX_ACCESS2_ACCESS], 4096);
    EXPECT_EQ(c[POSIX_ACCESS2_COUNT], 3);
    // Two different strides, so nothing is added up: b's 16 leads by 10 counts, and a's 8 takes
    // the second slot.
    EXPECT_EQ(c[POSIX_STRIDE1_STRIDE], 16);
    EXPECT_EQ(c[POSIX_STRIDE1_COUNT], many + 20);
    EXPECT_EQ(c[POSIX_STRIDE2_STRIDE], 8);
    EXPECT_EQ(c[POSIX_STRIDE2_COUNT], many + 10);
}

} // namespace
