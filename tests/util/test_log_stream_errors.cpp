// A broken stream behind good ones: the reader decompresses ahead of its
// callers, yet every read must see what it would see reading straight from
// the decompressor: the good bytes, then one failure exactly at the read that
// reaches the broken stream, then the region from its first byte again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "log-fixture.h"

using namespace korvane_test;

namespace
{

class BrokenSecondStream : public ::testing::TestWithParam<int>
{
};

TEST_P(BrokenSecondStream, OnlyTheReadThatReachesItFails)
{
    const int comp = GetParam();
    TempDir dir;
    // The good stream spans one and a half of the reader's look-ahead.
    const Bytes good = random_bytes(24 * 4096, 3);
    const Bytes second = random_bytes(50000, 4);
    LogSpec spec;
    spec.comp_type = comp;
    spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe");
    spec.mod_streams[KORVANE_MPIIO_MOD] = {good, second};
    LogLayout where;
    const std::string path = dir.path("broken");
    write_file(path, build_log(spec, &where));
    // The second stream's magic bytes: it fails on its very first byte.
    set_byte(path, where.mods[KORVANE_MPIIO_MOD].off + compress_as(comp, good).size(), 0xff);
    const std::string message = comp == KORVANE_ZLIB_COMP
                                    ? "Error: unable to inflate korvane log data.\n"
                                    : "Error: unable to decompress korvane log data.\n";

    for (int piece : {4096, 5000, 65536}) {
        SCOPED_TRACE(piece);
        korvane_fd fd = korvane_log_open(path.c_str());
        ASSERT_NE(fd, nullptr);
        std::vector<char> buf(piece);
        const int good_reads = (int)good.size() / piece;
        Bytes got;
        {
            OutputCapture err;
            for (int i = 0; i < good_reads; i++) {
                ASSERT_EQ(korvane_log_dzread(fd, KORVANE_MPIIO_MOD, buf.data(), piece), piece) << i;
                got.append(buf.data(), piece);
            }
            EXPECT_STREQ(korvane_log_error(fd), ""); // nothing reported before it is reached
            EXPECT_EQ(err.finish(), "");
        }
        EXPECT_EQ(got, good.substr(0, got.size()));
        {
            OutputCapture err;
            EXPECT_EQ(korvane_log_dzread(fd, KORVANE_MPIIO_MOD, buf.data(), piece), -1);
            EXPECT_EQ(korvane_log_error(fd), message);
            EXPECT_EQ(korvane_log_error_code(fd), KORVANE_STATUS_CORRUPT);
            EXPECT_EQ(err.finish(), "");
        }
        // After a failure the region starts again at its first byte.
        ASSERT_EQ(korvane_log_dzread(fd, KORVANE_MPIIO_MOD, buf.data(), 100), 100);
        EXPECT_EQ(Bytes(buf.data(), 100), good.substr(0, 100));
        korvane_log_close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Compression, BrokenSecondStream,
                         ::testing::Values(KORVANE_ZLIB_COMP, KORVANE_BZIP2_COMP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == KORVANE_ZLIB_COMP ? "zlib" : "bzip2");
                         });

} // namespace
