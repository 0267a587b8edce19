// Process logs in one process, in serial mode: the KORVANE_SIGNALS parser,
// the names derived from the job's log name, and the writer itself (what a
// process log holds, that it never replaces a file, leaves nothing behind
// when it fails, and keeps the application's signal actions in place).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvane-core-emergency.h"
#include "korvane-core.h"
#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "korvane.h"

extern "C" int __wrap_sigaction(int sig, const struct sigaction *act, struct sigaction *oldact);

namespace
{

// ---- KORVANE_SIGNALS ---------------------------------------------------------------

struct signals_case {
    const char *value; // null: unset
    std::vector<int> signals;
    std::string bad;
};

TEST(ProcessLogSignals, ParsesNamesNumbersAndRejectsWhatCannotBeCaught)
{
    const signals_case cases[] = {
        {nullptr, {SIGTERM, SIGINT, SIGUSR1}, ""},
        {"", {}, ""},
        {" usr1 , SIGTERM,15,,term", {SIGUSR1, SIGTERM}, ""},
        {"HUP,sigxcpu,Quit,ABRT,ALRM,USR2",
         {SIGHUP, SIGXCPU, SIGQUIT, SIGABRT, SIGALRM, SIGUSR2},
         ""},
        {"KILL,SEGV,9,0,bogus,SIG", {}, "KILL,SEGV,9,0,bogus,SIG"},
        {"TERM,STOP", {SIGTERM}, "STOP"},
        {"99999999999999999999", {}, "99999999999999999999"},
    };
    for (const signals_case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        int signals[16];
        char bad[256];
        int n = korvane_emergency_parse_signals(c.value, signals, 16, bad, sizeof(bad));
        EXPECT_EQ(std::vector<int>(signals, signals + n), c.signals);
        EXPECT_EQ(std::string(bad), c.bad);
    }
}

// ---- names -------------------------------------------------------------------------------

TEST(ProcessLogNames, DerivedFromTheJobsLogName)
{
    struct name_case {
        std::string job;
        int rank;
        std::string expected; // "" when no name results
    } cases[] = {
        {"/d/u_p_id7_3-5-61-99.korvane_partial", 3, "/d/u_p_id7_3-5-61-99_rank3.korvane"},
        {"/x/job.korvane", 0, "/x/job_rank0.korvane"},
        {"/x/job", 12, "/x/job_rank12.korvane"},
        {"/x/a.korvane_partial.korvane", 1, "/x/a.korvane_partial_rank1.korvane"},
        {"", 0, ""},
        // The temporary name (+ "_partial") must fit too, also in the form
        // for a taken name (+ "-" and 20 digits).
        {"/" + std::string(KORVANE_LOG_NAME_SIZE - 40, 'n'), 5, ""},
        {"/" + std::string(KORVANE_LOG_NAME_SIZE - 60, 'n'), 5,
         "/" + std::string(KORVANE_LOG_NAME_SIZE - 60, 'n') + "_rank5.korvane"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.job.substr(0, 60));
        char out[KORVANE_LOG_NAME_SIZE];
        int rc = korvane_emergency_log_name(c.job.c_str(), c.rank, out, sizeof(out));
        EXPECT_EQ(rc, c.expected.empty() ? -1 : 0);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

// ---- the writer --------------------------------------------------------------------------

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

class ProcessLogWriter : public ::testing::Test
{
  protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/korvane-emergency-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char *v : {"KORVANE_DISABLE", "KORVANE_LOGFILE", "KORVANE_LOGPATH",
                              "KORVANE_SIGNALS", "KORVANE_DISABLE_PROCESS_LOGS", "KORVANE_MODMEM"})
            unsetenv(v);
        setenv("KORVANE_LOG_DIR", dir.c_str(), 1);
        setenv("KORVANE_JOBID", "KORVANE_TEST_JOB", 1);
        setenv("KORVANE_TEST_JOB", "4242", 1);
    }
    void TearDown() override
    {
        korvane_core_shutdown(); // writes the normal log, if a core runs
        std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        unsetenv("KORVANE_LOG_DIR");
        unsetenv("KORVANE_JOBID");
        unsetenv("KORVANE_TEST_JOB");
    }

    // Starts the core and gives the null module one record with a known
    // counter.
    void start_with_a_record()
    {
        korvane_core_initialize(0, nullptr);
        ASSERT_NE(korvane_core.load(), nullptr);
        int size = 1024;
        korvane_core_register_module(KORVANE_NULL_MOD, &size, nullptr, nullptr);
        ASSERT_EQ(size, 1024);
        korvane_record_id id = korvane_core_gen_record_id("/data/file");
        auto *rec = static_cast<korvane_base_record *>(
            korvane_core_register_record(id, "/data/file", KORVANE_NULL_MOD, 64, nullptr));
        ASSERT_NE(rec, nullptr);
        rec->id = id;
        rec->rank = 0;
        reinterpret_cast<int64_t *>(rec + 1)[0] = 77;
    }

    std::string only_process_log()
    {
        for (const std::string &name : entries(dir))
            if (name.find("_rank0.korvane") != std::string::npos &&
                name.find("_partial") == std::string::npos)
                return dir + "/" + name;
        return "";
    }
};

TEST_F(ProcessLogWriter, WritesAReadableOwnerOnlyLogMarkedPartial)
{
    start_with_a_record();
    korvane_emergency_write(KORVANE_EMERGENCY_ABORT);
    const std::string path = only_process_log();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(entries(dir).size(), 1u);
    EXPECT_NE(path.find("_id4242_"), std::string::npos) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->comp_type, KORVANE_NO_COMP);
    EXPECT_EQ(fd->partial_flag, 1 << KORVANE_NULL_MOD);
    korvane_job job;
    ASSERT_EQ(korvane_log_get_job(fd, &job), 0);
    EXPECT_EQ(job.jobid, 4242);
    EXPECT_EQ(job.nprocs, 1);
    EXPECT_NE(strstr(job.metadata, "\nrank=0\npartial=MPI_Abort\n"), nullptr) << job.metadata;
    char buf[1024];
    int n = korvane_log_get_mod(fd, KORVANE_NULL_MOD, buf, sizeof(buf));
    ASSERT_EQ(n, 64);
    EXPECT_EQ(reinterpret_cast<int64_t *>(buf + 16)[0], 77);
    korvane_name_record_ref *names = nullptr;
    ASSERT_EQ(korvane_log_get_namehash(fd, &names), 0);
    EXPECT_EQ(HASH_CNT(hlink, names), 1u);
    korvane_log_free_namehash(&names);
    korvane_log_close(fd);

    // Written once per core session: a second trigger changes nothing.
    korvane_emergency_write(KORVANE_EMERGENCY_EXIT);
    EXPECT_EQ(entries(dir).size(), 1u);
}

// A name another user took first (the final name or the temporary one)
// is left as it was; the log moves to a name with a random part, with one
// warning, and no temporary file stays behind.
TEST_F(ProcessLogWriter, NeverReplacesAFileAndMovesToAnotherName)
{
    for (const char *taken : {"mine_rank0.korvane", "mine_rank0.korvane_partial"}) {
        SCOPED_TRACE(taken);
        setenv("KORVANE_LOGFILE", (dir + "/mine.korvane").c_str(), 1);
        const std::string target = dir + "/" + taken;
        {
            std::ofstream out(target);
            out << "someone else's file";
        }
        start_with_a_record();
        testing::internal::CaptureStderr();
        korvane_emergency_write(KORVANE_EMERGENCY_EXIT);
        const std::string err = testing::internal::GetCapturedStderr();
        korvane_core_shutdown();
        std::ifstream in(target);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), "someone else's file");
        std::vector<std::string> names = entries(dir);
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), 3u) << "expected the taken name, the process log and the log";
        // A taken temporary name is never needed: the log is written into
        // the unnamed file prepared at start-up and linked to its name.
        const bool first_name_free = std::string(taken) == "mine_rank0.korvane_partial";
        std::string moved;
        for (const std::string &name : names)
            if (std::regex_match(name, std::regex(first_name_free
                                                      ? "mine_rank0\\.korvane"
                                                      : "mine_rank0-[0-9]{20}\\.korvane")))
                moved = name;
        ASSERT_FALSE(moved.empty()) << names[0] << " " << names[1] << " " << names[2];
        if (first_name_free)
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err, "korvane_library_warning: process log name " + dir +
                               "/mine_rank0.korvane was taken; the process log is " + dir + "/" +
                               moved + ".\n");
        korvane_fd fd = korvane_log_open((dir + "/" + moved).c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->partial_flag, 1 << KORVANE_NULL_MOD);
        korvane_log_close(fd);
        for (const std::string &name : names) {
            const std::string path = dir + "/" + name;
            chmod(path.c_str(), 0600);
            unlink(path.c_str());
        }
    }
    unsetenv("KORVANE_LOGFILE");
}

// The job's log and its process logs are one job's logs: they share the
// stem that rank 0 fixed at start-up, random part included.
TEST_F(ProcessLogWriter, TheJobsLogAndItsProcessLogShareTheirStem)
{
    start_with_a_record();
    korvane_emergency_write(KORVANE_EMERGENCY_EXIT);
    korvane_core_shutdown();
    const std::string process_log = only_process_log();
    ASSERT_FALSE(process_log.empty());
    const std::string name = process_log.substr(dir.size() + 1);
    const std::string stem = name.substr(0, name.size() - strlen("_rank0.korvane"));
    EXPECT_TRUE(std::regex_match(stem, std::regex(".*_id4242_[0-9]+-[0-9]+-[0-9]+-[0-9]{20}")))
        << stem;
    std::vector<std::string> names = entries(dir);
    ASSERT_EQ(names.size(), 2u);
    const std::string job_log = names[0] == name ? names[1] : names[0];
    ASSERT_EQ(job_log.rfind(stem + "_", 0), 0u) << job_log << " does not begin with " << stem;
    EXPECT_TRUE(std::regex_match(job_log.substr(stem.size()), std::regex("_[0-9]+\\.korvane")))
        << job_log;
}

TEST_F(ProcessLogWriter, AMissingDirectoryGivesOneWarningAndNoFile)
{
    setenv("KORVANE_LOGFILE", (dir + "/missing/job.korvane").c_str(), 1);
    start_with_a_record();
    testing::internal::CaptureStderr();
    korvane_emergency_write(KORVANE_EMERGENCY_EXIT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvane_library_warning: unable to write process log " + dir +
                  "/missing/job_rank0.korvane: No such file or directory.\n");
    EXPECT_TRUE(entries(dir).empty());
    korvane_core_shutdown();
    unsetenv("KORVANE_LOGFILE");
}

// A forked child holds its parent's records under the parent's rank.
TEST_F(ProcessLogWriter, AForkedChildWritesNone)
{
    start_with_a_record();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        korvane_emergency_write(KORVANE_EMERGENCY_ABORT);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(entries(dir).empty());
    korvane_emergency_write(KORVANE_EMERGENCY_ABORT);
    EXPECT_FALSE(only_process_log().empty());
}

TEST_F(ProcessLogWriter, SwitchedOffWritesNothing)
{
    setenv("KORVANE_DISABLE_PROCESS_LOGS", "1", 1);
    start_with_a_record();
    korvane_emergency_write(KORVANE_EMERGENCY_ABORT);
    EXPECT_TRUE(entries(dir).empty());
    unsetenv("KORVANE_DISABLE_PROCESS_LOGS");
}

void app_handler(int) {}

// The application's action stays what it set, before and after start-up;
// the core's shutdown hands the signal back to it.
TEST_F(ProcessLogWriter, TheApplicationsActionsAreKeptAndGivenBack)
{
    struct sigaction app, seen;
    memset(&app, 0, sizeof(app));
    app.sa_handler = app_handler;
    ASSERT_EQ(sigaction(SIGUSR1, &app, nullptr), 0);
    korvane_core_initialize(0, nullptr);

    // In front of the application's action, but reported as the application's.
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &seen), 0);
    EXPECT_TRUE(seen.sa_flags & SA_SIGINFO);
    ASSERT_EQ(__wrap_sigaction(SIGUSR1, nullptr, &seen), 0);
    EXPECT_EQ(seen.sa_handler, app_handler);

    // A change through the wrapped sigaction is what the signal goes on to.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(__wrap_sigaction(SIGUSR1, &dfl, &seen), 0);
    EXPECT_EQ(seen.sa_handler, app_handler);
    ASSERT_EQ(__wrap_sigaction(SIGUSR1, &app, &seen), 0);
    EXPECT_EQ(seen.sa_handler, SIG_DFL);

    korvane_core_shutdown();
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &seen), 0);
    EXPECT_FALSE(seen.sa_flags & SA_SIGINFO);
    EXPECT_EQ(seen.sa_handler, app_handler);
    signal(SIGUSR1, SIG_DFL);
}

} // namespace
