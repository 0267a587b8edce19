// The content accessors: job metadata newline rule, executable line and mount
// table parsing and writing, name-table rules, module-region checks, the
// summaries for bindings and the generic record entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "log-fixture.h"

using namespace korvane_test;

namespace
{

// Zeroing the struct first and copying at most one byte less than each field holds keeps both
// strings NUL-terminated. A longer type or path is cut without notice.
korvane_mnt_info mount(const std::string &type, const std::string &path)
{
    korvane_mnt_info m;
    memset(&m, 0, sizeof m);
    strncpy(m.mnt_type, type.c_str(), sizeof m.mnt_type - 1);
    strncpy(m.mnt_path, path.c_str(), sizeof m.mnt_path - 1);
    return m;
}

// Writes a log with the util writer and hands it to the caller open for reading.
class WrittenLog
{
  public:
    // The fill callback gets the open writer and makes the put calls. The writer is closed before
    // the same path is opened again, so the reader sees a finished file. The checks here are
    // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. An ASSERT inside the callback leaves just the callback, so the close and the
    // reopen still run and the test body goes on.
    template <typename Fill> explicit WrittenLog(Fill fill)
    {
        path_ = dir_.path("written.korvane");
        korvane_fd w = korvane_log_create(path_.c_str(), KORVANE_ZLIB_COMP, 0);
        EXPECT_NE(w, nullptr);
        fill(w);
        korvane_log_close(w);
        fd_ = korvane_log_open(path_.c_str());
        EXPECT_NE(fd_, nullptr);
    }
    ~WrittenLog()
    {
        // A failed open is recorded as a non-fatal failure, so the object can exist with a null
        // handle.
        if (fd_) korvane_log_close(fd_);
    }
    korvane_fd fd() const { return fd_; }

  private:
    // Members are destroyed after the destructor body has run, so the directory object outlives
    // the open handle.
    TempDir dir_;
    std::string path_;
    korvane_fd fd_ = nullptr;
};

// A hand-built log open for reading.
class BuiltLog
{
  public:
    // The file's bytes come from build_log and not from the library's writer, so a spec can hold
    // things the writer calls would not be asked for, such as unknown module ids or a text without
    // its NUL.
    explicit BuiltLog(const LogSpec &spec)
    {
        path_ = dir_.path("built.korvane");
        write_file(path_, build_log(spec));
        fd_ = korvane_log_open(path_.c_str());
        EXPECT_NE(fd_, nullptr);
    }
    ~BuiltLog()
    {
        if (fd_) korvane_log_close(fd_);
    }
    korvane_fd fd() const { return fd_; }

  private:
    TempDir dir_;
    std::string path_;
    korvane_fd fd_ = nullptr;
};

// The text is what follows the job record in the job region: the executable line, then for each
// mount a newline, the type, a tab and the path. With with_nul false the text has no terminator,
// and a reader must stop at its own limit.
LogSpec spec_with_text(const Bytes &text, bool with_nul = true)
{
    LogSpec spec;
    spec.job = job_region(make_job(1, 2, 3, 4, 5), text, false, with_nul);
    return spec;
}

// ---- job record ----

TEST(LogJob, MetadataGetsItsFinalNewlineOnlyWhenThereIsRoom)
{
    // The last two rows sit on either side of the limit. 1022 characters, the added newline and
    // the NUL make 1024 bytes, so the newline is added. 1023 characters and the NUL already make
    // 1024, so the string comes back as it went in. A string that already ends in a newline gets
    // no second one.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"lib_ver=3.2.1", "lib_ver=3.2.1\n"},
        {"lib_ver=3.2.1\n", "lib_ver=3.2.1\n"},
        {"a=1\nb=x=y", "a=1\nb=x=y\n"},
        {std::string(1022, 'm'), std::string(1022, 'm') + "\n"},
        {std::string(1023, 'm'), std::string(1023, 'm')},
    };
    for (const Case &c : cases) {
        korvane_job job = make_job(7, 8, 9, 10, 11);
        // The extra byte copies the terminating NUL; for the longest case that is 1024 bytes in
        // all.
        memcpy(job.metadata, c.in.c_str(), c.in.size() + 1);
        // Taken before the write, so that adding the newline to the caller's struct, and not to a
        // copy of it, would show up in the memcmp below.
        const korvane_job original = job;
        WrittenLog log([&](korvane_fd w) {
            ASSERT_EQ(korvane_log_put_job(w, &job), 0);
            char exe[] = "exe\n";
            ASSERT_EQ(korvane_log_put_exe(w, exe), 0);
        });
        EXPECT_EQ(memcmp(&job, &original, sizeof job), 0) << "the caller's record is not changed";
        korvane_job back;
        ASSERT_EQ(korvane_log_get_job(log.fd(), &back), 0);
        EXPECT_EQ(std::string(back.metadata), c.out) << c.in.size();
        EXPECT_EQ(back.uid, 7);
        EXPECT_EQ(back.jobid, 11);
    }
}

// The first read stops partway through a long job region. The second must start again at the
// region's first byte, not go on from where the first one stopped, or it would return text bytes
// as a job record.
TEST(LogJob, ReadingTheJobTwiceGivesTheSameRecord)
{
    // A job region longer than what the job read looks at.
    BuiltLog log(spec_with_text("exe " + std::string(5000, 'e') + "\nfs\t/m"));
    korvane_job a, b;
    ASSERT_EQ(korvane_log_get_job(log.fd(), &a), 0);
    ASSERT_EQ(korvane_log_get_job(log.fd(), &b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.jobid, 5);
}

// ---- executable line and mounts ----

TEST(LogExeAndMounts, TextWithoutNewlineIsAllExeAndNoMounts)
{
    // What the runtime writes when it could not read the mount table.
    BuiltLog log(spec_with_text("/bin/only-the-command --no-mounts"));
    char exe[4096] = {0};
    ASSERT_EQ(korvane_log_get_exe(log.fd(), exe), 0);
    EXPECT_STREQ(exe, "/bin/only-the-command --no-mounts");
    // A marker that is neither null nor a real array. It shows that the reader leaves the pointer
    // alone when there are no mounts, and it must not be dereferenced or freed.
    korvane_mnt_info *mounts = reinterpret_cast<korvane_mnt_info *>(0x1);
    // Starts at -1 so that the 0 checked below must have been stored by the reader.
    int count = -1;
    ASSERT_EQ(korvane_log_get_mounts(log.fd(), &mounts, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mounts, reinterpret_cast<korvane_mnt_info *>(0x1)) << "array pointer untouched";
}

TEST(LogExeAndMounts, TextWithoutNulEndsAtTheEndOfWhatIsRead)
{
    // The text fills the 3032 bytes after the job record and goes on; no NUL.
    const std::string path = "/" + std::string(5000, 'p');
    // The first line must still be found and cut at its newline, although the text has no end
    // within the bytes read.
    BuiltLog log(spec_with_text("exe\nlustre\t" + path, false));
    char exe[4096] = {0};
    ASSERT_EQ(korvane_log_get_exe(log.fd(), exe), 0);
    EXPECT_STREQ(exe, "exe");
    korvane_mnt_info *mounts = nullptr;
    int count = 0;
    ASSERT_EQ(korvane_log_get_mounts(log.fd(), &mounts, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(mounts[0].mnt_type, "lustre");
    // The executable line with its newline takes 4 bytes and "lustre" with its tab takes 7. That
    // leaves 3032 - 11 = 3021 bytes for the path, and the rest of it is dropped without an error.
    EXPECT_EQ(std::string(mounts[0].mnt_path), path.substr(0, 3032 - 11));
    free(mounts);
}

// Each row breaks the table in another way: a type with no path after it, an empty line left by a
// newline after the last entry, and a word too long for its field. All three must give the same
// message and the corrupt status code, with nothing printed.
TEST(LogExeAndMounts, MalformedMountTablesAreReported)
{
    const std::string message = "Error: poorly formatted mount table in korvane log file.\n";
    struct Case {
        const char *what;
        Bytes text;
        bool with_nul;
    } cases[] = {
        {"one word", "exe\next4", true},
        {"blank line", "exe\nlustre\t/scratch\n", true},
        // A word of 3031 bytes does not fit a field of 3031 with its NUL.
        {"word longer than the field", "\n" + std::string(3100, 'w'), false},
    };
    for (const Case &c : cases) {
        BuiltLog log(spec_with_text(c.text, c.with_nul));
        korvane_mnt_info *mounts = nullptr;
        int count = 0;
        // Capturing starts just before the call under test, so that output from the library would
        // be seen by the finish below.
        OutputCapture err;
        EXPECT_EQ(korvane_log_get_mounts(log.fd(), &mounts, &count), -1) << c.what;
        EXPECT_EQ(korvane_log_error(log.fd()), message) << c.what;
        EXPECT_EQ(korvane_log_error_code(log.fd()), KORVANE_STATUS_CORRUPT) << c.what;
        EXPECT_EQ(err.finish(), "") << c.what;
        free(mounts);
    }
}

// The log lists the mounts in mixed order and the reader sorts them by path length: 16 for
// "/gpfs/projects/x", 12 for "/lus/scratch", then 5, 4 and 1 for "/home", "/tmp" and "/".
TEST(LogExeAndMounts, MountsComeLongestPathFirstAndRoundTrip)
{
    BuiltLog log(spec_with_text("/bin/app\next4\t/\nnfs\t/home\nlustre\t/lus/scratch\n"
                                "tmpfs\t/tmp\ngpfs\t/gpfs/projects/x"));
    korvane_mnt_info *mounts = nullptr;
    int count = 0;
    ASSERT_EQ(korvane_log_get_mounts(log.fd(), &mounts, &count), 0);
    ASSERT_EQ(count, 5);
    EXPECT_STREQ(mounts[0].mnt_path, "/gpfs/projects/x");
    EXPECT_STREQ(mounts[0].mnt_type, "gpfs");
    EXPECT_STREQ(mounts[1].mnt_path, "/lus/scratch");
    EXPECT_STREQ(mounts[4].mnt_path, "/");
    // Compares neighbours with >= because paths of equal length have no fixed order between them.
    for (int i = 1; i < count; i++)
        EXPECT_GE(strlen(mounts[i - 1].mnt_path), strlen(mounts[i].mnt_path));

    // Written back (last entry first) and read again: the same set.
    WrittenLog again([&](korvane_fd w) {
        korvane_job job = make_job(1, 2, 3, 4, 5);
        ASSERT_EQ(korvane_log_put_job(w, &job), 0);
        char exe[] = "/bin/app";
        ASSERT_EQ(korvane_log_put_exe(w, exe), 0);
        // The array read from the first log is passed on to the writer, so it must not be freed
        // before this point.
        ASSERT_EQ(korvane_log_put_mounts(w, mounts, count), 0);
    });
    korvane_mnt_info *back = nullptr;
    int back_count = 0;
    ASSERT_EQ(korvane_log_get_mounts(again.fd(), &back, &back_count), 0);
    // Fatal on purpose: the loop below indexes both arrays with count.
    ASSERT_EQ(back_count, count);
    // Sets of type and path pairs compare the tables without regard to their order, which the
    // writer reverses.
    std::set<std::pair<std::string, std::string>> first, second;
    for (int i = 0; i < count; i++) {
        first.insert({mounts[i].mnt_type, mounts[i].mnt_path});
        second.insert({back[i].mnt_type, back[i].mnt_path});
    }
    EXPECT_EQ(first, second);
    free(mounts);
    free(back);
}

TEST(LogExeAndMounts, MountTableTooLongKeepsTheLastEntriesThatFit)
{
    std::vector<korvane_mnt_info> mounts;
    // The index in each path makes it unique, so a set of paths is enough to tell which entries
    // were kept. The varying tail gives the entries different lengths.
    for (int i = 0; i < 100; i++)
        mounts.push_back(mount("fs" + std::to_string(i),
                               "/mnt/" + std::to_string(i) + "/" + std::string(40 + i % 7, 'd')));
    // Which entries fit: walk from the last, as the writer does.
    size_t left = KORVANE_EXE_TEXT_MAX;
    std::set<std::string> expected;
    for (int i = 99; i >= 0; i--) {
        // The 2 stands for the newline before the entry and the tab between type and path. Entry
        // 99 has a type of 4 and a path of 49 characters, so it uses 55 bytes.
        size_t len = strlen(mounts[i].mnt_type) + strlen(mounts[i].mnt_path) + 2;
        // An entry that would use up the last byte counts as not fitting. The walk stops at the
        // first such entry, even if a shorter one before it would still fit.
        if (len >= left) break;
        left -= len;
        expected.insert(mounts[i].mnt_path);
    }
    // Makes sure that the table really is too long; otherwise the test would pass without cutting
    // anything.
    ASSERT_LT(expected.size(), 100u);
    WrittenLog log([&](korvane_fd w) {
        korvane_job job = make_job(1, 2, 3, 4, 5);
        ASSERT_EQ(korvane_log_put_job(w, &job), 0);
        char exe[] = "app";
        ASSERT_EQ(korvane_log_put_exe(w, exe), 0);
        ASSERT_EQ(korvane_log_put_mounts(w, mounts.data(), 100), 0);
    });
    korvane_mnt_info *back = nullptr;
    int count = 0;
    ASSERT_EQ(korvane_log_get_mounts(log.fd(), &back, &count), 0);
    std::set<std::string> got;
    for (int i = 0; i < count; i++)
        got.insert(back[i].mnt_path);
    EXPECT_EQ(got, expected);
    free(back);
    char exe[4096] = {0};
    // The cut must fall on the mount entries and leave the executable line whole.
    ASSERT_EQ(korvane_log_get_exe(log.fd(), exe), 0);
    EXPECT_STREQ(exe, "app");
}

// With no entries the call still has work to do: it ends the text. The region must then hold the
// job record, the three letters of "app" and a single NUL, with no newline or tab.
TEST(LogExeAndMounts, EmptyMountTableWritesOneNul)
{
    WrittenLog log([&](korvane_fd w) {
        korvane_job job = make_job(1, 2, 3, 4, 5);
        ASSERT_EQ(korvane_log_put_job(w, &job), 0);
        char exe[] = "app";
        ASSERT_EQ(korvane_log_put_exe(w, exe), 0);
        ASSERT_EQ(korvane_log_put_mounts(w, nullptr, 0), 0);
    });
    std::vector<char> buf(8192);
    // Reads the raw region, past the parsing accessors, into a buffer larger than its content, so
    // that one call returns all of it and the count is its exact size.
    const int n = korvane_log_dzread(log.fd(), KORVANE_REGION_JOB, buf.data(), 8192);
    ASSERT_EQ(n, int(sizeof(korvane_job)) + 3 + 1);
    // The explicit length keeps the NUL in the comparison; a plain C string would end before it.
    EXPECT_EQ(Bytes(buf.data() + n - 4, 4), Bytes("app\0", 4));
}

// ---- name table ----

TEST(LogNames, DuplicateIdsKeepTheFirstNameAndTablesAccumulate)
{
    LogSpec spec = spec_with_text("exe");
    // Id 5 occurs twice to show that the first name stays. Id 6 has an empty name, which is
    // accepted here because further records follow it.
    spec.names = name_region({{5, "/first"}, {6, ""}, {5, "/second"}, {7, "/seven"}});
    BuiltLog log(spec);
    korvane_name_record_ref *table = nullptr;
    // A table to add to: an existing entry wins over the log's.
    auto *rec = static_cast<korvane_name_record *>(malloc(8 + 4));
    // The allocation above is 8 bytes for the id and 4 for "/mm" with its NUL.
    rec->id = 7;
    strcpy(rec->name, "/mm");
    auto *ref = static_cast<korvane_name_record_ref *>(calloc(1, sizeof(korvane_name_record_ref)));
    ref->name_record = rec;
    // The hash entry keeps a pointer to the id inside the record and does not copy the key, so the
    // record must live as long as its entry. Lookups must pass the same key length of 8.
    HASH_ADD_KEYPTR(hlink, table, &rec->id, 8, ref);

    ASSERT_EQ(korvane_log_get_namehash(log.fd(), &table), 0);
    // Ids 5, 6 and 7: the second 5 and the log's own 7 add nothing to the table.
    ASSERT_EQ(HASH_CNT(hlink, table), 3u);
    korvane_name_record_ref *found = nullptr;
    uint64_t id = 5;
    HASH_FIND(hlink, table, &id, 8, found);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name_record->name, "/first");
    id = 6;
    HASH_FIND(hlink, table, &id, 8, found);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name_record->name, "");
    id = 7;
    HASH_FIND(hlink, table, &id, 8, found);
    EXPECT_STREQ(found->name_record->name, "/mm");
    // Releases the whole table, with the entry made by hand above, which is why that one was
    // allocated with malloc and calloc.
    korvane_log_free_namehash(&table);
}

// The null table goes between the executable line and the first module, where a name region would
// be. The call must succeed and leave both fields of the name map at zero, and reading such a log
// must give success with an empty table.
TEST(LogNames, EmptyTableWritesNoRegion)
{
    WrittenLog log([&](korvane_fd w) {
        korvane_job job = make_job(1, 2, 3, 4, 5);
        ASSERT_EQ(korvane_log_put_job(w, &job), 0);
        char exe[] = "app";
        ASSERT_EQ(korvane_log_put_exe(w, exe), 0);
        ASSERT_EQ(korvane_log_put_namehash(w, nullptr), 0);
        char rec[4] = "abc";
        ASSERT_EQ(korvane_log_put_mod(w, KORVANE_STDIO_MOD, rec, 4, 2), 0);
    });
    EXPECT_EQ(log.fd()->name_map.off, 0u);
    EXPECT_EQ(log.fd()->name_map.len, 0u);
    korvane_name_record_ref *table = nullptr;
    EXPECT_EQ(korvane_log_get_namehash(log.fd(), &table), 0);
    EXPECT_EQ(table, nullptr);
    // The job region ends where the first module region begins.
    korvane_job back;
    ASSERT_EQ(korvane_log_get_job(log.fd(), &back), 0);
    EXPECT_EQ(back.jobid, 5);
}

// ---- module regions ----

TEST(LogModules, RegionChecks)
{
    // Ids 12 and 13 are both unknown modules, but 12 has data and 13 has none. An empty region
    // gives 0 whether or not the module is known, so just 12 is an error.
    LogSpec spec = spec_with_text("exe");
    spec.mods[KORVANE_POSIX_MOD] = "posix";
    spec.mod_ver[KORVANE_POSIX_MOD] = 5; // newer than this library's 4
    spec.mods[KORVANE_MPIIO_MOD] = "mpiio";
    spec.mod_ver[KORVANE_MPIIO_MOD] = 1; // older: passes, the record reader upgrades
    spec.mods[12] = "unknown";
    spec.mod_ver[12] = 1;
    BuiltLog log(spec);
    char buf[32] = {0};
    // The result is the number of bytes read: 5 for "mpiio", although the buffer holds 32. Ids -1
    // and 16 lie just outside the valid range and are refused with a message of their own.
    struct Case {
        int id;
        int result;
        std::string message;
    } cases[] = {
        {KORVANE_POSIX_MOD, -1,
         "Error: invalid POSIX module log format version (expected 4, got 5)\n"},
        {KORVANE_MPIIO_MOD, 5, ""},
        {KORVANE_STDIO_MOD, 0, ""},
        {12, -1, "Error: unknown Korvane module id 12 in log file.\n"},
        {13, 0, ""},
        {-1, -1, "Error: invalid Korvane module id.\n"},
        {16, -1, "Error: invalid Korvane module id.\n"},
    };
    for (const Case &c : cases) {
        // All cases share one handle, so the status of the case before must be removed first.
        korvane_log_clear_error(log.fd());
        OutputCapture err;
        EXPECT_EQ(korvane_log_get_mod(log.fd(), static_cast<korvane_module_id>(c.id), buf, 32),
                  c.result)
            << c.id;
        EXPECT_EQ(korvane_log_error(log.fd()), c.message) << c.id;
        EXPECT_EQ(err.finish(), "") << c.id;
    }
}

// ---- summaries and the record entry ----

TEST(LogSummaries, ModulesAndNameRecords)
{
    // The names are stored in the order 3, 1, 2 so that a reader which sorted them by id would be
    // noticed. Id 14 has data but no known module and must be missing from the summary, which
    // leaves two modules.
    LogSpec spec = spec_with_text("exe");
    spec.names = name_region({{3, "/c"}, {1, "/a"}, {2, "/b"}});
    spec.mods[KORVANE_POSIX_MOD] = "p";
    spec.mod_ver[KORVANE_POSIX_MOD] = 3;
    spec.mods[ZEV_MPIIO_MOD] = "zz";
    spec.mod_ver[ZEV_MPIIO_MOD] = 2;
    spec.mods[14] = "no module";
    LogLayout where;
    TempDir dir;
    const std::string path = dir.path("summary");
    write_file(path, build_log(spec, &where));
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);

    korvane_mod_info *mods = nullptr;
    int count = 0;
    korvane_log_get_modules(fd, &mods, &count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(mods[0].name, "POSIX");
    EXPECT_EQ(mods[0].idx, KORVANE_POSIX_MOD);
    EXPECT_EQ(mods[0].ver, 3);
    // The reported length is that of the region as stored in the file, taken from the layout
    // build_log filled in, not the length of the data put into it.
    EXPECT_EQ(uint64_t(mods[0].len), where.mods[KORVANE_POSIX_MOD].len);
    EXPECT_STREQ(mods[1].name, "ZEV_MPIIO");
    EXPECT_EQ(mods[1].idx, ZEV_MPIIO_MOD);
    free(mods);

    korvane_name_record_info *names = nullptr;
    count = 0;
    korvane_log_get_name_records(fd, &names, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(names[0].id, 3u);
    EXPECT_STREQ(names[0].name, "/c");
    EXPECT_EQ(names[2].id, 2u);
    EXPECT_STREQ(names[2].name, "/b");
    free(names);
    // A second call gives the same names again.
    korvane_log_get_name_records(fd, &names, &count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[1].name, "/a");
    free(names);
    korvane_log_close(fd);
}

TEST(LogSummaries, EmptyNameTableAndFailedRead)
{
    BuiltLog empty(spec_with_text("exe"));
    korvane_name_record_info *names = nullptr;
    // A start value of -1 tells a stored 0 from a count that was never written.
    int count = -1;
    korvane_log_get_name_records(empty.fd(), &names, &count);
    EXPECT_EQ(count, 0);
    // Even with no names the caller gets an array to free.
    EXPECT_NE(names, nullptr);
    free(names);

    // On a failed read the handle is closed and the outputs are left alone.
    LogSpec spec = spec_with_text("exe");
    // A record is 8 bytes of id, then the name and its NUL. Ten bytes keep the id and "/a" but
    // drop the NUL, so the record never ends.
    spec.names = name_region({{1, "/a"}}).substr(0, 10);
    TempDir dir;
    const std::string path = dir.path("cut");
    write_file(path, build_log(spec));
    // Opened by hand and not through BuiltLog, whose destructor would close a second time the
    // handle that the failing call has already closed.
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    names = nullptr;
    count = -1;
    OutputCapture err;
    korvane_log_get_name_records(fd, &names, &count);
    // The handle is closed: its status outlives it as the thread's last error.
    EXPECT_EQ(korvane_log_last_error(),
              std::string("Error: failed to read name hash from korvane log file.\n"));
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, -1);
}

// Id 16 is outside the range, while 0, 12 and 15 are inside it but have no table of functions,
// hence the two messages. In both cases the output pointer must stay null.
TEST(LogRecords, ModulesWithoutRecordFunctionsAreReportedNotCalled)
{
    BuiltLog log(spec_with_text("exe"));
    struct Case {
        int id;
        std::string message;
    } cases[] = {
        {-1, "Error: invalid Korvane module id.\n"},
        {16, "Error: invalid Korvane module id.\n"},
        {KORVANE_NULL_MOD, "Error: no record functions for Korvane module id 0.\n"},
        {12, "Error: no record functions for Korvane module id 12.\n"},
        {15, "Error: no record functions for Korvane module id 15.\n"},
    };
    for (const Case &c : cases) {
        void *buf = nullptr;
        korvane_log_clear_error(log.fd());
        OutputCapture err;
        EXPECT_EQ(korvane_log_get_record(log.fd(), c.id, &buf), -1) << c.id;
        EXPECT_EQ(korvane_log_error(log.fd()), c.message) << c.id;
        EXPECT_EQ(err.finish(), "") << c.id;
        EXPECT_EQ(buf, nullptr);
    }
    // The table points at each module unit's table, null where none exists.
    EXPECT_EQ(mod_logutils[KORVANE_NULL_MOD], nullptr);
    EXPECT_EQ(mod_logutils[KORVANE_POSIX_MOD], &posix_logutils);
    EXPECT_EQ(mod_logutils[KORVANE_H5D_MOD], &hdf5_dataset_logutils);
    EXPECT_EQ(mod_logutils[KORVANE_MDHIM_MOD], &mdhim_logutils);
    // The slots after the known modules must be null, since that is how an id without functions is
    // told apart.
    for (int i = KORVANE_KNOWN_MODULES; i < KORVANE_MAX_MODULES; i++)
        EXPECT_EQ(mod_logutils[i], nullptr);
}

} // namespace
