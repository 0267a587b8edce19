// The log handle as a writer and a reader of its own logs: a full round trip
// through zlib and bzip2, the rules of the writer (regions forward only,
// header last and only after every write succeeded, owner-read-only files),
// and the failures of create and close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "log-fixture.h"

using namespace korvane_test;

namespace
{

// Owns a name hash for the length of a scope. A failed ASSERT returns from the test at once, so
// the table is freed in the destructor and not at the end of each test.
struct NameTable {
    korvane_name_record_ref *head = nullptr;
    ~NameTable() { korvane_log_free_namehash(&head); }
    // Builds a record the way the library lays it out: the id in the first 8 bytes, then the name
    // with its NUL, so "/a" takes 8 + 2 + 1 = 11 bytes. It does not look for an id that is already
    // present, so callers must pass distinct ids.
    void add(uint64_t id, const std::string &name)
    {
        auto *rec = static_cast<korvane_name_record *>(malloc(8 + name.size() + 1));
        rec->id = id;
        memcpy(rec->name, name.c_str(), name.size() + 1);
        auto *ref =
            static_cast<korvane_name_record_ref *>(calloc(1, sizeof(korvane_name_record_ref)));
        ref->name_record = rec;
        // The hash keeps a pointer to the id inside the record, not a copy of it. The record must
        // therefore stay where it is, with its id unchanged, for as long as the entry is in the
        // table.
        HASH_ADD_KEYPTR(hlink, head, &rec->id, sizeof rec->id, ref);
    }
};

// Clears the whole struct first, so the bytes behind both strings are zeros and not leftovers from
// the stack. The strings are copied without a length check and must fit their arrays.
korvane_mnt_info mount(const char *type, const char *path)
{
    korvane_mnt_info m;
    memset(&m, 0, sizeof m);
    strcpy(m.mnt_type, type);
    strcpy(m.mnt_path, path);
    return m;
}

// Many names: the name region is larger than the 2 MiB read buffer, so the
// reader refills it several times with records cut at the buffer's end.
NameList many_names()
{
    NameList names;
    // Multiplying by an odd constant modulo 2^64 never maps two values of i to the same id, so no
    // name is lost as a duplicate. The run of letters is 30 to 79 long, which keeps changing the
    // record size and so the place where a buffer's end cuts a record.
    for (uint64_t i = 0; i < 40000; i++)
        names.push_back(
            {0x9E3779B97F4A7C15ull * (i + 1), "/lustre/project/run-" + std::to_string(i) + "/" +
                                                  std::string(30 + i % 50, 'a' + i % 26)});
    return names;
}

// Reads a whole module region in pieces of an awkward size.
Bytes read_region(korvane_fd fd, korvane_module_id id, int piece = 100003)
{
    Bytes out;
    std::vector<char> buf(piece);
    for (;;) {
        int n = korvane_log_get_mod(fd, id, buf.data(), piece);
        // A function that returns a value cannot use ASSERT, so a read error is recorded here and
        // the next line leaves the loop.
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.append(buf.data(), n);
        // A short read means the region is finished, and the loop must stop there, because the
        // next read would start the region again and append its first bytes. For 3145805 bytes in
        // pieces of 100003, 31 full pieces are followed by one of 45712. If the length is an exact
        // multiple of the piece, the last read returns 0 instead.
        if (n < piece) break;
    }
    return out;
}

// Carries the compression type as the parameter, so each test below runs once per compressor.
class LogRoundTrip : public ::testing::TestWithParam<korvane_comp_type>
{
};

TEST_P(LogRoundTrip, EverythingWrittenReadsBackByteForByte)
{
    TempDir dir;
    const std::string path = dir.path("roundtrip.korvane");
    const Bytes posix = random_bytes(3 * 1024 * 1024 + 77, 11); // > 1 MiB compressed
    const Bytes mpiio = "MPI-IO records";
    const NameList names = many_names();
    korvane_job job = make_job(1000, 1700000000, 1700000060, 4, 1234,
                               "lib_ver=3.2.1\nh=romio_cb_write=enable;cb_nodes=4\n");
    std::vector<korvane_mnt_info> mounts = {mount("lustre", "/scratch"), mount("ext4", "/"),
                                            mount("nfs", "/home/users")};

    korvane_fd fd = korvane_log_create(path.c_str(), GetParam(), 0x6);
    ASSERT_NE(fd, nullptr);
    // The calls follow the order of the regions in the file: job, exe and mounts share the job
    // region, then come the names, then the modules by rising id. The writer refuses to go back to
    // an earlier region.
    ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
    char exe[] = "/usr/bin/app --input data.nc";
    ASSERT_EQ(korvane_log_put_exe(fd, exe), 0);
    ASSERT_EQ(korvane_log_put_mounts(fd, mounts.data(), static_cast<int>(mounts.size())), 0);
    {
        // The inner scope frees the writer's table before the log is read back.
        NameTable table;
        for (const auto &n : names)
            table.add(n.first, n.second);
        ASSERT_EQ(korvane_log_put_namehash(fd, table.head), 0);
    }
    ASSERT_EQ(korvane_log_put_mod(fd, KORVANE_POSIX_MOD, const_cast<char *>(posix.data()),
                                  static_cast<int>(posix.size()), 4),
              0);
    ASSERT_EQ(korvane_log_put_mod(fd, KORVANE_MPIIO_MOD, const_cast<char *>(mpiio.data()),
                                  static_cast<int>(mpiio.size()), 3),
              0);
    // Before close nothing has been written where the header goes.
    EXPECT_EQ(read_file(path).substr(0, KORVANE_HEADER_SIZE), Bytes(KORVANE_HEADER_SIZE, '\0'));
    OutputCapture err;
    // Close finishes the last stream and only then writes the header, so the file can be opened as
    // a log from here on.
    korvane_log_close(fd);
    EXPECT_EQ(err.finish(), "");

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read the finished log, and nobody has write permission, not even the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    EXPECT_STREQ(fd->version, "3.21");
    EXPECT_EQ(fd->swap_flag, 0);
    EXPECT_EQ(fd->partial_flag, 0x6);
    EXPECT_EQ(fd->comp_type, GetParam());
    // A region larger than one compression buffer proves that the writer had to empty its buffer
    // in the middle of the stream.
    EXPECT_GT(fd->mod_map[KORVANE_POSIX_MOD].len, uint64_t(KORVANE_DEF_COMP_BUF_SZ));
    EXPECT_EQ(fd->mod_ver[KORVANE_POSIX_MOD], 4u);
    EXPECT_EQ(fd->mod_ver[KORVANE_MPIIO_MOD], 3u);
    // Regions lie back to back behind the header, in order.
    EXPECT_EQ(fd->job_map.off, uint64_t(KORVANE_HEADER_SIZE));
    EXPECT_EQ(fd->name_map.off, fd->job_map.off + fd->job_map.len);
    EXPECT_EQ(fd->mod_map[KORVANE_POSIX_MOD].off, fd->name_map.off + fd->name_map.len);
    EXPECT_EQ(fd->mod_map[KORVANE_MPIIO_MOD].off,
              fd->mod_map[KORVANE_POSIX_MOD].off + fd->mod_map[KORVANE_POSIX_MOD].len);
    // The last region ends exactly at the end of the file, so nothing is left behind it.
    EXPECT_EQ(uint64_t(st.st_size),
              fd->mod_map[KORVANE_MPIIO_MOD].off + fd->mod_map[KORVANE_MPIIO_MOD].len);
    // Modules that were never written must keep offset, length and version 0.
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        if (i == KORVANE_POSIX_MOD || i == KORVANE_MPIIO_MOD) continue;
        EXPECT_EQ(fd->mod_map[i].off, 0u) << i;
        EXPECT_EQ(fd->mod_map[i].len, 0u) << i;
        EXPECT_EQ(fd->mod_ver[i], 0u) << i;
    }

    korvane_job back;
    ASSERT_EQ(korvane_log_get_job(fd, &back), 0);
    // Compares the whole struct, so the metadata text and the unused bytes behind it have to
    // survive as well.
    EXPECT_EQ(memcmp(&back, &job, sizeof job), 0);
    char exe_back[4096] = {0};
    ASSERT_EQ(korvane_log_get_exe(fd, exe_back), 0);
    EXPECT_STREQ(exe_back, exe);
    korvane_mnt_info *mnts = nullptr;
    int count = 0;
    // The mounts come back with the longest path first, not in the order written: 11 characters,
    // then 8, then 1. A caller that takes the first matching prefix thus gets the most specific
    // mount. The array belongs to the caller, who frees it.
    ASSERT_EQ(korvane_log_get_mounts(fd, &mnts, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(mnts[0].mnt_path, "/home/users");
    EXPECT_STREQ(mnts[0].mnt_type, "nfs");
    EXPECT_STREQ(mnts[1].mnt_path, "/scratch");
    EXPECT_STREQ(mnts[2].mnt_path, "/");
    free(mnts);

    NameTable table;
    ASSERT_EQ(korvane_log_get_namehash(fd, &table.head), 0);
    // This has to be an ASSERT: the loop below uses its counter as an index into names, and a
    // table with more entries would run past the end.
    ASSERT_EQ(HASH_CNT(hlink, table.head), names.size());
    size_t i = 0;
    korvane_name_record_ref *ref, *tmp;
    // The hash iterates in insertion order, so this also checks that the reader adds the names in
    // the order of the file.
    HASH_ITER(hlink, table.head, ref, tmp)
    {
        ASSERT_EQ(ref->name_record->id, names[i].first) << i;
        ASSERT_EQ(std::string(ref->name_record->name), names[i].second) << i;
        i++;
    }

    EXPECT_EQ(read_region(fd, KORVANE_POSIX_MOD), posix);
    EXPECT_EQ(read_region(fd, KORVANE_MPIIO_MOD), mpiio);
    // A module that was never written reads as empty and is not an error.
    EXPECT_EQ(read_region(fd, KORVANE_STDIO_MOD), "");
    korvane_log_close(fd);
}

TEST_P(LogRoundTrip, CloseWithoutWritesWritesOnlyTheHeader)
{
    TempDir dir;
    const std::string path = dir.path("empty.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), GetParam(), 0);
    ASSERT_NE(fd, nullptr);
    korvane_log_close(fd);
    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), size_t(KORVANE_HEADER_SIZE));
    LogSpec spec;
    spec.comp_type = GetParam();
    // The expected header comes from the fixture and not from the library, and the comparison
    // covers every byte of the file.
    EXPECT_EQ(file, build_log(spec)); // all maps {0, 0}, all versions 0
}

// Checks the compressed bytes themselves. Several puts into one region must continue a single
// stream and not start a new one per call, which a plain read-back could not tell apart.
TEST_P(LogRoundTrip, EveryRegionWrittenIsOneStream)
{
    TempDir dir;
    const std::string path = dir.path("streams.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), GetParam(), 0);
    ASSERT_NE(fd, nullptr);
    korvane_job job = make_job(1, 2, 3, 4, 5);
    ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
    char exe[] = "a.out";
    ASSERT_EQ(korvane_log_put_exe(fd, exe), 0);
    Bytes piece = "record";
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(korvane_log_put_mod(fd, KORVANE_STDIO_MOD, &piece[0], 6, 2), 0);
    korvane_log_close(fd);

    const Bytes file = read_file(path);
    korvane_header h;
    memcpy(&h, file.data(), sizeof h);
    // STDIO is the last region written, so everything from its offset to the end of the file
    // belongs to it.
    const Bytes region = file.substr(h.mod_map[KORVANE_STDIO_MOD].off);
    // Equal bytes are possible only while the fixture and the writer use the same compressor
    // settings; a change of level on one side fails here although the log would still be readable.
    EXPECT_EQ(region, compress_as(GetParam(), "recordrecordrecord"));
    // No names were written, so the job region runs from the end of the header to the first
    // module.
    const Bytes job_region_bytes = file.substr(360, h.mod_map[KORVANE_STDIO_MOD].off - 360);
    EXPECT_EQ(job_region_bytes, compress_as(GetParam(), job_region(job, "a.out", false, false)));
}

INSTANTIATE_TEST_SUITE_P(Compressors, LogRoundTrip,
                         ::testing::Values(KORVANE_ZLIB_COMP, KORVANE_BZIP2_COMP),
                         [](const ::testing::TestParamInfo<korvane_comp_type> &info) {
                             // The result becomes part of the test's name, so it must be unique
                             // per parameter and hold only letters, digits and underscores.
                             return info.param == KORVANE_ZLIB_COMP ? "zlib" : "bzip2";
                         });

// A refused step back through the raw write call only returns -1. It does not mark the log as
// failed, so close still keeps the file and writes its header. A put function that fails for the
// same reason does mark it, as the next test shows.
TEST(LogWriter, RegionsGoForwardOnlyAndGoingBackLeavesTheLogIntact)
{
    TempDir dir;
    const std::string path = dir.path("order.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    ASSERT_NE(fd, nullptr);
    korvane_job job = make_job(1, 2, 3, 4, 5);
    ASSERT_EQ(korvane_log_put_job(fd, &job), 0);
    char exe[] = "a.out\n";
    ASSERT_EQ(korvane_log_put_exe(fd, exe), 0);
    char rec[16] = "stdio";
    ASSERT_EQ(korvane_log_dzwrite(fd, KORVANE_STDIO_MOD, rec, 16), 16);
    OutputCapture err;
    EXPECT_EQ(korvane_log_dzwrite(fd, KORVANE_POSIX_MOD, rec, 16), -1);
    EXPECT_EQ(korvane_log_dzwrite(fd, KORVANE_REGION_NAMES, rec, 16), -1);
    EXPECT_EQ(err.finish(), ""); // no message
    // The raw write takes no version argument, so the version is set on the handle by hand, before
    // close writes it into the header.
    fd->mod_ver[KORVANE_STDIO_MOD] = 2;
    korvane_log_close(fd);

    fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    // The refused write must leave no trace in the header's map.
    EXPECT_EQ(fd->mod_map[KORVANE_POSIX_MOD].len, 0u);
    char back[32] = {0};
    // Asks for more than the region holds and gets the 16 bytes that were written.
    EXPECT_EQ(korvane_log_get_mod(fd, KORVANE_STDIO_MOD, back, 32), 16);
    EXPECT_STREQ(back, "stdio");
    korvane_log_close(fd);
}

// Any failed write through the content functions marks the log, and close
// removes it rather than leaving a log that looks complete.
TEST(LogWriter, FailedPutRemovesTheLogAtClose)
{
    TempDir dir;
    const std::string path = dir.path("failed.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_BZIP2_COMP, 0);
    ASSERT_NE(fd, nullptr);
    char rec[8] = {0};
    // This put succeeds, so the log holds good data by the time of the failure and is still
    // removed.
    ASSERT_EQ(korvane_log_put_mod(fd, KORVANE_STDIO_MOD, rec, 8, 2), 0);
    OutputCapture err;
    // The POSIX region lies before STDIO, so this is a step back and fails.
    EXPECT_EQ(korvane_log_put_mod(fd, KORVANE_POSIX_MOD, rec, 8, 4), -1);
    EXPECT_EQ(korvane_log_put_mod(fd, static_cast<korvane_module_id>(16), rec, 8, 1), -1);
    // Messages of successive failures collect on the handle in the order they happened.
    EXPECT_STREQ(korvane_log_error(fd),
                 "Error: failed to write module POSIX data to korvane log file.\n"
                 "Error: invalid Korvane module id.\n");
    korvane_log_close(fd);
    // The handle is gone after close, so the messages of close are fetched without one. They do
    // not repeat the two messages of the failed puts.
    EXPECT_EQ(korvane_log_last_error(), "Unlinking korvane log file " + path + " ...\n");
    EXPECT_EQ(err.finish(), "");
    EXPECT_FALSE(file_exists(path));
}

TEST(LogWriter, UncompressedWritingIsRefusedAndTheLogRemoved)
{
    TempDir dir;
    const std::string path = dir.path("plain.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_NO_COMP, 0);
    ASSERT_NE(fd, nullptr);
    // Create accepts this type and makes the file; the refusal comes with the first write.
    EXPECT_TRUE(file_exists(path));
    OutputCapture err;
    korvane_job job = make_job(1, 2, 3, 4, 5);
    EXPECT_EQ(korvane_log_dzwrite(fd, KORVANE_REGION_JOB, &job, sizeof job), -1);
    EXPECT_STREQ(korvane_log_error(fd),
                 "Error: uncompressed writing of log files is not supported.\n");
    korvane_log_close(fd);
    // The refused raw write is not what removes the log here. Close tries to finish the stream,
    // that fails for the same reason, and the failed flush leads to the unlink.
    EXPECT_EQ(korvane_log_last_error(), "Error: final flush to log file failed.\n"
                                        "Unlinking korvane log file " +
                                            path + " ...\n");
    EXPECT_EQ(err.finish(), "");
    EXPECT_FALSE(file_exists(path));
}

TEST(LogWriter, PutJobFailureIsReportedAndMarksTheLog)
{
    TempDir dir;
    const std::string path = dir.path("plain.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_NO_COMP, 0);
    ASSERT_NE(fd, nullptr);
    korvane_job job = make_job(1, 2, 3, 4, 5);
    OutputCapture err;
    EXPECT_EQ(korvane_log_put_job(fd, &job), -1);
    // This is the mark that a failed put leaves on the handle and that makes close remove the
    // file.
    EXPECT_EQ(fd->state->err, -1);
    // The cause from the stream layer comes first, then the message of the put function that met
    // it.
    EXPECT_STREQ(korvane_log_error(fd),
                 "Error: uncompressed writing of log files is not supported.\n"
                 "Error: failed to write korvane log file job data.\n");
    korvane_log_close(fd);
    EXPECT_EQ(err.finish(), "");
    EXPECT_FALSE(file_exists(path));
}

TEST(LogWriter, CreateFailuresReturnNull)
{
    TempDir dir;
    struct Case {
        std::string path;
        // Kept as an int because 7 is not one of the type's enumerators; the cast is made at the
        // call.
        int comp;
        std::string message;
    } cases[] = {
        {dir.path("no/such/dir.korvane"), KORVANE_ZLIB_COMP,
         "Error: failed to open korvane log file " + dir.path("no/such/dir.korvane") + ".\n"},
        {dir.path("badcomp.korvane"), 7,
         "Error: invalid compression type.\n"
         "Error: failed to initialize compression data structures.\n"},
    };
    for (const Case &c : cases) {
        OutputCapture err;
        EXPECT_EQ(korvane_log_create(c.path.c_str(), static_cast<korvane_comp_type>(c.comp), 0),
                  nullptr);
        EXPECT_EQ(korvane_log_last_error(), c.message);
        EXPECT_EQ(err.finish(), "");
        // The second case has a usable path, so this checks that a bad compression type leaves no
        // file behind.
        EXPECT_FALSE(file_exists(c.path)) << c.path;
    }
}

TEST(LogWriter, CreateReplacesAnExistingFile)
{
    TempDir dir;
    const std::string path = dir.path("again.korvane");
    // The old content is longer than the 360-byte header. If create did not truncate the file, its
    // size would stay at 5000.
    write_file(path, random_bytes(5000));
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 1);
    ASSERT_NE(fd, nullptr);
    korvane_log_close(fd);
    EXPECT_EQ(read_file(path).size(), size_t(KORVANE_HEADER_SIZE));
}

TEST(LogHandle, ReadersAndWritersRefuseTheOtherDirection)
{
    TempDir dir;
    const std::string path = dir.path("dir.korvane");
    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    ASSERT_NE(fd, nullptr);
    char buf[8];
    OutputCapture err;
    // The refused read does not mark the log, so close still completes it and the open below
    // succeeds.
    EXPECT_EQ(korvane_log_dzread(fd, KORVANE_REGION_JOB, buf, 8), -1);
    EXPECT_STREQ(korvane_log_error(fd), "Error: korvane log file is not open for reading.\n");
    EXPECT_EQ(err.finish(), "");
    korvane_log_close(fd);

    fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    OutputCapture err2;
    EXPECT_EQ(korvane_log_dzwrite(fd, KORVANE_REGION_JOB, buf, 8), -1);
    EXPECT_STREQ(korvane_log_error(fd), "Error: korvane log file is not open for writing.\n");
    EXPECT_EQ(err2.finish(), "");
    korvane_log_close(fd);
    // Closing a reader must never unlink the log, even after a write on it was refused.
    EXPECT_TRUE(file_exists(path));
}

} // namespace

namespace
{

// Each put function names its region when its write fails (here: writing an
// uncompressed log, which the stream refuses first).
TEST(LogWriter, EveryPutFunctionReportsItsFailedWrite)
{
    const std::string refused = "Error: uncompressed writing of log files is not supported.\n";
    korvane_job job = make_job(1, 2, 3, 4, 5);
    char exe[] = "app";
    korvane_mnt_info m = mount("ext4", "/");
    NameTable names;
    names.add(1, "/a");
    char rec[8] = {0};
    // The puts differ in their arguments, so each is wrapped in a function that takes only the
    // handle. The wrappers refer to the locals above, which must outlive the loop.
    struct Case {
        const char *what;
        std::function<int(korvane_fd)> put;
        std::string message;
    } cases[] = {
        {"job", [&](korvane_fd fd) { return korvane_log_put_job(fd, &job); },
         "Error: failed to write korvane log file job data.\n"},
        {"exe", [&](korvane_fd fd) { return korvane_log_put_exe(fd, exe); },
         "Error: failed to write exe string to korvane log file.\n"},
        {"mounts", [&](korvane_fd fd) { return korvane_log_put_mounts(fd, &m, 1); },
         "Error: failed to write korvane log mount data.\n"},
        {"names", [&](korvane_fd fd) { return korvane_log_put_namehash(fd, names.head); },
         "Error: failed to write name hash to korvane log file.\n"},
        {"module",
         [&](korvane_fd fd) { return korvane_log_put_mod(fd, KORVANE_MPIIO_MOD, rec, 8, 3); },
         "Error: failed to write module MPI-IO data to korvane log file.\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir.path(c.what);
        // Each case needs a log of its own, because messages and the failure mark stay on a handle
        // until it is closed.
        korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_NO_COMP, 0);
        ASSERT_NE(fd, nullptr);
        OutputCapture err;
        EXPECT_EQ(c.put(fd), -1) << c.what;
        EXPECT_EQ(fd->state->err, -1) << c.what;
        EXPECT_EQ(korvane_log_error(fd), refused + c.message) << c.what;
        korvane_log_close(fd);
        EXPECT_EQ(err.finish(), "") << c.what;
        EXPECT_FALSE(file_exists(path)) << c.what;
    }
}

// A real write failure (the file-size limit stands in for a full disk): the
// writer reports it, and close removes the log instead of writing a header.
TEST(LogWriter, FileSystemWriteFailureRemovesTheLog)
{
    TempDir dir;
    const std::string path = dir.path("full.korvane");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct sigaction ignore = {}, old_action;
    // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the limit
    // returns an error instead, which is what the writer has to handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, so it can be raised again without privileges. At 256 KiB it
    // lies far below the 3 MiB of random data, which hardly compress at all.
    limit.rlim_cur = 256 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
    // Results are only collected while the limit is in force and are checked after it is lifted. A
    // failed ASSERT in between would return from the test and leave the limit and the ignored
    // signal to the tests that follow.
    std::string put_messages, close_messages, printed;
    int put_result = 0;
    if (fd) {
        Bytes big = random_bytes(3 * 1024 * 1024, 9);
        OutputCapture err;
        put_result = korvane_log_put_mod(fd, KORVANE_POSIX_MOD, &big[0], int(big.size()), 4);
        put_messages = korvane_log_error(fd);
        korvane_log_close(fd);
        close_messages = korvane_log_last_error();
        printed = err.finish();
    }
    // The limit goes first: with the signal's old action back in place, a write beyond the limit
    // could end the process.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(put_result, -1);
    EXPECT_EQ(put_messages, "Error: unable to write compressed data to file.\n"
                            "Error: failed to write module POSIX data to korvane log file.\n");
    // The staging buffer that could not be written is still full, so the
    // final flush cannot even start its stream's end.
    EXPECT_EQ(close_messages, "Error: unable to deflate korvane log data.\n"
                              "Error: final flush to log file failed.\n"
                              "Unlinking korvane log file " +
                                  path + " ...\n");
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(file_exists(path));
}

} // namespace
