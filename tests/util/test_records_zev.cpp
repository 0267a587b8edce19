// Trace records: reading (both byte orders, the MPI-IO version 1 upgrade,
// damaged regions), writing through a log, and the printed segment lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvane-zev-logutils.h"
#include "log-fixture.h"
#include "variable-records.h"

using namespace korvane_test;

namespace
{

// A log whose only module region is `region` (uncompressed content) in slot
// mod_id with record version ver.
std::string write_log(const TempDir &dir, const std::string &file, int mod_id, const Bytes &region,
                      uint32_t ver, bool swapped = false, int comp = KORVANE_ZLIB_COMP)
{
    LogSpec spec;
    spec.swapped = swapped;
    spec.comp_type = comp;
    // The job region is built in the same byte order as the module region, so a swapped log is
    // swapped throughout and the reader does not meet a mix.
    spec.job = job_region(make_job(1, 10, 20, 1, 7), "exe\next4\t/", swapped);
    spec.mods[mod_id] = region;
    // The version is stored apart from the region bytes. The same bytes under another version can
    // therefore be read differently, or refused, which the version tests below rely on.
    spec.mod_ver[mod_id] = ver;
    std::string path = dir.path(file);
    write_file(path, build_log(spec));
    return path;
}

using getter = int (*)(korvane_fd, void **);

// Works on a record already in host order, because the size follows from the two counts in its
// header: 104 bytes plus 32 per segment, so sample_trace() gives 104 + 3 * 32 = 200.
size_t record_size(const void *rec)
{
    return zev_record_size(static_cast<const zev_file_record *>(rec));
}

// Every record of the region, read with a null buffer pointer (allocated at
// its size); the final result (0 or -1) goes to *last.
// The records read; *last is the reader's last result and *status the
// handle's status after it.
std::vector<Bytes> read_all(const std::string &path, getter get, int *last = nullptr,
                            std::string *status = nullptr)
{
    std::vector<Bytes> out;
    korvane_fd fd = korvane_log_open(path.c_str());
    EXPECT_NE(fd, nullptr);
    // The EXPECT above does not stop the function. On this path *last and *status stay untouched,
    // so a caller that seeded last with 99 can tell a failed open from a result of 0 or -1.
    if (!fd) return out;
    int ret;
    for (;;) {
        // Reset on each pass: a null pointer asks the getter to allocate, while a leftover pointer
        // would be taken as a caller's buffer, and here that memory has already been freed.
        void *rec = nullptr;
        ret = get(fd, &rec);
        if (ret != 1) {
            // Both the end of the region and a failure must leave the pointer null, so there is
            // nothing to free when the loop is left.
            EXPECT_EQ(rec, nullptr);
            break;
        }
        // The bytes are copied out before the free, so the returned records do not depend on
        // memory owned by the reader.
        out.emplace_back(static_cast<const char *>(rec), record_size(rec));
        free(rec);
    }
    if (last) *last = ret;
    // The status belongs to the handle, so it has to be copied into the string before the close
    // below.
    if (status) *status = korvane_log_error(fd);
    korvane_log_close(fd);
    return out;
}

// Values are chosen so mistakes show. The id differs from its byte-swapped form and has its top
// bit set, so a signed print would come out negative. Two writes against one read expose exchanged
// counts. The expected text in the print tests spells these values out, so changing them here
// means changing it there.
TraceSpec sample_trace()
{
    TraceSpec t;
    t.id = 0xfedcba9876543210ull;
    t.rank = 3;
    t.hostname = "node017";
    t.writes = {{0, 4096, 0.5, 0.625}, {1048576, 3 * 1048576, 1.25, 2.0}};
    t.reads = {{4096, 100, 3.0, 3.0001}};
    return t;
}

// A record of just the 104-byte header, the smallest complete one. Placed after or before
// sample_trace() it checks that the reader steps by each record's own size.
TraceSpec empty_trace()
{
    TraceSpec t;
    t.id = 42;
    t.rank = 0;
    t.hostname = "login1";
    return t;
}

TEST(ZevRecords, RecordsReadBackInHostOrderFromEitherByteOrder)
{
    TempDir dir;
    // Expected bytes are in host order for both passes; just the stored bytes change with the byte
    // order.
    Bytes expected = trace_bytes(sample_trace()) + trace_bytes(empty_trace());
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "host order");
        Bytes stored = trace_bytes(sample_trace(), swapped) + trace_bytes(empty_trace(), swapped);
        std::string path =
            write_log(dir, swapped ? "s.korvane" : "h.korvane", ZEV_POSIX_MOD, stored, 1, swapped);
        // 99 is not a value the reader returns, so the check for 0 below cannot pass on a variable
        // that was left unset.
        int last = 99;
        std::vector<Bytes> recs = read_all(path, zev_log_get_posix_file, &last);
        EXPECT_EQ(last, 0);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0] + recs[1], expected);
        EXPECT_EQ(recs[1].size(), 104u); // a record without segments is its header
    }
}

TEST(ZevRecords, CallerBufferIsFilledAndReusedUntilTheRegionEnds)
{
    TempDir dir;
    Bytes stored = trace_bytes(sample_trace()) + trace_bytes(empty_trace());
    // Version 2 is needed here: under version 1 the MPI-IO reader replaces the offsets with -1 and
    // the comparison with the stored bytes would fail.
    std::string path = write_log(dir, "a.korvane", ZEV_MPIIO_MOD, stored, 2);
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    // 64-bit words give the buffer the 8-byte alignment that the record's fields need, and 1024 of
    // them (8192 bytes) leave ample room for the 200-byte record.
    std::vector<uint64_t> words(1024);
    void *buf = words.data();
    ASSERT_EQ(zev_log_get_mpiio_file(fd, &buf), 1);
    EXPECT_EQ(buf, words.data());
    EXPECT_EQ(Bytes(static_cast<char *>(buf), record_size(buf)), trace_bytes(sample_trace()));
    ASSERT_EQ(zev_log_get_mpiio_file(fd, &buf), 1);
    // The second record lands on top of the first in the same buffer. Its length is given as 104
    // because bytes of the longer first record may still follow it.
    EXPECT_EQ(Bytes(static_cast<char *>(buf), 104), trace_bytes(empty_trace()));
    EXPECT_EQ(zev_log_get_mpiio_file(fd, &buf), 0);
    // At the end of the region a caller's pointer is left as it was, so the caller still owns the
    // buffer and can go on using it.
    EXPECT_EQ(buf, words.data());
    korvane_log_close(fd);
}

TEST(ZevRecords, AbsentModuleReadsNothing)
{
    TempDir dir;
    // Just the POSIX slot is filled. Asking for MPI-IO records must then look like an empty
    // region, with result 0, and not like an error.
    std::string path = write_log(dir, "a.korvane", ZEV_POSIX_MOD, trace_bytes(sample_trace()), 1);
    int last = 99;
    EXPECT_TRUE(read_all(path, zev_log_get_mpiio_file, &last).empty());
    EXPECT_EQ(last, 0);
}

TEST(ZevRecords, MpiioVersionOneHasNoOffsets)
{
    TempDir dir;
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "host order");
        TraceSpec t = sample_trace();
        std::string path = write_log(dir, swapped ? "s.korvane" : "h.korvane", ZEV_MPIIO_MOD,
                                     trace_bytes(t, swapped), 1, swapped);
        // The stored bytes do contain real offsets; the reader has to overwrite them with -1 in
        // reads and writes alike. The spec is altered after the log is written, so it serves first
        // as input and then as the expected result.
        std::vector<Bytes> recs = read_all(path, zev_log_get_mpiio_file);
        ASSERT_EQ(recs.size(), 1u);
        for (auto *list : {&t.writes, &t.reads})
            for (Segment &s : *list)
                s.offset = -1;
        EXPECT_EQ(recs[0], trace_bytes(t));

        // Version 2 keeps them.
        path = write_log(dir, "v2.korvane", ZEV_MPIIO_MOD, trace_bytes(sample_trace(), swapped), 2,
                         swapped);
        recs = read_all(path, zev_log_get_mpiio_file);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0], trace_bytes(sample_trace()));
    }
}

TEST(ZevRecords, UnsupportedVersionsAreRefused)
{
    // Together with the tests above, these cases fix the accepted range: version 1 for POSIX,
    // versions 1 and 2 for MPI-IO. Both sides of the POSIX range are tried, 0 and 2.
    struct Case {
        int mod_id;
        uint32_t ver;
        getter get;
        const char *message;
    } cases[] = {
        {ZEV_POSIX_MOD, 2, zev_log_get_posix_file,
         "Error: Invalid ZEV POSIX module version number (got 2)\n"},
        {ZEV_POSIX_MOD, 0, zev_log_get_posix_file,
         "Error: Invalid ZEV POSIX module version number (got 0)\n"},
        {ZEV_MPIIO_MOD, 3, zev_log_get_mpiio_file,
         "Error: Invalid ZEV MPIIO module version number (got 3)\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::string path =
            write_log(dir, "a.korvane", c.mod_id, trace_bytes(sample_trace()), c.ver);
        korvane_fd fd = korvane_log_open(path.c_str());
        // Opening succeeds even with an unsupported record version. The refusal comes from the
        // getter, so the rest of such a log stays reachable.
        ASSERT_NE(fd, nullptr);
        void *rec = nullptr;
        OutputCapture err(2);
        EXPECT_EQ(c.get(fd, &rec), -1);
        EXPECT_STREQ(korvane_log_error(fd), c.message);
        EXPECT_EQ(korvane_log_error_code(fd), KORVANE_STATUS_VERSION);
        // The library must keep the message in the handle and print nothing itself; descriptor 2
        // is captured to prove that.
        EXPECT_EQ(err.finish(), "");
        EXPECT_EQ(rec, nullptr);
        korvane_log_close(fd);
    }
}

// A region whose last record is cut, or whose counts claim more than it
// holds, ends the region (inside the header) or fails with one message
// (inside the segments), whichever buffer the caller passes.
TEST(ZevRecords, DamagedRegionsEndOrFailWithoutOverrun)
{
    Bytes good = trace_bytes(empty_trace());
    Bytes full = trace_bytes(sample_trace());
    // Patches the two counts in a host-order copy. They sit at 88 and 96 because id, rank and
    // shared_record take 24 bytes and the hostname 64. The segment bytes stay as they were, so the
    // header claims something the region does not hold.
    auto with_counts = [&](uint64_t writes, uint64_t reads) {
        Bytes b = full;
        std::memcpy(&b[88], &writes, 8);
        std::memcpy(&b[96], &reads, 8);
        return b;
    };
    // Each region starts with a good record, so a case also shows that damage does not cost the
    // records before it. A header cut at 60 of 104 bytes is a quiet end with result 0, while one
    // byte missing from the segments is an error. In the case with 1 << 61 writes and as many
    // reads, the segments would take 2^62 * 32 = 2^67 bytes, which wraps to 0 in 64 bits, so a
    // check made on the multiplied size would let it through.
    struct Case {
        const char *what;
        Bytes region;
        int result;
        const char *message;
    } cases[] = {
        {"cut inside the header", good + full.substr(0, 60), 0, ""},
        {"cut inside the segments", good + full.substr(0, full.size() - 1), -1,
         "Error: ZEV POSIX record ends beyond its module region.\n"},
        // Counts the region cannot hold are refused before anything is
        // allocated for them.
        {"counts beyond the region", good + with_counts(1000000, 0), -1,
         "Error: ZEV POSIX record claims more segments (1000000 writes, 0 reads) than its module "
         "region can hold.\n"},
        {"counts beyond any memory", good + with_counts(1ull << 61, 1ull << 61), -1,
         "Error: ZEV POSIX record claims more segments (2305843009213693952 writes, "
         "2305843009213693952 reads) than its module region can hold.\n"},
        {"negative count", good + with_counts(2, uint64_t(-1)), -1,
         "Error: ZEV POSIX record has negative segment counts (2 writes, -1 reads).\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_log(dir, "a.korvane", ZEV_POSIX_MOD, c.region, 1);
        OutputCapture err(2);
        int last = 99;
        std::string status;
        std::vector<Bytes> recs = read_all(path, zev_log_get_posix_file, &last, &status);
        EXPECT_EQ(last, c.result);
        EXPECT_EQ(status, c.message);
        EXPECT_EQ(err.finish(), "");
        // Exactly one record in each case: the good one is delivered and the damaged one is not,
        // not even in part.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0], good);
    }
}

TEST(ZevRecords, WrittenRecordsReadBackThroughEveryCompression)
{
    TempDir dir;
    for (auto comp : {KORVANE_ZLIB_COMP, KORVANE_BZIP2_COMP}) {
        SCOPED_TRACE(comp);
        std::string path = dir.path(comp == KORVANE_ZLIB_COMP ? "z.korvane" : "b.korvane");
        korvane_fd fd = korvane_log_create(path.c_str(), comp, 0);
        ASSERT_NE(fd, nullptr);
        korvane_job job = make_job(1, 10, 20, 1, 7);
        ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
        char exe[] = "exe";
        ASSERT_EQ(korvane_log_put_exe(fd, exe), 0);
        // The put functions take a non-const pointer, so they get private copies in aligned
        // buffers instead of the byte strings.
        RecordBuffer posix(trace_bytes(sample_trace()));
        RecordBuffer empty(trace_bytes(empty_trace()));
        RecordBuffer mpiio(trace_bytes(sample_trace()));
        EXPECT_EQ(zev_log_put_posix_file(fd, posix.get()), 0);
        // Two puts to the same module go into one region and must come back in the order they were
        // written.
        EXPECT_EQ(zev_log_put_posix_file(fd, empty.get()), 0);
        EXPECT_EQ(zev_log_put_mpiio_file(fd, mpiio.get()), 0);
        korvane_log_close(fd);

        fd = korvane_log_open(path.c_str());
        ASSERT_NE(fd, nullptr);
        // The test sets no versions itself; writing a record must stamp the current ones. Version
        // 2 for MPI-IO matters, since a log marked 1 would lose its offsets when read back.
        EXPECT_EQ(fd->mod_ver[ZEV_POSIX_MOD], 1u);
        EXPECT_EQ(fd->mod_ver[ZEV_MPIIO_MOD], 2u);
        korvane_log_close(fd);
        EXPECT_EQ(read_all(path, zev_log_get_posix_file),
                  (std::vector<Bytes>{trace_bytes(sample_trace()), trace_bytes(empty_trace())}));
        EXPECT_EQ(read_all(path, zev_log_get_mpiio_file),
                  std::vector<Bytes>{trace_bytes(sample_trace())});
    }
}

TEST(ZevRecords, WritingNegativeCountsFails)
{
    TempDir dir;
    std::string path = dir.path("a.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    ASSERT_NE(fd, nullptr);
    RecordBuffer rec(trace_bytes(empty_trace()));
    // The buffer holds a bare 104-byte header, so the count has to be rejected before it is used
    // in a size: 104 - 5 * 32 would be negative, or huge once unsigned.
    rec.as<zev_file_record>()->read_count = -5;
    OutputCapture err(2);
    EXPECT_EQ(zev_log_put_mpiio_file(fd, rec.get()), -1);
    EXPECT_STREQ(korvane_log_error(fd),
                 "Error: ZEV MPIIO record has negative segment counts (0 writes, -5 reads).\n");
    EXPECT_EQ(err.finish(), "");
    korvane_log_close(fd);
}

TEST(ZevRecords, TablesHoldOnlyReadWriteAndASilentPrint)
{
    for (const korvane_mod_logutil_funcs *t : {&zev_posix_logutils, &zev_mpiio_logutils}) {
        EXPECT_NE(t->log_get_record, nullptr);
        EXPECT_NE(t->log_put_record, nullptr);
        // An ASSERT, unlike the two checks above, because the pointer is called further down and a
        // null one would crash the test program.
        ASSERT_NE(t->log_print_record, nullptr);
        // These three entries are null, so code that walks the tables has to test them before
        // calling.
        EXPECT_EQ(t->log_print_description, nullptr);
        EXPECT_EQ(t->log_print_diff, nullptr);
        EXPECT_EQ(t->log_agg_records, nullptr);
        RecordBuffer rec(trace_bytes(sample_trace()));
        char name[] = "/f", mnt[] = "/", fs[] = "ext4";
        OutputCapture out(1);
        // The table's print entry takes four arguments and has no place for a Lustre record. It
        // must exist but write nothing; the segment lines come from the zev_log_print functions
        // tested below.
        t->log_print_record(rec.get(), name, mnt, fs);
        EXPECT_EQ(out.finish(), "");
    }
    EXPECT_EQ(zev_posix_logutils.log_get_record, &zev_log_get_posix_file);
    EXPECT_EQ(zev_mpiio_logutils.log_put_record, &zev_log_put_mpiio_file);
}

// ---- printing ----

const char heading[] =
    "# Module    Rank  Wt/Rd  Segment          Offset       Length    Start(s)      End(s)";

std::string print_posix(TraceSpec t, const char *name, const char *fs_type,
                        lustre_record_ref *lustre)
{
    RecordBuffer rec(trace_bytes(t));
    // A std::string cannot be built from a null pointer, so a missing name becomes an empty string
    // here and is passed on as null in the call below. The strings also supply the writable char
    // buffers that the print function's signature asks for.
    std::string file = name ? name : "";
    std::string mnt = "/mnt", fs = fs_type;
    OutputCapture out(1);
    zev_log_print_posix_file(rec.get(), name ? &file[0] : nullptr, &mnt[0], &fs[0], lustre);
    return out.finish();
}

TEST(ZevPrint, SegmentsWithoutLustreLayout)
{
    std::string expected = std::string("\n# ZEV, file_id: 18364758544493064720, file_name: /mnt/f\n"
                                       "# ZEV, rank: 3, hostname: node017\n"
                                       "# ZEV, write_count: 2, read_count: 1\n"
                                       "# ZEV, mnt_pt: /mnt, fs_type: ext4\n") +
                           heading + "\n" +
                           " X_POSIX       3  write        0               0            4096"
                           "      0.5000      0.6250\n"
                           " X_POSIX       3  write        1         1048576         3145728"
                           "      1.2500      2.0000\n"
                           " X_POSIX       3   read        0            4096             100"
                           "      3.0000      3.0001\n";
    // Segment numbers restart at 0 for the reads, and times are printed with four decimals, so
    // 0.625 appears as 0.6250.
    EXPECT_EQ(print_posix(sample_trace(), "/mnt/f", "ext4", nullptr), expected);

    // The MPI-IO form is the same with its own label.
    RecordBuffer rec(trace_bytes(sample_trace()));
    char file[] = "/mnt/f", mnt[] = "/mnt", fs[] = "ext4";
    OutputCapture out(1);
    zev_log_print_mpiio_file(rec.get(), file, mnt, fs);
    std::string mpiio = expected;
    // The loop ends because the replacement does not contain the text searched for. Both labels
    // are seven characters long, so the column positions stay equal.
    for (size_t at; (at = mpiio.find("X_POSIX")) != std::string::npos;)
        mpiio.replace(at, 7, "X_MPIIO");
    EXPECT_EQ(out.finish(), mpiio);
}

TEST(ZevPrint, RecordWithoutSegmentsOrNamePrintsHeaderAndHeading)
{
    TraceSpec t = empty_trace();
    t.hostname = std::string(64, 'h'); // fills the field, no NUL
    EXPECT_EQ(print_posix(t, nullptr, "UNKNOWN", nullptr),
              "\n# ZEV, file_id: 42, file_name: (null)\n"
              "# ZEV, rank: 0, hostname: " +
                  std::string(64, 'h') +
                  "\n"
                  "# ZEV, write_count: 0, read_count: 0\n"
                  "# ZEV, mnt_pt: /mnt, fs_type: UNKNOWN\n" +
                  heading + "\n");
}

// A Lustre record in host order, owned by the test.
struct LustreRef {
    // Holds the storage that ref.rec points into. The object must outlive any print call that uses
    // ref, and a copy would still point into the original's buffer.
    RecordBuffer rec;
    lustre_record_ref ref{};
    explicit LustreRef(const LustreSpec &l) : rec(lustre_bytes(l))
    {
        ref.rec = rec.as<korvane_lustre_record>();
    }
};

// The ids 10 to 13 differ from their positions 0 to 3, so printing a position instead of the
// stored id would be noticed. With no width given, the stored stripe count is the number of ids,
// 4.
LustreSpec four_osts(int64_t stripe_size = 1048576)
{
    LustreSpec l;
    l.id = 42;
    l.stripe_size = stripe_size;
    l.ost_ids = {10, 11, 12, 13};
    return l;
}

// OST columns of one write segment, printed with a four-stripe layout.
std::string ost_column(const LustreSpec &l, int64_t offset, int64_t length)
{
    TraceSpec t = empty_trace();
    // Both times are 0 so that the text before the OST columns is known in advance and can be
    // searched for.
    t.writes = {{offset, length, 0, 0}};
    LustreRef lustre(l);
    std::string text = print_posix(t, "/lus/f", "lustre", &lustre.ref);
    size_t line = text.find(" X_POSIX");
    EXPECT_NE(line, std::string::npos);
    if (line == std::string::npos) return "";
    std::string seg = text.substr(line, text.find('\n', line) - line);
    // The text searched for is 18 characters long: two times of six characters with six spaces
    // between them. What follows it on the line is the OST list, or nothing.
    return seg.substr(seg.find("0.0000      0.0000") + 18);
}

TEST(ZevPrint, LustreLayoutListsTheOstsEachSegmentTouches)
{
    const int64_t MiB = 1048576;
    // The first OST follows from offset / stripe size, modulo 4. Offset 9 MiB + 5 is in stripe 9,
    // and 9 % 4 = 1 gives OST 11. From 3 MiB, a length of 3 MiB covers stripes 3, 4 and 5, hence
    // 13, 10, 11. The last byte counts, not the end offset: 2 bytes from MiB - 1 end at byte MiB,
    // which is in stripe 1. The list stops after four entries even when 40 stripes are covered.
    struct Case {
        const char *what;
        int64_t offset, length;
        const char *osts;
    } cases[] = {
        {"three stripes from the second", MiB, 3 * MiB, "  [ 11]  [ 12]  [ 13]"},
        {"wraps around to the first OST", 3 * MiB, 3 * MiB, "  [ 13]  [ 10]  [ 11]"},
        {"inside one stripe of a later round", 9 * MiB + 5, 10, "  [ 11]"},
        {"crossing one boundary", MiB - 1, 2, "  [ 10]  [ 11]"},
        {"more stripes than OSTs lists each once", 2 * MiB, 40 * MiB,
         "  [ 12]  [ 13]  [ 10]  [ 11]"},
        {"zero length lists none", 5 * MiB, 0, ""},
        {"unrecorded offset starts at the first", -1, 10, "  [ 10]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ost_column(four_osts(), c.offset, c.length), c.osts);
    }
}

TEST(ZevPrint, LustreHeaderLines)
{
    LustreRef lustre(four_osts());
    TraceSpec t = empty_trace();
    // The layout adds two lines after the mount line and an [OST] column to the heading, even when
    // the record has no segments.
    EXPECT_EQ(print_posix(t, "/lus/f", "lustre", &lustre.ref),
              "\n# ZEV, file_id: 42, file_name: /lus/f\n"
              "# ZEV, rank: 0, hostname: login1\n"
              "# ZEV, write_count: 0, read_count: 0\n"
              "# ZEV, mnt_pt: /mnt, fs_type: lustre\n"
              "# ZEV, Lustre stripe_size: 1048576, Lustre stripe_count: 4\n"
              "# ZEV, Lustre OST obdidx: 10 11 12 13\n" +
                  std::string(heading) + "  [OST]\n");

    // Another file system type ignores the Lustre record.
    EXPECT_EQ(print_posix(t, "/lus/f", "ext4", &lustre.ref).find("Lustre"), std::string::npos);
}

// A stripe size or count of 0 or less cannot place a byte on an OST: the
// layout lines show the stored values and segments list no OSTs.
TEST(ZevPrint, UnusableStripeLayoutsListNoOsts)
{
    struct Case {
        const char *what;
        int64_t stripe_size;
        bool width_given;
        int64_t width;
        const char *layout_lines;
    } cases[] = {
        {"stripe size 0", 0, false, 0,
         "# ZEV, Lustre stripe_size: 0, Lustre stripe_count: 4\n"
         "# ZEV, Lustre OST obdidx: 10 11 12 13\n"},
        {"negative stripe size", -4096, false, 0,
         "# ZEV, Lustre stripe_size: -4096, Lustre stripe_count: 4\n"
         "# ZEV, Lustre OST obdidx: 10 11 12 13\n"},
        {"stripe count 0", 1048576, true, 0,
         "# ZEV, Lustre stripe_size: 1048576, Lustre stripe_count: 0\n"
         "# ZEV, Lustre OST obdidx:\n"},
        {"negative stripe count", 1048576, true, -2,
         "# ZEV, Lustre stripe_size: 1048576, Lustre stripe_count: -2\n"
         "# ZEV, Lustre OST obdidx:\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LustreSpec l = four_osts(c.stripe_size);
        // Overrides the stored stripe count while the four ids still follow in the record. The
        // printer must go by the stored count, so with 0 or -2 it lists no ids.
        l.width_given = c.width_given;
        l.width = c.width;
        TraceSpec t = empty_trace();
        // One MiB from offset 0 would touch OST 10 in a usable four_osts() layout, so an empty
        // list here is due to the stripe values and not to the segment.
        t.writes = {{0, 1 << 20, 0, 0}};
        LustreRef lustre(l);
        std::string text = print_posix(t, "/lus/f", "lustre", &lustre.ref);
        EXPECT_NE(text.find(c.layout_lines), std::string::npos) << text;
        // The newline directly after the end time shows that the segment line was still printed
        // and that no OST column follows it.
        EXPECT_NE(text.find("      0.0000      0.0000\n"), std::string::npos) << text;
    }
}

} // namespace
