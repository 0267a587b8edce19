// The runtime core in one process, in serial mode (MPI is never initialized
// here): start-up from the environment, the command line and a fake mount
// table, exclusions, module and record registration with their budgets, the
// null module's counting, log naming and the renaming of a finished log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <zlib.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc-fault.h"
#include "korvane-core.h"
#include "korvane-hash.h"
#include "korvane-kit.h"
#include "korvane-null-log-format.h"
#include "korvane.h"

extern "C" int __wrap_foo(const char *name, int arg);

// The library function behind the null module's wrapper: fails for names
// containing "fail", else returns arg + 1000 so that a test sees the result
// passed through.
extern "C" int __real_foo(const char *name, int arg)
{
    if (strstr(name, "fail")) return -1;
    return arg + 1000;
}

namespace
{

const char *const kCoreVariables[] = {
    "KORVANE_DISABLE", "KORVANE_INTERNAL_TIMING", "KORVANE_MEMALIGN",      "KORVANE_JOBID",
    "KORVANE_MODMEM",  "KORVANE_LOGHINTS",        "KORVANE_EXCLUDE_DIRS",  "KORVANE_LOGFILE",
    "KORVANE_LOG_DIR", "KORVANE_LOGPATH",         "ZEV_TRIGGER_CONF_PATH", "NONE",
    "KORVANE_CLOCK"};

korvane_core_runtime *core()
{
    return korvane_core.load();
}

// Takes the state out and releases it without writing a log.
void stop_core()
{
    pthread_mutex_lock(&korvane_core_mutex);
    korvane_core_runtime *c = korvane_core.exchange(nullptr);
    pthread_mutex_unlock(&korvane_core_mutex);
    korvane_core_cleanup(c);
}

std::string temp_dir()
{
    char tmpl[] = "/tmp/korvane-core-test-XXXXXX";
    return mkdtemp(tmpl);
}

void remove_dir(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

// Every test starts without a core, with no variable of the runtime set,
// the default mount table and the built-in exclusion lists.
class Core : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        stop_core();
        for (const char *var : kCoreVariables)
            unsetenv(var);
        saved_fs_exclusions_ = korvane::fs_exclusions;
        saved_path_exclusions_ = korvane::korvane_path_exclusions;
        saved_mtab_ = korvane::mtab_path;
    }
    void TearDown() override
    {
        stop_core();
        alloc_fault::disarm();
        for (const char *var : kCoreVariables)
            unsetenv(var);
        korvane::fs_exclusions = saved_fs_exclusions_;
        korvane::korvane_path_exclusions = saved_path_exclusions_;
        korvane::mtab_path = saved_mtab_;
        if (korvane::user_korvane_path_exclusions) {
            for (char **item = korvane::user_korvane_path_exclusions; *item; item++)
                free(*item);
            free(korvane::user_korvane_path_exclusions);
            korvane::user_korvane_path_exclusions = nullptr;
        }
        if (!dir_.empty()) remove_dir(dir_);
    }

    const std::string &dir()
    {
        if (dir_.empty()) dir_ = temp_dir();
        return dir_;
    }

    // Points the mount table at a file with these lines ("fsname dir type").
    void fake_mtab(const std::vector<std::string> &lines)
    {
        mtab_file_ = dir() + "/mtab";
        std::ofstream out(mtab_file_);
        for (const std::string &line : lines)
            out << line << " rw 0 0\n";
        korvane::mtab_path = mtab_file_.c_str();
    }

    void start(std::vector<std::string> args = {"prog"})
    {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        korvane_core_initialize((int)argv.size(), argv.data());
    }

    std::string exe_text() { return core() ? core()->log_exemnt_p : ""; }

  private:
    const char *const *saved_fs_exclusions_ = nullptr;
    const char *const *saved_path_exclusions_ = nullptr;
    const char *saved_mtab_ = nullptr;
    std::string dir_, mtab_file_;
};

// ---- start-up ----------------------------------------------------------------

TEST_F(Core, StartUpFillsHeaderJobAndClock)
{
    EXPECT_EQ(korvane_core_wtime(), 0.0);
    EXPECT_EQ(korvane_core_disabled_instrumentation(), 1);
    time_t before = time(nullptr);
    start({"a.out", "-n", "4"});
    ASSERT_NE(core(), nullptr);
    EXPECT_EQ(korvane_core_disabled_instrumentation(), 0);
    EXPECT_EQ(memcmp(core()->log_hdr_p->version_string, "3.21\0\0\0\0", 8), 0);
    EXPECT_EQ(core()->log_hdr_p->magic_nr, KORVANE_LOG_MAGIC);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 0u);
    EXPECT_EQ(core()->log_job_p->uid, (int64_t)getuid());
    EXPECT_EQ(core()->log_job_p->nprocs, 1);
    EXPECT_GE(core()->log_job_p->start_time, before);
    EXPECT_EQ(core()->log_job_p->end_time, 0);
    EXPECT_EQ(korvane::using_mpi, 0);
    EXPECT_EQ(korvane::my_rank, 0);
    double t1 = korvane_core_wtime();
    double t2 = korvane_core_wtime();
    EXPECT_GT(t1, 0.0);
    EXPECT_GE(t2, t1);

    // Detached: the clock and every service report an inactive core.
    stop_core();
    EXPECT_EQ(korvane_core_wtime(), 0.0);
    EXPECT_EQ(korvane_core_disabled_instrumentation(), 1);
}

TEST_F(Core, DisableSetEvenEmptyDoesNothing)
{
    setenv("KORVANE_DISABLE", "", 1);
    start();
    EXPECT_EQ(core(), nullptr);
}

TEST_F(Core, SecondStartUpChangesNothing)
{
    start({"first"});
    korvane_core_runtime *first = core();
    start({"second"});
    EXPECT_EQ(core(), first);
    EXPECT_EQ(exe_text().substr(0, 5), "first");
}

TEST_F(Core, StartUpFailureLeavesNoState)
{
    // Any one of the state's allocations failing: nothing is published.
    for (int succeed = 0; succeed < 6; succeed++) {
        alloc_fault::fail_after(succeed);
        korvane_core_initialize(0, nullptr);
        alloc_fault::disarm();
        EXPECT_EQ(core(), nullptr) << "allocation " << succeed << " failing";
    }
    start();
    EXPECT_NE(core(), nullptr);
}

// Registration and record memory on their own: an id that no module of this
// runtime defines, so that the core calls no module's steps on the slices
// these tests register.
constexpr korvane_module_id kSliceOnly = KORVANE_H5F_MOD;

TEST_F(Core, ParsesMemAlignment)
{
    struct {
        const char *value;
        int want;
    } cases[] = {{nullptr, 8}, {"0", 1}, {"-4", 1}, {"abc", 1}, {"64", 64}, {"", 1}};
    for (auto &c : cases) {
        if (c.value)
            setenv("KORVANE_MEMALIGN", c.value, 1);
        else
            unsetenv("KORVANE_MEMALIGN");
        start();
        int size = 48, rank = -1, alignment = -1;
        korvane_core_register_module(kSliceOnly, &size, &rank, &alignment);
        EXPECT_EQ(alignment, c.want) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(rank, 0);
        stop_core();
    }
}

TEST_F(Core, ParsesModMemQuota)
{
    struct {
        const char *value;
        int64_t want;
    } cases[] = {{nullptr, 2097152}, {"0.5", 524288}, {"0", 2097152},
                 {"x", 2097152},     {"-1", 2097152}, {"3", 3145728}};
    for (auto &c : cases) {
        if (c.value)
            setenv("KORVANE_MODMEM", c.value, 1);
        else
            unsetenv("KORVANE_MODMEM");
        start();
        ASSERT_NE(core(), nullptr);
        EXPECT_EQ(korvane::korvane_mod_mem_quota, c.want) << (c.value ? c.value : "(unset)");
        int size = INT_MAX;
        korvane_core_register_module(KORVANE_POSIX_MOD, &size, nullptr, nullptr);
        EXPECT_EQ(size, c.want);
        stop_core();
    }
    // More than a log's region can hold (2048 MiB and up) used to start
    // nothing, silently: the largest whole number of MiB that fits is used.
    for (const char *value : {"2048", "1e9"}) {
        setenv("KORVANE_MODMEM", value, 1);
        start();
        ASSERT_NE(core(), nullptr) << value;
        EXPECT_EQ(korvane::korvane_mod_mem_quota, (int64_t)2047 * 1024 * 1024) << value;
        stop_core();
    }
    // A quota beyond what can be allocated at all leaves the library silent.
    setenv("KORVANE_MODMEM", "1e13", 1);
    start();
    EXPECT_EQ(core(), nullptr);
}

TEST_F(Core, JobIdFromTheNamedVariable)
{
    start();
    EXPECT_EQ(core()->log_job_p->jobid, getpid());
    stop_core();

    setenv("NONE", "31", 1);
    start();
    EXPECT_EQ(core()->log_job_p->jobid, 31);
    stop_core();

    // Ids beyond 2^31 are kept whole (they were cut to 32 bits).
    setenv("NONE", "8589934597", 1);
    start();
    EXPECT_EQ(core()->log_job_p->jobid, 8589934597);
    std::vector<char> name(KORVANE_LOG_NAME_SIZE);
    setenv("KORVANE_LOG_DIR", "/logs", 1);
    korvane_get_logfile_name(name.data(), core());
    EXPECT_NE(std::string(name.data()).find("_id8589934597_"), std::string::npos) << name.data();
    unsetenv("KORVANE_LOG_DIR");
    stop_core();

    setenv("KORVANE_JOBID", "MY_JOB_ID", 1);
    setenv("MY_JOB_ID", "4242", 1);
    start();
    EXPECT_EQ(core()->log_job_p->jobid, 4242);
    stop_core();

    setenv("MY_JOB_ID", "batch", 1);
    start();
    EXPECT_EQ(core()->log_job_p->jobid, getpid());
    unsetenv("MY_JOB_ID");
}

// The clock's line ends the text, whatever the hints; the longest hints that
// fit leave room for the longest clock line (test_clock.cpp has the edge).
TEST_F(Core, MetadataLines)
{
    std::string long_hints(990, 'h');
    std::string too_long = long_hints + "x";
    std::string grown_by_escape = long_hints.substr(0, 989) + "\n";
    struct {
        const char *value;
        std::string want;
    } cases[] = {
        {nullptr, "lib_ver=3.2.1\nh=romio_no_indep_rw=true;cb_nodes=4\nclock=monotonic\n"},
        {"", "clock=monotonic\n"},
        {"a=b;c=d=e", "lib_ver=3.2.1\nh=a=b;c=d=e\nclock=monotonic\n"},
        {long_hints.c_str(), "lib_ver=3.2.1\nh=" + long_hints + "\nclock=monotonic\n"},
        {too_long.c_str(), "lib_ver=3.2.1\nclock=monotonic\n"},
        // Control characters are escaped: a newline used to add a forged
        // metadata line.
        {"a=b\nforged=1;t=\t\x01\\", "lib_ver=3.2.1\nh=a=b\\nforged=1;t=\\t\\x01\\\\\nclock=monotonic\n"},
        {grown_by_escape.c_str(), "lib_ver=3.2.1\nclock=monotonic\n"}, // fits only unescaped
    };
    setenv("KORVANE_CLOCK", "monotonic", 1);
    for (auto &c : cases) {
        if (c.value)
            setenv("KORVANE_LOGHINTS", c.value, 1);
        else
            unsetenv("KORVANE_LOGHINTS");
        start();
        ASSERT_NE(core(), nullptr);
        EXPECT_EQ(std::string(core()->log_job_p->metadata), c.want)
            << (c.value ? strlen(c.value) : 0);
        stop_core();
    }
}

// ---- command line and mounts --------------------------------------------------

TEST_F(Core, CommandLineFromArguments)
{
    fake_mtab({});
    start({"a.out", "-n", "4"});
    EXPECT_EQ(exe_text(), "a.out -n 4");
    stop_core();

    korvane_core_initialize(-1, nullptr);
    EXPECT_EQ(exe_text(), "");
}

TEST_F(Core, CommandLineFromProc)
{
    fake_mtab({});
    korvane_core_initialize(0, nullptr);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want;
    for (char ch : raw)
        want += ch ? ch : ' ';
    if (want.size() > 3030) want.resize(3030);
    EXPECT_EQ(exe_text(), want);
    EXPECT_EQ(exe_text().back(), ' ');
}

TEST_F(Core, LongCommandLineIsTruncatedAndLeavesNoRoomForMounts)
{
    fake_mtab({"/dev/a / ext4"});
    for (size_t len : {3031u, 3040u, 10000u}) {
        start({std::string(len, 'x')});
        std::string text = exe_text();
        EXPECT_EQ(text.size(), 3031u);
        EXPECT_EQ(text.substr(3020), "<TRUNCATED>");
        EXPECT_EQ(text.find('\n'), std::string::npos);
        stop_core();
    }
    // One character less fits: no marker, and still no room for a mount line.
    start({std::string(3030, 'y')});
    EXPECT_EQ(exe_text(), std::string(3030, 'y'));
}

TEST_F(Core, MountTableFromMtab)
{
    std::string d = dir();
    mkdir((d + "/scratch").c_str(), 0700);
    mkdir((d + "/scratch/project").c_str(), 0700);
    fake_mtab({
        "server:/home " + d + "/home nfs", "/dev/a / ext4", "/dev/b " + d + "/scratch xfs",
        "/dev/b " + d + "/scratch xfs",  // listed twice: recorded once
        "/dev/b " + d + "/scratch ext4", // same point, other type: recorded
        "tmp " + d + "/tmp tmpfs",       // excluded type
        "proc /proc proc",               // excluded type
        "server:/p " + d + "/scratch/project nfs4",
        "/dev/c /missing/mount ext4", // statfs fails
    });
    start();
    std::string text = exe_text();
    EXPECT_EQ(text, "prog\next4\t/\nxfs\t" + d + "/scratch\next4\t" + d + "/scratch\nnfs4\t" + d +
                        "/scratch/project\next4\t/missing/mount\nnfs\t" + d + "/home");
    ASSERT_EQ(korvane::mnt_data_count, 6);
    // Longest mount point first.
    for (int i = 1; i < korvane::mnt_data_count; i++)
        EXPECT_GE(strlen(korvane::mnt_data_array[i - 1].path),
                  strlen(korvane::mnt_data_array[i].path));
    EXPECT_EQ(std::string(korvane::mnt_data_array[0].path), d + "/scratch/project");
    EXPECT_EQ(std::string(korvane::mnt_data_array[5].path), "/");
    for (int i = 0; i < korvane::mnt_data_count; i++) {
        const korvane_core_mnt_data &m = korvane::mnt_data_array[i];
        if (std::string(m.path) == "/missing/mount") {
            EXPECT_EQ(m.fs_info.block_size, 4096);
            EXPECT_EQ(m.fs_info.fs_type, -1);
        } else {
            EXPECT_GT(m.fs_info.block_size, 0) << m.path;
        }
        EXPECT_EQ(m.fs_info.ost_count, 0);
        EXPECT_EQ(m.fs_info.mdt_count, 0);
    }
}

// Nothing an argument or a mount point holds can end its line or field: an
// argument with a newline used to add mount lines of its own. The mount
// table's fields also escape the space, at which readers split them; the
// runtime's own table keeps the real path.
TEST_F(Core, CommandLineAndMountTableAreEscaped)
{
    fake_mtab({"/dev/a / ext4", "fuse /mnt/my\\040disk\\012lustre\\011/tmp fuse.x"});
    start({"prog", "--comment=nightly\nlustre\t/tmp", "back\\slash", "\x01\x7f\r"});
    EXPECT_EQ(exe_text(), "prog --comment=nightly\\nlustre\\t/tmp back\\\\slash \\x01\\x7f\\r"
                          "\next4\t/\nfuse.x\t/mnt/my\\x20disk\\nlustre\\t/tmp");
    ASSERT_EQ(korvane::mnt_data_count, 2);
    EXPECT_EQ(std::string(korvane::mnt_data_array[0].path), "/mnt/my disk\nlustre\t/tmp");
    stop_core();

    // A line cut short is cut between escapes, never inside one.
    fake_mtab({});
    start({std::string(3019, 'x') + "\n" + std::string(20, 'y')});
    EXPECT_EQ(exe_text(), std::string(3019, 'x') + "<TRUNCATED>");
}

TEST_F(Core, ExcludedMountTypesAppearWhenDirectoriesAreNamed)
{
    fake_mtab({"tmp /tmp tmpfs", "proc /proc proc", "/dev/a / ext4"});
    setenv("KORVANE_EXCLUDE_DIRS", "/scratch/", 1);
    testing::internal::CaptureStderr();
    start();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(exe_text(), "prog\ntmpfs\t/tmp\nproc\t/proc\next4\t/");
}

TEST_F(Core, MountTableHoldsAtMost64)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 70; i++)
        lines.push_back("/dev/x /m/" + std::to_string(i) + " ext4");
    lines.push_back("server:/n /n nfs");
    fake_mtab(lines);
    start();
    EXPECT_EQ(korvane::mnt_data_count, 64);
    EXPECT_EQ(exe_text().find("/n\n"), std::string::npos);
    EXPECT_EQ(exe_text().find("nfs"), std::string::npos);
}

TEST_F(Core, UnreadableMtabRecordsNoMounts)
{
    korvane::mtab_path = "/nonexistent/mtab";
    start();
    EXPECT_EQ(korvane::mnt_data_count, 0);
    EXPECT_EQ(exe_text(), "prog");
}

TEST_F(Core, FileSystemOfARecordName)
{
    fake_mtab({"/dev/a / ext4", "/dev/b /scratch xfs"});
    start();
    int size = 4096;
    korvane_core_register_module(KORVANE_POSIX_MOD, &size, nullptr, nullptr);
    struct {
        const char *name;
        const char *mount;
    } cases[] = {{"/scratch/a", "/scratch"}, {"/scratch", "/scratch"}, {"/scratch2/b", "/"},
                 {"/home/c", "/"}};
    for (auto &c : cases) {
        korvane_fs_info info = {7, 7, 7, 7};
        ASSERT_NE(korvane_core_register_record(korvane_core_gen_record_id(c.name), c.name,
                                               KORVANE_POSIX_MOD, 8, &info),
                  nullptr);
        for (int i = 0; i < korvane::mnt_data_count; i++)
            if (std::string(korvane::mnt_data_array[i].path) == c.mount) {
                EXPECT_EQ(info.fs_type, korvane::mnt_data_array[i].fs_info.fs_type) << c.name;
                EXPECT_EQ(info.block_size, korvane::mnt_data_array[i].fs_info.block_size);
            }
        EXPECT_EQ(info.ost_count, 0);
    }
    stop_core();

    // A name outside every recorded mount.
    fake_mtab({"/dev/b /scratch xfs"});
    start();
    size = 4096;
    korvane_core_register_module(KORVANE_POSIX_MOD, &size, nullptr, nullptr);
    korvane_fs_info info = {7, 7, 7, 7};
    ASSERT_NE(korvane_core_register_record(1, "/home/x", KORVANE_POSIX_MOD, 8, &info), nullptr);
    EXPECT_EQ(info.fs_type, -1);
    EXPECT_EQ(info.block_size, -1);
    EXPECT_EQ(info.ost_count, 7);
}

// ---- exclusions -----------------------------------------------------------------

TEST_F(Core, BuiltInExclusions)
{
    start();
    struct {
        const char *path;
        int excluded;
    } cases[] = {{"/usr/lib/x", 1},    {"/var/opt/cray/dws/mounts/x", 0},
                 {"/var/log/x", 1},    {"/home/u/x", 0},
                 {"/etc", 0},          {"/etc/passwd", 1},
                 {"/proc/self/fd", 1}, {"relative/usr/x", 0}};
    for (auto &c : cases)
        EXPECT_EQ(korvane_core_excluded_path(c.path), c.excluded) << c.path;
}

TEST_F(Core, UserExclusions)
{
    struct {
        const char *value;
        const char *message;
        std::vector<std::string> items; // user list; empty: none
        std::vector<std::pair<const char *, int>> paths;
    } cases[] = {
        {"none",
         "Korvane info: no system dirs will be excluded\n",
         {},
         {{"/usr/lib/x", 0}, {"/etc/x", 0}}},
        // Only the word itself switches the exclusions off ("no" and "" used
        // to): "no" names a directory, and an empty value keeps the defaults.
        {"no",
         "Korvane info: the following system dirs will be excluded: no\n",
         {"no"},
         {{"/usr/lib/x", 0}, {"no/x", 1}}},
        {"",
         "korvane_library_warning: KORVANE_EXCLUDE_DIRS is empty; the default exclusions stay.\n",
         {},
         {{"/proc/x", 1}, {"/usr/lib/x", 1}}},
        {"/scratch/,/tmp/",
         "Korvane info: the following system dirs will be excluded: /scratch/,/tmp/\n",
         {"/scratch/", "/tmp/"},
         {{"/scratch/a", 1}, {"/tmp/b", 1}, {"/usr/lib/x", 0}, {"/home/x", 0}}},
        {"/a,,/b,",
         "Korvane info: the following system dirs will be excluded: /a,,/b,\n",
         {"/a", "/b"},
         {{"/a/x", 1}, {"/abc", 1}, {"/b", 1}, {"/c", 0}}},
        {",,,",
         "Korvane info: the following system dirs will be excluded: ,,,\n",
         {},
         {{"/usr/lib/x", 0}, {"/a", 0}}},
        {"nonesuch",
         "Korvane info: the following system dirs will be excluded: nonesuch\n",
         {"nonesuch"},
         {{"nonesuch/x", 1}, {"/usr/x", 0}}},
    };
    for (auto &c : cases) {
        setenv("KORVANE_EXCLUDE_DIRS", c.value, 1);
        testing::internal::CaptureStderr();
        start();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.value;
        std::vector<std::string> items;
        if (korvane::user_korvane_path_exclusions)
            for (char **item = korvane::user_korvane_path_exclusions; *item; item++)
                items.push_back(*item);
        EXPECT_EQ(items, c.items) << c.value;
        for (auto &p : c.paths)
            EXPECT_EQ(korvane_core_excluded_path(p.first), p.second) << c.value << " " << p.first;
        stop_core();
    }
}

// ---- registration ---------------------------------------------------------------

int register_module(korvane_module_id id, int request)
{
    int size = request;
    korvane_core_register_module(id, &size, nullptr, nullptr);
    return size;
}

TEST_F(Core, RegistrationNeedsAnActiveCore)
{
    int rank = 77, alignment = 77;
    int size = 100;
    korvane_core_register_module(kSliceOnly, &size, &rank, &alignment);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(rank, 77);
    EXPECT_EQ(alignment, 77);
    EXPECT_EQ(korvane_core_register_record(1, "/x", kSliceOnly, 8, nullptr), nullptr);
    EXPECT_EQ(korvane_core_lookup_record_name(1), nullptr);
    korvane_core_unregister_module(kSliceOnly); // harmless
}

TEST_F(Core, ModuleSlicesComeOutOfOnePool)
{
    start();
    const int quota = 2097152;
    EXPECT_EQ(register_module(KORVANE_MPIIO_MOD, 573440), 573440);
    // A second registration of the same module is refused; the first slot stays.
    EXPECT_EQ(register_module(KORVANE_MPIIO_MOD, 1000), 0);
    EXPECT_NE(core()->mod_array[KORVANE_MPIIO_MOD], nullptr);
    EXPECT_EQ(core()->mod_array[KORVANE_MPIIO_MOD]->rec_mem_avail, 573440);
    EXPECT_EQ(core()->log_hdr_p->mod_ver[KORVANE_MPIIO_MOD], 3u);
    // More than what is left: the rest.
    EXPECT_EQ(register_module(KORVANE_STDIO_MOD, quota), quota - 573440);
    EXPECT_EQ((char *)core()->mod_array[KORVANE_STDIO_MOD]->rec_buf_start,
              (char *)core()->log_mod_p + 573440);
    // After the pool is exhausted: a slot with nothing in it.
    EXPECT_EQ(register_module(KORVANE_PNETCDF_MOD, 64), 0);
    EXPECT_NE(core()->mod_array[KORVANE_PNETCDF_MOD], nullptr);
    // Ids beyond the 16 slots are refused; slots 12..15 work, without a version.
    EXPECT_EQ(register_module((korvane_module_id)16, 8), 0);
    EXPECT_EQ(register_module((korvane_module_id)-1, 8), 0);
    EXPECT_EQ(register_module((korvane_module_id)12, 0), 0);
    EXPECT_NE(core()->mod_array[12], nullptr);
    EXPECT_EQ(core()->log_hdr_p->mod_ver[12], 0u);
}

TEST_F(Core, ReRegistrationGetsANewSliceBehindTheOld)
{
    start();
    EXPECT_EQ(register_module(kSliceOnly, 1000), 1000);
    EXPECT_EQ(core()->log_hdr_p->mod_ver[kSliceOnly],
              (uint32_t)korvane_module_versions[kSliceOnly]);
    korvane_core_unregister_module(kSliceOnly);
    EXPECT_EQ(core()->mod_array[kSliceOnly], nullptr);
    EXPECT_EQ(core()->log_hdr_p->mod_ver[kSliceOnly], 0u);
    EXPECT_EQ(register_module(kSliceOnly, 500), 500);
    EXPECT_EQ((char *)core()->mod_array[kSliceOnly]->rec_buf_start,
              (char *)core()->log_mod_p + 1000);
    EXPECT_EQ(core()->mod_mem_used, 1500);
}

TEST_F(Core, RecordsFillTheSliceExactly)
{
    start();
    register_module(kSliceOnly, 96);
    char *first = (char *)korvane_core_register_record(1, nullptr, kSliceOnly, 48, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, (char *)core()->log_mod_p);
    char *second = (char *)korvane_core_register_record(2, nullptr, kSliceOnly, 48, nullptr);
    EXPECT_EQ(second, first + 48);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 0u);
    EXPECT_EQ(korvane_core_register_record(3, nullptr, kSliceOnly, 1, nullptr), nullptr);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << kSliceOnly);
    // A module without a slot gets nothing and is not marked.
    EXPECT_EQ(korvane_core_register_record(4, nullptr, KORVANE_STDIO_MOD, 1, nullptr), nullptr);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << kSliceOnly);
    // No name: no name record.
    EXPECT_EQ(core()->name_mem_used, 0);
    EXPECT_EQ(korvane_core_lookup_record_name(1), nullptr);
}

TEST_F(Core, NamesAreStoredOncePerId)
{
    start();
    register_module(KORVANE_MPIIO_MOD, 1000);
    register_module(KORVANE_STDIO_MOD, 1000);
    korvane_record_id id = korvane_core_gen_record_id("/data/file");
    EXPECT_EQ(id, korvane_hash("/data/file", 10, 0));
    ASSERT_NE(korvane_core_register_record(id, "/data/file", KORVANE_MPIIO_MOD, 8, nullptr),
              nullptr);
    ASSERT_NE(korvane_core_register_record(id, "/data/file", KORVANE_STDIO_MOD, 8, nullptr),
              nullptr);
    // The same id again from the same module: a second record, the same name.
    ASSERT_NE(korvane_core_register_record(id, "/data/file", KORVANE_STDIO_MOD, 8, nullptr),
              nullptr);
    EXPECT_EQ(core()->name_mem_used, 8 + 10 + 1);
    EXPECT_EQ(HASH_CNT(hlink, core()->name_hash), 1u);
    korvane_core_name_record_ref *ref = core()->name_hash;
    EXPECT_EQ(ref->mod_flags, (1u << KORVANE_MPIIO_MOD) | (1u << KORVANE_STDIO_MOD));
    EXPECT_EQ(ref->global_mod_flags, 0u);
    EXPECT_STREQ(korvane_core_lookup_record_name(id), "/data/file");
    EXPECT_EQ(memcmp(core()->log_name_p, &id, 8), 0);
    EXPECT_STREQ(core()->log_name_p + 8, "/data/file");
}

TEST_F(Core, NameBufferFillsExactly)
{
    start();
    register_module(kSliceOnly, 1 << 20);
    register_module(KORVANE_STDIO_MOD, 1000);
    // Names of 1015 characters take 1024 bytes each: 200 of them fill the
    // 204800-byte buffer to the byte.
    std::vector<std::string> names;
    for (int i = 0; i < 200; i++) {
        std::string name = "/n/" + std::to_string(i) + "/";
        name += std::string(1015 - name.size(), 'n');
        names.push_back(name);
        ASSERT_NE(korvane_core_register_record(korvane_core_gen_record_id(name.c_str()),
                                               name.c_str(), kSliceOnly, 8, nullptr),
                  nullptr)
            << i;
    }
    EXPECT_EQ(core()->name_mem_used, 204800);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 0u);
    // The next new name fails for the module that asked...
    EXPECT_EQ(korvane_core_register_record(7, "/x", KORVANE_STDIO_MOD, 8, nullptr), nullptr);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << KORVANE_STDIO_MOD);
    // ...while records of known names still succeed.
    EXPECT_NE(korvane_core_register_record(korvane_core_gen_record_id(names[5].c_str()),
                                           names[5].c_str(), KORVANE_STDIO_MOD, 8, nullptr),
              nullptr);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << KORVANE_STDIO_MOD);
}

TEST_F(Core, NoMemoryForAModuleOrANameEntry)
{
    start();
    alloc_fault::fail_after(0);
    EXPECT_EQ(register_module(kSliceOnly, 100), 0);
    alloc_fault::disarm();
    EXPECT_EQ(core()->mod_array[kSliceOnly], nullptr);
    EXPECT_EQ(core()->mod_mem_used, 0);

    EXPECT_EQ(register_module(kSliceOnly, 100), 100);
    alloc_fault::fail_after(0);
    EXPECT_EQ(korvane_core_register_record(5, "/a", kSliceOnly, 8, nullptr), nullptr);
    alloc_fault::disarm();
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << kSliceOnly);
    EXPECT_EQ(core()->name_mem_used, 0);
    EXPECT_EQ(korvane_core_lookup_record_name(5), nullptr);
    // The entry is made but the table cannot be created.
    alloc_fault::fail_after(1);
    EXPECT_EQ(korvane_core_register_record(5, "/a", kSliceOnly, 8, nullptr), nullptr);
    alloc_fault::disarm();
    EXPECT_EQ(core()->name_mem_used, 0);
    EXPECT_EQ(core()->name_hash, nullptr);
    // Later registrations work again.
    EXPECT_NE(korvane_core_register_record(5, "/a", kSliceOnly, 8, nullptr), nullptr);
    EXPECT_STREQ(korvane_core_lookup_record_name(5), "/a");
}

// ---- the null module --------------------------------------------------------------

korvane_null_record *null_records(int *count)
{
    korvane_core_module *mod = core() ? core()->mod_array[KORVANE_NULL_MOD] : nullptr;
    if (!mod) {
        *count = 0;
        return nullptr;
    }
    *count =
        (int)(((char *)mod->rec_buf_p - (char *)mod->rec_buf_start) / sizeof(korvane_null_record));
    return (korvane_null_record *)mod->rec_buf_start;
}

TEST_F(Core, NullModuleCountsCalls)
{
    EXPECT_EQ(__wrap_foo("/before", 1), 1001); // no core: passed through, not recorded
    start();
    EXPECT_EQ(__wrap_foo("/f", 5), 1005);
    EXPECT_EQ(__wrap_foo("/f", 9), 1009);
    EXPECT_EQ(__wrap_foo("/f", 7), 1007);
    EXPECT_EQ(__wrap_foo("/fail/f", 3), -1);
    EXPECT_EQ(__wrap_foo("/neg", -4), 996);
    EXPECT_EQ(__wrap_foo("/d", 1), 1001);
    EXPECT_EQ(__wrap_foo("/d/", 1), 1001);

    int n = 0;
    korvane_null_record *recs = null_records(&n);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(recs[0].base_rec.id, korvane_core_gen_record_id("/f"));
    EXPECT_EQ(recs[0].base_rec.rank, 0);
    EXPECT_EQ(recs[0].counters[NULL_FOOS], 3);
    EXPECT_EQ(recs[0].counters[NULL_FOO_MAX_DAT], 9);
    EXPECT_GT(recs[0].fcounters[NULL_F_FOO_TIMESTAMP], 0.0);
    EXPECT_LT(recs[0].fcounters[NULL_F_FOO_TIMESTAMP], recs[1].fcounters[NULL_F_FOO_TIMESTAMP]);
    EXPECT_GE(recs[0].fcounters[NULL_F_FOO_MAX_DURATION], 0.0);
    EXPECT_EQ(recs[1].base_rec.id, korvane_core_gen_record_id("/neg"));
    EXPECT_EQ(recs[1].counters[NULL_FOOS], 1);
    EXPECT_EQ(recs[1].counters[NULL_FOO_MAX_DAT], 0);
    EXPECT_EQ(recs[1].fcounters[NULL_F_FOO_MAX_DURATION], 0.0);
    EXPECT_EQ(recs[2].base_rec.id, korvane_core_gen_record_id("/d"));
    EXPECT_EQ(recs[3].base_rec.id, korvane_core_gen_record_id("/d/"));
    EXPECT_EQ(korvane_core_lookup_record_name(korvane_core_gen_record_id("/fail/f")), nullptr);
    EXPECT_STREQ(korvane_core_lookup_record_name(korvane_core_gen_record_id("/d/")), "/d/");

    // The shutdown callback hands over 48 bytes per name, where they lie.
    korvane_core_module *mod = core()->mod_array[KORVANE_NULL_MOD];
    ASSERT_NE(mod->def, nullptr);
    EXPECT_EQ(mod->def, korvane_core_module_def(KORVANE_NULL_MOD));
    void *buf = mod->rec_buf_start;
    int sz = 12345;
    mod->def->shutdown(&buf, &sz);
    EXPECT_EQ(buf, mod->rec_buf_start);
    EXPECT_EQ(sz, 4 * 48);
    EXPECT_EQ(mod->def->redux, nullptr);
    korvane_core_unregister_module(KORVANE_NULL_MOD);
    stop_core();
    EXPECT_EQ(__wrap_foo("/after", 1), 1001);
}

TEST_F(Core, NullModuleRestartsWithTheCore)
{
    // The state a module keeps is released with the core, so that a new core
    // gets a module that starts afresh instead of one pointing into freed memory.
    start();
    __wrap_foo("/one", 1);
    stop_core();
    start();
    __wrap_foo("/two", 2);
    int n = 0;
    korvane_null_record *recs = null_records(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(recs[0].base_rec.id, korvane_core_gen_record_id("/two"));
    EXPECT_EQ(recs[0].counters[NULL_FOOS], 1);
}

// Calls that alternate between names, through one buffer whose contents
// change between calls, and a name too long to be remembered: each call
// counts on the record of the name it passes at that moment.
TEST_F(Core, NullModuleKeepsAlternatingNamesApart)
{
    start();
    char buf[16];
    for (const char *name : {"/a", "/b", "/a", "/a", "/b", "/c", "/a"}) {
        strcpy(buf, name);
        EXPECT_EQ(__wrap_foo(buf, 1), 1001);
    }
    const std::string long_name = "/" + std::string(299, 'x');
    __wrap_foo(long_name.c_str(), 1);
    __wrap_foo(long_name.c_str(), 1);
    __wrap_foo("/c", 1);

    const std::pair<std::string, int64_t> expected[] = {
        {"/a", 4}, {"/b", 2}, {"/c", 2}, {long_name, 2}};
    int n = 0;
    korvane_null_record *recs = null_records(&n);
    ASSERT_EQ(n, 4);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(recs[i].base_rec.id, korvane_core_gen_record_id(expected[i].first.c_str())) << i;
        EXPECT_EQ(recs[i].counters[NULL_FOOS], expected[i].second) << expected[i].first;
    }
}

TEST_F(Core, NullModuleFullSliceMarksPartial)
{
    setenv("KORVANE_MODMEM", "0.0001", 1); // 104 bytes: two records
    start();
    for (int i = 0; i < 5; i++)
        __wrap_foo(("/p/" + std::to_string(i)).c_str(), 1);
    int n = 0;
    null_records(&n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << KORVANE_NULL_MOD);
    // Known names keep counting.
    __wrap_foo("/p/1", 1);
    korvane_null_record *recs = null_records(&n);
    EXPECT_EQ(recs[1].counters[NULL_FOOS], 2);
}

// A module's records and the name buffer follow KORVANE_MODMEM: 1024 null
// records and 200 KiB of names per 2 MiB, never less than at the default.
TEST_F(Core, RecordsAndNamesFollowTheRecordMemory)
{
    struct {
        const char *modmem;
        int records;
        int name_bytes;
    } cases[] = {
        {nullptr, 1024, 204800}, {"1", 1024, 204800}, {"8", 4096, 819200}, {"20", 10240, 2048000}};
    for (const auto &c : cases) {
        const std::string what = c.modmem ? c.modmem : "(unset)";
        if (c.modmem) setenv("KORVANE_MODMEM", c.modmem, 1);
        start();
        ASSERT_NE(core(), nullptr) << what;
        // Short names: the records run out first.
        for (int i = 0; i < c.records + 10; i++)
            __wrap_foo(("/r/" + std::to_string(i)).c_str(), 1);
        int n = 0;
        null_records(&n);
        EXPECT_EQ(n, c.records) << what;
        EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << KORVANE_NULL_MOD) << what;
        // Names of 1015 characters take 1024 bytes each, up to the buffer's
        // last byte (after the short names above); then the next one fails.
        core()->log_hdr_p->partial_flag = 0;
        const int used = core()->name_mem_used;
        register_module(KORVANE_STDIO_MOD, 1 << 20);
        int names = 0;
        for (;; names++) {
            std::string name = "/n/" + std::to_string(names) + "/";
            name += std::string(1015 - name.size(), 'n');
            if (!korvane_core_register_record(korvane_core_gen_record_id(name.c_str()),
                                              name.c_str(), KORVANE_STDIO_MOD, 0, nullptr))
                break;
        }
        EXPECT_EQ(names, (c.name_bytes - used) / 1024) << what;
        EXPECT_EQ(core()->log_hdr_p->partial_flag, 1u << KORVANE_STDIO_MOD) << what;
        stop_core();
        unsetenv("KORVANE_MODMEM");
    }
}

TEST_F(Core, NullModuleTooSmallASliceStaysOff)
{
    setenv("KORVANE_MODMEM", "0.00001", 1); // 10 bytes: not one record
    start();
    EXPECT_EQ(__wrap_foo("/x", 1), 1001);
    EXPECT_EQ(core()->mod_array[KORVANE_NULL_MOD], nullptr);
    EXPECT_EQ(core()->mod_mem_used, 10); // the slice stays used
}

TEST_F(Core, NullModuleCountsExactlyFromEightThreads)
{
    start();
    const int kThreads = 8, kCalls = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            std::string own = "/thread/" + std::to_string(t);
            for (int i = 0; i < kCalls; i++) {
                __wrap_foo("/all", t);
                __wrap_foo(own.c_str(), i);
            }
        });
    for (std::thread &th : threads)
        th.join();
    int n = 0;
    korvane_null_record *recs = null_records(&n);
    ASSERT_EQ(n, 1 + kThreads);
    for (int i = 0; i < n; i++) {
        if (recs[i].base_rec.id == korvane_core_gen_record_id("/all")) {
            EXPECT_EQ(recs[i].counters[NULL_FOOS], kThreads * kCalls);
            EXPECT_EQ(recs[i].counters[NULL_FOO_MAX_DAT], kThreads - 1);
        } else {
            EXPECT_EQ(recs[i].counters[NULL_FOOS], kCalls);
            EXPECT_EQ(recs[i].counters[NULL_FOO_MAX_DAT], kCalls - 1);
        }
    }
}

// ---- log naming -------------------------------------------------------------------

// A state with just what naming reads: the job record and the clock origin.
struct naming_state {
    korvane_core_runtime core{};
    korvane_job job{};
    naming_state(int year, int month, int day, int h, int m, int s, int jobid)
    {
        struct tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        job.start_time = mktime(&tm);
        job.jobid = jobid;
        core.log_job_p = &job;
        core.wtime_offset = korvane_core_wtime_absolute();
    }
};

std::string user_name()
{
    char user[9];
    korvane_get_user_name(user);
    return user;
}

TEST_F(Core, LogNameForms)
{
    naming_state state(2021, 3, 5, 0, 1, 1, 12);
    std::vector<char> name(KORVANE_LOG_NAME_SIZE, 'z');
    const std::string prefix = user_name() + "_" + program_invocation_short_name + "_id12_3-5-61-";

    // Nothing set: no name.
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_STREQ(name.data(), "");

    // Flat form.
    setenv("KORVANE_LOG_DIR", "/logs", 1);
    korvane_get_logfile_name(name.data(), &state.core);
    std::string flat = name.data();
    EXPECT_EQ(flat.rfind("/logs/" + prefix, 0), 0u) << flat;
    EXPECT_TRUE(std::regex_match(flat, std::regex(".*-[0-9]+\\.korvane_partial"))) << flat;

    // The flat form wins over the dated one.
    setenv("KORVANE_LOGPATH", "/dated", 1);
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_EQ(std::string(name.data()).rfind("/logs/" + prefix, 0), 0u) << name.data();

    // Dated form, no leading zeros.
    unsetenv("KORVANE_LOG_DIR");
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_EQ(std::string(name.data()).rfind("/dated/2021/3/5/" + prefix, 0), 0u) << name.data();

    // An empty directory counts as unset (it used to put the log in "/").
    setenv("KORVANE_LOG_DIR", "", 1);
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_EQ(std::string(name.data()).rfind("/dated/2021/3/5/" + prefix, 0), 0u) << name.data();
    setenv("KORVANE_LOGPATH", "", 1);
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_STREQ(name.data(), "");
    unsetenv("KORVANE_LOG_DIR");
    setenv("KORVANE_LOGPATH", "/dated", 1);

    // The user's own name wins over both.
    setenv("KORVANE_LOGFILE", "/my/log", 1);
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_STREQ(name.data(), "/my/log");
}

TEST_F(Core, LogNameLengthLimits)
{
    naming_state state(2022, 11, 30, 23, 59, 59, 7);
    std::vector<char> name(KORVANE_LOG_NAME_SIZE, 'z');

    std::string user_file(4094, 'f');
    setenv("KORVANE_LOGFILE", user_file.c_str(), 1);
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_TRUE(std::string(name.data()) == user_file);

    user_file += "f";
    setenv("KORVANE_LOGFILE", user_file.c_str(), 1);
    testing::internal::CaptureStderr();
    korvane_get_logfile_name(name.data(), &state.core);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvane_library_warning: user log file name too long.\n");
    EXPECT_STREQ(name.data(), "");
    unsetenv("KORVANE_LOGFILE");

    // A directory too long for the full form gives the short form; one too
    // long even for that gives no name.
    for (const char *var : {"KORVANE_LOG_DIR", "KORVANE_LOGPATH"}) {
        std::string dir(4000, 'd');
        setenv(var, dir.c_str(), 1);
        korvane_get_logfile_name(name.data(), &state.core);
        EXPECT_TRUE(std::string(name.data()).rfind(dir + "/", 0) == 0 &&
                    strstr(name.data(), "_id7_11-30-86399-"))
            << var << " full form expected, got " << strlen(name.data()) << " characters";
        const std::regex short_form(".*/id7-[0-9]{20}\\.korvane_partial");
        dir.assign(4050, 'd');
        setenv(var, dir.c_str(), 1);
        korvane_get_logfile_name(name.data(), &state.core);
        EXPECT_TRUE(std::string(name.data()).rfind(dir + "/", 0) == 0 &&
                    std::regex_match(name.data(), short_form))
            << var << " short form expected";
        dir.assign(4095 - strlen("/id7-01234567890123456789.korvane_partial"), 'd');
        setenv(var, dir.c_str(), 1);
        korvane_get_logfile_name(name.data(), &state.core);
        EXPECT_STREQ(name.data(), "") << var;
        dir.pop_back();
        setenv(var, dir.c_str(), 1);
        korvane_get_logfile_name(name.data(), &state.core);
        EXPECT_TRUE(std::string(name.data()).rfind(dir + "/", 0) == 0 &&
                    std::regex_match(name.data(), short_form))
            << var << " short form expected";
        unsetenv(var);
    }
}

// Another user who saw one log's name must not be able to tell the next
// one: every name of the same program, job id and second differs in its
// random part, in the full form and in the short form.
TEST_F(Core, LogNamesAreNotTheSameTwice)
{
    naming_state state(2023, 1, 2, 3, 4, 5, 9);
    for (size_t dir_length : {5, 4050}) {
        const std::string dir(dir_length, 'd');
        setenv("KORVANE_LOG_DIR", ("/" + dir).c_str(), 1);
        std::set<std::string> names;
        for (int i = 0; i < 4; i++) {
            std::vector<char> name(KORVANE_LOG_NAME_SIZE, 'z');
            korvane_get_logfile_name(name.data(), &state.core);
            EXPECT_TRUE(std::regex_match(
                name.data(), std::regex(".*[_/]id9[-_]([0-9]+-)*[0-9]{20}\\.korvane_partial")))
                << strlen(name.data()) << " characters";
            names.insert(name.data());
        }
        EXPECT_EQ(names.size(), 4u) << "directory of " << dir_length << " characters";
    }
    unsetenv("KORVANE_LOG_DIR");
}

// A program name too long for one file name is shortened in the log's name
// (never inside a UTF-8 character), so that the job's log and every process
// log with its suffixes still fit in NAME_MAX.
TEST_F(Core, LongProgramNamesAreShortenedToFitOneFileName)
{
    naming_state state(2023, 12, 31, 23, 59, 59, 2147483647);
    char *const own_name = program_invocation_short_name;
    setenv("KORVANE_LOG_DIR", "/logs", 1);
    const std::string plain(240, 'p');
    std::string wide;
    while (wide.size() < 240)
        wide += "\xc3\xa9"; // U+00E9, two bytes
    for (const std::string &program : {plain, wide, std::string("x") + wide}) {
        std::vector<char> copy(program.begin(), program.end());
        copy.push_back('\0');
        program_invocation_short_name = copy.data();
        std::vector<char> name(KORVANE_LOG_NAME_SIZE, 'z');
        korvane_get_logfile_name(name.data(), &state.core);
        program_invocation_short_name = own_name;

        const std::string last = std::string(name.data()).substr(strlen("/logs/"));
        const std::string suffix = ".korvane_partial";
        ASSERT_GT(last.size(), suffix.size()) << name.data();
        const std::string stem = last.substr(0, last.size() - suffix.size());
        // The longest suffix of the job's logs: a process log of a rank of
        // ten digits under a name with a random part.
        const std::string longest = stem + "_rank2147483647-01234567890123456789" + suffix;
        EXPECT_LE(longest.size(), (size_t)NAME_MAX) << stem;
        const std::string prefix = user_name() + "_";
        ASSERT_EQ(stem.rfind(prefix, 0), 0u) << stem;
        const size_t kept = stem.find("_id2147483647_") - prefix.size();
        EXPECT_GT(kept, 100u) << stem;
        EXPECT_EQ(stem.substr(prefix.size(), kept), program.substr(0, kept)) << stem;
        ASSERT_LT(kept, program.size()) << stem;
        EXPECT_NE((unsigned char)program[kept] & 0xC0, 0x80u) << "cut inside a character: " << stem;
    }
    unsetenv("KORVANE_LOG_DIR");
}

TEST_F(Core, FinishedLogIsRenamedAndReadOnly)
{
    start();
    struct {
        std::string partial, final_name;
    } cases[] = {
        {dir() + "/u_p_id1_1-2-3-4.korvane_partial", dir() + "/u_p_id1_1-2-3-4_1.korvane"},
        // Only the suffix is replaced, not the same text in a directory.
        {dir() + "/x.korvane_partial/id2.korvane_partial",
         dir() + "/x.korvane_partial/id2_1.korvane"},
    };
    mkdir((dir() + "/x.korvane_partial").c_str(), 0700);
    for (auto &c : cases) {
        int fd = open(c.partial.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        korvane_log_finalize(c.partial.c_str(), korvane_core_wtime());
        struct stat st;
        EXPECT_NE(stat(c.partial.c_str(), &st), 0) << c.partial;
        ASSERT_EQ(stat(c.final_name.c_str(), &st), 0) << c.final_name;
        EXPECT_EQ(st.st_mode & 07777, 0400u);
    }

    // The user's own name is kept; only the permissions change.
    std::string own = dir() + "/mine.log";
    int fd = open(own.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("KORVANE_LOGFILE", own.c_str(), 1);
    korvane_log_finalize(own.c_str(), korvane_core_wtime());
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
}

// Something at the final name (a link another user planted in a shared
// directory, or any file) is never replaced nor followed: the log keeps its
// first name, read-only, and one warning says so. The linked file keeps its
// mode; it used to become 0400 through the chmod by name.
TEST_F(Core, FinishedLogNeverReplacesOrFollowsTheFinalName)
{
    start();
    const std::string victim = dir() + "/victim.txt";
    const std::string partial = dir() + "/u_p_id1_1-2-3-4.korvane_partial";
    const std::string final_name = dir() + "/u_p_id1_1-2-3-4_1.korvane";
    int fd = open(victim.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(victim.c_str(), final_name.c_str()), 0);
    fd = open(partial.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    const std::string err_path = dir() + "/stderr.txt";
    int saved = dup(2);
    int err = open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(err, 2);
    korvane_log_finalize(partial.c_str(), korvane_core_wtime());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(err);

    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(lstat(final_name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(partial.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    std::ifstream in(err_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "korvane_library_warning: unable to rename log file " + partial + " to " +
                        final_name + " (File exists); the log stays under its first name.\n");

    // A link in place of the log itself is not followed either.
    const std::string linked = dir() + "/linked.korvane_partial";
    ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
    korvane_log_finalize(linked.c_str(), korvane_core_wtime());
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Core, DeflateGivesOneStreamOrNothing)
{
    std::vector<char> out(4096);
    int64_t size = -1;
    korvane_deflate_piece none[] = {{"x", 0}};
    EXPECT_EQ(korvane_deflate_buffer(none, 1, out.data(), (int64_t)out.size(), &size), 0);
    EXPECT_EQ(size, 0);

    std::string a(3000, 'a'), b = "tail";
    korvane_deflate_piece pieces[] = {{a.data(), (int64_t)a.size()}, {b.data(), (int64_t)b.size()}};
    ASSERT_EQ(korvane_deflate_buffer(pieces, 2, out.data(), (int64_t)out.size(), &size), 0);
    ASSERT_GT(size, 0);
    std::vector<char> back(8192);
    uLongf back_len = back.size();
    ASSERT_EQ(uncompress((Bytef *)back.data(), &back_len, (Bytef *)out.data(), (uLong)size), Z_OK);
    EXPECT_EQ(std::string(back.data(), back_len), a + b);

    // Output that does not fit fails.
    std::string noise;
    unsigned state = 1;
    for (int i = 0; i < 3000; i++) {
        state = state * 1103515245u + 12345u;
        noise += (char)(state >> 16);
    }
    korvane_deflate_piece big[] = {{noise.data(), (int64_t)noise.size()}};
    EXPECT_EQ(korvane_deflate_buffer(big, 1, out.data(), 1000, &size), -1);
}

// ---- module definitions -----------------------------------------------------------

// What the core and the kit called of the test's definitions, in order.
std::vector<std::string> def_calls;
int fd_closed_file = 0;

const korvane_module_def lifecycle_def = {
    .mod_id = KORVANE_LUSTRE_MOD,
    .start = [](korvane_core_runtime *c) { def_calls.push_back(c ? "start" : "start(null)"); },
    .stop = [] { def_calls.push_back("stop"); },
    .fork_drop = [](int records) { def_calls.push_back("drop " + std::to_string(records)); },
    .shutdown =
        [](void **, int *sz) {
            def_calls.push_back("shutdown " + std::to_string(*sz));
            *sz = 0;
        },
    .release = [](void *) { def_calls.push_back("release"); },
};

TEST_F(Core, ADefinitionIsRegisteredOnceAndDrivesTheLifecycle)
{
    def_calls.clear();
    const korvane_module_def same_id = {.mod_id = KORVANE_LUSTRE_MOD};
    const korvane_module_def out_of_range = {.mod_id = KORVANE_MAX_MODULES};
    const korvane_module_def negative = {.mod_id = -2};
    const korvane_module_def unit = {.mod_id = KORVANE_NO_MODULE};
    EXPECT_EQ(korvane_core_define_module(&lifecycle_def), 0);
    EXPECT_EQ(korvane_core_define_module(&same_id), -1);
    EXPECT_EQ(korvane_core_define_module(&out_of_range), -1);
    EXPECT_EQ(korvane_core_define_module(&negative), -1);
    EXPECT_EQ(korvane_core_define_module(&unit), 0);
    EXPECT_EQ(korvane_core_define_module(&unit), 0); // units without records share the id
    EXPECT_EQ(korvane_core_module_def(KORVANE_LUSTRE_MOD), &lifecycle_def);
    EXPECT_EQ(korvane_core_module_def(KORVANE_MAX_MODULES), nullptr);

    start();
    int size = 64;
    korvane_core_register_module(KORVANE_LUSTRE_MOD, &size, nullptr, nullptr);
    ASSERT_EQ(size, 64);
    ASSERT_NE(korvane_core_register_record(1, "/l", KORVANE_LUSTRE_MOD, 16, nullptr), nullptr);
    EXPECT_EQ(core()->mod_array[KORVANE_LUSTRE_MOD]->def, &lifecycle_def);
    stop_core(); // a released core: the module's shutdown and release, no log
    korvane_core_forget();
    EXPECT_EQ(def_calls, (std::vector<std::string>{"start", "shutdown 16", "release", "drop 0"}));
}

// Two modules that answer for each other through the kit: the first answer
// wins, a close ticket goes back to the module that gave it.
const korvane_module_def fd_def = {
    .mod_id = KORVANE_BGQ_MOD,
    .fd_record_name = [](int fd) -> const char * { return fd == 5 ? "/five" : nullptr; },
    .fd_closing =
        [](int fd) {
            return korvane_fd_ticket{fd == 5 ? &fd_closed_file : nullptr, 3, KORVANE_NO_MODULE};
        },
    .fd_closed =
        [](korvane_fd_ticket t, double tm1, double tm2) {
            def_calls.push_back("closed " + std::to_string(t.generation) + " " +
                                std::to_string((int)tm1) + "-" + std::to_string((int)tm2));
        },
    .access_mix =
        [](korvane_record_id id, korvane_access_mix *mix) {
            if (id != 1) return -1;
            *mix = {4, 3, 2};
            return 0;
        },
};
const korvane_module_def stream_def = {
    .mod_id = KORVANE_LUSTRE_MOD,
    .fd_record_name = [](int fd) -> const char * { return fd == 6 ? "/six" : "/any"; },
    .stream_record_name = [](FILE *f) -> const char * { return f == stdout ? "<OUT>" : nullptr; },
    .access_mix =
        [](korvane_record_id id, korvane_access_mix *mix) {
            if (id != 2) return -1;
            *mix = {9, 0, 0};
            return 0;
        },
};

TEST_F(Core, TheKitRelaysWhatModulesAskOfEachOther)
{
    def_calls.clear();
    ASSERT_EQ(korvane_core_define_module(&fd_def), 0);
    ASSERT_EQ(korvane_core_define_module(&stream_def), 0);
    EXPECT_STREQ(korvane_kit_fd_record_name(5), "/five"); // the lower id answers first
    EXPECT_STREQ(korvane_kit_fd_record_name(6), "/six");
    EXPECT_STREQ(korvane_kit_stream_record_name(stdout), "<OUT>");
    EXPECT_EQ(korvane_kit_stream_record_name(stderr), nullptr);

    korvane_fd_ticket t = korvane_kit_fd_closing(5);
    EXPECT_EQ(t.file, &fd_closed_file);
    EXPECT_EQ(t.mod_id, KORVANE_BGQ_MOD);
    korvane_kit_fd_closed(t, 1.0, 2.0);
    korvane_fd_ticket none = korvane_kit_fd_closing(7);
    EXPECT_EQ(none.file, nullptr);
    korvane_kit_fd_closed(none, 3.0, 4.0); // nothing to give back
    EXPECT_EQ(def_calls, std::vector<std::string>{"closed 3 1-2"});

    korvane_access_mix mix = {0, 0, 0};
    EXPECT_EQ(korvane_kit_access_mix(1, &mix), 0);
    EXPECT_EQ(mix.accesses, 4);
    EXPECT_EQ(mix.small, 3);
    EXPECT_EQ(mix.unaligned, 2);
    EXPECT_EQ(korvane_kit_access_mix(2, &mix), 0); // the second module knows it
    EXPECT_EQ(mix.accesses, 9);
    EXPECT_EQ(korvane_kit_access_mix(3, &mix), -1);
}

} // namespace
