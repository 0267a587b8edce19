// korvane_hash makes record ids on both halves of the system, so it must be
// exactly XXH64 of the name's bytes with the seed: a pure function that gives
// the same id for the same name in every process, run and tool.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>

#include "korvane-hash.h"

namespace
{

struct HashCase {
    std::string bytes;
    uint64_t seed;
};

TEST(KorvaneHash, EqualsXxh64OfTheBytesAndSeed)
{
    const HashCase cases[] = {
        {"", 0},
        {"", 0xDEADBEEFull},
        {"/scratch/run/out.nc", 0},
        {"/scratch/run/out.nc", 1},
        {std::string("with\0nul", 8), 0},
        {std::string(4096, 'p'), 0xFFFFFFFFFFFFFFFFull},
    };
    for (const HashCase &c : cases) {
        EXPECT_EQ(korvane_hash(c.bytes.data(), c.bytes.size(), c.seed),
                  XXH64(c.bytes.data(), c.bytes.size(), c.seed))
            << "length " << c.bytes.size() << " seed " << c.seed;
    }
}

TEST(KorvaneHash, KnownValuesPinTheAlgorithm)
{
    // Published XXH64 values: a change of library or algorithm that still
    // agreed with itself would change every record id in existing logs.
    EXPECT_EQ(korvane_hash("", 0, 0), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(korvane_hash("a", 1, 0), 0xD24EC4F1A98C6E5Bull);
    EXPECT_EQ(korvane_hash("abc", 3, 0), 0x44BC2CF5AD770999ull);
}

TEST(KorvaneHash, DependsOnEveryByteTheSeedAndTheLengthOnly)
{
    const std::string name = "/gpfs/project/data/file.0001";
    const uint64_t base = korvane_hash(name.data(), name.size(), 7);

    // Same bytes from another buffer: same id (no dependence on the address).
    std::string copy = name;
    EXPECT_EQ(korvane_hash(copy.data(), copy.size(), 7), base);

    EXPECT_NE(korvane_hash(name.data(), name.size(), 8), base);
    EXPECT_NE(korvane_hash(name.data(), name.size() - 1, 7), base);
    for (size_t i = 0; i < name.size(); i++) {
        std::string changed = name;
        changed[i] ^= 1;
        EXPECT_NE(korvane_hash(changed.data(), changed.size(), 7), base) << "byte " << i;
    }
}

} // namespace
