// Malformed logs: every reader gives -1 and one "Error: " line per layer in
// the handle's status, prints nothing, never reads or writes outside a
// buffer and never hangs. Each case builds a good log, breaks one thing, and
// checks the result and the exact messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "log-fixture.h"

using namespace korvane_test;

namespace
{

// These are the lines each layer adds to the status. The lower layer writes first, so expected
// texts are joined with the read or decompression line before the line naming the region.
const std::string kNameFail = "Error: failed to read name hash from korvane log file.\n";
const std::string kJobFail = "Error: failed to read korvane log file job data.\n";
const std::string kReadFail = "Error: unable to read compressed data from file.\n";
const std::string kInflateFail = "Error: unable to inflate korvane log data.\n";
const std::string kBzipFail = "Error: unable to decompress korvane log data.\n";
const std::string kPosixFail = "Error: failed to read module POSIX data from korvane log file.\n";

// A result of -100 means that the log could not be opened and the reader did not run. The readers
// below give 0 or -1 for the cases here, so the two kinds of failure stay apart.
struct Outcome {
    int result;
    std::string messages;
};

// Opens the log at path and runs one reader on it. The messages are the
// handle's status (the open's last error when it failed); the library itself
// must print nothing.
Outcome run(const std::string &path, const std::function<int(korvane_fd)> &reader)
{
    // Starts before the open and is finished after the close, so that printing at any step is
    // caught.
    OutputCapture err;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        EXPECT_EQ(err.finish(), "");
        // Without a handle there is no status to ask, so the message comes from the last error.
        return {-100, korvane_log_last_error()};
    }
    int result = reader(fd);
    // Copied into a string before the close, because the handle and its status cannot be used
    // afterwards.
    std::string status = korvane_log_error(fd);
    korvane_log_close(fd);
    EXPECT_EQ(err.finish(), "");
    return {result, status};
}

int read_job(korvane_fd fd)
{
    korvane_job job;
    return korvane_log_get_job(fd, &job);
}

// The table is freed on failure as well, since records read before the broken one may already be
// in it.
int read_names(korvane_fd fd)
{
    korvane_name_record_ref *table = nullptr;
    int ret = korvane_log_get_namehash(fd, &table);
    korvane_log_free_namehash(&table);
    return ret;
}

// Reads the region to its end and turns the byte count into 0, so that success looks the same as
// for the other readers.
int read_posix(korvane_fd fd)
{
    std::vector<char> buf(1 << 16);
    // A short read ends the region; a further read would start it again.
    int ret;
    // The loop goes on while the buffer comes back full. The 50000 bytes of good_spec are fewer
    // than the 65536 asked for, so the first call already ends it.
    while ((ret = korvane_log_get_mod(fd, KORVANE_POSIX_MOD, buf.data(), int(buf.size()))) ==
           int(buf.size())) {
    }
    return ret < 0 ? ret : 0;
}

// The pointer starts as null, so the free is valid when the reader stored nothing.
int read_mounts(korvane_fd fd)
{
    korvane_mnt_info *mounts = nullptr;
    int count = 0;
    int ret = korvane_log_get_mounts(fd, &mounts, &count);
    free(mounts);
    return ret;
}

// The starting point for the cases: a log that reads without error, with job data, two names and
// two modules. The overlap cases need the STDIO region as a neighbour that POSIX can run into.
LogSpec good_spec(int comp = KORVANE_ZLIB_COMP)
{
    LogSpec spec;
    spec.comp_type = comp;
    spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe\next4\t/");
    spec.names = name_region({{1, "/a"}, {2, "/b"}});
    // Random bytes hardly compress, so the stored region stays long enough to be cut in half or
    // shortened by a few bytes.
    spec.mods[KORVANE_POSIX_MOD] = random_bytes(50000, 3);
    spec.mod_ver[KORVANE_POSIX_MOD] = 4;
    spec.mods[KORVANE_STDIO_MOD] = "stdio records";
    spec.mod_ver[KORVANE_STDIO_MOD] = 2;
    return spec;
}

TEST(LogCorruption, NameRegions)
{
    TempDir dir;
    const std::string path = dir.path("names");
    // A current record is an 8-byte id, then a name with its NUL; the 3.00 form puts a 4-byte
    // length between id and name. The huge lengths test the bounds check: added to the 12 bytes
    // before the name in 32 bits, 2^32-1 would wrap to 11 and seem to fit. The well-formed row
    // shows that the set-up itself causes no error.
    struct Case {
        const char *what;
        const char *version;
        Bytes names;
        Outcome expected;
    } cases[] = {
        {"ends inside the id", "3.21", name_region({{1, "/a"}}) + Bytes(5, 'x'), {-1, kNameFail}},
        {"ends inside the name",
         "3.21",
         name_region({{1, "/a"}}) + Bytes(8, '\2') + "/no-nul",
         {-1, kNameFail}},
        {"last record has an empty name",
         "3.21",
         name_region({{1, "/a"}, {2, ""}}),
         {-1, kNameFail}},
        // One record longer than the 2 MiB read buffer: no read can finish it.
        {"name longer than the buffer",
         "3.21",
         Bytes(8, '\1') + Bytes(3 << 20, 'n'),
         {-1, kNameFail}},
        {"old form cut inside the name",
         "3.00",
         name_region_3_00({{1, "/a"}, {2, "/complete-name"}}).substr(0, 30),
         {-1, kNameFail}},
        {"old form length past the buffer",
         "3.00",
         name_region_3_00({{1, "/a"}}) + Bytes(8, '\3') + Bytes("\xf0\xff\xff\xff", 4) +
             Bytes(100, 'q'),
         {-1, kNameFail}},
        {"old form length of 2^32-1 ending the region",
         "3.00",
         Bytes(8, '\3') + Bytes("\xff\xff\xff\xff", 4) + "x",
         {-1, kNameFail}},
        {"well formed", "3.21", name_region({{1, "/a"}, {2, "/b"}}), {0, ""}},
    };
    for (const Case &c : cases) {
        LogSpec spec = good_spec();
        // The version decides which of the two record forms the reader expects, so it must match
        // how the row's bytes were made.
        spec.version = c.version;
        spec.names = c.names;
        write_file(path, build_log(spec));
        Outcome got = run(path, read_names);
        EXPECT_EQ(got.result, c.expected.result) << c.what;
        EXPECT_EQ(got.messages, c.expected.messages) << c.what;
    }
}

TEST(LogCorruption, JobRegions)
{
    TempDir dir;
    const std::string path = dir.path("job");
    const korvane_job job = make_job(1, 2, 3, 4, 5);
    // The limit lies one byte past the record. Exactly the record with no text fails, while the
    // record with a single NUL passes, so an empty executable line is valid but a missing text is
    // not.
    struct Case {
        const char *what;
        Bytes job_content;
        Outcome expected;
    } cases[] = {
        {"shorter than the record", job_region(job, "").substr(0, 500), {-1, kJobFail}},
        {"record without text", job_region(job, "", false, false), {-1, kJobFail}},
        {"record and one byte", job_region(job, "", false, true), {0, ""}},
    };
    for (const Case &c : cases) {
        LogSpec spec = good_spec();
        spec.job = c.job_content;
        write_file(path, build_log(spec));
        Outcome got = run(path, read_job);
        EXPECT_EQ(got.result, c.expected.result) << c.what;
        EXPECT_EQ(got.messages, c.expected.messages) << c.what;
        // The text readers depend on the job read and fail with it.
        Outcome mounts = run(path, read_mounts);
        // Just the result is compared here; the messages were checked for the job read.
        EXPECT_EQ(mounts.result, c.expected.result) << c.what;
    }
}

TEST(LogCorruption, RegionMapsAndTruncation)
{
    // Overlaps are found while the header is read, so the open itself fails and the reader is
    // never called.
    const Outcome kOverlap = {-100, "Error: korvane log file regions overlap.\n"
                                    "Error: failed to read korvane log file header.\n"};
    TempDir dir;
    const std::string path = dir.path("maps");
    LogLayout where;
    const Bytes good = build_log(good_spec(), &where);
    const korvane_log_map posix = where.mods[KORVANE_POSIX_MOD];
    const korvane_log_map stdio = where.mods[KORVANE_STDIO_MOD];
    using Poke = std::function<void()>;
    // A map entry is an offset followed by a length 8 bytes later. An offset past the end of the
    // file touches no other region, so the log opens and the read fails, while a length of 2^40
    // runs over the regions behind it and is refused at open. In the wrapping row, an offset of
    // 1000 plus the length 2^64-101 would give 899. The header ends at 360, so cutting at 370
    // leaves 10 bytes of job data, and a name map at 360 leaves none.
    struct Case {
        const char *what;
        Poke poke;
        std::function<int(korvane_fd)> reader;
        Outcome expected;
    } cases[] = {
        {"file truncated inside a module region",
         [&] { truncate_file(path, posix.off + posix.len / 2); },
         read_posix,
         {-1, kReadFail + kPosixFail}},
        {"file truncated inside the job region",
         [&] { truncate_file(path, 370); },
         read_job,
         {-1, kReadFail + kJobFail}},
        {"module region past the end of the file",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD), good.size() + 10); },
         read_posix,
         {-1, kReadFail + kPosixFail}},
        // Reaching over the regions behind it.
        {"module region length past the end of the file",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD) + 8, 1ull << 40); }, read_posix,
         kOverlap},
        {"offset beyond any file offset",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD), ~0ull - 4); },
         read_posix,
         {-1, kReadFail + kPosixFail}},
        {"offset plus length wraps around",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD) + 8, ~0ull - 100); },
         read_posix,
         {-1, kReadFail + kPosixFail}},
        // Regions that share bytes used to be read, each as its own: the log
        // is refused at open.
        {"region overlapping the middle of another",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD), posix.off + 7); }, read_posix,
         kOverlap},
        {"region overlapping the next one",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD) + 8, posix.len + stdio.len); },
         read_posix, kOverlap},
        {"module region at the name region",
         [&] { set_u64_at(path, mod_map_off(KORVANE_STDIO_MOD), where.names.off); }, read_posix,
         kOverlap},
        {"region ending inside its stream",
         [&] { set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD) + 8, posix.len - 3); },
         read_posix,
         {-1, kInflateFail + kPosixFail}},
        {"broken stream",
         [&] { break_stream(path, posix); },
         read_posix,
         {-1, kInflateFail + kPosixFail}},
        {"name map pointing into the header", [&] { set_u64_at(path, kNameMapOff, 100); }, read_job,
         kOverlap},
        {"name map at the header's end: empty job region",
         [&] { set_u64_at(path, kNameMapOff, 360); },
         read_job,
         {-1, kJobFail}},
    };
    for (const Case &c : cases) {
        // The pokes change the file in place, so the good bytes must be written again first or the
        // damage would add up from case to case.
        write_file(path, good);
        c.poke();
        Outcome got = run(path, c.reader);
        EXPECT_EQ(got.result, c.expected.result) << c.what;
        EXPECT_EQ(got.messages, c.expected.messages) << c.what;
    }
}

TEST(LogCorruption, BrokenBzip2AndUncompressedRegions)
{
    TempDir dir;
    const std::string path = dir.path("bz");
    LogLayout where;
    write_file(path, build_log(good_spec(KORVANE_BZIP2_COMP), &where));
    break_stream(path, where.mods[KORVANE_POSIX_MOD]);
    Outcome got = run(path, read_posix);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.messages, kBzipFail + kPosixFail);

    // The stream was broken above, so a fresh log is needed before the length alone is shortened.
    write_file(path, build_log(good_spec(KORVANE_BZIP2_COMP), &where));
    set_u64_at(path, mod_map_off(KORVANE_POSIX_MOD) + 8, where.mods[KORVANE_POSIX_MOD].len - 5);
    got = run(path, read_posix);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.messages, kBzipFail + kPosixFail);

    // Without compression a cut region is just shorter: its records end early.
    write_file(path, build_log(good_spec(KORVANE_NO_COMP), &where));
    // Ten bytes of the region are left while its map still gives the full length. With no stream
    // to decompress, the failure comes from the read layer.
    truncate_file(path, where.mods[KORVANE_POSIX_MOD].off + 10);
    got = run(path, read_posix);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.messages, kReadFail + kPosixFail);
}

// After a failed read the handle is still usable: the next read of a region
// starts again at its first byte.
TEST(LogCorruption, ReadsAfterAFailureStartAfresh)
{
    TempDir dir;
    const std::string path = dir.path("again");
    LogLayout where;
    // Kept so that the bytes read after the failure can be compared with what was stored.
    LogSpec spec = good_spec();
    write_file(path, build_log(spec, &where));
    // Break the STDIO stream only.
    break_stream(path, where.mods[KORVANE_STDIO_MOD], 4);
    OutputCapture err;
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    std::vector<char> buf(100000);
    // Stops 1000 bytes into the region on purpose, leaving a position that the later read must not
    // continue from.
    EXPECT_EQ(korvane_log_get_mod(fd, KORVANE_POSIX_MOD, buf.data(), 1000), 1000);
    EXPECT_EQ(korvane_log_get_mod(fd, KORVANE_STDIO_MOD, buf.data(), 100), -1);
    // The result of 50000 proves the fresh start: going on from the first read would give at most
    // 49000.
    EXPECT_EQ(korvane_log_get_mod(fd, KORVANE_POSIX_MOD, buf.data(), 100000), 50000);
    EXPECT_EQ(Bytes(buf.data(), 50000), spec.mods[KORVANE_POSIX_MOD]);
    // The good read in between does not clear the status, so the lines of the STDIO failure are
    // still there, and they are the only ones.
    EXPECT_EQ(korvane_log_error(fd),
              kInflateFail + "Error: failed to read module STDIO data from korvane log file.\n");
    korvane_log_close(fd);
    EXPECT_EQ(err.finish(), "");
}

} // namespace
