// The hand-built logs are only as good as the fixture that builds them: check
// its layout against the format header independently of the library.
#include <gtest/gtest.h>

#include <cstring>

#include "log-fixture.h"

using namespace korvane_test;

namespace
{

// Copies the header out instead of casting the pointer, so the alignment of the file's bytes does
// not matter. The file must hold at least a whole header. Numbers keep the file's byte order, so a
// test of a swapped log has to swap them back itself.
korvane_header header_of(const Bytes &file)
{
    korvane_header h;
    std::memcpy(&h, file.data(), sizeof h);
    return h;
}

TEST(LogFixture, PlacesRegionsBackToBackAfterTheHeader)
{
    LogSpec spec;
    spec.comp_type = KORVANE_NO_COMP;
    spec.job = "J";
    spec.names = "NN";
    spec.mods[3] = "MMM";
    spec.mod_ver[3] = 9;
    spec.partial_flag = 0x5;
    LogLayout where;
    Bytes file = build_log(spec, &where);
    // 360 header bytes, then the job at 360, the names at 361 and module 3 at 363, which ends at
    // 366.
    ASSERT_EQ(file.size(), 360u + 1 + 2 + 3);
    korvane_header h = header_of(file);
    EXPECT_STREQ(h.version_string, "3.21");
    EXPECT_EQ(h.magic_nr, KORVANE_LOG_MAGIC);
    EXPECT_EQ(h.comp_type, KORVANE_NO_COMP);
    EXPECT_EQ(h.partial_flag, 0x5u);
    EXPECT_EQ(h.name_map.off, 361u);
    EXPECT_EQ(h.name_map.len, 2u);
    EXPECT_EQ(h.mod_map[3].off, 363u);
    EXPECT_EQ(h.mod_map[3].len, 3u);
    // A module without data gets offset 0 unless absent_offsets is set.
    EXPECT_EQ(h.mod_map[4].off, 0u);
    EXPECT_EQ(h.mod_ver[3], 9u);
    EXPECT_EQ(where.job.off, 360u);
    EXPECT_EQ(file.substr(363), "MMM");
}

TEST(LogFixture, SwappedLogsReverseEveryHeaderNumber)
{
    LogSpec spec;
    spec.swapped = true;
    spec.comp_type = KORVANE_NO_COMP;
    spec.job = "J";
    spec.mods[1] = "M";
    spec.mod_ver[1] = 4;
    spec.partial_flag = 2;
    // Empty regions now get the offset where they would have started: the missing names share 361
    // with module 1, and only their length of 0 tells them apart.
    spec.absent_offsets = true;
    Bytes file = build_log(spec);
    // The magic's bytes in little-endian order are 37 35 64 00 ...; swapped
    // they are stored the other way round.
    EXPECT_EQ(file.substr(8, 8), Bytes("\0\0\0\0\0\x64\x35\x37", 8));
    korvane_header h = header_of(file);
    EXPECT_EQ(__builtin_bswap32(h.partial_flag), 2u);
    EXPECT_EQ(__builtin_bswap64(h.name_map.off), 361u); // absent, but placed
    EXPECT_EQ(h.name_map.len, 0u);
    EXPECT_EQ(__builtin_bswap64(h.mod_map[1].off), 361u);
    EXPECT_EQ(__builtin_bswap64(h.mod_map[1].len), 1u);
    EXPECT_EQ(__builtin_bswap32(h.mod_ver[1]), 4u);
}

TEST(LogFixture, StreamsRoundTripAndConcatenate)
{
    const Bytes a = random_bytes(1000, 1), b = "second piece";
    for (int comp : {KORVANE_ZLIB_COMP, KORVANE_BZIP2_COMP}) {
        Bytes two = compress_streams(comp, {a, b});
        EXPECT_EQ(two, compress_as(comp, a) + compress_as(comp, b));
    }
    // zlib format: a CMF byte of 0x78; bzip2: "BZh9".
    EXPECT_EQ(zlib_stream(a)[0], '\x78');
    EXPECT_EQ(bzip2_stream(a).substr(0, 4), "BZh9");
}

TEST(LogFixture, NameRegionsInBothForms)
{
    NameList names = {{0x0102030405060708ull, "/a"}};
    Bytes current = name_region(names, false);
    // Eight id bytes, two characters and the NUL make 11. The explicit length keeps the NUL in the
    // expected value.
    EXPECT_EQ(current, Bytes("\x08\x07\x06\x05\x04\x03\x02\x01/a\0", 11));
    Bytes old = name_region_3_00(names, true);
    // The old form stores a four-byte length in place of the closing NUL: 8 + 4 + 2 = 14 bytes,
    // here with both id and length swapped.
    EXPECT_EQ(old, Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\0\0\0\x02/a", 14));
}

TEST(LogFixture, PokesAndCaptures)
{
    TempDir dir;
    std::string p = dir.path("f");
    write_file(p, "abcdef");
    set_byte(p, 1, 'X');
    // Overwrites bytes 2 to 5, most significant byte first, and leaves the X before them alone.
    set_u32_at(p, 2, 0x01020304u, true);
    EXPECT_EQ(read_file(p), Bytes("aX\x01\x02\x03\x04", 6));
    truncate_file(p, 2);
    EXPECT_EQ(read_file(p), "aX");

    OutputCapture err(2);
    fprintf(stderr, "to stderr %d\n", 1);
    EXPECT_EQ(err.finish(), "to stderr 1\n");
}

} // namespace
