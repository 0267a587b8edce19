// Reading logs the util writer never produces, built by hand from the layout:
// the other byte order, no compression, several streams in one region,
// regions longer than one chunk load, every accepted version with its module
// numbering and name form, and the header checks of open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "log-fixture.h"

using namespace korvane_test;

namespace
{

// Used as the last part of the parameterized tests' names; any type other than the two compressors
// counts as none.
const char *comp_name(int comp)
{
    return comp == KORVANE_ZLIB_COMP ? "zlib" : comp == KORVANE_BZIP2_COMP ? "bzip2" : "none";
}

// Receives the table that the reader builds and frees it on every way out of the test, including a
// failed ASSERT.
struct NameTable {
    korvane_name_record_ref *head = nullptr;
    ~NameTable() { korvane_log_free_namehash(&head); }
    // Copies the entries in insertion order, which is the order in which the reader added them.
    // Comparing the result with a NameList therefore checks the order as well as the content.
    NameList list() const
    {
        NameList out;
        korvane_name_record_ref *ref, *tmp;
        HASH_ITER(hlink, head, ref, tmp)
        out.push_back({ref->name_record->id, ref->name_record->name});
        return out;
    }
};

// Reads a region from its start to its end in pieces of the given size. The region must not be
// half read when this is called, or the result begins in the middle.
Bytes read_all(korvane_fd fd, int region, int piece)
{
    Bytes out;
    std::vector<char> buf(piece);
    for (;;) {
        int n = korvane_log_dzread(fd, region, buf.data(), piece);
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.append(buf.data(), n);
        // A short read ends the region and rewinds it, so one more call would deliver the first
        // bytes a second time.
        if (n < piece) break;
    }
    return out;
}

// ---- byte order ----

TEST(LogByteOrder, OtherOrderReadsTheSameAsHostOrder)
{
    TempDir dir;
    const korvane_job job = make_job(4242, 1600000000, 1600003600, 64, 987654321, "k=v\n");
    const NameList names = {{0x0102030405060708ull, "/data/a"}, {0xFFEEDDCCBBAA9988ull, "/b"}};
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "host");
        LogSpec spec;
        spec.swapped = swapped;
        spec.partial_flag = (1u << KORVANE_POSIX_MOD) | (1u << ZEV_MPIIO_MOD);
        // The spec takes finished region bytes, so the job and name builders need the same flag as
        // the header; with different flags the log would mix byte orders.
        spec.job = job_region(job, "/bin/app -x\nlustre\t/scratch", swapped);
        spec.names = name_region(names, swapped);
        spec.mods[KORVANE_MPIIO_MOD] = "mpiio-bytes";
        spec.mod_ver[KORVANE_MPIIO_MOD] = 3;
        LogLayout where;
        const std::string path = dir.path(swapped ? "swapped" : "host");
        write_file(path, build_log(spec, &where));

        korvane_fd fd = korvane_log_open(path.c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->swap_flag, swapped ? 1 : 0);
        EXPECT_EQ(fd->partial_flag, int(spec.partial_flag));
        EXPECT_EQ(fd->name_map.off, where.names.off);
        EXPECT_EQ(fd->name_map.len, where.names.len);
        EXPECT_EQ(fd->mod_map[KORVANE_MPIIO_MOD].off, where.mods[KORVANE_MPIIO_MOD].off);
        EXPECT_EQ(fd->mod_map[KORVANE_MPIIO_MOD].len, where.mods[KORVANE_MPIIO_MOD].len);
        EXPECT_EQ(fd->mod_ver[KORVANE_MPIIO_MOD], 3u);
        // The header does not store the length of the job region. The reader works it out, here
        // from the offset of the names.
        EXPECT_EQ(fd->job_map.len, where.job.len);

        korvane_job back;
        ASSERT_EQ(korvane_log_get_job(fd, &back), 0);
        // The expected job is in host order, so for the swapped log this passes only if the reader
        // has turned every number back.
        EXPECT_EQ(memcmp(&back, &job, sizeof job), 0);
        char exe[4096] = {0};
        ASSERT_EQ(korvane_log_get_exe(fd, exe), 0);
        EXPECT_STREQ(exe, "/bin/app -x");
        NameTable table;
        ASSERT_EQ(korvane_log_get_namehash(fd, &table.head), 0);
        EXPECT_EQ(table.list(), names);
        char mod[64] = {0};
        // Module data comes back as stored, in both byte orders: the reader does not know the
        // fields inside the records and leaves them as they are.
        EXPECT_EQ(korvane_log_get_mod(fd, KORVANE_MPIIO_MOD, mod, 64), 11);
        EXPECT_STREQ(mod, "mpiio-bytes");
        korvane_log_close(fd);
    }
}

// ---- compression types, streams and chunks ----

class RegionStreams : public ::testing::TestWithParam<int>
{
};

TEST_P(RegionStreams, SeveralStreamsInOneRegionReadAsTheirConcatenation)
{
    const int comp = GetParam();
    TempDir dir;
    const korvane_job job = make_job(1, 2, 3, 4, 5, "a=b\n");
    const Bytes job_bytes = job_region(job, "exe\next4\t/");
    const NameList names = {{1, "/one"}, {2, "/two"}, {3, "/three"}};
    const Bytes name_bytes = name_region(names);
    LogSpec spec;
    spec.comp_type = comp;
    // Pieces cut inside the job record and inside name records: a reader
    // must not care where one process's stream ends.
    spec.job_streams = {job_bytes.substr(0, 500), job_bytes.substr(500)};
    // A record takes 8 id bytes, the name and a NUL, so "/one" fills bytes 0 to 12. The first cut
    // at 3 falls inside its id, and the second at 13 falls exactly between the first two records.
    spec.names_streams = {name_bytes.substr(0, 3), name_bytes.substr(3, 10), name_bytes.substr(13)};
    // One call has to cross three stream ends: 6 + 6 + 6 + 5 = 23 bytes.
    spec.mod_streams[KORVANE_STDIO_MOD] = {"rank0:", "rank1:", "rank2:", "rank3"};
    spec.mod_ver[KORVANE_STDIO_MOD] = 2;
    const std::string path = dir.path("streams");
    write_file(path, build_log(spec));

    // Capturing starts before the open, so it covers every step of the reading.
    OutputCapture err;
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    korvane_job back;
    ASSERT_EQ(korvane_log_get_job(fd, &back), 0);
    EXPECT_EQ(memcmp(&back, &job, sizeof job), 0);
    NameTable table;
    ASSERT_EQ(korvane_log_get_namehash(fd, &table.head), 0);
    EXPECT_EQ(table.list(), names);
    char mod[64] = {0};
    EXPECT_EQ(korvane_log_get_mod(fd, KORVANE_STDIO_MOD, mod, 64), 23);
    EXPECT_STREQ(mod, "rank0:rank1:rank2:rank3");
    korvane_log_close(fd);
    EXPECT_EQ(err.finish(), ""); // the decompressors print nothing
}

TEST_P(RegionStreams, RegionsLongerThanOneChunkLoad)
{
    const int comp = GetParam();
    TempDir dir;
    // Incompressible: the region's file bytes span several 1 MiB loads, and
    // (as several streams) stream boundaries fall anywhere in a chunk.
    const Bytes a = random_bytes(2 * 1024 * 1024 + 123, 5);
    const Bytes b = random_bytes(1024 * 1024 + 7, 6);
    LogSpec spec;
    spec.comp_type = comp;
    spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe");
    // The same data is tested both as one long stream and, in the next module, as three streams,
    // so the reader meets the end of a chunk both with and without the end of a stream near it.
    spec.mods[KORVANE_POSIX_MOD] = a + b;
    spec.mod_streams[KORVANE_MPIIO_MOD] = {a, b, a};
    LogLayout where;
    const std::string path = dir.path("chunks");
    write_file(path, build_log(spec, &where));
    // Guards the test itself: if the data compressed well, the region would fit into fewer loads
    // and the reads below would prove little.
    ASSERT_GT(where.mods[KORVANE_POSIX_MOD].len, 3u * KORVANE_DEF_COMP_BUF_SZ);

    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    // The small piece needs many reads per load, and the middle one is not aligned with any chunk.
    // The largest takes all of a + b in one call, while a + b + a is 253 bytes longer than it and
    // needs a second.
    for (int piece : {4096, 1000003, 5 * 1024 * 1024}) {
        SCOPED_TRACE(piece);
        // Both regions are read again for each piece size on the same handle. This works because
        // reading to the end, or switching to another region, makes the next read begin at the
        // first byte.
        EXPECT_EQ(read_all(fd, KORVANE_POSIX_MOD, piece), a + b);
        EXPECT_EQ(read_all(fd, KORVANE_MPIIO_MOD, piece), a + b + a);
    }
    korvane_log_close(fd);
}

TEST_P(RegionStreams, ShortReadAtTheEndThenTheRegionStartsAgain)
{
    TempDir dir;
    LogSpec spec;
    spec.comp_type = GetParam();
    spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe");
    spec.mods[KORVANE_POSIX_MOD] = "0123456789";
    spec.mods[KORVANE_STDIO_MOD] = "abcdefghij";
    const std::string path = dir.path("short");
    write_file(path, build_log(spec));
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    char buf[64];
    // Turns the returned count into the bytes read, and gives an error its own text so that it
    // cannot pass for an empty read.
    auto read = [&](int region, int len) {
        int n = korvane_log_dzread(fd, region, buf, len);
        return n < 0 ? Bytes("<error>") : Bytes(buf, n);
    };
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 4), "0123");
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 64), "456789"); // what remains
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 4), "0123");    // from the start again
    // A read that ends exactly at the last byte is not short, so the region does not rewind yet.
    // The next read returns nothing, and only the one after that starts again.
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 6), "456789");  // exactly the rest
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 4), "");        // nothing remains
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 4), "0123");
    // A switch, even in the middle of a stream, starts the other region at
    // its first byte, and coming back starts this one at its first byte.
    EXPECT_EQ(read(KORVANE_STDIO_MOD, 3), "abc");
    EXPECT_EQ(read(KORVANE_POSIX_MOD, 3), "012");
    EXPECT_EQ(read(KORVANE_STDIO_MOD, 3), "abc");
    // A read of length 0 also returns nothing but must not count as the end of the region: the
    // next read goes on with "def".
    EXPECT_EQ(read(KORVANE_STDIO_MOD, 0), "");
    EXPECT_EQ(read(KORVANE_STDIO_MOD, 3), "def");
    // An absent region reads as empty.
    EXPECT_EQ(read(KORVANE_MPIIO_MOD, 3), "");
    korvane_log_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Compression, RegionStreams,
                         ::testing::Values(KORVANE_ZLIB_COMP, KORVANE_BZIP2_COMP, KORVANE_NO_COMP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // The text becomes part of the test's name, so each parameter needs a
                             // different one.
                             return std::string(comp_name(info.param));
                         });

// ---- the job region's derived extent ----

TEST(LogJobExtent, DerivedFromTheNextRegionOrTheFileSize)
{
    TempDir dir;
    const Bytes job = job_region(make_job(1, 2, 3, 4, 5), "exe\nxfs\t/x");
    struct Case {
        const char *what;
        // With absent_offsets off, missing names have offset 0, which must not be taken for the
        // end of the job region. With it on, they have a real offset and length 0.
        bool names, module, absent_offsets;
    } cases[] = {
        {"name region follows", true, true, false},
        {"no names: first module offset", false, true, false},
        {"no names, runtime-style offsets", false, true, true},
        {"nothing follows: file size", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogSpec spec;
        spec.job = job;
        if (c.names) spec.names = name_region({{1, "/x"}});
        if (c.module) spec.mods[KORVANE_STDIO_MOD] = "stdio";
        spec.absent_offsets = c.absent_offsets;
        LogLayout where;
        // All cases share one path, and each write replaces the log of the case before.
        const std::string path = dir.path("extent");
        write_file(path, build_log(spec, &where));
        korvane_fd fd = korvane_log_open(path.c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->job_map.off, 360u);
        EXPECT_EQ(fd->job_map.len, where.job.len);
        korvane_job back;
        EXPECT_EQ(korvane_log_get_job(fd, &back), 0);
        // make_job takes the job id as its fifth argument, so 5 shows that the record was found
        // and decoded.
        EXPECT_EQ(back.jobid, 5);
        korvane_log_close(fd);
    }
}

// ---- versions ----

TEST(LogVersions, OldModuleSlotsAreRenumberedAndOldNamesRead)
{
    TempDir dir;
    // The third record repeats id 11. The reader keeps the first name for an id, so "/dup" must
    // not appear in the result.
    const NameList names = {{11, "/old/a"}, {22, "/old/bb"}, {11, "/dup"}};
    struct Case {
        const char *version;
        // The two changes came with different versions: the old slot numbers apply to 3.00 and
        // 3.10, the old name form to 3.00 alone. That is why they are separate flags.
        bool old_slots;
        bool old_names;
    } cases[] = {
        {"3.00", true, true},
        {"3.10", true, false},
        {"3.20", false, false},
        {"3.21", false, false},
    };
    for (const Case &c : cases) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.version) + (swapped ? " swapped" : ""));
            LogSpec spec;
            spec.version = c.version;
            spec.swapped = swapped;
            spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe", swapped);
            spec.names =
                c.old_names ? name_region_3_00(names, swapped) : name_region(names, swapped);
            // Stored slots: 3 (H5F either way), 4 and 15.
            spec.mods[3] = "slot3";
            spec.mod_ver[3] = 2;
            spec.mods[4] = "slot4";
            spec.mod_ver[4] = 1;
            spec.mods[15] = "slot15";
            spec.mod_ver[15] = 7;
            // Records where each region was placed by its stored slot, so the checks below can
            // follow a region to its new module number.
            LogLayout where;
            const std::string path = dir.path("version");
            write_file(path, build_log(spec, &where));

            korvane_fd fd = korvane_log_open(path.c_str());
            ASSERT_NE(fd, nullptr);
            EXPECT_STREQ(fd->version, c.version);
            // Slot 3 has the same meaning in each version, so its entry must stay where it is.
            EXPECT_EQ(fd->mod_map[3].off, where.mods[3].off);
            EXPECT_EQ(fd->mod_ver[3], 2u);
            if (c.old_slots) {
                // Old slot 4 (PnetCDF then) is module 5 now; slot 4 is empty;
                // old slot 15 has no place and is dropped.
                EXPECT_EQ(fd->mod_map[4].off, 0u);
                EXPECT_EQ(fd->mod_map[4].len, 0u);
                EXPECT_EQ(fd->mod_ver[4], 0u);
                // Offset, length and version must move together. If one stayed behind, module 5
                // would be read from the wrong place or with the wrong record version.
                EXPECT_EQ(fd->mod_map[5].off, where.mods[4].off);
                EXPECT_EQ(fd->mod_map[5].len, where.mods[4].len);
                EXPECT_EQ(fd->mod_ver[5], 1u);
                EXPECT_EQ(fd->mod_map[15].len, 0u);
            } else {
                EXPECT_EQ(fd->mod_map[4].off, where.mods[4].off);
                EXPECT_EQ(fd->mod_ver[4], 1u);
                EXPECT_EQ(fd->mod_map[5].len, 0u);
                EXPECT_EQ(fd->mod_map[15].off, where.mods[15].off);
                EXPECT_EQ(fd->mod_ver[15], 7u);
            }
            NameTable table;
            ASSERT_EQ(korvane_log_get_namehash(fd, &table.head), 0);
            EXPECT_EQ(table.list(), NameList({{11, "/old/a"}, {22, "/old/bb"}}));
            korvane_log_close(fd);
        }
    }
}

TEST(LogVersions, SwappedOldNameRegionSpanningSeveralReads)
{
    TempDir dir;
    NameList names;
    // The ids are distinct, so no record is dropped as a duplicate. The padding varies from 0 to
    // 96 letters, so the end of a read can fall inside an id, a length or a name.
    for (uint64_t i = 0; i < 70000; i++)
        names.push_back({i * 7919 + 1, "/p/" + std::to_string(i) + std::string(i % 97, 'n')});
    LogSpec spec;
    spec.version = "3.00";
    spec.swapped = true;
    spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe", true);
    spec.names = name_region_3_00(names, true);
    // Makes sure the region is longer than two fills of the 2 MiB read buffer, so at least three
    // are needed.
    ASSERT_GT(spec.names.size(), 2u * 2 * KORVANE_DEF_COMP_BUF_SZ);
    const std::string path = dir.path("old-names");
    write_file(path, build_log(spec));
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    NameTable table;
    ASSERT_EQ(korvane_log_get_namehash(fd, &table.head), 0);
    EXPECT_EQ(table.list(), names);
    korvane_log_close(fd);
}

// The warning depends on the exact version string: the neighbouring versions and the shorter "3.2"
// must stay silent.
TEST(LogVersions, WarningsForTheFaultyReleaseOnly)
{
    struct Case {
        const char *version;
        const char *expected;
    } cases[] = {
        {"3.20",
         "# WARNING: Korvane logs generated by runtime version 3.2.0 likely exhibit some "
         "corruption in counter values.\n"
         "#          This bug clearly results in bogus values for some COMMON_ACCESS counters "
         "(POSIX, MPIIO, H5 modules),\n"
         "#          but preceding data may also be corrupted.\n"},
        {"3.21", ""},
        {"3.10", ""},
        {"3.00", ""},
        {"3.2", ""},
    };
    for (const Case &c : cases) {
        // The warning goes to standard output, descriptor 1, unlike the messages of the other
        // functions, which are kept for the caller to fetch.
        OutputCapture out(1);
        korvane_log_print_version_warnings(c.version);
        EXPECT_EQ(out.finish(), c.expected) << c.version;
    }
}

// ---- header checks ----

TEST(LogOpen, HeaderFailuresLeaveTheirMessagesAndReturnNull)
{
    TempDir dir;
    LogSpec good;
    good.job = job_region(make_job(1, 2, 3, 4, 5), "exe");
    const Bytes log = build_log(good);
    // Returns a copy of the good log with only the version field replaced. It copies 8 bytes
    // without a check, so v must hold at least that many; this is why the short versions below are
    // padded with NULs to a length of 8.
    auto with_version = [&](const Bytes &v) {
        Bytes b = log;
        memcpy(&b[0], v.data(), 8);
        return b;
    };
    // Added after the specific cause each time reading the header fails, so it ends most of the
    // expected texts.
    const std::string failed = "Error: failed to read korvane log file header.\n";
    // Builds the full text for a version that is not accepted; got is either the version found or
    // the words that replace an unprintable one.
    auto incompatible = [&](const char *got) {
        return "Error: incompatible korvane file.\nError: expected version 3.21, but got " +
               std::string(got) + "\n" + failed;
    };
    // Shared by the cases whose version field is not digits, a dot, digits and then only NULs.
    const std::string no_version = incompatible("no version string");
    struct Case {
        const char *what;
        Bytes file;
        std::string expected;
    } cases[] = {
        {"empty file", "", "Error: invalid log file (failed to read version).\n" + failed},
        {"short version", "3.2", "Error: invalid log file (failed to read version).\n" + failed},
        // A version field is quoted only when it holds a version string;
        // the first bytes of any other file are never printed.
        {"unknown version", with_version(Bytes("2.06\0\0\0\0", 8)), incompatible("2.06")},
        {"a later version", with_version(Bytes("3.99\0\0\0\0", 8)), incompatible("3.99")},
        {"three characters", with_version(Bytes("3.2\0\0\0\0\0", 8)), incompatible("3.2")},
        {"fifth byte not NUL", with_version(Bytes("3.21a\0\0\0", 8)), no_version},
        {"no NUL at all", with_version("3.213456"), no_version},
        {"text", with_version("not a lo"), no_version},
        {"another user's secret", with_version("S3CR3T-T"), no_version},
        {"control characters", with_version(Bytes("3.2\n\x1b[2J", 8)), no_version},
        {"bytes behind the NUL", with_version(Bytes("3.2\0SECR", 8)), no_version},
        {"no digits", with_version(Bytes(".\0\0\0\0\0\0\0", 8)), no_version},
        {"nothing after the dot", with_version(Bytes("3.\0\0\0\0\0\0", 8)), no_version},
        {"binary", with_version(Bytes("\x7f\x45LF\x02\x01\x01\0", 8)), no_version},
        {"short header", log.substr(0, 200), failed + failed},
        {"bad magic",
         [&] {
             Bytes b = log;
             // Byte 9 is the second byte of the magic number, which starts behind the 8 version
             // bytes. With 1 there, it matches in neither byte order.
             b[9] = 1;
             return b;
         }(),
         "Error: bad magic number in korvane log file.\n" + failed},
        {"unknown compression",
         [&] {
             Bytes b = log;
             // The compression type follows the magic number at byte 16, and 9 is no known type.
             // The header itself reads correctly here, so the message about a failed header read
             // is absent.
             b[16] = 9;
             return b;
         }(),
         "Error: invalid compression type.\n"
         "Error: failed to initialize decompression data structures.\n"},
    };
    for (const Case &c : cases) {
        const std::string path = dir.path("bad");
        write_file(path, c.file);
        OutputCapture err;
        EXPECT_EQ(korvane_log_open(path.c_str()), nullptr) << c.what;
        // The whole text is compared, so messages left over from the case before would fail here:
        // each open has to start with an empty list.
        EXPECT_EQ(korvane_log_last_error(), c.expected) << c.what;
        EXPECT_EQ(err.finish(), "") << c.what;
    }
    const std::string missing = dir.path("missing.korvane");
    OutputCapture err;
    // A path that cannot be opened fails before any header is read, so there is a single message.
    EXPECT_EQ(korvane_log_open(missing.c_str()), nullptr);
    EXPECT_EQ(korvane_log_last_error(),
              "Error: failed to open korvane log file " + missing + ".\n");
    EXPECT_EQ(err.finish(), "");
}

} // namespace
