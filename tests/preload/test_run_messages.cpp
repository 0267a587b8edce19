// What korvane-run and the runtime tell a user who has set nothing up: where
// logs go (a default directory, made owner-only), why a log could not be
// written (also when the program closed its standard error before exiting,
// as dd and cat do), and that a program without MPI run without --serial
// recorded nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "preload-harness.h"

using namespace korvane_preload_test;

namespace
{

// Runs argv with the harness environment changed by env, its standard error a
// pipe read here to the end: the terminal the user would look at. Returns
// what came through it.
std::string stderr_through_pipe(const std::vector<std::string> &argv, const env_list &env)
{
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = kv.substr(0, eq);
        if (key.rfind("KORVANE_", 0) == 0 || key.rfind("ZEV_", 0) == 0) continue;
        vars[key] = kv.substr(eq + 1);
    }
    for (const auto &kv : env)
        if (kv.second == unset)
            vars.erase(kv.first);
        else
            vars[kv.first] = kv.second;
    std::vector<std::string> env_strings;
    for (const auto &kv : vars)
        env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp, args;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string &s : argv_copy)
        args.push_back(s.data());
    args.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (rc != 0) return "<spawn failed>";
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// Programs that close their standard error before they exit, when the
// runtime writes the serial mode's log and warns.
struct closing_program {
    std::string name;
    std::vector<std::string> argv;
};

void PrintTo(const closing_program &program, std::ostream *os)
{
    *os << program.name;
}

class ClosedStderr : public testing::TestWithParam<closing_program>
{
};

// The log directory does not exist: the warning, with the reason, still
// reaches the terminal the program was started from.
TEST_P(ClosedStderr, WarningReachesTheTerminal)
{
    scratch dirs;
    const std::string missing = dirs.root + "/no-such-dir";
    std::vector<std::string> argv = {KORVANE_RUN, "--serial"};
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    const std::string err =
        stderr_through_pipe(argv, {{"KORVANE_LOG_DIR", missing}, {"KORVANE_EXCLUDE_DIRS", "none"}});
    EXPECT_TRUE(std::regex_search(err, std::regex("korvane_library_warning: unable to create log "
                                                  "file " +
                                                  missing +
                                                  "/[^ ]*\\.korvane_partial: No such file or "
                                                  "directory\\.\n")))
        << err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ClosedStderr,
    testing::Values(closing_program{"dd", {"dd", "if=/dev/zero", "of=/dev/null", "count=1"}},
                    closing_program{"cat", {"cat", "/dev/null"}}),
    [](const testing::TestParamInfo<closing_program> &info) { return info.param.name; });

// The process korvane-run started without --serial never called MPI_Init:
// one line says so at its exit, in that process only (not in the commands it
// starts), even when it closed its standard error or ended with _exit; none
// when KORVANE_DISABLE switches everything off.
TEST(NothingRecorded, SaidOnceByTheProgramThatWouldHaveRecorded)
{
    const std::string line =
        "korvane_library_warning: nothing recorded: this program never called MPI_Init; run it "
        "with korvane-run --serial to record a program without MPI.\n";
    struct run_case {
        const char *what;
        std::vector<std::string> argv;
        env_list env;
        int expected;
    };
    const std::vector<run_case> cases = {
        {"cat", {"cat", "/dev/null"}, {}, 1},
        {"dd closes stderr", {"dd", "if=/dev/zero", "of=/dev/null", "count=1"}, {}, 1},
        // The command itself and one program it starts (and waits for).
        {"program starting another", {"/usr/bin/env", "/bin/cat", "/dev/null"}, {}, 1},
        // Programs that end with _exit, skipping every exit handler: dash
        // (also after starting a command), and Python's os._exit.
        {"dash", {"/bin/dash", "-c", "/bin/cat /dev/null; exit 3"}, {}, 1},
        {"os._exit", {"/usr/bin/python3", "-c", "import os; os._exit(0)"}, {}, 1},
        {"disabled", {"cat", "/dev/null"}, {{"KORVANE_DISABLE", "1"}}, 0},
        {"disabled dash", {"/bin/dash", "-c", "exit 0"}, {{"KORVANE_DISABLE", "1"}}, 0},
    };
    for (const run_case &c : cases) {
        scratch dirs;
        std::vector<std::string> argv = {KORVANE_RUN};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        env_list env = c.env;
        env.push_back({"KORVANE_LOG_DIR", dirs.logs});
        const std::string err = stderr_through_pipe(argv, env);
        EXPECT_EQ(count_occurrences(err, line), c.expected) << c.what << "\n" << err;
        EXPECT_TRUE(dirs.list().empty()) << c.what;
    }
}

// Nothing set: logs go to $HOME/.local/state/korvane/logs (XDG_STATE_HOME's
// korvane/logs when that is set), made 0700, and korvane-run says so in one
// line unless --quiet.
TEST(DefaultLogDirectory, MadeOwnerOnlyAndNamed)
{
    struct dir_case {
        const char *what;
        bool xdg;
        bool quiet;
    };
    for (const dir_case &c : {dir_case{"home", false, false}, dir_case{"xdg", true, false},
                              dir_case{"quiet", false, true}}) {
        scratch dirs;
        const std::string home = dirs.root + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        const std::string state = c.xdg ? dirs.root + "/state" : home + "/.local/state";
        env_list env = {{"KORVANE_LOG_DIR", unset},
                        {"HOME", home},
                        {"XDG_STATE_HOME", c.xdg ? state : unset},
                        {"KORVANE_EXCLUDE_DIRS", "none"}};
        std::vector<std::string> command = {"--serial", "cat", "/dev/null"};
        if (c.quiet) command.insert(command.begin(), "--quiet");
        run_result r = run_launch(dirs, {0, true}, command, env);
        EXPECT_EQ(r.exit_status, 0) << c.what << r.describe();
        const std::string dir = state + "/korvane/logs";
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0) << c.what << r.describe();
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        ASSERT_EQ(lstat((state + "/korvane").c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        EXPECT_EQ(logs_in(dir).size(), 1u) << c.what << r.describe();
        const std::string said = "korvane-run: logs go to " + dir + "\n";
        EXPECT_EQ(count_occurrences(r.err, said), c.quiet ? 0 : 1) << c.what << r.describe();
    }
}

// A default directory that cannot be used is refused before the command
// runs, with the reason: a link planted at it is never followed.
TEST(DefaultLogDirectory, RefusedWithTheReason)
{
    scratch dirs;
    const std::string elsewhere = dirs.root + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    const std::string linked = dirs.root + "/linked";
    ASSERT_EQ(mkdir((linked + "").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((linked + "/korvane").c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (linked + "/korvane/logs").c_str()), 0);
    const std::string file = dirs.root + "/a-file";
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    struct refusal {
        const char *what;
        std::string state, expected;
    };
    for (const refusal &c : {refusal{"link", linked,
                                     "korvane-run: cannot use log directory " + linked +
                                         "/korvane/logs: it is a symbolic link\n"},
                             refusal{"not a directory", file,
                                     "korvane-run: cannot create log directory " + file +
                                         "/korvane/logs: File exists\n"}}) {
        const std::string marker = dirs.root + "/ran";
        run_result r = run_launch(dirs, {0, true}, {"--serial", "touch", marker},
                                  {{"KORVANE_LOG_DIR", unset}, {"XDG_STATE_HOME", c.state}});
        EXPECT_EQ(r.exit_status, 1) << c.what << r.describe();
        EXPECT_EQ(r.err, c.expected) << c.what;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << c.what << ": the command ran";
        EXPECT_TRUE(dirs.list(elsewhere).empty()) << c.what;
    }
}

} // namespace
