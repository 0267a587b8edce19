// Trace triggers against a stand-in core: the configuration file (every
// keyword, every kind of line the loader skips and the warning each draws),
// and the dynamic filter judging files by POSIX counters and dropping their
// traces in both layers.
//
// This program defines the core functions that the tracing units call, so the
// linker takes them from here and leaves the real core out of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvane-posix-internal.h"
#include "korvane-posix-log-format.h"
#include "korvane-zev-internal.h"
#include "korvane-zev-log-format.h"
#include "korvane-zev.h"
#include "korvane.h"

namespace
{

// State shared between the core functions defined below and the tests. SetUp assigns a fresh
// value, so a test starts with no registered modules, no record names and no captured messages,
// and with rank 0.
struct FakeCore {
    int rank = 0;
    std::set<int> registered;
    std::map<korvane_record_id, std::string> names;
    std::vector<std::string> stderr_lines; // what korvane_core_fprintf printed to stderr
    int other_stream_prints = 0;
};

FakeCore core;

} // namespace

// The POSIX module the filter asks through the kit: this test's records,
// judged by the module's own rule (posix_access_mix_of). Null while the test
// plays a runtime without a module that answers.
namespace
{
// Declared ahead of its body because the table below takes its address, while the map it searches
// is defined much further down.
int stand_in_access_mix(korvane_record_id rec_id, korvane_access_mix *mix);
const korvane_module_def stand_in_posix = {.mod_id = KORVANE_POSIX_MOD,
                                           .access_mix = stand_in_access_mix};
// The pointer itself is not const: FilterThatDoesNothing sets it to null for one case and puts it
// back before its checks.
const korvane_module_def *posix_answers = &stand_in_posix;
} // namespace

// The record memory at its default: a module gets what it asks.
int64_t korvane_core_memory_share(int64_t at_default)
{
    return at_default;
}

extern "C" {
int korvane_core_define_module(const korvane_module_def *)
{
    return 0;
}

const korvane_module_def *korvane_core_module_def(int mod_id)
{
    return mod_id == KORVANE_POSIX_MOD ? posix_answers : nullptr;
}

// Zeroes the buffer size before deciding anything, so a refused caller sees 0 as well. On refusal
// the rank is left unwritten.
void korvane_core_register_module(korvane_module_id mod_id, int *inout_mod_buf_size, int *rank,
                                  int * /*sys_mem_alignment*/)
{
    *inout_mod_buf_size = 0;
    // An id stays registered until it is unregistered or erased from the set, so a test that
    // starts the same layer twice has to clear it in between; traced_files does that.
    if (core.registered.count(mod_id)) return; // refused
    core.registered.insert(mod_id);
    if (rank) *rank = core.rank;
}

void korvane_core_unregister_module(korvane_module_id mod_id)
{
    core.registered.erase(mod_id);
}

void *korvane_core_register_record(korvane_record_id, const char *, korvane_module_id, int,
                                   struct korvane_fs_info *)
{
    return nullptr;
}

// The returned pointer refers to the string held in core.names, so it stays valid only while that
// entry is left alone. An id without an entry gives null.
char *korvane_core_lookup_record_name(korvane_record_id rec_id)
{
    auto it = core.names.find(rec_id);
    return it == core.names.end() ? nullptr : const_cast<char *>(it->second.c_str());
}

// Formats the whole message into memory that vasprintf allocates, so even the warning that quotes
// a 60000-byte keyword is captured uncut.
void korvane_core_fprintf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    const int n = vasprintf(&text, format, ap);
    va_end(ap);
    // After a failed vasprintf the contents of text are undefined, so it must be neither stored
    // nor freed.
    if (n < 0) return;
    if (stream == stderr)
        core.stderr_lines.push_back(text);
    else
        core.other_stream_prints++;
    free(text);
}
}

namespace
{

// A configuration file in a scratch directory of its own.
class ConfFile
{
  public:
    // mkdtemp replaces the X's in place, which is why the template is a writable array. A gtest
    // ASSERT cannot be used in a constructor, hence abort. The configuration file itself does not
    // exist until write() is called.
    ConfFile()
    {
        char tmpl[] = "/tmp/korvane-triggers-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        path = dir + "/triggers.conf";
    }
    // rmdir succeeds only on an empty directory, so a test that creates anything else in dir must
    // remove it first, as the FIFO test does.
    ~ConfFile()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // A copy would name the same directory, and whichever object died first would delete it under
    // the other.
    ConfFile(const ConfFile &) = delete;
    ConfFile &operator=(const ConfFile &) = delete;

    // Replaces any earlier content. The length comes from the string, not from a terminator, so a
    // NUL inside the content reaches the file. A failed ASSERT leaves only this function; load()
    // would still go on to call the loader.
    void write(const std::string &content) const
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        fclose(f);
    }

    std::string dir, path;
};

// This and the next four helpers rebuild the loader's warnings in full, final newline included,
// because the tests compare whole messages for equality.
std::string unknown(const std::string &keyword, const std::string &path)
{
    return "korvane library warning: unknown ZEV trigger (" + keyword + ") found in " + path + "\n";
}
std::string bad_regex(const std::string &keyword)
{
    return "korvane library warning: unable to compile ZEV trigger regex from " + keyword + "\n";
}
std::string no_argument(const std::string &keyword, const std::string &path)
{
    return "korvane library warning: missing argument for ZEV trigger (" + keyword + ") found in " +
           path + "\n";
}
std::string too_many(const std::string &keyword, const std::string &path)
{
    return "korvane library warning: more than 20 ZEV triggers, ignoring (" + keyword +
           ") found in " + path + "\n";
}
// The reason is either the system's error text, such as "Permission denied", or the loader's own
// "not a regular file".
std::string unopenable(const std::string &path, const std::string &why)
{
    return "korvane library warning: unable to open ZEV trigger config at path " + path + ": " +
           why + "\n";
}

// regexec searches the whole text, so an expression without anchors matches anywhere in it: "abc"
// matches "xabcx". No match positions are requested.
bool matches(const regex_t &regex, const std::string &text)
{
    return regexec(&regex, text.c_str(), 0, nullptr, 0) == 0;
}

// What one loaded trigger must be: a regular expression that matches `yes`
// and not `no`, or a threshold.
struct Expected {
    zev_trigger_type type;
    std::string yes, no;
    double thresh = 0;
};

Expected file_re(std::string yes, std::string no)
{
    return {ZEV_FILE_TRIGGER, std::move(yes), std::move(no)};
}
Expected rank_re(std::string yes, std::string no)
{
    return {ZEV_RANK_TRIGGER, std::move(yes), std::move(no)};
}
Expected small(double t)
{
    return {ZEV_SMALL_IO_TRIGGER, "", "", t};
}
Expected unaligned(double t)
{
    return {ZEV_UNALIGNED_IO_TRIGGER, "", "", t};
}

// Compares the loaded table with the wanted one, entry by entry and in order, then the three
// zev_use_* flags. An empty list therefore checks that the table is empty and that all three flags
// are 0.
void expect_table(const std::vector<Expected> &want)
{
    // Must stop here on a mismatch, since the loop indexes the table by the wanted count.
    ASSERT_EQ(num_zev_triggers, (int32_t)want.size());
    // The expected flags are derived from the wanted list: a list holding just small(0.5) expects
    // dynamic 1, file 0 and rank 0.
    bool file = false, rank = false, dynamic = false;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("trigger " + std::to_string(i));
        const zev_trigger_info &t = zev_triggers[i];
        // The type decides which member of the union is meaningful, so it has to agree before the
        // switch reads one.
        ASSERT_EQ(t.type, want[i].type);
        switch (want[i].type) {
        case ZEV_FILE_TRIGGER:
            file = true;
            EXPECT_TRUE(matches(t.u.file.regex, want[i].yes)) << want[i].yes;
            EXPECT_FALSE(matches(t.u.file.regex, want[i].no)) << want[i].no;
            break;
        case ZEV_RANK_TRIGGER:
            rank = true;
            EXPECT_TRUE(matches(t.u.rank.regex, want[i].yes)) << want[i].yes;
            EXPECT_FALSE(matches(t.u.rank.regex, want[i].no)) << want[i].no;
            break;
        case ZEV_SMALL_IO_TRIGGER:
            dynamic = true;
            EXPECT_DOUBLE_EQ(t.u.small_io.thresh_pct, want[i].thresh);
            break;
        case ZEV_UNALIGNED_IO_TRIGGER:
            dynamic = true;
            EXPECT_DOUBLE_EQ(t.u.unaligned_io.thresh_pct, want[i].thresh);
            break;
        }
    }
    EXPECT_EQ(zev_use_file_triggers, file ? 1 : 0);
    EXPECT_EQ(zev_use_rank_triggers, rank ? 1 : 0);
    EXPECT_EQ(zev_use_dynamic_triggers, dynamic ? 1 : 0);
}

class Triggers : public ::testing::Test
{
  protected:
    // Both environment variables are cleared so that settings inherited from the shell running the
    // tests cannot change what is traced.
    void SetUp() override
    {
        core = FakeCore{};
        unsetenv("ZEV_ENABLE_IO_TRACE");
        unsetenv("ZEV_DISABLE_IO_TRACE");
        zev_trace_all = 0;
    }
    void TearDown() override
    {
        // No layer left running, and an empty table for the next test.
        int size = 0;
        void *buf = nullptr;
        zev_posix_shutdown(&buf, &size);
        free(buf);
        zev_mpiio_shutdown(&buf, &size);
        free(buf);
        // Loading a null path is how the fixture empties the trigger table.
        zev_load_trigger_conf(nullptr);
        zev_trace_all = 0;
        unsetenv("ZEV_ENABLE_IO_TRACE");
    }

    // Rewrites the one configuration file and loads it at once. Messages captured earlier are
    // kept, so a test that loads repeatedly clears core.stderr_lines itself before comparing.
    void load(const std::string &content)
    {
        conf.write(content);
        zev_load_trigger_conf(conf.path.c_str());
    }

    ConfFile conf;
};

// Loads each content in turn into the same table, so a case also relies on the load replacing the
// triggers of the case before it.
TEST_F(Triggers, ConfigurationLines)
{
    const std::string P = "@"; // stands for the configuration file's path
    struct Case {
        const char *what;
        std::string content;
        std::vector<Expected> triggers;
        std::vector<std::string> warnings;
    };
    // In "FILE  x" the first blank ends the keyword and the second starts the expression, so " x"
    // matches "a x" but not "ax". Likewise "FILE   " leaves an expression of two blanks, while
    // "RANK " leaves nothing and draws a warning. The NUL case passes its length, 18, explicitly
    // because a plain literal would be cut at the NUL.
    const Case cases[] = {
        {"every keyword",
         "FILE \\.h5$\nRANK ^0$\nSMALL_IO 0.5\nUNALIGNED_IO 0.25\n",
         {file_re("/out/a.h5", "/out/a.h5.bak"), rank_re("0", "10"), small(0.5), unaligned(0.25)},
         {}},
        {"blanks after the first delimiter belong to the expression",
         "FILE  x\nRANK\t\t1\nFILE \tb\n",
         {file_re("a x", "ax"), rank_re("\t1", "1"), file_re("a\tb", "ab")},
         {}},
        {"blanks before the keyword are skipped",
         "   FILE abc\n\tRANK 3\n",
         {file_re("xabcx", "ab"), rank_re("13", "1")},
         {}},
        {"thresholds that are not numbers read as 0",
         "SMALL_IO abc\nUNALIGNED_IO 0.75xyz\nSMALL_IO  0.3\nUNALIGNED_IO 1e-1\nSMALL_IO -\n",
         {small(0), unaligned(0.75), small(0.3), unaligned(0.1), small(0)},
         {}},
        {"unknown and lower-case keywords, and a valid line",
         "file .h5\n#FILE x\nBOGUS 1\nRANK 0\nFILE_ .h5\n",
         {rank_re("10", "3")},
         {unknown("file", P), unknown("#FILE", P), unknown("BOGUS", P), unknown("FILE_", P)}},
        {"empty and blank lines are skipped silently",
         "\n   \n\t\t\n \t \nSMALL_IO 0.5\n\n",
         {small(0.5)},
         {}},
        {"keywords without an argument",
         "FILE\nRANK \nSMALL_IO\nUNALIGNED_IO\t\nFILE   \nRANK",
         {file_re("  ", " ")},
         {no_argument("FILE", P), no_argument("RANK", P), no_argument("SMALL_IO", P),
          no_argument("UNALIGNED_IO", P), no_argument("RANK", P)}},
        {"regular expressions that do not compile",
         "FILE (unclosed\nRANK [z-a]\nFILE ok\nRANK a{2,1}\n",
         {file_re("/ok", "/o")},
         {bad_regex("FILE"), bad_regex("RANK"), bad_regex("RANK")}},
        {"a last line without a newline",
         "SMALL_IO 0.5\nFILE end$",
         {small(0.5), file_re("the end", "ending")},
         {}},
        {"a NUL ends the line",
         std::string("FILE ab\0cd\nRANK 1\n", 18),
         {file_re("xab", "a"), rank_re("1", "2")},
         {}},
        {"only the newline is removed", "FILE x\r\n", {file_re("x\r", "x")}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        core.stderr_lines.clear();
        load(c.content);
        expect_table(c.triggers);
        std::vector<std::string> want;
        for (std::string w : c.warnings) {
            // Swaps the placeholder for the real path: "found in @\n" becomes "found in " followed
            // by conf.path and the newline. The match starts at the blank, so at + 1 is the @
            // itself. Regex warnings carry no path, find no match and stay as written.
            const size_t at = w.rfind(" @\n");
            if (at != std::string::npos) w.replace(at + 1, 1, conf.path);
            want.push_back(w);
        }
        EXPECT_EQ(core.stderr_lines, want);
        EXPECT_EQ(core.other_stream_prints, 0);
    }
}

TEST_F(Triggers, LongLines)
{
    // Lines longer than the loader's read buffer, the last without a newline;
    // a line over the loader's bound of 64 KiB is skipped whole with a warning.
    // (Expressions stay short enough for the C library to match them quickly.)
    const std::string name(10000, 'n'), keyword(65537, 'K'), rank(9000, '7');
    load("FILE " + name + "$\nSMALL_IO 0." + std::string(5000, '5') + "\n" + keyword + "\n" +
         std::string(60000, 'U') + " 1\nRANK " + rank);
    // Each non-matching text is one character short: 9999 n's before the slash, or 8999 sevens. An
    // expression cut anywhere in the middle would fail the matching text or accept the other. The
    // 5001 fives read as the double nearest to 5/9.
    expect_table({file_re("/" + name, name.substr(1) + "/"), small(0.5555555555555556),
                  rank_re(rank, rank.substr(1))});
    EXPECT_EQ(core.stderr_lines,
              (std::vector<std::string>{
                  "korvane library warning: ZEV trigger line of more than 65536 bytes ignored in " +
                      conf.path + "\n",
                  unknown(std::string(60000, 'U'), conf.path)}));
}

// A path that is not a regular file used to block the application (a FIFO)
// or grow its memory without bound (/dev/zero); a huge regular file is read
// up to the loader's bound of 1 MiB.
TEST_F(Triggers, OnlyRegularFilesOfBoundedSizeAreRead)
{
    const std::string fifo = conf.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        // A good trigger is loaded first, so the empty table checked below shows that a refused
        // path also discards what was there.
        load("FILE x\n");
        core.stderr_lines.clear();
        zev_load_trigger_conf(path.c_str());
        EXPECT_EQ(core.stderr_lines,
                  std::vector<std::string>{unopenable(path, "not a regular file")});
        expect_table({});
    }
    // The FIFO has to go before the fixture's destructor calls rmdir on the directory.
    unlink(fifo.c_str());

    std::string big = "RANK ^3$\n";
    // One round adds 13 + 1001 = 1014 bytes, mostly blanks that make no trigger. From the 9 bytes
    // of the RANK line it takes 1035 rounds to pass 1048576, ending at 1049499, so the FILE line
    // appended afterwards lies wholly beyond the bound.
    while (big.size() <= (1u << 20))
        big += "SMALL_IO 0.5\n" + std::string(1000, ' ') + "\n";
    big += "FILE x\n";
    core.stderr_lines.clear();
    load(big);
    // One rank trigger and the first 19 thresholds fill the table; the later thresholds draw
    // warnings of their own, which is why only the last message is compared below.
    EXPECT_EQ(num_zev_triggers, 20); // the table filled up before the bound
    // back() on an empty vector is undefined, so the test stops here if nothing was printed.
    ASSERT_FALSE(core.stderr_lines.empty());
    EXPECT_EQ(core.stderr_lines.back(), "korvane library warning: ZEV trigger config " + conf.path +
                                            " is larger than 1048576 bytes; the rest is ignored\n");
    EXPECT_EQ(zev_use_file_triggers, 0); // the line past the bound was never read
}

// Offers 25 thresholds, 0.10 to 0.34. The first 20, up to 0.29, must be stored in order, and the
// other five must each draw a warning.
TEST_F(Triggers, NoLineIsStoredPastTheTable)
{
    std::string content;
    for (int i = 0; i < 25; i++)
        content += "SMALL_IO 0." + std::to_string(i + 10) + "\n";
    content += "FILE x\nbogus\nRANK (\n";
    load(content);
    std::vector<Expected> want;
    for (int i = 0; i < 20; i++)
        want.push_back(small(std::stod("0." + std::to_string(i + 10))));
    expect_table(want);
    std::vector<std::string> warnings(5, too_many("SMALL_IO", conf.path));
    warnings.push_back(too_many("FILE", conf.path));
    warnings.push_back(unknown("bogus", conf.path));
    // "RANK (" would not compile either, yet the expected message is the one about the full table.
    // The unknown keyword before it is still reported as unknown.
    warnings.push_back(too_many("RANK", conf.path));
    EXPECT_EQ(core.stderr_lines, warnings);
    EXPECT_EQ(zev_use_file_triggers, 0); // the ignored file trigger left no trace
}

// Alternates 20 bad lines, half with an unknown keyword and half with an expression that does not
// compile, with 20 good ones, RANK ^0$ to RANK ^19$. Had any bad line used an entry, the last good
// ones would not fit.
TEST_F(Triggers, SkippedLinesDoNotTakeTableEntries)
{
    std::string content;
    for (int i = 0; i < 20; i++)
        content +=
            (i % 2 ? "FILE (\n" : "nope\n") + std::string("RANK ^") + std::to_string(i) + "$\n";
    load(content);
    ASSERT_EQ(num_zev_triggers, 20);
    // Rank 19 matches none but the last expression, so this answer depends on the twentieth good
    // line having been stored.
    EXPECT_EQ(zev_should_trace_rank(19), 1);
    EXPECT_EQ(core.stderr_lines.size(), 20u);
}

// For a path that cannot be read, the loader must print exactly one warning and leave the table
// empty. An empty path fails to open just as a missing file does.
TEST_F(Triggers, UnreadablePaths)
{
    const std::string missing = conf.dir + "/missing.conf";
    const struct {
        std::string path, why;
    } cases[] = {{missing, "No such file or directory"},
                 {conf.dir, "not a regular file"},
                 {"", "No such file or directory"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        load("FILE x\n"); // triggers of an earlier load are replaced
        core.stderr_lines.clear();
        zev_load_trigger_conf(c.path.c_str());
        EXPECT_EQ(core.stderr_lines, std::vector<std::string>{unopenable(c.path, c.why)});
        expect_table({});
    }
    if (geteuid() != 0) { // root reads anything
        load("FILE x\n");
        // Removing a file depends on the permissions of its directory, not on its own, so the
        // destructor can still unlink this one.
        chmod(conf.path.c_str(), 0);
        core.stderr_lines.clear();
        zev_load_trigger_conf(conf.path.c_str());
        EXPECT_EQ(core.stderr_lines,
                  std::vector<std::string>{unopenable(conf.path, "Permission denied")});
        expect_table({});
    }
}

// Ranks are judged as decimal text. "^0$" accepts 0 but not 10, while the unanchored "0" accepts
// every rank with a zero digit, such as 105.
TEST_F(Triggers, LoadedTriggersDriveTheRankAndFileTests)
{
    load("RANK ^0$\nFILE ^/scratch/[^/]*\\.h5$\n");
    const struct {
        int rank;
        int traced;
    } ranks[] = {{0, 1}, {10, 0}, {-1, 0}, {1, 0}};
    for (const auto &r : ranks)
        EXPECT_EQ(zev_should_trace_rank(r.rank), r.traced) << r.rank;
    load("RANK 0\n");
    for (int rank : {0, 10, 20, 100, 105})
        EXPECT_EQ(zev_should_trace_rank(rank), 1) << rank;
    for (int rank : {1, 5, 11})
        EXPECT_EQ(zev_should_trace_rank(rank), 0) << rank;

    // [^/]* cannot cross a slash, which rules out the file in sub/, and the final $ rules out
    // ".h5x".
    load("FILE ^/scratch/[^/]*\\.h5$\n");
    core.names = {{1, "/scratch/a.h5"}, {2, "/scratch/sub/a.h5"}, {3, "/scratch/a.h5x"}};
    EXPECT_EQ(zev_should_trace_file(1), 1);
    EXPECT_EQ(zev_should_trace_file(2), 0);
    EXPECT_EQ(zev_should_trace_file(3), 0);
    EXPECT_EQ(zev_should_trace_file(4), 0); // no name
}

// ---- dynamic filtering ------------------------------------------------------

// The POSIX records a POSIX module would hold, by record id.
std::map<korvane_record_id, korvane_posix_file> psx_files;

// Looks the record up in psx_files and lets the POSIX module's function fill in the mix. For an id
// without a record it returns -1 and leaves *mix untouched.
int stand_in_access_mix(korvane_record_id rec_id, korvane_access_mix *mix)
{
    auto it = psx_files.find(rec_id);
    if (it == psx_files.end()) return -1;
    posix_access_mix_of(&it->second, mix);
    return 0;
}

// Counters of one file: reads and writes by size bin, unaligned accesses.
struct Access {
    int64_t reads_4k = 0, reads_1m = 0, writes_50 = 0, writes_500 = 0, writes_64k = 0;
    int64_t not_aligned = 0;
};

// Builds a zeroed record with the totals summed from the bins, so the fractions are consistent:
// {2, 2, 0, 0, 0, 2} gives 4 reads, 2 of them small and 2 unaligned.
korvane_posix_file psx_record(korvane_record_id id, const Access &a)
{
    korvane_posix_file f;
    memset(&f, 0, sizeof(f));
    f.base_rec.id = id;
    f.counters[POSIX_READS] = a.reads_4k + a.reads_1m;
    f.counters[POSIX_WRITES] = a.writes_50 + a.writes_500 + a.writes_64k;
    f.counters[POSIX_SIZE_READ_1K_10K] = a.reads_4k;
    f.counters[POSIX_SIZE_READ_100K_1M] = a.reads_1m;
    f.counters[POSIX_SIZE_WRITE_0_100] = a.writes_50;
    f.counters[POSIX_SIZE_WRITE_100_1K] = a.writes_500;
    f.counters[POSIX_SIZE_WRITE_10K_100K] = a.writes_64k;
    f.counters[POSIX_FILE_NOT_ALIGNED] = a.not_aligned;
    return f;
}

// Record ids of the files a layer's shutdown serialized.
std::set<korvane_record_id> traced_files(korvane_module_id mod)
{
    void *buf = nullptr;
    int size = 0;
    (mod == ZEV_POSIX_MOD ? zev_posix_shutdown : zev_mpiio_shutdown)(&buf, &size);
    std::set<korvane_record_id> ids;
    const char *p = static_cast<const char *>(buf);
    // Goes on only while a whole header still fits. With size 0 the loop body never runs, so a
    // null buffer is not read.
    for (int at = 0; at + (int)sizeof(zev_file_record) <= size;) {
        zev_file_record rec;
        // Copied out because a record inside the byte buffer need not be aligned for its type.
        memcpy(&rec, p + at, sizeof(rec));
        ids.insert(rec.base_rec.id);
        // Segments follow their header at 32 bytes each, so a file with one segment puts the next
        // header 32 bytes after the end of its own.
        at += sizeof(rec) + 32 * (rec.write_count + rec.read_count);
    }
    free(buf);
    // Without this, the core above would refuse the layer when the next case of the same test
    // starts it again.
    core.registered.erase(mod);
    return ids;
}

class DynamicFilter : public Triggers
{
  protected:
    void SetUp() override
    {
        Triggers::SetUp();
        psx_files.clear();
    }

    // Starts both layers and gives each file one POSIX segment (and one
    // MPI-IO segment when asked), with its POSIX record.
    void run(const std::map<korvane_record_id, Access> &files,
             const std::set<korvane_record_id> &mpiio = {})
    {
        // Both layers are started before any segment is handed to them. The tests load their
        // configuration before calling run().
        zev_posix_runtime_initialize();
        zev_mpiio_runtime_initialize();
        for (const auto &f : files) {
            // The record is stored before the filter runs, so a test can still change or erase it
            // after run() returns, as two tests below do.
            psx_files[f.first] = psx_record(f.first, f.second);
            // The segment just gives the file a trace that can be kept or dropped. What the module
            // reports about the file comes from psx_files, not from this write.
            zev_posix_write(f.first, 0, 10, 1.0, 2.0);
        }
        for (korvane_record_id id : mpiio)
            zev_mpiio_read(id, 0, 10, 1.0, 2.0);
    }
};

TEST_F(DynamicFilter, ThresholdsKeepFilesStrictlyAboveThem)
{
    struct Case {
        const char *what;
        const char *conf;
        Access access;
        bool kept;
    };
    // A file is kept if its fraction exceeds a threshold: 10/20 = 0.5 does not exceed 0.5, but
    // 11/21 = 0.52 does. For {2, 2, 0, 0, 0, 2} both fractions are 2/4, so UNALIGNED_IO 0.4 keeps
    // the file although SMALL_IO 0.9 does not, and raising 0.4 to 0.5 drops it. A file with no
    // accesses has no fraction and is dropped, even at -1.
    const Case cases[] = {
        {"10 small of 20: exactly the threshold", "SMALL_IO 0.5\n", {10, 10}, false},
        {"11 small of 21", "SMALL_IO 0.5\n", {11, 10}, true},
        {"small writes of every bin count", "SMALL_IO 0.5\n", {0, 2, 1, 1, 0}, false},
        {"small writes of every bin count", "SMALL_IO 0.5\n", {0, 1, 1, 1, 0}, true},
        {"64 KiB is not small", "SMALL_IO 0.5\n", {1, 0, 0, 0, 5}, false},
        {"1 unaligned of 4: exactly the threshold",
         "UNALIGNED_IO 0.25\n",
         {0, 4, 0, 0, 0, 1},
         false},
        {"2 unaligned of 4", "UNALIGNED_IO 0.25\n", {0, 4, 0, 0, 0, 2}, true},
        {"unaligned writes", "UNALIGNED_IO 0.25\n", {0, 0, 0, 0, 3, 1}, true},
        {"no POSIX access (0/0)", "SMALL_IO 0.5\n", {}, false},
        {"0/0 even below a negative threshold", "SMALL_IO -1\n", {}, false},
        {"a non-numeric threshold keeps one small access", "SMALL_IO many\n", {1, 99}, true},
        {"a non-numeric threshold", "SMALL_IO many\n", {0, 99}, false},
        {"any trigger in the table keeps the file",
         "SMALL_IO 0.9\nUNALIGNED_IO 0.4\n",
         {2, 2, 0, 0, 0, 2},
         true},
        {"no trigger keeps the file",
         "SMALL_IO 0.9\nUNALIGNED_IO 0.5\n",
         {2, 2, 0, 0, 0, 2},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.conf);
        run({{7, c.access}, {8, Access{1, 0}}}); // file 8: all small, unaligned
        // Set after run(), which writes the record. File 8 then has both fractions at 1, above
        // every threshold used here, so its survival shows that the filter does not simply drop
        // everything.
        psx_files[8].counters[POSIX_FILE_NOT_ALIGNED] = 1;
        zev_posix_filter_dynamic_traces();
        std::set<korvane_record_id> want = {8};
        if (c.kept) want.insert(7);
        EXPECT_EQ(traced_files(ZEV_POSIX_MOD), want);
        // The result is not needed; the call shuts the MPI-IO layer down and clears its id so that
        // the next case can start it again.
        traced_files(ZEV_MPIIO_MOD);
    }
}

TEST_F(DynamicFilter, CountsBeyond32BitsGiveTheRealFraction)
{
    // 3 small reads of 2^32 + 4: cut to 32 bits that would be 3 of 4.
    load("SMALL_IO 0.5\n");
    Access a;
    a.reads_4k = 3;
    // The cast comes before the shift because shifting a plain int by 32 bits is undefined.
    a.reads_1m = (int64_t(1) << 32) + 1;
    // File 2 really has 3 small reads of 4 and must stay. Only full-width counts tell it apart
    // from file 1.
    run({{1, a}, {2, Access{3, 1}}});
    zev_posix_filter_dynamic_traces();
    EXPECT_EQ(traced_files(ZEV_POSIX_MOD), std::set<korvane_record_id>{2});
}

TEST_F(DynamicFilter, DroppedFilesLoseTheirTracesInBothLayers)
{
    load("FILE \\.h5$\nSMALL_IO 0.5\n");
    core.names = {{3, "/scratch/big.h5"}};
    const Access big = {0, 8}, small_reads = {8, 0};
    // 1 dropped, 2 kept by its counters, 3 kept by the file trigger, 4 traced
    // by MPI-IO only.
    run({{1, big}, {2, small_reads}, {3, big}}, {1, 2, 3, 4});
    zev_posix_filter_dynamic_traces();
    EXPECT_EQ(traced_files(ZEV_POSIX_MOD), (std::set<korvane_record_id>{2, 3}));
    EXPECT_EQ(traced_files(ZEV_MPIIO_MOD), (std::set<korvane_record_id>{2, 3, 4}));
}

// Both files have 0 small reads of 4 and would be dropped by their counters. The one difference is
// the record erased below, so that alone must account for file 2 staying in both layers.
TEST_F(DynamicFilter, FileWithoutPosixRecordKeepsItsTraces)
{
    load("SMALL_IO 0.5\n");
    run({{1, Access{0, 4}}, {2, Access{0, 4}}}, {1, 2});
    psx_files.erase(2);
    zev_posix_filter_dynamic_traces();
    EXPECT_EQ(traced_files(ZEV_POSIX_MOD), std::set<korvane_record_id>{2});
    EXPECT_EQ(traced_files(ZEV_MPIIO_MOD), std::set<korvane_record_id>{2});
}

// By their counters both files would be dropped, one with 0 small of 4 and the other with no
// accesses at all. If they survive, the filter stood aside.
TEST_F(DynamicFilter, FilterThatDoesNothing)
{
    const std::set<korvane_record_id> all = {1, 2};
    const std::map<korvane_record_id, Access> files = {{1, Access{0, 4}}, {2, Access{}}};
    struct Case {
        const char *what;
        const char *conf;
        bool trace_all;
        bool posix_on;
        bool null_fn;
    };
    // The rank case works because the core above reports rank 0, which "^0$" matches.
    const Case cases[] = {
        {"tracing everything on this process", "SMALL_IO 0.5\n", true, true, false},
        {"a matching rank trigger", "SMALL_IO 0.5\nRANK ^0$\n", false, true, false},
        {"the POSIX trace layer is off", "SMALL_IO 0.5\n", false, false, false},
        {"no module answers for POSIX records", "SMALL_IO 0.5\n", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.conf);
        // Set before run(), so the variable is already in place when the layers start.
        if (c.trace_all) setenv("ZEV_ENABLE_IO_TRACE", "1", 1);
        if (c.posix_on) {
            run(files, all);
        } else {
            zev_mpiio_runtime_initialize();
            for (korvane_record_id id : all)
                zev_mpiio_write(id, 0, 1, 1, 2);
        }
        // Null only around the filter call. It is restored ahead of the checks so that neither the
        // next case nor a later test runs without the module.
        posix_answers = c.null_fn ? nullptr : &stand_in_posix;
        zev_posix_filter_dynamic_traces();
        posix_answers = &stand_in_posix;
        EXPECT_EQ(traced_files(ZEV_POSIX_MOD), c.posix_on ? all : std::set<korvane_record_id>{});
        EXPECT_EQ(traced_files(ZEV_MPIIO_MOD), all);
        // Both the variable and the flag are reset, or the cases after the first would also trace
        // everything and prove nothing about their own condition.
        unsetenv("ZEV_ENABLE_IO_TRACE");
        zev_trace_all = 0;
    }
}

TEST_F(DynamicFilter, AfterThePosixLayerShutDownNothingHappens)
{
    load("SMALL_IO 0.5\n");
    run({{1, Access{0, 4}}}, {1});
    // This call is also what shuts the POSIX layer down. File 1 has 0 small reads of 4, so a
    // filter that still acted would remove its MPI-IO trace too.
    EXPECT_EQ(traced_files(ZEV_POSIX_MOD), std::set<korvane_record_id>{1});
    zev_posix_filter_dynamic_traces();
    EXPECT_EQ(traced_files(ZEV_MPIIO_MOD), std::set<korvane_record_id>{1});
}

TEST_F(DynamicFilter, EveryFileDroppedLeavesAnEmptyRegion)
{
    // With 0 unaligned of 2 accesses the fraction equals the threshold 0 and does not exceed it,
    // so all 50 files go.
    load("UNALIGNED_IO 0\n");
    std::map<korvane_record_id, Access> files;
    for (korvane_record_id id = 1; id <= 50; id++)
        files[id] = Access{0, 2};
    run(files, {1, 25, 50});
    zev_posix_filter_dynamic_traces();
    // Starts from values that no correct result has, so the checks below pass only if the shutdown
    // writes both outputs.
    void *buf = reinterpret_cast<void *>(0x1);
    int size = -1;
    // Called directly instead of through traced_files, which would hide the buffer pointer and the
    // size.
    zev_posix_shutdown(&buf, &size);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buf, nullptr);
    core.registered.erase(ZEV_POSIX_MOD);
    EXPECT_TRUE(traced_files(ZEV_MPIIO_MOD).empty());
}

} // namespace
