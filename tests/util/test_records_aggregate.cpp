// Aggregation of counter records: each kind's rule table checked counter by
// counter against a table written from the record formats, then the shared
// rules (variance, fastest and slowest process, top-four merge, clamped sums)
// with their worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvane-bgq-logutils.h"
#include "korvane-hdf5-logutils.h"
#include "korvane-mpiio-logutils.h"
#include "korvane-posix-logutils.h"
#include "korvane-stdio-logutils.h"
#include "records-kinds.h"

using namespace records_test;

namespace
{

// Record buffers as the merge tool uses them: room for the record and the
// 48 bytes of variance state behind it.
struct record_buffer {
    // The record and the state behind it start as zeros, which the tests rely on for an aggregate
    // that has not taken a record yet. The size comes from the kind, so one type can hold records
    // of different formats.
    explicit record_buffer(const kind_case &k) : bytes(k.rec_size + 48, 0) {}
    std::vector<unsigned char> bytes;
    unsigned char *data() { return bytes.data(); }
};

// A process's time is the sum of its read, write and metadata times; the fastest, slowest and
// variance expectations are all built on it. It needs a kind whose three time indices are valid,
// so EveryCounterFollowsItsKindsRule tests read_time >= 0 before calling it.
double time_of(const kind_case &k, const void *rec)
{
    return fcounter_of(k, rec, k.read_time) + fcounter_of(k, rec, k.write_time) +
           fcounter_of(k, rec, k.meta_time);
}

// Each count is converted before the addition, so the sum is formed in double. The callers that
// compare it with an integer counter cast it back, which is exact for the small values used here.
double bytes_of(const kind_case &k, const void *rec)
{
    return static_cast<double>(counter_of(k, rec, k.bytes_read)) +
           static_cast<double>(counter_of(k, rec, k.bytes_written));
}

// Two records whose values tell every rule apart: for each counter the first
// is larger than the second, both positive, so sum, max, last and first start
// all give different results. The common-value slots hold the worked example
// (A, 10), (B, 5) and (A, 3), (C, 7).
void fill_pair(const kind_case &k, unsigned char *r1, unsigned char *r2)
{
    // Both records start from the same sample, so whatever lies outside the counters is identical.
    // The ranks are then set apart, 4 and 9, so that a fastest or slowest rank names exactly one
    // of the two.
    std::vector<unsigned char> a = sample_record(k, 0);
    std::memcpy(r1, a.data(), k.rec_size);
    std::memcpy(r2, a.data(), k.rec_size);
    reinterpret_cast<korvane_base_record *>(r1)->rank = 4;
    reinterpret_cast<korvane_base_record *>(r2)->rank = 9;
    for (int i = 0; i < k.counters; i++) {
        // Counter 7, for example, is 107 in the first record and 57 in the second: a sum gives
        // 164, a maximum 107 and a last value 57, so a counter handled by the wrong one of these
        // rules shows up.
        set_counter(k, r1, i, 100 + i);
        set_counter(k, r2, i, 50 + i);
    }
    for (int i = 0; i < k.fcounters; i++) {
        // The constant step of 5.25 makes the second process the faster one: with three times per
        // process the totals differ by 15.75, whatever the indices are. The expected time variance
        // is therefore 15.75 squared over 4, or 62.015625.
        set_fcounter(k, r1, i, 10.5 + i);
        set_fcounter(k, r2, i, 5.25 + i);
    }
    // The loops above also wrote into the common-value slots. They are emptied first, so that only
    // the two entries placed by put take part in the merge and slots 3 and 4 start out unused.
    for (const top_four_group &g : k.top_fours) {
        for (int j = 0; j < 4; j++) {
            for (int w = 0; w < g.width; w++) {
                set_counter(k, r1, g.values + j * g.width + w, 0);
                set_counter(k, r2, g.values + j * g.width + w, 0);
            }
            set_counter(k, r1, g.counts + j, 0);
            set_counter(k, r2, g.counts + j, 0);
        }
        // A value may span several counters (g.width), laid out value after value, while its count
        // is a single counter in a separate run. Value 3 at width 2 becomes 300, 301, so a merge
        // that moves only part of a group leaves a visible mismatch.
        auto put = [&](unsigned char *r, int slot, int64_t value, int64_t count) {
            for (int w = 0; w < g.width; w++)
                set_counter(k, r, g.values + slot * g.width + w, value * 100 + w);
            set_counter(k, r, g.counts + slot, count);
        };
        put(r1, 0, 1, 10); // A
        put(r1, 1, 2, 5);  // B
        put(r2, 0, 1, 3);  // A
        put(r2, 1, 3, 7);  // C
    }
}

TEST(RecordAggregate, EveryCounterFollowsItsKindsRule)
{
    for (const kind_case &k : counter_kinds()) {
        if (k.int_rules.empty()) continue; // BG/Q: its own test below
        SCOPED_TRACE(k.label);
        record_buffer r1(k), r2(k), agg(k);
        fill_pair(k, r1.data(), r2.data());
        // The inputs are saved before any folding, because the fold clears common-value slots in
        // the incoming record and r1's buffer is reused for the second record. The expectations
        // below are computed from these copies.
        const std::vector<unsigned char> in1(r1.bytes), in2(r2.bytes);
        k.funcs->log_agg_records(r1.data(), agg.data(), 1);
        // The state travels in the buffer the caller passes every record
        // through: fold the second record through the first one's buffer.
        std::memcpy(r1.data(), in2.data(), k.rec_size);
        // Only rec_size bytes were copied over r1, so the 48 bytes behind the record still hold
        // what the first call left there. Passing r2's own buffer instead would hand the function
        // zeroed state and give a wrong variance.
        k.funcs->log_agg_records(r1.data(), agg.data(), 0);

        const unsigned char *a = in1.data(), *b = in2.data();
        // Kinds without per-process times have a negative read_time index. Their totals stay 0 and
        // are not looked at, since no rule in their tables asks for them.
        const bool has_process = k.read_time >= 0;
        const double t1 = has_process ? time_of(k, a) : 0, t2 = has_process ? time_of(k, b) : 0;
        const double b1 = has_process ? bytes_of(k, a) : 0, b2 = has_process ? bytes_of(k, b) : 0;
        // Both comparisons are strict, so on a tie the first record counts as both fastest and
        // slowest. With the values from fill_pair, fast is the second record (rank 9) and slow the
        // first (rank 4).
        const unsigned char *fast = t2 < t1 ? b : a, *slow = t2 > t1 ? b : a;
        auto rank_of = [](const unsigned char *r) {
            return reinterpret_cast<const korvane_base_record *>(r)->rank;
        };

        for (int i = 0; i < k.counters; i++) {
            SCOPED_TRACE("counter " + std::string(k.counter_names[i]));
            const int64_t x = counter_of(k, a, i), y = counter_of(k, b, i);
            const int64_t got = counter_of(k, agg.data(), i);
            switch (k.int_rules[i]) {
            case rule::sum:
            case rule::clamped_sum:
                EXPECT_EQ(got, x + y);
                break;
            case rule::last:
                EXPECT_EQ(got, y);
                break;
            case rule::max:
                EXPECT_EQ(got, std::max(x, y));
                break;
            // Both inputs are positive, 100 + i and 50 + i, yet the result is 1: a flag records
            // that a positive value was seen and does not add or copy it.
            case rule::flag:
                EXPECT_EQ(got, 1);
                break;
            // The size belongs to the slowest single operation, so it must come from the record
            // with the larger time, not from the one with the larger size. slowest_ops pairs the
            // index of that time with the index of the size it governs.
            case rule::slowest_size: {
                int time_index = -1;
                for (const auto &op : k.slowest_ops)
                    if (op.second == i) time_index = op.first;
                // A size counter with no partner in slowest_ops would index the fcounters with -1,
                // so the test stops here instead of going on.
                ASSERT_GE(time_index, 0);
                const bool second_slower =
                    fcounter_of(k, b, time_index) > fcounter_of(k, a, time_index);
                EXPECT_EQ(got, second_slower ? y : x);
                break;
            }
            case rule::fastest_rank:
                EXPECT_EQ(got, rank_of(fast));
                break;
            case rule::slowest_rank:
                EXPECT_EQ(got, rank_of(slow));
                break;
            case rule::fastest_bytes:
                // The byte count must come from the same record as the rank: the fastest process's
                // own bytes, not the smaller or larger of the two totals.
                EXPECT_EQ(got, static_cast<int64_t>(fast == a ? b1 : b2));
                break;
            case rule::slowest_bytes:
                EXPECT_EQ(got, static_cast<int64_t>(slow == a ? b1 : b2));
                break;
            case rule::top_value:
            case rule::top_count:
                break; // checked as a whole below
            // A counter whose rule this switch does not know fails the test, so a new rule in the
            // table cannot go unchecked.
            default:
                ADD_FAILURE() << "no rule for this counter in the test table";
            }
        }
        for (int i = 0; i < k.fcounters; i++) {
            SCOPED_TRACE("fcounter " + std::string(k.fcounter_names[i]));
            const double x = fcounter_of(k, a, i), y = fcounter_of(k, b, i);
            const double got = fcounter_of(k, agg.data(), i);
            switch (k.float_rules[i]) {
            case rule::sum:
                EXPECT_DOUBLE_EQ(got, x + y);
                break;
            case rule::first_start:
                EXPECT_EQ(got, std::min(x, y));
                break;
            case rule::last_end:
            case rule::slowest_time:
                EXPECT_EQ(got, std::max(x, y));
                break;
            case rule::fastest_time:
                // This is the smaller of the two process totals, not the smallest value of this
                // fcounter: the slot is an output, and what the incoming records hold in it plays
                // no part.
                EXPECT_EQ(got, std::min(t1, t2));
                break;
            case rule::slowest_process_time:
                EXPECT_EQ(got, std::max(t1, t2));
                break;
            case rule::variance_time:
                // With two values each lies half their difference from the mean, so the population
                // variance is that half squared. The comparison allows a few units of rounding,
                // since the aggregate reaches the value by a running calculation.
                EXPECT_DOUBLE_EQ(got, (t1 - t2) * (t1 - t2) / 4);
                break;
            case rule::variance_bytes:
                EXPECT_DOUBLE_EQ(got, (b1 - b2) * (b1 - b2) / 4);
                break;
            default:
                ADD_FAILURE() << "no rule for this fcounter in the test table";
            }
        }
        // Common values: (A, 10), (B, 5) with (A, 3), (C, 7) folded in gives
        // (A, 13), (C, 7), (B, 5), and the merged slots of the incoming record
        // are cleared.
        for (const top_four_group &g : k.top_fours) {
            // The values are in put's units, so 3 stands for the group 300, 301 and so on, and 0
            // for an empty slot with all its counters zero. The order is by falling count: 13, 7,
            // 5.
            const int64_t want_value[4] = {1, 3, 2, 0}, want_count[4] = {13, 7, 5, 0};
            for (int j = 0; j < 4; j++) {
                SCOPED_TRACE("slot " + std::to_string(j));
                for (int w = 0; w < g.width; w++)
                    EXPECT_EQ(counter_of(k, agg.data(), g.values + j * g.width + w),
                              want_value[j] ? want_value[j] * 100 + w : 0);
                EXPECT_EQ(counter_of(k, agg.data(), g.counts + j), want_count[j]);
            }
            // r1's buffer now holds the second record, whose first slot was A. A was already in
            // the aggregate, so its count moved there and the slot was emptied, which keeps it
            // from being counted again as a new value.
            EXPECT_EQ(counter_of(k, r1.data(), g.values), 0);
            EXPECT_EQ(counter_of(k, r1.data(), g.counts), 0);
        }
    }
}

// Sums and clamped sums agree on counted values; they differ on counters that
// no folded record had (-1): a clamped sum stays -1, a plain sum adds up.
TEST(RecordAggregate, SumsAndClampedSumsOfMissingCounters)
{
    for (const kind_case &k : counter_kinds()) {
        if (k.int_rules.empty()) continue;
        SCOPED_TRACE(k.label);
        record_buffer r(k), agg(k);
        for (int n = 0; n < 2; n++) {
            // The record is refilled before each call because a fold may write to the record it is
            // given. The aggregate starts at 0, so two plain additions of -1 give -2, while a
            // clamped sum is held at -1.
            for (int i = 0; i < k.counters; i++)
                set_counter(k, r.data(), i, -1);
            k.funcs->log_agg_records(r.data(), agg.data(), n == 0);
        }
        for (int i = 0; i < k.counters; i++) {
            if (k.int_rules[i] == rule::sum) {
                EXPECT_EQ(counter_of(k, agg.data(), i), -2) << k.counter_names[i];
            } else if (k.int_rules[i] == rule::clamped_sum) {
                EXPECT_EQ(counter_of(k, agg.data(), i), -1) << k.counter_names[i];
            }
        }
    }
}

// A single record folded into a zeroed aggregate with init_flag set yields
// that record's values in the summed, first-start, last-end, slowest and
// per-process counters, and variances of 0.
TEST(RecordAggregate, OneRecordAggregatesToItself)
{
    for (const kind_case &k : counter_kinds()) {
        if (k.int_rules.empty()) continue;
        SCOPED_TRACE(k.label);
        record_buffer r(k), agg(k);
        std::vector<unsigned char> in = sample_record(k, 3);
        std::memcpy(r.data(), in.data(), k.rec_size);
        k.funcs->log_agg_records(r.data(), agg.data(), 1);
        for (int i = 0; i < k.counters; i++) {
            SCOPED_TRACE(k.counter_names[i]);
            const rule ru = k.int_rules[i];
            // The merge orders slots by count and joins repeated values, so a slot need not hold
            // what the same slot of the input held. TopFourMerge checks these counters instead.
            if (ru == rule::top_value || ru == rule::top_count) continue;
            if (ru == rule::flag) {
                EXPECT_EQ(counter_of(k, agg.data(), i), 1);
            } else if (ru == rule::fastest_rank || ru == rule::slowest_rank) {
                // Sample number 3 is expected to carry rank 6. With a single record the same
                // process is both fastest and slowest.
                EXPECT_EQ(counter_of(k, agg.data(), i), 3 + 3);
            } else if (ru == rule::fastest_bytes || ru == rule::slowest_bytes) {
                EXPECT_EQ(counter_of(k, agg.data(), i),
                          static_cast<int64_t>(bytes_of(k, in.data())));
            } else {
                // Sum, clamped sum, last value, maximum and slowest size all give the record's own
                // value here, because the aggregate they are combined with is zero.
                EXPECT_EQ(counter_of(k, agg.data(), i), counter_of(k, in.data(), i));
            }
        }
        for (int i = 0; i < k.fcounters; i++) {
            SCOPED_TRACE(k.fcounter_names[i]);
            const rule ru = k.float_rules[i];
            // One value does not deviate from its own mean, so the result must be exactly 0,
            // without a rounding allowance.
            if (ru == rule::variance_time || ru == rule::variance_bytes) {
                EXPECT_EQ(fcounter_of(k, agg.data(), i), 0.0);
            } else if (ru == rule::fastest_time || ru == rule::slowest_process_time) {
                EXPECT_DOUBLE_EQ(fcounter_of(k, agg.data(), i), time_of(k, in.data()));
            } else {
                EXPECT_EQ(fcounter_of(k, agg.data(), i), fcounter_of(k, in.data(), i));
            }
        }
    }
}

// ---- the shared rules with their worked examples ----

TEST(RecordAggregate, VarianceOfTwoTimesIsHalfTheirDifferenceSquared)
{
    struct variance_case {
        double t1, t2;
        int64_t b1, b2;
    };
    // For times 1 and 3 the variance is (2 / 2) squared, or 1, and for bytes 10 and 30 it is 100.
    // The second pair checks that equal processes give 0, and the last one a byte difference of
    // 2^30, whose variance is 2^58.
    const variance_case cases[] = {{1.0, 3.0, 10, 30}, {0.5, 0.5, 7, 7}, {100.25, 2.0, 0, 1 << 30}};
    for (const variance_case &c : cases) {
        korvane_mpiio_file r[2] = {};
        unsigned char buf[sizeof(korvane_mpiio_file) + 48] = {};
        korvane_mpiio_file agg{};
        // Only one of the three times and one of the two byte counts is set, so the process totals
        // equal c.t1, c.t2, c.b1 and c.b2 directly.
        r[0].fcounters[MPIIO_F_WRITE_TIME] = c.t1;
        r[1].fcounters[MPIIO_F_WRITE_TIME] = c.t2;
        r[0].counters[MPIIO_BYTES_READ] = c.b1;
        r[1].counters[MPIIO_BYTES_READ] = c.b2;
        for (int i = 0; i < 2; i++) {
            // Copying just the record leaves the variance state at the end of buf alone, so the
            // second call continues from the first. A buffer declared inside this loop would lose
            // it.
            std::memcpy(buf, &r[i], sizeof r[i]);
            korvane_log_agg_mpiio_files(buf, &agg, i == 0);
        }
        EXPECT_DOUBLE_EQ(agg.fcounters[MPIIO_F_VARIANCE_RANK_TIME],
                         (c.t1 - c.t2) * (c.t1 - c.t2) / 4);
        EXPECT_DOUBLE_EQ(agg.fcounters[MPIIO_F_VARIANCE_RANK_BYTES],
                         double(c.b1 - c.b2) * double(c.b1 - c.b2) / 4);
    }
}

TEST(RecordAggregate, VarianceIsThePopulationVarianceAndRestartsWithInit)
{
    // The mean is 5 and the squared deviations 9, 1, 1, 1, 0, 0, 4 and 16 add up to 32. Divided by
    // 8 that is 4; dividing by 7, as a sample variance does, would give about 4.57.
    const double times[] = {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}; // variance 4
    unsigned char buf[sizeof(korvane_stdio_file) + 48] = {};
    korvane_stdio_file agg{};
    for (size_t i = 0; i < std::size(times); i++) {
        korvane_stdio_file r{};
        r.fcounters[STDIO_F_META_TIME] = times[i];
        std::memcpy(buf, &r, sizeof r);
        korvane_log_agg_stdio_records(buf, &agg, i == 0);
    }
    EXPECT_DOUBLE_EQ(agg.fcounters[STDIO_F_VARIANCE_RANK_TIME], 4.0);
    // A record folded with init_flag starts a new aggregate from scratch.
    korvane_stdio_file fresh{};
    korvane_stdio_file r{};
    r.fcounters[STDIO_F_META_TIME] = 100.0;
    std::memcpy(buf, &r, sizeof r);
    // buf still carries the state of the eight records above, so init_flag has to discard it. Only
    // then do 100 and 102 alone give a variance of 1; any leftover from the times around 5 would
    // make it far larger.
    korvane_log_agg_stdio_records(buf, &fresh, 1);
    r.fcounters[STDIO_F_META_TIME] = 102.0;
    std::memcpy(buf, &r, sizeof r);
    korvane_log_agg_stdio_records(buf, &fresh, 0);
    EXPECT_DOUBLE_EQ(fresh.fcounters[STDIO_F_VARIANCE_RANK_TIME], 1.0);
}

TEST(RecordAggregate, TiesForFastestAndSlowestKeepTheEarlierProcess)
{
    unsigned char buf[sizeof(korvane_posix_file) + 48] = {};
    korvane_posix_file agg{};
    for (int rank = 0; rank < 3; rank++) {
        korvane_posix_file r{};
        r.base_rec.rank = rank;
        r.fcounters[POSIX_F_READ_TIME] = 1.0;
        // The bytes are 10, 20 and 30, so they tell which process was kept. Rank 0 alone would
        // not, since a zeroed aggregate holds 0 there as well.
        r.counters[POSIX_BYTES_WRITTEN] = 10 * (rank + 1);
        std::memcpy(buf, &r, sizeof r);
        korvane_log_agg_posix_files(buf, &agg, rank == 0);
    }
    EXPECT_EQ(agg.counters[POSIX_FASTEST_RANK], 0);
    EXPECT_EQ(agg.counters[POSIX_FASTEST_RANK_BYTES], 10);
    EXPECT_EQ(agg.counters[POSIX_SLOWEST_RANK], 0);
    EXPECT_EQ(agg.counters[POSIX_SLOWEST_RANK_BYTES], 10);
    EXPECT_EQ(agg.fcounters[POSIX_F_VARIANCE_RANK_TIME], 0.0);
}

// Counters that older versions lack read as -1; summing them must not make
// an aggregate look as if it had counted something.
TEST(RecordAggregate, ClampedSumsKeepMinusOneForCountersNoRecordHad)
{
    struct clamp_case {
        std::vector<int64_t> values;
        int64_t expected;
    };
    // The clamp is applied after each addition, not once at the end: -1, -1, -1, 2 stays at -1 for
    // three records and then becomes 1, where clamping only the final total of -1 would give -1. A
    // single -1 among real counts is still added, so 5 and -1 give 4.
    const clamp_case cases[] = {{{-1, -1}, -1}, {{-1, 5}, 4},         {{5, -1}, 4},
                                {{-1}, -1},     {{-1, -1, -1, 2}, 1}, {{3, 4}, 7}};
    for (const clamp_case &c : cases) {
        unsigned char buf[sizeof(korvane_posix_file) + 48] = {};
        korvane_posix_file agg{};
        for (size_t i = 0; i < c.values.size(); i++) {
            korvane_posix_file r{};
            r.counters[POSIX_FILENOS] = c.values[i];
            std::memcpy(buf, &r, sizeof r);
            korvane_log_agg_posix_files(buf, &agg, i == 0);
        }
        EXPECT_EQ(agg.counters[POSIX_FILENOS], c.expected);
    }
}

TEST(RecordAggregate, StartsIgnoreZeroAndEndsTakeTheLatest)
{
    struct time_case {
        std::vector<double> values;
        double first_start, last_end;
    };
    // Only positive times count as a start, so 0, 3, 2 gives 2 and not 0. The end is a plain
    // maximum against the zeroed aggregate, which is why two values of -1 leave 0 there.
    const time_case cases[] = {
        {{0.0, 3.0, 2.0}, 2.0, 3.0},
        {{5.0, 0.0}, 5.0, 5.0},
        {{-1.0, 4.0}, 4.0, 4.0}, // -1.0: an older version's "not recorded"
        {{-1.0, -1.0}, 0.0, 0.0},
    };
    for (const time_case &c : cases) {
        korvane_hdf5_file agg{};
        for (double v : c.values) {
            korvane_hdf5_file r{};
            r.fcounters[H5F_F_OPEN_START_TIMESTAMP] = v;
            r.fcounters[H5F_F_CLOSE_END_TIMESTAMP] = v;
            // The record is passed without the 48 spare bytes, so the H5F fold has to manage
            // without variance state. With init_flag 0 even for the first record, the zeroed
            // aggregate is the starting point.
            korvane_log_agg_hdf5_files(&r, &agg, 0);
        }
        EXPECT_EQ(agg.fcounters[H5F_F_OPEN_START_TIMESTAMP], c.first_start);
        EXPECT_EQ(agg.fcounters[H5F_F_CLOSE_END_TIMESTAMP], c.last_end);
    }
}

// ---- the top-four merge ----

struct slots {
    int64_t v[4], c[4];
};

struct top_four_case {
    const char *label;
    slots agg, in, expected;
};

TEST(RecordAggregate, TopFourMerge)
{
    // Incoming slots are taken in order, each seeing the result of the one before. In the
    // moving-up case, 4 first enters the free last slot with count 5, then its second entry raises
    // it to 11, which puts it ahead of 9, 8 and 7. In the 32-bit case, 4294967297 is 2^32 + 1, of
    // which 1 remains.
    const top_four_case cases[] = {
        {"collapse then insert",
         {{1, 2, 0, 0}, {10, 5, 0, 0}},
         {{1, 3, 0, 0}, {3, 7, 0, 0}},
         {{1, 3, 2, 0}, {13, 7, 5, 0}}},
        {"a value that does not reach the top four is dropped, the next is merged",
         {{10, 20, 30, 40}, {100, 90, 80, 70}},
         {{50, 60, 0, 0}, {5, 75, 0, 0}},
         {{10, 20, 30, 60}, {100, 90, 80, 75}}},
        {"equal counts rank the larger value first",
         {{5, 0, 0, 0}, {4, 0, 0, 0}},
         {{9, 3, 0, 0}, {4, 4, 0, 0}},
         {{9, 5, 3, 0}, {4, 4, 4, 0}}},
        {"one record repeating a value adds its counts",
         {{0, 0, 0, 0}, {0, 0, 0, 0}},
         {{7, 7, 0, 0}, {3, 2, 0, 0}},
         {{7, 0, 0, 0}, {5, 0, 0, 0}}},
        {"a repeated value moves up past the slots it overtakes",
         {{1, 2, 3, 0}, {9, 8, 7, 0}},
         {{4, 4, 0, 0}, {5, 6, 0, 0}},
         {{4, 1, 2, 3}, {11, 9, 8, 7}}},
        {"counts of inserted values are formed in 32 bits",
         {{0, 0, 0, 0}, {0, 0, 0, 0}},
         {{7, 0, 0, 0}, {4294967297, 0, 0, 0}},
         {{7, 0, 0, 0}, {1, 0, 0, 0}}},
        {"an empty incoming record changes nothing",
         {{1, 2, 3, 4}, {4, 3, 2, 1}},
         {{0, 0, 0, 0}, {0, 0, 0, 0}},
         {{1, 2, 3, 4}, {4, 3, 2, 1}}},
    };
    for (const top_four_case &c : cases) {
        SCOPED_TRACE(c.label);
        unsigned char buf[sizeof(korvane_posix_file) + 48] = {};
        korvane_posix_file agg{}, in{};
        for (int j = 0; j < 4; j++) {
            // Adding j relies on the four access counters being consecutive, and on the same for
            // the four count counters.
            agg.counters[POSIX_ACCESS1_ACCESS + j] = c.agg.v[j];
            agg.counters[POSIX_ACCESS1_COUNT + j] = c.agg.c[j];
            in.counters[POSIX_ACCESS1_ACCESS + j] = c.in.v[j];
            in.counters[POSIX_ACCESS1_COUNT + j] = c.in.c[j];
        }
        std::memcpy(buf, &in, sizeof in);
        // init_flag is 0 because the aggregate has been filled by hand and stands for records
        // folded earlier.
        korvane_log_agg_posix_files(buf, &agg, 0);
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(agg.counters[POSIX_ACCESS1_ACCESS + j], c.expected.v[j]) << "slot " << j;
            EXPECT_EQ(agg.counters[POSIX_ACCESS1_COUNT + j], c.expected.c[j]) << "slot " << j;
        }
    }
}

// MPI-IO and H5D leave the common values alone when the incoming record has
// none; POSIX always merges.
TEST(RecordAggregate, MpiioSkipsTheMergeWhenTheFirstIncomingValueIsEmpty)
{
    unsigned char buf[sizeof(korvane_mpiio_file) + 48] = {};
    korvane_mpiio_file agg{}, in{};
    agg.counters[MPIIO_ACCESS1_ACCESS] = 8;
    agg.counters[MPIIO_ACCESS1_COUNT] = 2;
    in.counters[MPIIO_ACCESS2_ACCESS] = 8; // would collapse into slot 1
    in.counters[MPIIO_ACCESS2_COUNT] = 5;
    std::memcpy(buf, &in, sizeof in);
    korvane_log_agg_mpiio_files(buf, &agg, 0);
    // A merge would have found 8 in the aggregate and raised its count from 2 to 7, or put it in a
    // second slot; the two checks rule out both.
    EXPECT_EQ(agg.counters[MPIIO_ACCESS1_COUNT], 2);
    EXPECT_EQ(agg.counters[MPIIO_ACCESS2_ACCESS], 0);

    korvane_posix_file pagg{}, pin{};
    unsigned char pbuf[sizeof(korvane_posix_file) + 48] = {};
    pagg.counters[POSIX_ACCESS1_ACCESS] = 8;
    pagg.counters[POSIX_ACCESS1_COUNT] = 2;
    pin.counters[POSIX_ACCESS2_ACCESS] = 8;
    pin.counters[POSIX_ACCESS2_COUNT] = 5;
    std::memcpy(pbuf, &pin, sizeof pin);
    // The same values go through the POSIX rule, which does not stop at an empty first slot: the 5
    // from slot 2 joins the 2 already there.
    korvane_log_agg_posix_files(pbuf, &pagg, 0);
    EXPECT_EQ(pagg.counters[POSIX_ACCESS1_COUNT], 7);
}

TEST(RecordAggregate, DatasetAccessesAreTheSameOnlyWhenTheWholeGroupIs)
{
    unsigned char buf[sizeof(korvane_hdf5_dataset) + 48] = {};
    korvane_hdf5_dataset agg{}, in{};
    // Returns the first counter of an access slot: the size, followed by the lengths per
    // dimension. Slots are H5D_ACCESS_GROUP_COUNTERS apart, so adding just the slot number would
    // land inside the first group.
    auto group = [](korvane_hdf5_dataset &r, int slot) {
        return &r.counters[H5D_ACCESS1_ACCESS + slot * H5D_ACCESS_GROUP_COUNTERS];
    };
    group(agg, 0)[0] = 4096;
    group(agg, 0)[1] = 16; // length in the first dimension
    agg.counters[H5D_ACCESS1_COUNT] = 10;
    // Same size, another length: a different access.
    group(in, 0)[0] = 4096;
    group(in, 0)[1] = 32;
    in.counters[H5D_ACCESS1_COUNT] = 3;
    // Identical to the aggregate's: collapses.
    group(in, 1)[0] = 4096;
    group(in, 1)[1] = 16;
    in.counters[H5D_ACCESS2_COUNT] = 4;
    std::memcpy(buf, &in, sizeof in);
    korvane_log_agg_hdf5_datasets(buf, &agg, 0);
    // The group with length 16 collects 10 + 4 = 14 and stays first, and the one with length 32
    // follows with its own 3. Comparing sizes alone would have joined all three into a single
    // entry of 17.
    EXPECT_EQ(group(agg, 0)[1], 16);
    EXPECT_EQ(agg.counters[H5D_ACCESS1_COUNT], 14);
    EXPECT_EQ(group(agg, 1)[0], 4096);
    EXPECT_EQ(group(agg, 1)[1], 32);
    EXPECT_EQ(agg.counters[H5D_ACCESS2_COUNT], 3);
    EXPECT_EQ(group(agg, 2)[0], 0);
}

// ---- kind-specific rules ----

TEST(RecordAggregate, StdioSumsFillValuesOfVersionOneRecords)
{
    unsigned char buf[sizeof(korvane_stdio_file) + 48] = {};
    korvane_stdio_file agg{};
    const int64_t fdopens[] = {-1, -1, 3};
    // The largest value sits in the middle, so neither a first-value nor a last-value rule would
    // pass. The fdopens add up without a clamp: -1 - 1 + 3 = 1.
    const int64_t max_read[] = {100, 700, 300};
    for (int i = 0; i < 3; i++) {
        korvane_stdio_file r{};
        r.counters[STDIO_FDOPENS] = fdopens[i];
        r.counters[STDIO_MAX_BYTE_READ] = max_read[i];
        std::memcpy(buf, &r, sizeof r);
        korvane_log_agg_stdio_records(buf, &agg, i == 0);
    }
    EXPECT_EQ(agg.counters[STDIO_FDOPENS], 1);
    EXPECT_EQ(agg.counters[STDIO_MAX_BYTE_READ], 700);
}

TEST(RecordAggregate, UseMpiioFlagBecomesOneOnlyForAPositiveValue)
{
    struct flag_case {
        std::vector<int64_t> values;
        int64_t expected;
    };
    // A later 0 does not clear the flag once it is set, as -1, 1, 0 shows, and a 2 is stored as 1.
    // Values of 0 and -1 leave the aggregate's 0 alone.
    const flag_case cases[] = {{{-1, -1}, 0}, {{0, -1, 0}, 0}, {{-1, 1, 0}, 1}, {{2}, 1}};
    for (const flag_case &c : cases) {
        korvane_hdf5_file agg{};
        for (int64_t v : c.values) {
            korvane_hdf5_file r{};
            r.counters[H5F_USE_MPIIO] = v;
            korvane_log_agg_hdf5_files(&r, &agg, 0);
        }
        EXPECT_EQ(agg.counters[H5F_USE_MPIIO], c.expected);
    }
}

TEST(RecordAggregate, MpiioModeIsThatOfTheLastRecord)
{
    unsigned char buf[sizeof(korvane_mpiio_file) + 48] = {};
    korvane_mpiio_file agg{};
    // The last mode, 5, is neither the first, the largest nor the smallest, so no other rule gives
    // the same answer. The test for mode 8 marks the first record and works because 8 appears
    // once.
    for (int64_t mode : {8, 2, 5}) {
        korvane_mpiio_file r{};
        r.counters[MPIIO_MODE] = mode;
        std::memcpy(buf, &r, sizeof r);
        korvane_log_agg_mpiio_files(buf, &agg, mode == 8);
    }
    EXPECT_EQ(agg.counters[MPIIO_MODE], 5);
}

TEST(RecordAggregate, BgqKeepsTheFirstConfigurationWithUnknownIoNodes)
{
    korvane_bgq_record first{}, agg{};
    first.base_rec.id = 5;
    first.base_rec.rank = 2;
    // The counters get distinct values, none of them -1, so a counter copied from the wrong index
    // or marked unknown without cause shows up in the comparison.
    for (int i = 0; i < BGQ_NUM_INDICES; i++)
        first.counters[i] = 10 + i;
    first.fcounters[BGQ_F_TIMESTAMP] = 3.5;
    korvane_log_agg_bgq_recs(&first, &agg, 1);
    korvane_bgq_record expected = first;
    expected.counters[BGQ_INODES] = -1;
    // Comparing whole records also covers the id, the rank and the timestamp, which have to be
    // taken over from the first record.
    EXPECT_EQ(std::memcmp(&agg, &expected, sizeof agg), 0);

    // A later record of the same configuration (other I/O nodes, another
    // timestamp) changes nothing.
    korvane_bgq_record same = first;
    // The aggregate already holds -1 for the I/O nodes, so a record with 99 must not replace it,
    // and the timestamp must remain 3.5.
    same.counters[BGQ_INODES] = 99;
    same.fcounters[BGQ_F_TIMESTAMP] = 9.0;
    korvane_log_agg_bgq_recs(&same, &agg, 0);
    EXPECT_EQ(std::memcmp(&agg, &expected, sizeof agg), 0);

    // One of another configuration marks the counters it disagrees on unknown.
    korvane_bgq_record other = first;
    other.counters[BGQ_NNODES] = 512;
    korvane_log_agg_bgq_recs(&other, &agg, 0);
    // expected keeps its earlier change, so the I/O nodes remain -1 and only the node count joins
    // them; the counters on which the two records agree must keep their values.
    expected.counters[BGQ_NNODES] = -1;
    EXPECT_EQ(std::memcmp(&agg, &expected, sizeof agg), 0);
}

} // namespace
