// The record reduction operator of the MPI-IO module, driven directly with
// crafted records: every rule by which two processes' records of one shared
// file become one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "korvane-mpiio-log-format.h"
#include "korvane-mpiio.h"

// The module's wrappers reach MPI through these names, which only the linker
// options of an instrumented program provide. Nothing here calls a wrapper.
#define MPIIO_STAND_IN(call)                                                                       \
    extern "C" int __real_PMPI_File_##call(void)                                                   \
    {                                                                                              \
        return MPI_ERR_OTHER;                                                                      \
    }
// Feeds pairs of hand-built records to mpiio_record_reduction_op and compares the merged record
// with values worked out by hand. Each test starts from zeroed records, sets just the counters its
// rule concerns, and folds them through a helper that works on copies, so one pair can be folded
// in both orders. The order matters: the operator settles ties and the mode by which operand is
// incoming and which is in-out. The tests share no state. The definitions generated here exist for
// the linker, and each returns an MPI error.
MPIIO_STAND_IN(open)
MPIIO_STAND_IN(close)
MPIIO_STAND_IN(sync)
MPIIO_STAND_IN(set_view)
MPIIO_STAND_IN(read)
MPIIO_STAND_IN(write)
MPIIO_STAND_IN(read_at)
MPIIO_STAND_IN(write_at)
MPIIO_STAND_IN(read_all)
MPIIO_STAND_IN(write_all)
MPIIO_STAND_IN(read_at_all)
MPIIO_STAND_IN(write_at_all)
MPIIO_STAND_IN(read_shared)
MPIIO_STAND_IN(write_shared)
MPIIO_STAND_IN(read_ordered)
MPIIO_STAND_IN(write_ordered)
MPIIO_STAND_IN(read_all_begin)
MPIIO_STAND_IN(write_all_begin)
MPIIO_STAND_IN(read_at_all_begin)
MPIIO_STAND_IN(write_at_all_begin)
MPIIO_STAND_IN(read_ordered_begin)
MPIIO_STAND_IN(write_ordered_begin)
MPIIO_STAND_IN(iread)
MPIIO_STAND_IN(iwrite)
MPIIO_STAND_IN(iread_at)
MPIIO_STAND_IN(iwrite_at)
MPIIO_STAND_IN(iread_shared)
MPIIO_STAND_IN(iwrite_shared)

namespace
{

// Zeroes the whole record, so a counter the test leaves alone adds nothing to a sum. The timestamp
// and access-size tests also depend on this, because there zero means that nothing was recorded.
korvane_mpiio_file blank(korvane_record_id id, int64_t rank)
{
    korvane_mpiio_file rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.base_rec.id = id;
    rec.base_rec.rank = rank;
    return rec;
}

// Folds `in` into `inout` the way MPI presents them to the operator.
korvane_mpiio_file reduce(const korvane_mpiio_file &in, korvane_mpiio_file inout)
{
    // The operator takes non-const pointers, so the incoming record is copied, and `inout` is
    // already a by-value copy. Callers can therefore reuse both operands after the call.
    korvane_mpiio_file incoming = in;
    // The length counts whole records, not bytes, even though the datatype handed over is
    // MPI_BYTE.
    int len = 1;
    MPI_Datatype dt = MPI_BYTE;
    mpiio_record_reduction_op(&incoming, &inout, &len, &dt);
    return inout;
}

// Fills slots from the first one on, relying on the four ACCESS counters and the four COUNT
// counters each being consecutive. Pass at most four pairs, as there is no bounds check; slots not
// named keep their previous values.
void set_access(korvane_mpiio_file &rec, std::initializer_list<std::pair<int64_t, int64_t>> slots)
{
    int i = 0;
    for (auto [value, count] : slots) {
        rec.counters[MPIIO_ACCESS1_ACCESS + i] = value;
        rec.counters[MPIIO_ACCESS1_COUNT + i] = count;
        i++;
    }
}

// Returns all four slots in stored order, empty ones as {0, 0}, so a comparison checks the ranking
// and the unused tail as well as the values.
std::vector<std::pair<int64_t, int64_t>> access_of(const korvane_mpiio_file &rec)
{
    std::vector<std::pair<int64_t, int64_t>> slots;
    for (int i = 0; i < 4; i++)
        slots.emplace_back(rec.counters[MPIIO_ACCESS1_ACCESS + i],
                           rec.counters[MPIIO_ACCESS1_COUNT + i]);
    return slots;
}

} // namespace

TEST(MpiioReduction, SumsCountersBytesHistogramsAndTimes)
{
    korvane_mpiio_file a = blank(7, 0), b = blank(7, 1);
    // The two sides differ by a factor of 100 and every index has its own value, so a skipped,
    // copied or misplaced counter cannot pass. For i = 3 the operands are 4 and 400, and the sum
    // must be 404.
    for (int i = MPIIO_INDEP_OPENS; i <= MPIIO_VIEWS; i++) {
        a.counters[i] = i + 1;
        b.counters[i] = 100 * (i + 1);
    }
    for (int i = MPIIO_SIZE_READ_AGG_0_100; i <= MPIIO_SIZE_WRITE_AGG_1G_PLUS; i++) {
        a.counters[i] = i;
        b.counters[i] = 1000 + i;
    }
    a.counters[MPIIO_BYTES_READ] = 5;
    b.counters[MPIIO_BYTES_READ] = 6;
    // Too large for 32 bits: 3 * 2^40 plus 2^40 must give 2^42, which a sum narrowed to 32 bits
    // would turn into 0.
    a.counters[MPIIO_BYTES_WRITTEN] = int64_t{3} << 40;
    b.counters[MPIIO_BYTES_WRITTEN] = int64_t{1} << 40;
    a.counters[MPIIO_RW_SWITCHES] = 2;
    b.counters[MPIIO_RW_SWITCHES] = 3;
    // These times are exact binary fractions, so their sums are exact too and can be compared with
    // EXPECT_EQ.
    a.fcounters[MPIIO_F_READ_TIME] = 1.25;
    b.fcounters[MPIIO_F_READ_TIME] = 2.5;
    a.fcounters[MPIIO_F_WRITE_TIME] = 0.5;
    b.fcounters[MPIIO_F_WRITE_TIME] = 0.25;
    a.fcounters[MPIIO_F_META_TIME] = 4.0;
    b.fcounters[MPIIO_F_META_TIME] = 1.0;
    // One variance field is set on each side, so a value leaking through from either operand would
    // show up as 9.0.
    a.fcounters[MPIIO_F_VARIANCE_RANK_TIME] = 9.0;
    b.fcounters[MPIIO_F_VARIANCE_RANK_BYTES] = 9.0;

    const korvane_mpiio_file r = reduce(a, b);
    EXPECT_EQ(r.base_rec.id, 7u);
    EXPECT_EQ(r.base_rec.rank, -1);
    for (int i = MPIIO_INDEP_OPENS; i <= MPIIO_VIEWS; i++)
        EXPECT_EQ(r.counters[i], 101 * (i + 1)) << "counter " << i;
    for (int i = MPIIO_SIZE_READ_AGG_0_100; i <= MPIIO_SIZE_WRITE_AGG_1G_PLUS; i++)
        EXPECT_EQ(r.counters[i], 1000 + 2 * i) << "counter " << i;
    EXPECT_EQ(r.counters[MPIIO_BYTES_READ], 11);
    EXPECT_EQ(r.counters[MPIIO_BYTES_WRITTEN], int64_t{4} << 40);
    EXPECT_EQ(r.counters[MPIIO_RW_SWITCHES], 5);
    EXPECT_EQ(r.fcounters[MPIIO_F_READ_TIME], 3.75);
    EXPECT_EQ(r.fcounters[MPIIO_F_WRITE_TIME], 0.75);
    EXPECT_EQ(r.fcounters[MPIIO_F_META_TIME], 5.0);
    // Filled in afterwards by the variance step, never carried over.
    EXPECT_EQ(r.fcounters[MPIIO_F_VARIANCE_RANK_TIME], 0.0);
    EXPECT_EQ(r.fcounters[MPIIO_F_VARIANCE_RANK_BYTES], 0.0);
}

TEST(MpiioReduction, ModeIsTheIncomingRecords)
{
    korvane_mpiio_file a = blank(1, 0), b = blank(1, 1);
    a.counters[MPIIO_MODE] = 9;
    b.counters[MPIIO_MODE] = 2;
    // Folding in both orders rules out a maximum, a minimum or a sum, each of which would give the
    // same answer twice.
    EXPECT_EQ(reduce(a, b).counters[MPIIO_MODE], 9);
    EXPECT_EQ(reduce(b, a).counters[MPIIO_MODE], 2);
}

TEST(MpiioReduction, StartIsTheEarliestNonZeroAndEndTheLatest)
{
    // A zero start means no such call happened, so a plain minimum would be wrong: 0.0 and 3.5
    // must give 3.5. Only when both sides are zero does the result stay zero.
    struct {
        double in, inout, start;
    } const cases[] = {
        {0.0, 3.5, 3.5}, {3.5, 0.0, 3.5}, {1.5, 3.5, 1.5}, {3.5, 1.5, 1.5}, {0.0, 0.0, 0.0},
    };
    for (const auto &c : cases) {
        for (int i = MPIIO_F_OPEN_START_TIMESTAMP; i <= MPIIO_F_CLOSE_START_TIMESTAMP; i++) {
            korvane_mpiio_file a = blank(1, 0), b = blank(1, 1);
            a.fcounters[i] = c.in;
            b.fcounters[i] = c.inout;
            EXPECT_EQ(reduce(a, b).fcounters[i], c.start)
                << "floating counter " << i << " of " << c.in << " and " << c.inout;
        }
    }
    // End times need no exception for zero, since a plain maximum already prefers any positive
    // time.
    for (int i = MPIIO_F_OPEN_END_TIMESTAMP; i <= MPIIO_F_CLOSE_END_TIMESTAMP; i++) {
        korvane_mpiio_file a = blank(1, 0), b = blank(1, 1);
        a.fcounters[i] = 2.0;
        b.fcounters[i] = 7.0;
        EXPECT_EQ(reduce(a, b).fcounters[i], 7.0) << "floating counter " << i;
        EXPECT_EQ(reduce(b, a).fcounters[i], 7.0) << "floating counter " << i;
    }
}

TEST(MpiioReduction, SlowestCallKeepsItsSize)
{
    struct {
        int time, size;
    } const pairs[] = {{MPIIO_F_MAX_READ_TIME, MPIIO_MAX_READ_TIME_SIZE},
                       {MPIIO_F_MAX_WRITE_TIME, MPIIO_MAX_WRITE_TIME_SIZE}};
    for (const auto &p : pairs) {
        korvane_mpiio_file a = blank(1, 0), b = blank(1, 1);
        a.fcounters[p.time] = 0.5;
        a.counters[p.size] = 4096;
        b.fcounters[p.time] = 0.25;
        b.counters[p.size] = 8;
        // Both orders must keep 4096, the size that belongs to the 0.5 second call, whichever side
        // it arrives on.
        for (const auto &r : {reduce(a, b), reduce(b, a)}) {
            EXPECT_EQ(r.fcounters[p.time], 0.5);
            EXPECT_EQ(r.counters[p.size], 4096);
        }
        // Equal times: the in-out pair stays.
        b.fcounters[p.time] = 0.5;
        // This also shows that the size follows the time and is not a maximum of its own: on a tie
        // the in-out size 8 stays although 4096 is larger.
        EXPECT_EQ(reduce(a, b).counters[p.size], 8);
        EXPECT_EQ(reduce(b, a).counters[p.size], 4096);
    }
}

TEST(MpiioReduction, FastestAndSlowestProcess)
{
    // What the reduction callback puts into every process's record before
    // reducing: the process itself is both fastest and slowest.
    auto process = [](int64_t rank, int64_t bytes, double time) {
        korvane_mpiio_file rec = blank(3, rank);
        rec.counters[MPIIO_FASTEST_RANK] = rec.counters[MPIIO_SLOWEST_RANK] = rank;
        rec.counters[MPIIO_FASTEST_RANK_BYTES] = rec.counters[MPIIO_SLOWEST_RANK_BYTES] = bytes;
        rec.fcounters[MPIIO_F_FASTEST_RANK_TIME] = rec.fcounters[MPIIO_F_SLOWEST_RANK_TIME] = time;
        return rec;
    };
    // Rank, bytes and time must move together. Process 0 wins fastest with 100 bytes in 2.0, and
    // process 1 takes slowest with 200 bytes in 5.0.
    const korvane_mpiio_file p0 = process(0, 100, 2.0), p1 = process(1, 200, 5.0);
    for (const auto &r : {reduce(p0, p1), reduce(p1, p0)}) {
        EXPECT_EQ(r.counters[MPIIO_FASTEST_RANK], 0);
        EXPECT_EQ(r.counters[MPIIO_FASTEST_RANK_BYTES], 100);
        EXPECT_EQ(r.fcounters[MPIIO_F_FASTEST_RANK_TIME], 2.0);
        EXPECT_EQ(r.counters[MPIIO_SLOWEST_RANK], 1);
        EXPECT_EQ(r.counters[MPIIO_SLOWEST_RANK_BYTES], 200);
        EXPECT_EQ(r.fcounters[MPIIO_F_SLOWEST_RANK_TIME], 5.0);
    }
    // Equal times: the in-out operand's process is both.
    const korvane_mpiio_file q0 = process(0, 100, 3.0), q1 = process(1, 200, 3.0);
    // Here q1 is the in-out operand, so rank 1 and its 200 bytes must fill both roles.
    const korvane_mpiio_file r = reduce(q0, q1);
    EXPECT_EQ(r.counters[MPIIO_FASTEST_RANK], 1);
    EXPECT_EQ(r.counters[MPIIO_SLOWEST_RANK], 1);
    EXPECT_EQ(r.counters[MPIIO_FASTEST_RANK_BYTES], 200);
}

TEST(MpiioReduction, MergesTheFourMostCommonAccessSizes)
{
    using slots = std::vector<std::pair<int64_t, int64_t>>;
    // Both sides' slots are pooled, counts of equal sizes added, and the result ranked by count,
    // then by size, both descending. In the third case six sizes compete with counts 6, 5, 4, 3, 2
    // and 1, so sizes 6 and 5 drop out.
    struct {
        const char *what;
        std::initializer_list<std::pair<int64_t, int64_t>> in, inout;
        slots merged;
    } const cases[] = {
        {"a size on both sides adds up",
         {{4096, 10}},
         {{4096, 7}, {512, 9}},
         {{4096, 17}, {512, 9}, {0, 0}, {0, 0}}},
        {"the in-out side counts too",
         {{512, 9}},
         {{4096, 10}, {512, 9}},
         {{512, 18}, {4096, 10}, {0, 0}, {0, 0}}},
        {"only four survive, largest counts first",
         {{1, 5}, {2, 4}, {3, 3}},
         {{4, 6}, {5, 1}, {6, 2}},
         {{4, 6}, {1, 5}, {2, 4}, {3, 3}}},
        {"equal counts rank the larger size first",
         {{8, 2}, {4, 1}},
         {{16, 2}},
         {{16, 2}, {8, 2}, {4, 1}, {0, 0}}},
        {"nothing on either side", {}, {}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const auto &c : cases) {
        korvane_mpiio_file a = blank(1, 0), b = blank(1, 1);
        set_access(a, c.in);
        set_access(b, c.inout);
        EXPECT_EQ(access_of(reduce(a, b)), c.merged) << c.what;
    }
}

TEST(MpiioReduction, CombinesEveryElementOfAnArray)
{
    // Calls the operator directly because the helper always passes a length of one. Distinct ids
    // and sums per element, such as 2 + 20 = 22 for the last, expose a loop that stops early or
    // mixes up elements.
    korvane_mpiio_file in[3], inout[3];
    for (int i = 0; i < 3; i++) {
        in[i] = blank(10 + i, 0);
        inout[i] = blank(10 + i, 1);
        in[i].counters[MPIIO_INDEP_WRITES] = i;
        inout[i].counters[MPIIO_INDEP_WRITES] = 10 * i;
    }
    int len = 3;
    MPI_Datatype dt = MPI_BYTE;
    mpiio_record_reduction_op(in, inout, &len, &dt);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(inout[i].base_rec.id, korvane_record_id(10 + i));
        EXPECT_EQ(inout[i].base_rec.rank, -1);
        EXPECT_EQ(inout[i].counters[MPIIO_INDEP_WRITES], 11 * i);
        EXPECT_EQ(in[i].base_rec.rank, 0) << "the incoming records are left alone";
    }
}
