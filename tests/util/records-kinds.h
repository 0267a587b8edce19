/*
 * records-kinds.h: what the record tests know about every counter record
 * kind, written down independently of the library's own tables: the stored
 * layout of each older version (which current counter each stored value is,
 * and which fill value each missing counter reads as), and the aggregation
 * rule of every counter. The tests build old records from these tables and
 * check the library's results against them, so a slip in either the
 * library's move steps or its rule tables shows up as a mismatch.
 */
#ifndef KORVANE_TEST_RECORDS_KINDS_H
#define KORVANE_TEST_RECORDS_KINDS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "korvane-bgq-log-format.h"
#include "korvane-hdf5-log-format.h"
#include "korvane-logutils.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-pnetcdf-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "log-fixture.h"

namespace records_test
{

// Stored layout of an older version in terms of the current indices: each
// stored 8-byte value after the base record, in order. `none` marks a stored
// value without a current counterpart (dropped on reading).
constexpr int none = -1;

struct stored_version {
    // Version number as stored for the module. A kind lists only versions below its
    // current_version here, so the current layout is described by the sizes and counts in
    // kind_case instead.
    int version;
    // Whole record in bytes, including the 16-byte base of id and rank. It must equal 16 + 8 *
    // (ints.size() + floats.size()); POSIX version 3 has 64 integers and 17 floats, so 16 + 8 * 81
    // = 664.
    int size;
    // The position in this list is the stored position and the entry is the current index, so the
    // order matters and an entry may be none.
    std::vector<int> ints;
    std::vector<int> floats;
    // Current counters that no entry of ints or floats names, with the value each must read as.
    // Together with the two lists above, the fills account for every current counter once.
    std::vector<std::pair<int, int64_t>> int_fills;
    std::vector<std::pair<int, double>> float_fills;
};

// How an aggregate's counter follows from the records folded into it.
enum class rule {
    sum,
    // Among the tables below only POSIX uses this rule; the integer totals of the other kinds use
    // plain sum.
    clamped_sum,
    last,
    max,
    flag,
    first_start,
    last_end,
    slowest_time, // maximum duration; its size counter follows it
    slowest_size,
    fastest_rank,
    fastest_bytes,
    fastest_time,
    slowest_rank,
    slowest_bytes,
    slowest_process_time,
    variance_time,
    variance_bytes,
    top_value,
    top_count,
    // Being what rules_of starts from, this value survives wherever a table forgot a counter, so a
    // gap can be told from a real rule.
    unset, // a hole in the test's table
};

// Both ends are inclusive, so a single counter is written with first equal to last.
struct rule_range {
    int first, last;
    rule r;
};

// Expands the ranges into one rule per counter, so that a test can look up the rule by counter
// index. Every range must lie within 0 to n - 1, since the indices are used as given. For n = 3,
// the ranges {0, 1, sum} and {2, 2, flag} give sum, sum, flag.
inline std::vector<rule> rules_of(int n, std::vector<rule_range> ranges)
{
    std::vector<rule> out(n, rule::unset);
    // Ranges are applied in the order given, so where two overlap the later one wins.
    for (const rule_range &range : ranges)
        for (int i = range.first; i <= range.last; i++)
            out[i] = range.r;
    return out;
}

// Locates a group of four common values and their four counts among the integer counters.
struct top_four_group {
    // values and counts are the indices of the first value and the first count. width is how many
    // counters one value takes: with width 11, value number i (from 0) starts at values + 11 * i,
    // while its count is the single counter at counts + i.
    int values, counts, width;
    bool skip_when_first_empty;
};

// Everything the tests need to handle one record kind without naming its struct. The members up to
// float_rules are filled by position in counter_kinds, so reordering them or inserting one there
// means changing every initializer; the later members have defaults and are assigned by name.
struct kind_case {
    const char *label;
    korvane_module_id mod;
    const korvane_mod_logutil_funcs *funcs;
    // Kept apart from label because the two can differ: MPIIO prints as MPI-IO, and BGQ as BG/Q.
    const char *print_name;
    // rec_size is the current layout in bytes and must equal 16 + 8 * (counters + fcounters).
    // sample_record allocates by the first and writes by the other two, so a mismatch would make
    // it write out of bounds or leave bytes unset.
    int rec_size, counters, fcounters;
    const char *const *counter_names;
    const char *const *fcounter_names;
    int current_version;
    // Stays empty for a kind whose current version is its first, as with H5D.
    std::vector<stored_version> old_versions;
    // The reader's message for an unknown version; null when it prints none.
    const char *bad_version_message;
    // Aggregation (empty for BG/Q, which has its own test).
    std::vector<rule> int_rules, float_rules;
    // Time and byte components of the per-process rules; -1 when unused.
    int read_time = -1, write_time = -1, meta_time = -1, bytes_read = -1, bytes_written = -1;
    // Slowest operation: (max time floating counter, size counter) pairs.
    std::vector<std::pair<int, int>> slowest_ops{};
    std::vector<top_four_group> top_fours{};
    // Index of the one integer counter to be treated as unsigned, or -1 when the kind has none.
    int unsigned_counter = -1;
};

// Consecutive indices with both ends included: range(5, 8) gives 5, 6, 7, 8. When last is below
// first the result is empty.
inline std::vector<int> range(int first, int last)
{
    std::vector<int> out;
    for (int i = first; i <= last; i++)
        out.push_back(i);
    return out;
}

// Joins index lists in argument order, which is what keeps stored positions right. A braced part
// such as {0} is a list holding the index 0, not an empty list or a size.
inline std::vector<int> concat(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the table afresh on each call and returns it by value, so a test may change its copy
// freely. Each block fills a local k and then copies it into the result, so assignments to k must
// come before the push_back.
inline std::vector<kind_case> counter_kinds()
{
    std::vector<kind_case> kinds;

    // ---- POSIX ----
    {
        // The numbers are record size, integer counters and floating counters: 16 + 8 * (69 + 17)
        // = 704. The empty braces hold the places of old_versions and the two rule lists, which
        // are assigned below.
        kind_case k{"POSIX",
                    KORVANE_POSIX_MOD,
                    &posix_logutils,
                    "POSIX",
                    704,
                    69,
                    17,
                    posix_counter_names,
                    posix_f_counter_names,
                    4,
                    {},
                    "Error: Invalid POSIX module version number (got %d)\n",
                    {},
                    {}};
        // These are the five integer counters absent from all three older layouts, at the current
        // indices 1, 2 and 10 to 12 that the lists below skip. POSIX_RENAMED_FROM is filled with 0
        // because it is read as unsigned, where -1 would become the largest possible value.
        const std::vector<std::pair<int, int64_t>> v3_int_fills = {{POSIX_FILENOS, -1},
                                                                   {POSIX_DUPS, -1},
                                                                   {POSIX_RENAME_SOURCES, -1},
                                                                   {POSIX_RENAME_TARGETS, -1},
                                                                   {POSIX_RENAMED_FROM, 0}};
        // Versions 1 and 2 lack these two timestamps; version 3 already stores them and so has no
        // floating fills.
        const std::vector<std::pair<int, double>> v2_float_fills = {
            {POSIX_F_CLOSE_START_TIMESTAMP, -1.0}, {POSIX_F_OPEN_END_TIMESTAMP, -1.0}};
        // Skips current indices 3 and 4, leaving 15 stored floats. The sixth-from-start rule is
        // plain shifting: stored float 3 is current float 5.
        const std::vector<int> v2_floats = concat({{0, 1, 2}, range(5, 16)});
        // Version 1 holds four values that are dropped on reading, at stored positions 6 to 9, so
        // stored position 10 becomes current counter 8. Version 2 is version 1 without those four,
        // hence 680 - 32 = 648 bytes, and version 3 adds the two timestamps, 648 + 16 = 664.
        k.old_versions = {
            {1, 680, concat({{0, 3, 4, 5, 6, 7, none, none, none, none, 8, 9}, range(13, 68)}),
             v2_floats, v3_int_fills, v2_float_fills},
            {2, 648, concat({{0}, range(3, 9), range(13, 68)}), v2_floats, v3_int_fills,
             v2_float_fills},
            {3, 664, concat({{0}, range(3, 9), range(13, 68)}), range(0, 16), v3_int_fills, {}},
        };
        // The ranges must cover indices 0 to 68 without a gap. Names and plain numbers are mixed,
        // so inserting a counter in the format header means shifting every numeric range after it.
        k.int_rules = rules_of(
            69, {{0, 11, rule::clamped_sum},
                 {POSIX_RENAMED_FROM, POSIX_RENAMED_FROM, rule::last},
                 // the creator's mode: the other processes' records hold 0
                 {POSIX_MODE, POSIX_MODE, rule::max},
                 {POSIX_BYTES_READ, POSIX_BYTES_WRITTEN, rule::clamped_sum},
                 {POSIX_MAX_BYTE_READ, POSIX_MAX_BYTE_WRITTEN, rule::max},
                 {18, 23, rule::clamped_sum},
                 {POSIX_MEM_ALIGNMENT, POSIX_MEM_ALIGNMENT, rule::last},
                 {POSIX_FILE_NOT_ALIGNED, POSIX_FILE_NOT_ALIGNED, rule::clamped_sum},
                 {POSIX_FILE_ALIGNMENT, POSIX_FILE_ALIGNMENT, rule::last},
                 {POSIX_MAX_READ_TIME_SIZE, POSIX_MAX_WRITE_TIME_SIZE, rule::slowest_size},
                 {29, 48, rule::clamped_sum},
                 {49, 52, rule::top_value},
                 {53, 56, rule::top_count},
                 {57, 60, rule::top_value},
                 {61, 64, rule::top_count},
                 {POSIX_FASTEST_RANK, POSIX_FASTEST_RANK, rule::fastest_rank},
                 {POSIX_FASTEST_RANK_BYTES, POSIX_FASTEST_RANK_BYTES, rule::fastest_bytes},
                 {POSIX_SLOWEST_RANK, POSIX_SLOWEST_RANK, rule::slowest_rank},
                 {POSIX_SLOWEST_RANK_BYTES, POSIX_SLOWEST_RANK_BYTES, rule::slowest_bytes}});
        // Indices here count floating counters from 0, not from the end of the integer counters.
        k.float_rules = rules_of(17, {{0, 3, rule::first_start},
                                      {4, 7, rule::last_end},
                                      {8, 10, rule::sum},
                                      {11, 12, rule::slowest_time},
                                      {13, 13, rule::fastest_time},
                                      {14, 14, rule::slowest_process_time},
                                      {15, 15, rule::variance_time},
                                      {16, 16, rule::variance_bytes}});
        // The three times index floating counters while the two byte totals index integer
        // counters, so they must be read with fcounter_of and counter_of respectively.
        k.read_time = POSIX_F_READ_TIME;
        k.write_time = POSIX_F_WRITE_TIME;
        k.meta_time = POSIX_F_META_TIME;
        k.bytes_read = POSIX_BYTES_READ;
        k.bytes_written = POSIX_BYTES_WRITTEN;
        k.slowest_ops = {{POSIX_F_MAX_READ_TIME, POSIX_MAX_READ_TIME_SIZE},
                         {POSIX_F_MAX_WRITE_TIME, POSIX_MAX_WRITE_TIME_SIZE}};
        // Width 1 means four adjacent values followed by four adjacent counts, matching the
        // top_value and top_count ranges 49 to 56 for strides and 57 to 64 for accesses.
        k.top_fours = {{POSIX_STRIDE1_STRIDE, POSIX_STRIDE1_COUNT, 1, false},
                       {POSIX_ACCESS1_ACCESS, POSIX_ACCESS1_COUNT, 1, false}};
        k.unsigned_counter = POSIX_RENAMED_FROM;
        kinds.push_back(k);
    }

    // ---- MPI-IO ----
    {
        // Size check: 16 + 8 * (51 + 17) = 560.
        kind_case k{"MPIIO",
                    KORVANE_MPIIO_MOD,
                    &mpiio_logutils,
                    "MPI-IO",
                    560,
                    51,
                    17,
                    mpiio_counter_names,
                    mpiio_f_counter_names,
                    3,
                    {},
                    "Error: Invalid MPIIO module version number (got %d)\n",
                    {},
                    {}};
        // Both older versions lack the same two timestamps, so they share one fill list and one
        // float list; the 51 integers are unchanged. That gives 16 + 8 * (51 + 15) = 544 bytes for
        // each.
        const std::vector<std::pair<int, double>> fills = {{MPIIO_F_CLOSE_START_TIMESTAMP, -1.0},
                                                           {MPIIO_F_OPEN_END_TIMESTAMP, -1.0}};
        const std::vector<int> floats = concat({{0, 1, 2}, range(5, 16)});
        k.old_versions = {{1, 544, range(0, 50), floats, {}, fills},
                          {2, 544, range(0, 50), floats, {}, fills}};
        // Unlike POSIX_MODE, which takes the maximum, MPIIO_MODE takes the value of the last
        // record folded in.
        k.int_rules = rules_of(51, {{0, 12, rule::sum},
                                    {MPIIO_MODE, MPIIO_MODE, rule::last},
                                    {14, 16, rule::sum},
                                    {17, 18, rule::slowest_size},
                                    {19, 38, rule::sum},
                                    {39, 42, rule::top_value},
                                    {43, 46, rule::top_count},
                                    {47, 47, rule::fastest_rank},
                                    {48, 48, rule::fastest_bytes},
                                    {49, 49, rule::slowest_rank},
                                    {50, 50, rule::slowest_bytes}});
        k.float_rules = rules_of(17, {{0, 3, rule::first_start},
                                      {4, 7, rule::last_end},
                                      {8, 10, rule::sum},
                                      {11, 12, rule::slowest_time},
                                      {13, 13, rule::fastest_time},
                                      {14, 14, rule::slowest_process_time},
                                      {15, 15, rule::variance_time},
                                      {16, 16, rule::variance_bytes}});
        k.read_time = MPIIO_F_READ_TIME;
        k.write_time = MPIIO_F_WRITE_TIME;
        k.meta_time = MPIIO_F_META_TIME;
        k.bytes_read = MPIIO_BYTES_READ;
        k.bytes_written = MPIIO_BYTES_WRITTEN;
        k.slowest_ops = {{MPIIO_F_MAX_READ_TIME, MPIIO_MAX_READ_TIME_SIZE},
                         {MPIIO_F_MAX_WRITE_TIME, MPIIO_MAX_WRITE_TIME_SIZE}};
        // The last field is true here and for H5D but false for both POSIX groups, so the group
        // tests cannot treat the kinds alike.
        k.top_fours = {{MPIIO_ACCESS1_ACCESS, MPIIO_ACCESS1_COUNT, 1, true}};
        kinds.push_back(k);
    }

    // ---- STDIO ----
    {
        // Size check: 16 + 8 * (14 + 15) = 248.
        kind_case k{"STDIO",
                    KORVANE_STDIO_MOD,
                    &stdio_logutils,
                    "STDIO",
                    248,
                    14,
                    15,
                    stdio_counter_names,
                    stdio_f_counter_names,
                    2,
                    {},
                    "Error: Invalid STDIO module version number (got %d)\n",
                    {},
                    {}};
        // Only current integer 1 is missing, so every later integer moves up by one on reading:
        // stored position 1 becomes counter 2. The 15 floats keep their order, and the size is one
        // value short of 248.
        k.old_versions = {
            {1, 240, concat({{0}, range(2, 13)}), range(0, 14), {{STDIO_FDOPENS, -1}}, {}}};
        k.int_rules = rules_of(14, {{0, 7, rule::sum},
                                    {8, 9, rule::max},
                                    {10, 10, rule::fastest_rank},
                                    {11, 11, rule::fastest_bytes},
                                    {12, 12, rule::slowest_rank},
                                    {13, 13, rule::slowest_bytes}});
        // The times come before the timestamps in this kind, so the ranges cannot be copied from
        // POSIX or MPI-IO. slowest_ops and top_fours stay empty because no counter here has those
        // rules.
        k.float_rules = rules_of(15, {{0, 2, rule::sum},
                                      {3, 6, rule::first_start},
                                      {7, 10, rule::last_end},
                                      {11, 11, rule::fastest_time},
                                      {12, 12, rule::slowest_process_time},
                                      {13, 13, rule::variance_time},
                                      {14, 14, rule::variance_bytes}});
        k.read_time = STDIO_F_READ_TIME;
        k.write_time = STDIO_F_WRITE_TIME;
        k.meta_time = STDIO_F_META_TIME;
        k.bytes_read = STDIO_BYTES_READ;
        k.bytes_written = STDIO_BYTES_WRITTEN;
        kinds.push_back(k);
    }

    // ---- H5F ----
    {
        // Size check: 16 + 8 * (3 + 5) = 80.
        kind_case k{"H5F",
                    KORVANE_H5F_MOD,
                    &hdf5_file_logutils,
                    "H5F",
                    80,
                    3,
                    5,
                    h5f_counter_names,
                    h5f_f_counter_names,
                    3,
                    {},
                    "Error: Invalid H5F module version number (got %d)\n",
                    {},
                    {}};
        // Version 1 stores one integer and two timestamps, 16 + 8 * 3 = 40 bytes; its second float
        // is the close end, which moves from stored position 1 to its current place. Version 2
        // stores all four timestamps, 16 + 8 * 5 = 56 bytes, so only the metadata time still needs
        // a fill.
        k.old_versions = {
            {1,
             40,
             {H5F_OPENS},
             {H5F_F_OPEN_START_TIMESTAMP, H5F_F_CLOSE_END_TIMESTAMP},
             {{H5F_FLUSHES, -1}, {H5F_USE_MPIIO, -1}},
             {{H5F_F_CLOSE_START_TIMESTAMP, -1.0},
              {H5F_F_OPEN_END_TIMESTAMP, -1.0},
              {H5F_F_META_TIME, -1.0}}},
            {2,
             56,
             {H5F_OPENS},
             range(0, 3),
             {{H5F_FLUSHES, -1}, {H5F_USE_MPIIO, -1}},
             {{H5F_F_META_TIME, -1.0}}},
        };
        // No per-process rules appear for this kind, so the time and byte indices keep their
        // default of -1 and must not be used as subscripts.
        k.int_rules = rules_of(3, {{0, 1, rule::sum}, {2, 2, rule::flag}});
        k.float_rules =
            rules_of(5, {{0, 1, rule::first_start}, {2, 3, rule::last_end}, {4, 4, rule::sum}});
        kinds.push_back(k);
    }

    // ---- H5D ----
    {
        // Size check: 16 + 8 * (94 + 17) = 904. Version 1 is current, so old_versions is left
        // empty.
        kind_case k{"H5D",
                    KORVANE_H5D_MOD,
                    &hdf5_dataset_logutils,
                    "H5D",
                    904,
                    94,
                    17,
                    h5d_counter_names,
                    h5d_f_counter_names,
                    1,
                    {},
                    "Error: Invalid H5D module version number (got %d)\n",
                    {},
                    {}};
        // Counters 32 to 75 are four access values of 11 counters each, 4 * 11 = 44, and 76 to 79
        // are their four counts.
        k.int_rules = rules_of(94, {{0, 9, rule::sum},
                                    {10, 11, rule::slowest_size},
                                    {12, 31, rule::sum},
                                    {32, 75, rule::top_value},
                                    {76, 79, rule::top_count},
                                    {80, 87, rule::last},
                                    {88, 89, rule::flag},
                                    {90, 90, rule::fastest_rank},
                                    {91, 91, rule::fastest_bytes},
                                    {92, 92, rule::slowest_rank},
                                    {93, 93, rule::slowest_bytes}});
        k.float_rules = rules_of(17, {{0, 3, rule::first_start},
                                      {4, 7, rule::last_end},
                                      {8, 10, rule::sum},
                                      {11, 12, rule::slowest_time},
                                      {13, 13, rule::fastest_time},
                                      {14, 14, rule::slowest_process_time},
                                      {15, 15, rule::variance_time},
                                      {16, 16, rule::variance_bytes}});
        k.read_time = H5D_F_READ_TIME;
        k.write_time = H5D_F_WRITE_TIME;
        k.meta_time = H5D_F_META_TIME;
        k.bytes_read = H5D_BYTES_READ;
        k.bytes_written = H5D_BYTES_WRITTEN;
        k.slowest_ops = {{H5D_F_MAX_READ_TIME, H5D_MAX_READ_TIME_SIZE},
                         {H5D_F_MAX_WRITE_TIME, H5D_MAX_WRITE_TIME_SIZE}};
        // The width of 11 keeps each access value together with the counters that describe it, so
        // all 11 have to move as a unit when the four are ranked.
        k.top_fours = {{H5D_ACCESS1_ACCESS, H5D_ACCESS1_COUNT, 11, true}};
        kinds.push_back(k);
    }

    // ---- PnetCDF ----
    {
        // Size check: 16 + 8 * (2 + 4) = 64. The version message spells the module PNetCDF, unlike
        // the label and print name, so it cannot be built from them.
        kind_case k{"PNETCDF",
                    KORVANE_PNETCDF_MOD,
                    &pnetcdf_logutils,
                    "PNETCDF",
                    64,
                    2,
                    4,
                    pnetcdf_counter_names,
                    pnetcdf_f_counter_names,
                    2,
                    {},
                    "Error: Invalid PNetCDF module version number (got %d)\n",
                    {},
                    {}};
        // The integers are unchanged; the two stored floats are the first and last of the four
        // current timestamps, and the middle two are filled. The size is 16 + 8 * 4 = 48.
        k.old_versions = {
            {1,
             48,
             {0, 1},
             {PNETCDF_F_OPEN_START_TIMESTAMP, PNETCDF_F_CLOSE_END_TIMESTAMP},
             {},
             {{PNETCDF_F_CLOSE_START_TIMESTAMP, -1.0}, {PNETCDF_F_OPEN_END_TIMESTAMP, -1.0}}}};
        k.int_rules = rules_of(2, {{0, 1, rule::sum}});
        k.float_rules = rules_of(4, {{0, 1, rule::first_start}, {2, 3, rule::last_end}});
        kinds.push_back(k);
    }

    // ---- BG/Q ----
    {
        // Size check: 16 + 8 * (11 + 1) = 112. The null message means a test must not pass it on
        // as a format string, and both rule lists remain empty.
        kind_case k{"BGQ",
                    KORVANE_BGQ_MOD,
                    &bgq_logutils,
                    "BG/Q",
                    112,
                    11,
                    1,
                    bgq_counter_names,
                    bgq_f_counter_names,
                    2,
                    {},
                    nullptr,
                    {},
                    {}};
        // The older record is the larger one: its first integer is dropped, so stored position 1
        // becomes counter 0 and 120 bytes shrink to 112. Nothing needs a fill.
        k.old_versions = {{1, 120, concat({{none}, range(0, 10)}), {0}, {}, {}}};
        kinds.push_back(k);
    }
    return kinds;
}

// ---- records as bytes ----

using korvane_test::Bytes;

// A current-layout record with a distinct value in every field.
inline std::vector<unsigned char> sample_record(const kind_case &k, uint64_t seed = 0)
{
    std::vector<unsigned char> rec(k.rec_size);
    // All eight bytes of the id differ when seed is 0, so a wrong or partial byte swap is visible.
    const uint64_t id = 0x0102030405060708ull + seed;
    const int64_t rank = 3 + static_cast<int64_t>(seed);
    std::memcpy(&rec[0], &id, 8);
    std::memcpy(&rec[8], &rank, 8);
    for (int i = 0; i < k.counters; i++) {
        // With seed 1, counter 2 is 1000 + 34 + 1 = 1035, at byte 16 + 8 * 2 = 32. The step of 17
        // makes a value landing in a neighbouring slot show up.
        const int64_t v = 1000 + 17 * i + static_cast<int64_t>(seed);
        std::memcpy(&rec[16 + 8 * i], &v, 8);
    }
    for (int i = 0; i < k.fcounters; i++) {
        // These are multiples of 0.25, exact in binary for small seeds, so tests can compare them
        // with plain equality. Float 2 with seed 1 is 0.25 + 3 + 1 = 4.25.
        const double d = 0.25 + 1.5 * i + static_cast<double>(seed);
        std::memcpy(&rec[16 + 8 * (k.counters + i)], &d, 8);
    }
    return rec;
}

// The record's bytes as a log of the given byte order stores them.
inline Bytes stored_bytes(const std::vector<unsigned char> &rec, bool swapped)
{
    Bytes out;
    // Works because the id, the rank and every counter are 8 bytes wide; the record size must be a
    // multiple of 8. Doubles travel as bit patterns, so swapping reverses their bytes without any
    // numeric conversion.
    for (size_t off = 0; off < rec.size(); off += 8) {
        uint64_t v;
        std::memcpy(&v, &rec[off], 8);
        korvane_test::put_u64(out, v, swapped);
    }
    return out;
}

// Reads from the current layout only. The integers start right after the 16-byte base in every
// kind, so k is not needed and is there to match fcounter_of. memcpy avoids any alignment demand
// on rec.
inline int64_t counter_of(const kind_case &k, const void *rec, int i)
{
    (void)k;
    int64_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(rec) + 16 + 8 * i, 8);
    return v;
}

// The floats follow the integers, so their start depends on k.counters: POSIX float 0 is at 16 + 8
// * 69 = 568. Older layouts have other integer counts and must not be read this way.
inline double fcounter_of(const kind_case &k, const void *rec, int i)
{
    double d;
    std::memcpy(&d, static_cast<const unsigned char *>(rec) + 16 + 8 * (k.counters + i), 8);
    return d;
}

inline void set_counter(const kind_case &k, void *rec, int i, int64_t v)
{
    (void)k;
    std::memcpy(static_cast<unsigned char *>(rec) + 16 + 8 * i, &v, 8);
}

inline void set_fcounter(const kind_case &k, void *rec, int i, double d)
{
    std::memcpy(static_cast<unsigned char *>(rec) + 16 + 8 * (k.counters + i), &d, 8);
}

// A log holding one module region (uncompressed content `region`, stored
// version `version`), in the given byte order; returns its path in `dir`.
inline std::string module_log(const korvane_test::TempDir &dir, const std::string &name,
                              korvane_module_id mod, int version, const Bytes &region, bool swapped,
                              int comp_type = KORVANE_ZLIB_COMP)
{
    korvane_test::LogSpec spec;
    // This orders the header numbers only; region must already be in the same byte order, for
    // instance from stored_bytes with the same flag.
    spec.swapped = swapped;
    spec.comp_type = comp_type;
    spec.job =
        korvane_test::job_region(korvane_test::make_job(1, 2, 3, 4, 5), "exe\next4\t/", swapped);
    // The slot is used as given, which suits the default log version in LogSpec. An empty region
    // leaves the module absent from the log, although its version is still written.
    spec.mods[mod] = region;
    spec.mod_ver[mod] = static_cast<uint32_t>(version);
    const std::string path = dir.path(name);
    korvane_test::write_file(path, korvane_test::build_log(spec));
    return path;
}

// What the print function writes for a record.
inline std::string printed(const kind_case &k, void *rec, const char *file = "/f",
                           const char *mnt = "/mnt", const char *fs = "lustre")
{
    // Standard output is redirected for the whole process while this object lives, so anything
    // other threads print then is captured too.
    korvane_test::OutputCapture out(1);
    k.funcs->log_print_record(rec, const_cast<char *>(file), const_cast<char *>(mnt),
                              const_cast<char *>(fs));
    // finish flushes C stdio before reading, so buffered text from the print function is included,
    // and it restores standard output.
    return out.finish();
}

} // namespace records_test

#endif
