// Lustre and MDHIM records: variable tails read and written through a log in
// both byte orders, damaged regions, print and diff lines, aggregation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvane-lustre-logutils.h"
#include "korvane-mdhim-logutils.h"
#include "korvane-variable-record.h"
#include "log-fixture.h"
#include "variable-records.h"

using namespace korvane_test;

namespace
{

// Checks records whose length depends on a count they carry, from stored bytes to printed text.
// LustreSpec and MdhimSpec values describe a record, and lustre_bytes and mdhim_bytes turn them
// into bytes of either order. These bytes go into a log through write_log and come back through
// read_all, or go into a RecordBuffer that is handed straight to the print, diff and aggregation
// functions. A Kind joins module id, function table and size function, so one loop can serve both
// modules. The record size must be worked out again for each record, since a wrong one shifts
// everything behind it.
std::string write_log(const TempDir &dir, const std::string &file, int mod_id, const Bytes &region,
                      uint32_t ver, bool swapped = false)
{
    LogSpec spec;
    spec.swapped = swapped;
    spec.job = job_region(make_job(1, 10, 20, 1, 7), "exe\next4\t/", swapped);
    spec.mods[mod_id] = region;
    spec.mod_ver[mod_id] = ver;
    std::string path = dir.path(file);
    write_file(path, build_log(spec));
    return path;
}

// How one kind is read and how big a record of it is.
struct Kind {
    // Serves as index into the log's region and version tables as well.
    int mod_id;
    const korvane_mod_logutil_funcs *table;
    // Needed because the function table has no size entry used here, and a record's length is
    // known only after its count has been read.
    size_t (*size)(const void *rec);
};

// Adapts the typed size function to the untyped signature that Kind stores; mdhim_size does the
// same for the other module.
size_t lustre_size(const void *rec)
{
    return korvane_lustre_record_size(static_cast<const korvane_lustre_record *>(rec));
}

size_t mdhim_size(const void *rec)
{
    return korvane_mdhim_record_size(static_cast<const korvane_mdhim_record *>(rec));
}

const Kind lustre_kind = {KORVANE_LUSTRE_MOD, &lustre_logutils, lustre_size};
const Kind mdhim_kind = {KORVANE_MDHIM_MOD, &mdhim_logutils, mdhim_size};

// The records read; *last is the reader's last result and *status the
// handle's status after it.
std::vector<Bytes> read_all(const std::string &path, const Kind &kind, int *last = nullptr,
                            std::string *status = nullptr)
{
    std::vector<Bytes> out;
    korvane_fd fd = korvane_log_open(path.c_str());
    EXPECT_NE(fd, nullptr);
    // On a failed open *last and *status stay as the caller set them, so a preset such as 99 shows
    // that nothing was read.
    if (!fd) return out;
    int ret;
    for (;;) {
        // Starting from null each time makes the reader allocate a block that fits this record; a
        // block kept from a shorter record might be too small for the next.
        void *rec = nullptr;
        ret = kind.table->log_get_record(fd, &rec);
        if (ret != 1) {
            // At the end of the region and on an error the reader must hand out no memory, as
            // nothing here would free it.
            EXPECT_EQ(rec, nullptr);
            break;
        }
        // The size is computed from the record just read, whose count is in host order by now, and
        // the bytes are copied before the block is freed.
        out.emplace_back(static_cast<const char *>(rec), kind.size(rec));
        free(rec);
    }
    if (last) *last = ret;
    // The text is copied into the caller's string while the handle is still open.
    if (status) *status = korvane_log_error(fd);
    korvane_log_close(fd);
    return out;
}

LustreSpec lustre_record(uint64_t id, std::vector<int64_t> ids)
{
    LustreSpec l;
    l.id = id;
    l.rank = -1;
    l.osts = 64;
    l.mdts = 2;
    // Has to be read before `ids` is moved from below. The first id doubles as the offset, and an
    // empty list gives -1.
    l.stripe_offset = ids.empty() ? -1 : ids[0];
    l.stripe_size = 1048576;
    l.ost_ids = std::move(ids);
    return l;
}

MdhimSpec mdhim_record(uint64_t id, int64_t rank, std::vector<int64_t> histogram)
{
    MdhimSpec m;
    m.id = id;
    m.rank = rank;
    // The rank shifts the call counts and the timestamps, so records of different ranks differ:
    // rank 1 gives 11 puts, 21 gets and the timestamps 2.5 and 3.25. The maxima are the same for
    // every rank.
    m.puts = 10 + rank;
    m.gets = 20 + rank;
    m.put_max = 4096;
    m.get_max = 512;
    m.put_ts = 1.5 + rank;
    m.get_ts = 2.25 + rank;
    m.put_max_dur = 0.125;
    m.get_max_dur = 0.5;
    m.histogram = std::move(histogram);
    return m;
}

// Records of several tail lengths, back to back, each read at its own size,
// from logs of either byte order.
TEST(LustreMdhimRecords, TailsOfEveryLengthReadBackFromEitherByteOrder)
{
    // The long tail takes 24000 bytes, far more than the short ones, to test reading a tail that
    // dwarfs its head.
    std::vector<int64_t> many(3000);
    for (size_t i = 0; i < many.size(); i++)
        many[i] = static_cast<int64_t>(i * 7);
    TempDir dir;
    // `make` builds record number `which` in the byte order asked for. What is stored follows
    // `swapped`, what is expected is in host order both times.
    auto check = [&](const Kind &kind, auto make) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(swapped ? "swapped" : "host order");
            std::vector<Bytes> expected;
            Bytes stored;
            for (int which = 0; which < 3; which++) {
                expected.push_back(make(which, false));
                stored += make(which, swapped);
            }
            // Both passes write to the same name, so the second log replaces the first after it
            // has been read.
            std::string path = write_log(dir, "a.korvane", kind.mod_id, stored, 1, swapped);
            // 99 is no result of the reader, so finding 0 afterwards proves that the end of the
            // region was reached.
            int last = 99;
            EXPECT_EQ(read_all(path, kind, &last), expected);
            EXPECT_EQ(last, 0);
        }
    };
    check(lustre_kind, [&](int which, bool swapped) {
        // Tails of 1, 3 and 3000 entries give Lustre records of 64, 80 and 24056 bytes. A reader
        // that assumed one fixed size would lose its place at the second record.
        std::vector<int64_t> ids[] = {{7}, {3, 4, 5}, many};
        return lustre_bytes(lustre_record(100 + which, ids[which]), swapped);
    });
    check(mdhim_kind, [&](int which, bool swapped) {
        // The MDHIM records for the same lengths take 96, 112 and 24088 bytes.
        std::vector<int64_t> hist[] = {{9}, {1, 2, 3}, many};
        return mdhim_bytes(mdhim_record(200 + which, which, hist[which]), swapped);
    });
}

TEST(LustreMdhimRecords, WrittenRecordsHaveTheirVariableSize)
{
    TempDir dir;
    std::string path = dir.path("a.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    ASSERT_NE(fd, nullptr);
    korvane_job job = make_job(1, 10, 20, 1, 7);
    ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
    RecordBuffer lustre(lustre_bytes(lustre_record(5, {1, 2, 3, 4})));
    RecordBuffer mdhim(mdhim_bytes(mdhim_record(6, 0, {7, 8, 9})));
    // A Lustre record takes 56 bytes plus 8 for each entry, here 56 + 4 * 8 = 88. The MDHIM record
    // takes 88 + 3 * 8 = 112.
    ASSERT_EQ(lustre.size(), 88u);
    ASSERT_EQ(mdhim.size(), 112u);
    EXPECT_EQ(korvane_lustre_record_size(lustre.as<korvane_lustre_record>()), 88u);
    EXPECT_EQ(korvane_mdhim_record_size(mdhim.as<korvane_mdhim_record>()), 112u);
    EXPECT_EQ(korvane_log_put_lustre_record(fd, lustre.get()), 0);
    EXPECT_EQ(korvane_log_put_mdhim_record(fd, mdhim.get()), 0);
    korvane_log_close(fd);

    // The regions hold exactly the records: a second record would follow at
    // byte 88 (112), so reading them back one by one proves the sizes.
    EXPECT_EQ(read_all(path, lustre_kind),
              std::vector<Bytes>{lustre_bytes(lustre_record(5, {1, 2, 3, 4}))});
    EXPECT_EQ(read_all(path, mdhim_kind),
              std::vector<Bytes>{mdhim_bytes(mdhim_record(6, 0, {7, 8, 9}))});
    fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->mod_ver[KORVANE_LUSTRE_MOD], 1u);
    EXPECT_EQ(fd->mod_ver[KORVANE_MDHIM_MOD], 1u);
    // 16 words are 128 bytes, enough for the 88 of this record, and the element type gives the
    // alignment its 8-byte fields need.
    std::vector<uint64_t> words(16);
    void *buf = words.data();
    EXPECT_EQ(korvane_log_get_lustre_record(fd, &buf), 1);
    EXPECT_EQ(Bytes(static_cast<char *>(buf), 88), lustre_bytes(lustre_record(5, {1, 2, 3, 4})));
    // The region must be used up after one record; leftover bytes from a put with too large a size
    // would show here.
    EXPECT_EQ(korvane_log_get_lustre_record(fd, &buf), 0);
    korvane_log_close(fd);
}

// A stored count below 1 is read and written as the head alone (the head
// always carries one entry), so the records after it stay in step.
TEST(LustreMdhimRecords, CountsBelowOneAreTheHeadAlone)
{
    LustreSpec zero = lustre_record(1, {77});
    // Makes the stored count differ from the number of ids actually present, which otherwise
    // decides it.
    zero.width_given = true;
    zero.width = 0;
    LustreSpec negative = zero;
    negative.width = -3;
    // The parts are 64, 64 and 72 bytes. Taking the count 0 literally would give a size of 56, and
    // the next record would start 8 bytes too early.
    Bytes region =
        lustre_bytes(zero) + lustre_bytes(negative) + lustre_bytes(lustre_record(2, {5, 6}));
    TempDir dir;
    std::string path = write_log(dir, "a.korvane", KORVANE_LUSTRE_MOD, region, 1);
    std::vector<Bytes> recs = read_all(path, lustre_kind);
    ASSERT_EQ(recs.size(), 3u);
    // Joined together the records must give back the region exactly, including the odd counts,
    // which are kept as stored and not corrected to 1.
    EXPECT_EQ(recs[0] + recs[1] + recs[2], region);
    EXPECT_EQ(recs[1].size(), 64u);

    // Written back, the head-only record keeps its 64 bytes.
    std::string out = dir.path("b.korvane");
    korvane_fd fd = korvane_log_create(out.c_str(), KORVANE_ZLIB_COMP, 0);
    ASSERT_NE(fd, nullptr);
    korvane_job job = make_job(1, 10, 20, 1, 7);
    ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
    // The writer has to apply the same size rule as the reader, or the records would no longer
    // line up when the second log is read.
    for (Bytes &r : recs) {
        RecordBuffer rec(r);
        EXPECT_EQ(korvane_log_put_lustre_record(fd, rec.get()), 0);
    }
    korvane_log_close(fd);
    EXPECT_EQ(read_all(out, lustre_kind), recs);
}

TEST(LustreMdhimRecords, DamagedRegionsEndOrFailWithoutOverrun)
{
    Bytes good = lustre_bytes(lustre_record(1, {4}));
    Bytes wide = lustre_bytes(lustre_record(2, {1, 2, 3}));
    // Patches the count in a copy of the three-entry record. It is the fifth counter, so it sits
    // behind the 16 bytes of id and rank and four counters, at byte 16 + 4 * 8 = 48.
    auto with_width = [&](uint64_t width) {
        Bytes b = wide;
        std::memcpy(&b[48], &width, 8);
        return b;
    };
    Bytes mgood = mdhim_bytes(mdhim_record(1, 0, {4}));
    Bytes mwide = mdhim_bytes(mdhim_record(2, 0, {1, 2, 3}));
    // Each region is one intact record followed by a damaged one. A cut inside the head (63 of 64
    // bytes, or 95 of 96) counts as the end and gives 0 without a message. Once the head is
    // complete its count is binding, so a tail cut short gives -1 and an error text.
    struct Case {
        const char *what;
        // Refers to the constants above, so the table holds no copies of them.
        const Kind &kind;
        Bytes region;
        int result;
        const char *message;
    } cases[] = {
        {"Lustre cut inside the head", lustre_kind, good + wide.substr(0, 63), 0, ""},
        {"Lustre cut inside the tail", lustre_kind, good + wide.substr(0, wide.size() - 8), -1,
         "Error: Lustre record ends beyond its module region.\n"},
        // Widths the region cannot hold are refused before anything is
        // allocated for them.
        {"Lustre width beyond the region", lustre_kind, good + with_width(5000000), -1,
         "Error: Lustre record claims more bytes than its module region can hold.\n"},
        {"Lustre width beyond any memory", lustre_kind, good + with_width(INT64_MAX), -1,
         "Error: Lustre record claims more bytes than its module region can hold.\n"},
        {"MDHIM cut inside the head", mdhim_kind, mgood + mwide.substr(0, 95), 0, ""},
        {"MDHIM cut inside the tail", mdhim_kind, mgood + mwide.substr(0, 100), -1,
         "Error: MDHIM record ends beyond its module region.\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_log(dir, "a.korvane", c.kind.mod_id, c.region, 1);
        OutputCapture err(2);
        int last = 99;
        std::string status;
        std::vector<Bytes> recs = read_all(path, c.kind, &last, &status);
        EXPECT_EQ(last, c.result);
        EXPECT_EQ(status, c.message);
        EXPECT_EQ(err.finish(), "");
        // The intact first record must come out in each case, whatever follows it; the damage
        // costs just the second one.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0], c.kind.mod_id == KORVANE_LUSTRE_MOD ? good : mgood);
    }
}

// A width that no memory can hold is refused before anything is read into a
// caller's buffer.
TEST(LustreMdhimRecords, ImpossibleWidthIsRefusedBeforeFillingACallersBuffer)
{
    // The 64 real entries, 568 bytes in all, give the region plenty of data behind the head that a
    // careless reader could copy.
    LustreSpec l = lustre_record(1, std::vector<int64_t>(64, 5));
    l.width_given = true;
    // Eight times this count wraps around in 64 bits to -8, which would make the record size 56 -
    // 8 = 48 and look harmless. The limit therefore has to be checked before multiplying.
    l.width = INT64_MAX;
    TempDir dir;
    std::string path = write_log(dir, "a.korvane", KORVANE_LUSTRE_MOD, lustre_bytes(l), 1);
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    // Zeroed so that a write can be seen: the entries in the log are 5, and words[8] is byte 64,
    // the first one behind the head.
    std::vector<uint64_t> words(16, 0);
    void *buf = words.data();
    OutputCapture err(2);
    EXPECT_EQ(korvane_log_get_lustre_record(fd, &buf), -1);
    EXPECT_STREQ(korvane_log_error(fd),
                 "Error: Lustre record claims more bytes than its module region can hold.\n");
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(words[8], 0u); // nothing behind the head
    korvane_log_close(fd);
}

TEST(LustreMdhimRecords, UnsupportedVersionsAreRefused)
{
    TempDir dir;
    std::string path =
        write_log(dir, "a.korvane", KORVANE_LUSTRE_MOD, lustre_bytes(lustre_record(1, {4})), 2);
    OutputCapture err(2);
    int last = 99;
    std::string status;
    EXPECT_TRUE(read_all(path, lustre_kind, &last, &status).empty());
    EXPECT_EQ(last, -1);
    EXPECT_EQ(status, "Error: Invalid Lustre module version number (got 2)\n");
    EXPECT_EQ(err.finish(), "");

    // MDHIM leaves the check to the region reader.
    path = write_log(dir, "b.korvane", KORVANE_MDHIM_MOD, mdhim_bytes(mdhim_record(1, 0, {4})), 2);
    OutputCapture err2(2);
    // read_all overwrites `last` and `status`, so the values left from the Lustre half are not
    // what is checked here.
    EXPECT_TRUE(read_all(path, mdhim_kind, &last, &status).empty());
    EXPECT_EQ(last, -1);
    EXPECT_EQ(status, "Error: invalid MDHIM module log format version (expected 1, got 2)\n");
    EXPECT_EQ(err2.finish(), "");
}

TEST(LustreMdhimRecords, AbsentModuleReadsNothing)
{
    TempDir dir;
    std::string path =
        write_log(dir, "a.korvane", KORVANE_LUSTRE_MOD, lustre_bytes(lustre_record(1, {4})), 1);
    int last = 99;
    // The log holds a Lustre region alone, so asking for MDHIM gives the result 0 at once, the
    // same as an exhausted region and not an error.
    EXPECT_TRUE(read_all(path, mdhim_kind, &last).empty());
    EXPECT_EQ(last, 0);
}

// ---- names, print, description ----

TEST(LustreMdhimPrint, CounterListsAndNameTablesAgree)
{
    const char *lustre[] = {"LUSTRE_OSTS",        "LUSTRE_MDTS",         "LUSTRE_STRIPE_OFFSET",
                            "LUSTRE_STRIPE_SIZE", "LUSTRE_STRIPE_WIDTH", "LUSTRE_NUM_INDICES"};
    // The bound is inclusive because each name table ends with an extra entry that names the count
    // itself.
    for (int i = 0; i <= LUSTRE_NUM_INDICES; i++)
        EXPECT_STREQ(lustre_counter_names[i], lustre[i]);
    const char *mdhim[] = {"MDHIM_PUTS",         "MDHIM_GETS",    "MDHIM_PUT_MAX_SIZE",
                           "MDHIM_GET_MAX_SIZE", "MDHIM_SERVERS", "MDHIM_NUM_INDICES"};
    for (int i = 0; i <= MDHIM_NUM_INDICES; i++)
        EXPECT_STREQ(mdhim_counter_names[i], mdhim[i]);
    const char *mdhim_f[] = {"MDHIM_F_PUT_TIMESTAMP", "MDHIM_F_GET_TIMESTAMP",
                             "MDHIM_F_PUT_MAX_DURATION", "MDHIM_F_GET_MAX_DURATION",
                             "MDHIM_F_NUM_INDICES"};
    for (int i = 0; i <= MDHIM_F_NUM_INDICES; i++)
        EXPECT_STREQ(mdhim_f_counter_names[i], mdhim_f[i]);
}

TEST(LustreMdhimPrint, TailEntryNamesAreCutAt24Characters)
{
    // One more than the limit, for the terminating zero.
    char name[KORVANE_TAIL_NAME_MAX + 1];
    korvane_tail_entry_name(name, "LUSTRE_OST_ID_", 3);
    EXPECT_STREQ(name, "LUSTRE_OST_ID_3");
    // The prefix takes 14 of the 24 characters, so 10 of the 14 digits fit.
    korvane_tail_entry_name(name, "LUSTRE_OST_ID_", 12345678901234);
    EXPECT_STREQ(name, "LUSTRE_OST_ID_1234567890");
    // This prefix is one character shorter, at 13, and leaves room for 11 digits.
    korvane_tail_entry_name(name, "MDHIM_SERVER_", 9876543210123);
    EXPECT_STREQ(name, "MDHIM_SERVER_98765432101");
}

std::string print_record(const korvane_mod_logutil_funcs &table, RecordBuffer &rec)
{
    // Writable arrays, because the print function takes plain char pointers and string literals do
    // not convert to those.
    char file[] = "/lus/f", mnt[] = "/lus", fs[] = "lustre";
    OutputCapture out(1);
    table.log_print_record(rec.get(), file, mnt, fs);
    return out.finish();
}

TEST(LustreMdhimPrint, RecordsPrintCountersThenTail)
{
    // The width is printed among the counters and then decides how many OST lines follow, numbered
    // from 0.
    RecordBuffer lustre(lustre_bytes(lustre_record(5, {1, 2, 3, 4})));
    EXPECT_EQ(print_record(lustre_logutils, lustre),
              "LUSTRE\t-1\t5\tLUSTRE_OSTS\t64\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_MDTS\t2\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_STRIPE_OFFSET\t1\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_STRIPE_SIZE\t1048576\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_STRIPE_WIDTH\t4\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_OST_ID_0\t1\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_OST_ID_1\t2\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_OST_ID_2\t3\t/lus/f\t/lus\tlustre\n"
              "LUSTRE\t-1\t5\tLUSTRE_OST_ID_3\t4\t/lus/f\t/lus\tlustre\n");

    // The id is the largest 64-bit value; printed as a signed number it would appear as -1.
    RecordBuffer mdhim(mdhim_bytes(mdhim_record(18446744073709551615ull, 1, {7, 8})));
    EXPECT_EQ(
        print_record(mdhim_logutils, mdhim),
        "MDHIM\t1\t18446744073709551615\tMDHIM_PUTS\t11\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_GETS\t21\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_PUT_MAX_SIZE\t4096\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_GET_MAX_SIZE\t512\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_SERVERS\t2\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_F_PUT_TIMESTAMP\t2.500000\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_F_GET_TIMESTAMP\t3.250000\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_F_PUT_MAX_DURATION\t0.125000\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_F_GET_MAX_DURATION\t0.500000\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_SERVER_0\t7\t/lus/f\t/lus\tlustre\n"
        "MDHIM\t1\t18446744073709551615\tMDHIM_SERVER_1\t8\t/lus/f\t/lus\tlustre\n");
}

TEST(LustreMdhimPrint, RecordReadFromEitherByteOrderPrintsTheSame)
{
    TempDir dir;
    // Indexed by `swapped`: 0 for host order, 1 for the other.
    std::string printed[2];
    for (bool swapped : {false, true}) {
        // Built by hand and not by write_log, which puts a single region into a log, while this
        // one holds both modules.
        LogSpec spec;
        spec.swapped = swapped;
        spec.job = job_region(make_job(1, 10, 20, 1, 7), "exe\n", swapped);
        spec.mods[KORVANE_LUSTRE_MOD] = lustre_bytes(lustre_record(5, {1, 2, 3}), swapped);
        spec.mods[KORVANE_MDHIM_MOD] = mdhim_bytes(mdhim_record(6, 2, {4, 5}), swapped);
        spec.mod_ver[KORVANE_LUSTRE_MOD] = spec.mod_ver[KORVANE_MDHIM_MOD] = 1;
        std::string path = dir.path(swapped ? "s.korvane" : "h.korvane");
        write_file(path, build_log(spec));
        korvane_fd fd = korvane_log_open(path.c_str());
        ASSERT_NE(fd, nullptr);
        for (const Kind *kind : {&lustre_kind, &mdhim_kind}) {
            void *rec = nullptr;
            ASSERT_EQ(kind->table->log_get_record(fd, &rec), 1);
            // The copy is taken at the record's own size, so the block from the reader can be
            // freed after printing.
            RecordBuffer copy(Bytes(static_cast<char *>(rec), kind->size(rec)));
            printed[swapped] += print_record(*kind->table, copy);
            free(rec);
        }
        korvane_log_close(fd);
    }
    // Without this check two empty texts would count as equal.
    EXPECT_FALSE(printed[0].empty());
    EXPECT_EQ(printed[0], printed[1]);
}

TEST(LustreMdhimPrint, Descriptions)
{
    OutputCapture out(1);
    lustre_logutils.log_print_description(1);
    // The version 7 is one the MDHIM reader would not accept; the description must come out all
    // the same.
    mdhim_logutils.log_print_description(7);
    // Matched byte for byte, down to the blank before the line end after "mdhim servers". The list
    // has no lines for the MDHIM maxima, though a record prints them.
    EXPECT_EQ(out.finish(),
              "\n# description of LUSTRE counters:\n"
              "#   LUSTRE_OSTS: number of OSTs across the entire file system.\n"
              "#   LUSTRE_MDTS: number of MDTs across the entire file system.\n"
              "#   LUSTRE_STRIPE_OFFSET: OST ID offset specified when the file was created.\n"
              "#   LUSTRE_STRIPE_SIZE: stripe size for file in bytes.\n"
              "#   LUSTRE_STRIPE_WIDTH: number of OSTs over which the file is striped.\n"
              "#   LUSTRE_OST_ID_*: indices of OSTs over which the file is striped.\n"
              "\n# description of MDHIM counters:\n"
              "#   MDHIM_PUTS: number of 'mdhim_put' function calls.\n"
              "#   MDHIM_GETS: number of 'mdhim_get' function calls.\n"
              "#   MDHIM_SERVERS: how many mdhim servers \n"
              "#   MDHIM_F_PUT_TIMESTAMP: timestamp of the first call to function 'mdhim_put'.\n"
              "#   MDHIM_F_GET_TIMESTAMP: timestamp of the first call to function 'mdhim_get'.\n"
              "#   MDHIM_SERVER_N: how many operations sent to this server\n");
}

// ---- diff ----

std::string diff(const korvane_mod_logutil_funcs &table, RecordBuffer *a, RecordBuffer *b)
{
    char n1[] = "/f1", n2[] = "/f2";
    OutputCapture out(1);
    // Either side may be null, meaning the file occurs in one log only. Lines of the first record
    // start with "- ", those of the second with "+ ".
    table.log_print_diff(a ? a->get() : nullptr, n1, b ? b->get() : nullptr, n2);
    return out.finish();
}

TEST(LustreMdhimDiff, TailsOfDifferentLengths)
{
    RecordBuffer two(lustre_bytes(lustre_record(5, {1, 2})));
    RecordBuffer three(lustre_bytes(lustre_record(5, {1, 2, 9})));
    // Equal counters and the equal entries 0 and 1 print nothing. Entry 2 exists on one side, so
    // it gets a single line and no counterpart.
    EXPECT_EQ(diff(lustre_logutils, &two, &three),
              "- LUSTRE\t-1\t5\tLUSTRE_STRIPE_WIDTH\t2\t/f1\t\t\n"
              "+ LUSTRE\t-1\t5\tLUSTRE_STRIPE_WIDTH\t3\t/f2\t\t\n"
              "+ LUSTRE\t-1\t5\tLUSTRE_OST_ID_2\t9\t/f2\t\t\n");
    EXPECT_EQ(diff(lustre_logutils, &three, &two),
              "- LUSTRE\t-1\t5\tLUSTRE_STRIPE_WIDTH\t3\t/f1\t\t\n"
              "+ LUSTRE\t-1\t5\tLUSTRE_STRIPE_WIDTH\t2\t/f2\t\t\n"
              "- LUSTRE\t-1\t5\tLUSTRE_OST_ID_2\t9\t/f1\t\t\n");
    EXPECT_EQ(diff(lustre_logutils, &three, &three), "");

    MdhimSpec m = mdhim_record(6, 0, {1, 5});
    RecordBuffer a(mdhim_bytes(m));
    // Changed after `a` was built from the same description, so the two records differ just in
    // what is set here. Entry 0 stays equal, entry 1 goes from 5 to 6 and entry 2 is new.
    m.histogram = {1, 6, 2};
    m.get_ts = NAN;
    RecordBuffer b(mdhim_bytes(m));
    EXPECT_EQ(diff(mdhim_logutils, &a, &b),
              "- MDHIM\t0\t6\tMDHIM_SERVERS\t2\t/f1\t\t\n"
              "+ MDHIM\t0\t6\tMDHIM_SERVERS\t3\t/f2\t\t\n"
              "- MDHIM\t0\t6\tMDHIM_F_GET_TIMESTAMP\t2.250000\t/f1\t\t\n"
              "+ MDHIM\t0\t6\tMDHIM_F_GET_TIMESTAMP\tnan\t/f2\t\t\n"
              "- MDHIM\t0\t6\tMDHIM_SERVER_1\t5\t/f1\t\t\n"
              "+ MDHIM\t0\t6\tMDHIM_SERVER_1\t6\t/f2\t\t\n"
              "+ MDHIM\t0\t6\tMDHIM_SERVER_2\t2\t/f2\t\t\n");
    // A NaN differs even from itself.
    EXPECT_EQ(diff(mdhim_logutils, &b, &b), "- MDHIM\t0\t6\tMDHIM_F_GET_TIMESTAMP\tnan\t/f1\t\t\n"
                                            "+ MDHIM\t0\t6\tMDHIM_F_GET_TIMESTAMP\tnan\t/f2\t\t\n");
}

TEST(LustreMdhimDiff, OneSideMissingPrintsEveryLineOfTheOther)
{
    RecordBuffer two(lustre_bytes(lustre_record(5, {1, 2})));
    std::string printed = print_record(lustre_logutils, two);
    // Derives the expected diff from the normal print. Each line is cut at the file name and gets
    // the prefix, the diff name and two empty columns, so "LUSTRE ... 64 /lus/f /lus lustre"
    // becomes "- LUSTRE ... 64 /f1" with its trailing tabs.
    auto as_diff = [&](const char *prefix, const char *name) {
        std::string out, line;
        for (char c : printed) {
            line += c;
            if (c != '\n') continue;
            // Diff lines carry the record's name and empty mount columns.
            line = line.substr(0, line.find("/lus/f")) + name + "\t\t\n";
            out += prefix + line;
            line.clear();
        }
        return out;
    };
    EXPECT_EQ(diff(lustre_logutils, &two, nullptr), as_diff("- ", "/f1"));
    EXPECT_EQ(diff(lustre_logutils, nullptr, &two), as_diff("+ ", "/f2"));

    RecordBuffer m(mdhim_bytes(mdhim_record(6, 0, {1, 5})));
    std::string text = diff(mdhim_logutils, nullptr, &m);
    // Five integer counters, four floating-point ones and two histogram entries.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 + 4 + 2);
    // The line is 35 characters long with its line end, so a match at this position means it is
    // the last one.
    EXPECT_EQ(text.rfind("+ MDHIM\t0\t6\tMDHIM_SERVER_1\t5\t/f2\t\t\n"), text.size() - 35);
}

// ---- aggregation ----

TEST(LustreMdhimAggregation, LustreAggregateIsTheFirstRecord)
{
    RecordBuffer first(lustre_bytes(lustre_record(5, {1, 2, 3})));
    // The caller provides the aggregate's memory and must size it for the tail, here 56 + 3 * 8 =
    // 80 bytes.
    RecordBuffer agg(Bytes(KORVANE_LUSTRE_RECORD_SIZE(3), '\0'));
    // The last argument 1 marks the first record, which sets up the aggregate; the later calls
    // pass 0 and add to it.
    lustre_logutils.log_agg_records(first.get(), agg.get(), 1);
    EXPECT_EQ(Bytes(static_cast<char *>(agg.get()), agg.size()),
              lustre_bytes(lustre_record(5, {1, 2, 3})));

    // Equal records, and a record of the file restriped since, leave it.
    RecordBuffer same(lustre_bytes(lustre_record(5, {1, 2, 3})));
    // With five ids this record takes 96 bytes, more than the 80 of the aggregate, so copying it
    // would also write past the end.
    RecordBuffer restriped(lustre_bytes(lustre_record(5, {7, 8, 9, 10, 11})));
    lustre_logutils.log_agg_records(same.get(), agg.get(), 0);
    lustre_logutils.log_agg_records(restriped.get(), agg.get(), 0);
    EXPECT_EQ(Bytes(static_cast<char *>(agg.get()), agg.size()),
              lustre_bytes(lustre_record(5, {1, 2, 3})));
}

TEST(LustreMdhimAggregation, MdhimRules)
{
    MdhimSpec a = mdhim_record(6, 0, {3, 4});
    MdhimSpec b = mdhim_record(6, 1, {10, 20, 30});
    b.put_ts = 0; // never called: does not count as the first start
    b.get_ts = 1.0;
    RecordBuffer ra(mdhim_bytes(a)), rb(mdhim_bytes(b));
    // Sized for the longer of the two histograms, as the aggregate grows from two entries to three
    // when `b` is added.
    RecordBuffer agg(Bytes(KORVANE_MDHIM_RECORD_SIZE(3), '\0'));
    mdhim_logutils.log_agg_records(ra.get(), agg.get(), 1);
    mdhim_logutils.log_agg_records(rb.get(), agg.get(), 0);

    MdhimSpec expected;
    expected.puts = 10 + 11;
    expected.gets = 20 + 21;
    // The maxima and their durations are not carried over from the inputs; the aggregate holds -1
    // in all four fields.
    expected.put_max = -1;
    expected.get_max = -1;
    // The earlier start wins: 1.5 for puts, as the 0 of `b` is passed over, and 1.0 for gets,
    // where `b` began before the 2.25 of `a`.
    expected.put_ts = 1.5;
    expected.get_ts = 1.0;
    expected.put_max_dur = -1.0;
    expected.get_max_dur = -1.0;
    // The histogram sums entry by entry and keeps its length in MDHIM_SERVERS.
    expected.histogram = {13, 24, 30};
    EXPECT_EQ(Bytes(static_cast<char *>(agg.get()), agg.size()), mdhim_bytes(expected));

    // The aggregate is a record like any other: written and read back whole.
    TempDir dir;
    std::string path = dir.path("a.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    ASSERT_NE(fd, nullptr);
    korvane_job job = make_job(1, 10, 20, 1, 7);
    ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
    EXPECT_EQ(korvane_log_put_mdhim_record(fd, agg.get()), 0);
    korvane_log_close(fd);
    // The written length follows the count in the aggregate. Had it stayed at the first record's
    // 2, the third entry would be missing here.
    EXPECT_EQ(read_all(path, mdhim_kind), std::vector<Bytes>{mdhim_bytes(expected)});
}

} // namespace
