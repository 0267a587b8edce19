// The log among other users and failing file systems: another user in a
// shared sticky directory can neither read the log while it is written nor
// make the job change one of its owner's files through a planted link; a full
// file system leaves no truncated log; the application's choice of a fatal
// file error handler and over-long hints never stop the job; and no argument
// can forge the mount table the log holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvane-merge.h"
#include "korvane-parser.h"
#include "mpi-harness.h"
#include "tests/util/log-fixture.h"

using namespace korvane_test;

namespace
{

// The job's owner and the other user, both without privileges.
constexpr uid_t owner_uid = 1001;
constexpr uid_t other_uid = 65534;

mode_t mode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> runtime_lines(const std::string &err)
{
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(err))
        if (line.rfind("korvane", 0) == 0) lines.push_back(line);
    return lines;
}

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What the other user saw and did.
struct attack_report {
    bool saw_log = false;  // a ".korvane_partial" file appeared
    bool read_log = false; // and could be opened for reading
    bool planted = false;  // a link was planted at the final name
};

// The other user, as a child process: watches the shared directory for the
// temporary log, tries to open it, and plants links to victim at the names
// the finished log would get. Reports through a pipe when the job is over.
class attacker
{
  public:
    attacker(const std::string &dir, const std::string &victim)
    {
        int ready[2];
        if (pipe(report_) != 0 || pipe(ready) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(report_[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(other_uid, other_uid, other_uid) != 0 ||
                setresuid(other_uid, other_uid, other_uid) != 0)
                _exit(2);
            int in = inotify_init1(IN_CLOEXEC);
            if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE) < 0) _exit(3);
            (void)!write(ready[1], "r", 1);
            attack_report r;
            watch(in, dir, victim, r);
            (void)!write(report_[1], &r, sizeof r);
            _exit(0);
        }
        close(ready[1]);
        close(report_[1]);
        char c;
        ready_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    bool ready() const { return ready_; }

    // Ends the watch (the job is over) and returns what the attacker saw.
    attack_report finish()
    {
        attack_report r;
        kill(pid_, SIGUSR1);
        if (read(report_[0], &r, sizeof r) != (ssize_t)sizeof r) r = attack_report{};
        close(report_[0]);
        waitpid(pid_, nullptr, 0);
        return r;
    }

  private:
    static volatile sig_atomic_t done;
    static void on_signal(int) { done = 1; }

    static void watch(int in, const std::string &dir, const std::string &victim, attack_report &r)
    {
        struct sigaction sa {
        };
        sa.sa_handler = on_signal;
        sigaction(SIGUSR1, &sa, nullptr);
        alignas(struct inotify_event) char buf[4096];
        // Once told the job is over, one last look without waiting: events
        // the job made before it ended may still be queued when this process
        // was slow to get the processor.
        for (;;) {
            const bool last_look = done;
            struct pollfd p = {in, POLLIN, 0};
            if (poll(&p, 1, last_look ? 0 : 100) <= 0) {
                if (last_look) break;
                continue;
            }
            ssize_t n = read(in, buf, sizeof buf);
            for (char *at = buf; n > 0 && at < buf + n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(at);
                at += sizeof *e + e->len;
                std::string name = e->len ? e->name : "";
                const std::string suffix = ".korvane_partial";
                if (!ends_with(name, suffix) || r.saw_log) continue;
                r.saw_log = true;
                const std::string base = dir + "/" + name.substr(0, name.size() - suffix.size());
                for (const char *seconds : {"_1", "_2", "_3"})
                    r.planted |=
                        symlink(victim.c_str(), (base + seconds + ".korvane").c_str()) == 0;
                int fd = open((dir + "/" + name).c_str(), O_RDONLY);
                r.read_log = fd >= 0;
                if (fd >= 0) close(fd);
            }
        }
    }

    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    bool ready_ = false;
};
volatile sig_atomic_t attacker::done = 0;

class SharedDirectory : public ::testing::TestWithParam<int>
{
};

// The job of an unprivileged owner writes into a sticky, world-writable
// directory while another user watches it.
TEST_P(SharedDirectory, AnotherUserCanNeitherReadTheLogNorRedirectItsMode)
{
    const int n = GetParam();
    // The job runs as another user, who must be able to run the built
    // program: a checkout under a directory only root may enter (a private
    // temporary directory) cannot show this case.
    const std::string reach = "/usr/bin/setpriv --reuid=" + std::to_string(owner_uid) +
                              " --regid=" + std::to_string(owner_uid) +
                              " --clear-groups /usr/bin/test -x '" + program_path("null_foo") + "'";
    if (system(reach.c_str()) != 0)
        GTEST_SKIP() << "uid " << owner_uid << " cannot run " << program_path("null_foo")
                     << ": the build tree must be reachable by other users for this test";
    scratch dirs;
    ASSERT_EQ(chmod(dirs.root.c_str(), 0711), 0);
    ASSERT_EQ(chmod(dirs.logs.c_str(), 01777), 0);
    ASSERT_EQ(chown(dirs.work.c_str(), owner_uid, owner_uid), 0);
    // A file of the job's owner, reachable by the other user's link.
    const std::string victim = dirs.root + "/victim.txt";
    {
        int fd = open(victim.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, owner_uid, owner_uid), 0);
        ASSERT_EQ(fchmod(fd, 0644), 0);
        close(fd);
    }

    attacker other(dirs.logs, victim);
    ASSERT_TRUE(other.ready());
    const std::string setpriv = "/usr/bin/setpriv";
    std::vector<std::string> argv = {setpriv,
                                     "--reuid=" + std::to_string(owner_uid),
                                     "--regid=" + std::to_string(owner_uid),
                                     "--clear-groups",
                                     KORVANE_MPIEXEC,
                                     "--oversubscribe",
                                     "-n",
                                     std::to_string(n),
                                     program_path("null_foo"),
                                     "--unique",
                                     "500"};
    run_result r =
        run_command(dirs, argv, {{"HOME", dirs.work}, {"KORVANE_JOBID", "JOB"}, {"JOB", "77"}});
    attack_report seen = other.finish();
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    ASSERT_TRUE(seen.saw_log) << r.describe();

    EXPECT_FALSE(seen.read_log) << "the log was readable by another user while written";
    EXPECT_EQ(mode_of(victim), 0644u) << "the job changed the mode of a linked file";

    // The log is complete, owner-only, and not at a name the other user
    // took: where the link was planted first it stays under its first name,
    // with one warning.
    std::vector<std::string> logs;
    for (const std::string &f : dirs.list()) {
        struct stat entry;
        if (lstat((dirs.logs + "/" + f).c_str(), &entry) == 0 && S_ISREG(entry.st_mode))
            logs.push_back(f);
    }
    ASSERT_EQ(logs.size(), 1u) << r.describe();
    const std::string log = dirs.logs + "/" + logs[0];
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, owner_uid);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    log_contents c = read_log(log);
    EXPECT_TRUE(c.ok) << c.error;
    std::vector<std::string> warnings = runtime_lines(r.err);
    if (seen.planted) {
        EXPECT_TRUE(ends_with(log, ".korvane_partial")) << log;
        ASSERT_EQ(warnings.size(), 1u) << r.describe();
        EXPECT_TRUE(std::regex_match(warnings[0],
                                     std::regex("korvane_library_warning: unable to rename log "
                                                "file .*\\.korvane_partial to .*_[0-9]+\\.korvane "
                                                "\\(File exists\\); the log stays under its first "
                                                "name\\.")))
            << warnings[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Ranks, SharedDirectory, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

// A file system of 64 KiB, mounted for the test and filled up but for room
// bytes.
class full_filesystem
{
  public:
    full_filesystem(const std::string &dir, off_t room) : dir_(dir)
    {
        mkdir(dir.c_str(), 0700);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
        if (!mounted_) return;
        int fd = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY, 0600);
        char block[4096] = {0};
        off_t size = 0;
        for (ssize_t n; fd >= 0 && (n = write(fd, block, sizeof block)) > 0;)
            size += n;
        if (fd >= 0 && ftruncate(fd, size > room ? size - room : 0) != 0) size = -1;
        if (fd >= 0) close(fd);
    }
    ~full_filesystem()
    {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

class FullFileSystem : public ::testing::TestWithParam<int>
{
};

// The MPI library reported success with a short count: the truncated log
// was renamed into place without a word. Now it is removed, with one warning.
TEST_P(FullFileSystem, NoTruncatedLogIsLeft)
{
    const int n = GetParam();
    for (off_t room : {0, 4096, 8192}) {
        SCOPED_TRACE("room " + std::to_string(room));
        scratch dirs;
        const std::string small = dirs.root + "/small";
        full_filesystem fs(small, room);
        if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        run_result r = run_mpi(dirs, n, "null_foo", {"--long", "4", "--exit", "6"},
                               {{"KORVANE_LOG_DIR", small}});
        EXPECT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.exit_status, 6) << r.describe();
        EXPECT_EQ(dirs.list(small), std::vector<std::string>{"filler"}) << r.describe();
        // Rank 0 says which step failed (a failed job-region write first names
        // the write, then the step).
        std::vector<std::string> warnings = runtime_lines(r.err);
        ASSERT_FALSE(warnings.empty()) << r.describe();
        EXPECT_LE(warnings.size(), 2u) << r.describe();
        EXPECT_TRUE(std::regex_match(
            warnings.back(),
            std::regex(
                "korvane_library_warning: (unable to write .* to (log "
                ")?file .*\\.korvane_partial|log file .*\\.korvane_partial is incomplete).*")))
            << r.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Ranks, FullFileSystem, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

class ApplicationErrorHandler : public ::testing::TestWithParam<int>
{
};

// An application that makes file errors fatal keeps its own exit status when
// the runtime's log cannot be created.
TEST_P(ApplicationErrorHandler, FatalFileErrorsDoNotReachTheRuntime)
{
    const int n = GetParam();
    scratch dirs;
    const std::string missing = dirs.logs + "/missing";
    run_result r = run_mpi(dirs, n, "mpi_plain", {"--fatal-file-errors", "--exit", "7"},
                           {{"KORVANE_LOG_DIR", missing}});
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_EQ(r.exit_status, 7) << r.describe();
    std::vector<std::string> warnings = runtime_lines(r.err);
    ASSERT_EQ(warnings.size(), 1u) << r.describe();
    EXPECT_TRUE(
        std::regex_match(warnings[0], std::regex("korvane_library_warning: unable to create "
                                                 "log file .*/missing/.*\\.")));

    // And with a log written through MPI-IO, its errors handled as before.
    scratch ok;
    r = run_mpi(ok, n, "mpi_plain", {"--fatal-file-errors", "--exit", "7"});
    EXPECT_EQ(r.exit_status, 7) << r.describe();
    EXPECT_EQ(runtime_lines(r.err).size(), 0u) << r.describe();
    EXPECT_NE(r.single_log(), "") << r.describe();
}

// Hints the MPI library would refuse for their length are skipped with one
// warning; the others still apply and the log is written.
TEST_P(ApplicationErrorHandler, OverlongHintsAreSkipped)
{
    const int n = GetParam();
    scratch dirs;
    const std::string long_key(300, 'k'), long_value(2000, 'v');
    run_result r = run_mpi(
        dirs, n, "mpi_plain", {"--exit", "7"},
        {{"KORVANE_LOGHINTS", long_key + "=1;romio_no_indep_rw=true;cb_nodes_x=" + long_value}});
    EXPECT_EQ(r.exit_status, 7) << r.describe();
    std::vector<std::string> warnings = runtime_lines(r.err);
    ASSERT_EQ(warnings.size(), 2u) << r.describe();
    EXPECT_EQ(warnings[0], "korvane_library_warning: log hint " + std::string(64, 'k') +
                               " skipped: its key or value is too long.");
    EXPECT_EQ(warnings[1], "korvane_library_warning: log hint cb_nodes_x skipped: its key or "
                           "value is too long.");
    EXPECT_NE(r.single_log(), "") << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Ranks, ApplicationErrorHandler, ::testing::Values(1, 2, 4),
                         korvane_test::process_count_name);

// ---- the job region -------------------------------------------------------------

// The job region's text as the runtime stored it: the command line, then one
// line per mount.
std::string stored_exe_and_mounts(const std::string &log, const log_contents &c)
{
    const uint64_t start = sizeof(korvane_header);
    raw_region_data job = raw_region(log, start, c.name_map.off - start);
    if (!job.ok || job.bytes.size() < sizeof(korvane_job)) return "";
    std::string text = job.bytes.substr(sizeof(korvane_job));
    return text.substr(0, text.find('\0'));
}

std::vector<std::string> mount_lines(const log_contents &c)
{
    std::vector<std::string> lines;
    for (const mount_entry &m : c.mounts)
        lines.push_back(m.type + "\t" + m.path);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// An argument with a newline used to end the command line and add mount
// lines of its own: every file under /tmp showed as on "lustre". Arguments
// are stored escaped; the mount table is the real one.
TEST(JobRegion, AnArgumentCannotForgeTheMountTable)
{
    scratch plain_dirs;
    run_result plain = run_mpi(plain_dirs, 2, "mpi_plain");
    ASSERT_EQ(plain.exit_status, 0) << plain.describe();
    log_contents real = read_log(plain.single_log());
    ASSERT_TRUE(real.ok) << real.error;
    ASSERT_FALSE(real.mounts.empty());

    scratch dirs;
    run_result r = run_mpi(dirs, 2, "mpi_plain",
                           {"--comment=nightly\nlustre\t/tmp", "back\\slash", "bell\a\r"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string log = r.single_log();
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(mount_lines(c), mount_lines(real));

    const std::vector<std::string> stored = lines_of(stored_exe_and_mounts(log, c));
    ASSERT_EQ(stored.size(), real.mounts.size() + 1);
    EXPECT_EQ(stored[0], program_path("mpi_plain") +
                             " --comment=nightly\\nlustre\\t/tmp back\\\\slash bell\\x07\\r");

    // Readers get the arguments back as they were; the tools escape them
    // once when they print them, like any name.
    const std::string argv_text =
        program_path("mpi_plain") + " --comment=nightly\nlustre\t/tmp back\\slash bell\a\r";
    EXPECT_EQ(c.exe, argv_text);
    std::string report;
    {
        std::vector<std::string> args = {"korvane-parser", log};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        OutputCapture out(1);
        ASSERT_EQ(korvane_parser_main(static_cast<int>(args.size()), argv.data()), 0);
        report = out.finish();
    }
    EXPECT_EQ(count_occurrences(report, "\n# exe: " + stored[0] + "\n"), 1) << report;
    EXPECT_EQ(count_occurrences(report, "# mount entry:"), (int)real.mounts.size()) << report;

    // A merged log stores the text escaped again and reads back the same.
    const std::string merged = dirs.root + "/merged.korvane";
    {
        std::vector<std::string> args = {"korvane-merge", "--output", merged, log};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        OutputCapture err(2);
        ASSERT_EQ(korvane_merge_main(static_cast<int>(args.size()), argv.data()), 0)
            << err.finish();
    }
    log_contents m = read_log(merged);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.exe, argv_text);
    EXPECT_EQ(mount_lines(m), mount_lines(real));
    EXPECT_EQ(lines_of(stored_exe_and_mounts(merged, m))[0], stored[0]);
}

} // namespace
