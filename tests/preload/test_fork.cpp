// Forked children, in both bindings (the program linked with the runtime,
// and its plain twin under korvane-run): in the serial mode a child that goes
// on running records its own calls from the fork on and writes its own log at
// exit; a child that execs writes nothing; a child forked while other threads
// keep the runtime busy neither hangs nor loses its log; an MPI program's
// child writes none. A hang is caught by the tests' CTest timeout.
#include <gtest/gtest.h>

#include "preload-harness.h"

using namespace korvane_preload_test;

namespace
{

// Files under /tmp are excluded by default; the tests' files live there.
const env_list kSerial = {{"KORVANE_EXCLUDE_DIRS", "/nonexistent/"},
                          {"KORVANE_ENABLE_NONMPI", "1"}};

env_list with_env(env_list env, const env_list &more)
{
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

enum class binding { link_time, preloaded };

const char *name_of(binding b)
{
    return b == binding::link_time ? "link_time" : "preloaded";
}

void PrintTo(binding b, std::ostream *os)
{
    *os << name_of(b);
}

std::string binding_name(const testing::TestParamInfo<binding> &info)
{
    return name_of(info.param);
}

class ForkedChild : public testing::TestWithParam<binding>
{
  protected:
    run_result run(const scratch &dirs, int nprocs, const std::vector<std::string> &args,
                   const env_list &env)
    {
        const bool preload = GetParam() == binding::preloaded;
        std::vector<std::string> command = {std::string(KORVANE_TEST_PROGRAM_DIR) +
                                            (preload ? "/serial_fork_plain" : "/serial_fork")};
        command.insert(command.end(), args.begin(), args.end());
        // A hung child is ended (with its process group) by the harness
        // before the test's CTest timeout would leave it behind.
        return run_launch(dirs, {nprocs, preload}, command, env, 90);
    }
};

// The names of a log's POSIX records.
std::set<std::string> posix_names(const std::string &log)
{
    std::set<std::string> names;
    for (const std::string &line : record_lines(log, kind_of(KORVANE_POSIX_MOD)).lines)
        names.insert(line.substr(0, line.find(" rank=")));
    return names;
}

// The names of a log's stream records, the standard streams left out.
std::set<std::string> stdio_names(const std::string &log)
{
    std::set<std::string> names;
    for (const std::string &line : record_lines(log, kind_of(KORVANE_STDIO_MOD)).lines)
        if (line[0] != '<') names.insert(line.substr(0, line.find(" rank=")));
    return names;
}

// The parent's and the child's log of a run that left two: the parent's is
// the one with a stream record of parent_only.
std::pair<std::string, std::string> parent_and_child_logs(const std::vector<std::string> &logs,
                                                          const std::string &parent_only)
{
    const bool first_is_parent = stdio_names(logs.at(0)).count(parent_only) > 0;
    return {logs.at(first_is_parent ? 0 : 1), logs.at(first_is_parent ? 1 : 0)};
}

// The log among logs that holds a POSIX record named name; "" when none or
// more than one does.
std::string log_with(const std::vector<std::string> &logs, const std::string &name)
{
    std::string found;
    for (const std::string &log : logs) {
        if (!posix_names(log).count(name)) continue;
        if (!found.empty()) return "";
        found = log;
    }
    return found;
}

TEST_P(ForkedChild, WritesItsOwnLogWithOnlyItsOwnCalls)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 0, {dir, "own"}, kSerial);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "child 0: 0\n");
    // The parent's note on the exclusions, which the child does not repeat.
    EXPECT_EQ(count_occurrences(r.err, "Korvane info"), 1) << r.err;
    EXPECT_EQ(count_occurrences(r.err, "korvane_library_warning"), 0) << r.err;
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 2u) << r.describe();

    const std::string child_log = log_with(logs, dir + "/child.dat");
    ASSERT_NE(child_log, "");
    const std::string parent_log = logs[0] == child_log ? logs[1] : logs[0];
    log_contents parent = read_log(parent_log), child = read_log(child_log);
    ASSERT_TRUE(parent.ok && child.ok) << parent.error << child.error;
    // Named as the serial mode names logs: the job id is the process's id.
    EXPECT_NE(parent.job.jobid, child.job.jobid);
    EXPECT_NE(child_log.find("_id" + std::to_string(child.job.jobid) + "_"), std::string::npos)
        << child_log;
    EXPECT_EQ(parent.header.partial_flag, 0u);
    EXPECT_EQ(child.header.partial_flag, 0u);

    const record_kind &posix = kind_of(KORVANE_POSIX_MOD);
    // The parent's log is the parent's alone.
    EXPECT_EQ(
        posix_names(parent_log),
        (std::set<std::string>{dir + "/parent.dat", dir + "/input.dat", dir + "/unused.dat"}));
    auto p = counters_of(parent_log, posix, dir + "/parent.dat", 0);
    EXPECT_EQ(p["POSIX_OPENS"], 1);
    EXPECT_EQ(p["POSIX_WRITES"], 2);
    EXPECT_EQ(p["POSIX_BYTES_WRITTEN"], 200);
    EXPECT_EQ(counters_of(parent_log, posix, dir + "/input.dat", 0)["POSIX_READS"], 0);

    // The child's: its own file, and the inherited descriptors it used, with
    // its calls only; the one it only closed leaves no record.
    EXPECT_EQ(posix_names(child_log),
              (std::set<std::string>{dir + "/child.dat", dir + "/parent.dat", dir + "/input.dat"}));
    auto own = counters_of(child_log, posix, dir + "/child.dat", 0);
    EXPECT_EQ(own["POSIX_OPENS"], 1);
    EXPECT_EQ(own["POSIX_WRITES"], 1);
    EXPECT_EQ(own["POSIX_BYTES_WRITTEN"], 10);
    auto inherited = counters_of(child_log, posix, dir + "/parent.dat", 0);
    EXPECT_EQ(inherited["POSIX_OPENS"], 1) << "only the child's dup opens";
    EXPECT_EQ(inherited["POSIX_DUPS"], 1);
    EXPECT_EQ(inherited["POSIX_WRITES"], 2);
    EXPECT_EQ(inherited["POSIX_BYTES_WRITTEN"], 12);
    // Its writes go on from the parent's position (100) through both
    // descriptors of the one description.
    EXPECT_EQ(inherited["POSIX_MAX_BYTE_WRITTEN"], 111);
    auto input = counters_of(child_log, posix, dir + "/input.dat", 0);
    EXPECT_EQ(input["POSIX_OPENS"], 0);
    EXPECT_EQ(input["POSIX_READS"], 1);
    EXPECT_EQ(input["POSIX_BYTES_READ"], 4);
}

// The log name a user fixes (KORVANE_LOGFILE) is the parent's; the child's
// log goes beside it, never over it.
TEST_P(ForkedChild, ALogFileNameGetsTheChildsProcessId)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    const std::string fixed = dirs.logs + "/fixed.korvane";
    run_result r = run(dirs, 0, {dir, "own"}, with_env(kSerial, {{"KORVANE_LOGFILE", fixed}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(count_occurrences(r.err, "korvane_library_warning"), 0) << r.err;
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 2u) << r.describe();
    const std::string child_log = log_with(logs, dir + "/child.dat");
    ASSERT_NE(child_log, "");
    log_contents child = read_log(child_log);
    ASSERT_TRUE(child.ok) << child.error;
    EXPECT_EQ(child_log, dirs.logs + "/fixed_pid" + std::to_string(child.job.jobid) + ".korvane");
    EXPECT_TRUE(posix_names(fixed).count(dir + "/parent.dat"));
    EXPECT_FALSE(posix_names(fixed).count(dir + "/child.dat"));
}

TEST_P(ForkedChild, ThatExecsWritesNothing)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 0, {dir, "exec"}, kSerial);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "child 0: 0\n");
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 1u) << r.describe();
    EXPECT_EQ(counters_of(logs[0], kind_of(KORVANE_POSIX_MOD), dir + "/parent.dat",
                          0)["POSIX_BYTES_WRITTEN"],
              100);
}

// Other threads hold the module, tracing and core locks at any moment of the
// forks; every child must still start its own core (a lock it inherited held
// would hang it) and write its own log of its own file.
TEST_P(ForkedChild, ForkedWhileOtherThreadsKeepTheRuntimeBusy)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    // Tracing on: its lock is taken under the module's by every write.
    run_result r = run(dirs, 0, {dir, "busy"}, with_env(kSerial, {{"ZEV_ENABLE_IO_TRACE", "1"}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const int children = 20;
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ((int)logs.size(), children + 1) << r.describe();
    const record_kind &posix = kind_of(KORVANE_POSIX_MOD);
    int parent_logs = 0;
    for (int i = 0; i < children; i++) {
        SCOPED_TRACE("child " + std::to_string(i));
        const std::string name = dir + "/child-" + std::to_string(i) + ".dat";
        const std::string log = log_with(logs, name);
        ASSERT_NE(log, "");
        EXPECT_EQ(posix_names(log), std::set<std::string>{name});
        auto c = counters_of(log, posix, name, 0);
        EXPECT_EQ(c["POSIX_OPENS"], 1);
        EXPECT_EQ(c["POSIX_BYTES_WRITTEN"], 3);
    }
    for (const std::string &log : logs) {
        std::set<std::string> names = posix_names(log);
        bool threads_only = !names.empty();
        for (const std::string &n : names)
            threads_only = threads_only && n.find("/thread-") != std::string::npos;
        parent_logs += threads_only;
    }
    EXPECT_EQ(parent_logs, 1);
}

// A child ended by one of KORVANE_SIGNALS leaves a process log of its own
// records (never its parent's), and still ends by the signal.
TEST_P(ForkedChild, EndedByASignalLeavesItsOwnProcessLog)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 0, {dir, "term"}, kSerial);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "child 0: " + std::to_string(128 + SIGTERM) + "\n");
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 2u) << r.describe();
    const std::string child_log = log_with(logs, dir + "/child.dat");
    ASSERT_NE(child_log, "");
    log_contents child = read_log(child_log);
    ASSERT_TRUE(child.ok) << child.error;
    EXPECT_NE(child_log.find("_id" + std::to_string(child.job.jobid) + "_"), std::string::npos);
    EXPECT_NE(child_log.find("_rank0.korvane"), std::string::npos) << child_log;
    EXPECT_NE(child.metadata().find("partial=SIGTERM\n"), std::string::npos) << child.metadata();
    EXPECT_EQ(posix_names(child_log), std::set<std::string>{dir + "/child.dat"});
    const std::string parent_log = logs[0] == child_log ? logs[1] : logs[0];
    EXPECT_EQ(posix_names(parent_log), std::set<std::string>{dir + "/parent.dat"});
}

// A stream the child inherited is followed like an inherited descriptor: the
// child's log has a record of its file with the child's calls, no open, and
// the position going on from the parent's; a stream it only closes leaves no
// record. The parent's record holds the parent's calls alone.
TEST_P(ForkedChild, FollowsTheStreamsItInherited)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 0, {dir, "streams"}, kSerial);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 2u) << r.describe();
    const record_kind &stdio = kind_of(KORVANE_STDIO_MOD);
    const std::string stream = dir + "/stream.dat", idle = dir + "/idle.dat";
    // The parent's log is the one with the stream the child only closed.
    const auto [parent_log, child_log] = parent_and_child_logs(logs, idle);
    EXPECT_EQ(stdio_names(parent_log), (std::set<std::string>{stream, idle}));
    EXPECT_EQ(stdio_names(child_log), std::set<std::string>{stream});
    auto p = counters_of(parent_log, stdio, stream, 0);
    EXPECT_EQ(p["STDIO_OPENS"], 1);
    EXPECT_EQ(p["STDIO_WRITES"], 2);
    EXPECT_EQ(p["STDIO_BYTES_WRITTEN"], 80);
    EXPECT_EQ(p["STDIO_MAX_BYTE_WRITTEN"], 79);
    auto c = counters_of(child_log, stdio, stream, 0);
    EXPECT_EQ(c["STDIO_OPENS"], 0);
    EXPECT_EQ(c["STDIO_WRITES"], 1);
    EXPECT_EQ(c["STDIO_BYTES_WRITTEN"], 20);
    EXPECT_EQ(c["STDIO_MAX_BYTE_WRITTEN"], 69);
}

// A child's freopen of an inherited stream closes the parent's file, which
// then leaves no record in the child's log, as after an fclose; the file it
// reopens onto is the child's own. After a reopen that failed, the stream
// leads to no file at all.
TEST_P(ForkedChild, ReopensOfInheritedStreamsLeaveTheParentsFiles)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 0, {dir, "reopen"}, kSerial);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 2u) << r.describe();
    const record_kind &stdio = kind_of(KORVANE_STDIO_MOD);
    const std::string moved = dir + "/moved.dat", idle = dir + "/idle.dat",
                      child = dir + "/child.dat";
    const auto [parent_log, child_log] = parent_and_child_logs(logs, idle);
    EXPECT_EQ(stdio_names(parent_log), (std::set<std::string>{moved, idle}));
    EXPECT_EQ(stdio_names(child_log), std::set<std::string>{child});
    auto c = counters_of(child_log, stdio, child, 0);
    EXPECT_EQ(c["STDIO_OPENS"], 1);
    EXPECT_EQ(c["STDIO_WRITES"], 1);
    EXPECT_EQ(c["STDIO_BYTES_WRITTEN"], 3);
    EXPECT_EQ(c["STDIO_MAX_BYTE_WRITTEN"], 2);
    auto p = counters_of(parent_log, stdio, moved, 0);
    EXPECT_EQ(p["STDIO_OPENS"], 1);
    EXPECT_EQ(p["STDIO_WRITES"], 0);
}

// A child that ends with _exit or _Exit (as Python's multiprocessing workers
// do) runs no exit handler, so no log at exit: it leaves a process log of its
// own records instead. A child of vfork that calls _exit shares its parent's
// memory and thread but writes nothing, and leaves the parent's runtime as it
// was (the children forked after it still write theirs): the parent goes on
// recording and writes its log at exit.
TEST_P(ForkedChild, EndedByQuickExitLeavesItsOwnProcessLog)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 0, {dir, "quick"}, kSerial);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "child 0: 0\nchild 1: 0\nchild 2: 0\n");
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 3u) << r.describe();
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE("child " + std::to_string(i));
        const std::string name = dir + "/child-" + std::to_string(i) + ".dat";
        const std::string child_log = log_with(logs, name);
        ASSERT_NE(child_log, "");
        log_contents child = read_log(child_log);
        ASSERT_TRUE(child.ok) << child.error;
        EXPECT_NE(child_log.find("_rank0.korvane"), std::string::npos) << child_log;
        EXPECT_NE(child.metadata().find("partial=_exit\n"), std::string::npos) << child.metadata();
        EXPECT_EQ(posix_names(child_log), std::set<std::string>{name});
        auto c = counters_of(child_log, kind_of(KORVANE_POSIX_MOD), name, 0);
        EXPECT_EQ(c["POSIX_OPENS"], 1);
        EXPECT_EQ(c["POSIX_BYTES_WRITTEN"], 3);
    }
    const std::string parent_log = log_with(logs, dir + "/parent.dat");
    ASSERT_NE(parent_log, "");
    log_contents parent = read_log(parent_log);
    ASSERT_TRUE(parent.ok) << parent.error;
    EXPECT_EQ(parent.metadata().find("partial="), std::string::npos) << parent.metadata();
    EXPECT_EQ(posix_names(parent_log), std::set<std::string>{dir + "/parent.dat"});
    auto p = counters_of(parent_log, kind_of(KORVANE_POSIX_MOD), dir + "/parent.dat", 0);
    EXPECT_EQ(p["POSIX_WRITES"], 2);
    EXPECT_EQ(p["POSIX_BYTES_WRITTEN"], 200);
}

// An MPI program's child records nothing and writes no log, at its exit
// either: the job's one log holds the ranks' files only.
TEST_P(ForkedChild, OfAnMpiProgramWritesNoLog)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run(dirs, 2, {dir, "mpi"}, {{"KORVANE_EXCLUDE_DIRS", "/nonexistent/"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 1u) << r.describe();
    const std::set<std::string> names = posix_names(logs[0]);
    EXPECT_TRUE(names.count(dir + "/rank-0.dat"));
    EXPECT_TRUE(names.count(dir + "/rank-1.dat"));
    EXPECT_FALSE(names.count(dir + "/child-0.dat"));
    EXPECT_FALSE(names.count(dir + "/child-1.dat"));
}

// Python's multiprocessing workers, forked and ended through os._exit, in
// the serial mode under korvane-run: each leaves a process log of its own
// file, the parent its log of its own.
TEST(ForkedPythonWorkers, EachLeavesAProcessLogOfItsOwnFile)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run_launch(
        dirs, {0, true}, {KORVANE_PYTHON3, source_file("forked_workers.py"), dir}, kSerial, 90);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "ok\n");
    const std::vector<std::string> logs = logs_in(dirs.logs);
    ASSERT_EQ(logs.size(), 3u) << r.describe();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("worker " + std::to_string(i));
        const std::string name = dir + "/worker-" + std::to_string(i) + ".dat";
        const std::string log = log_with(logs, name);
        ASSERT_NE(log, "");
        log_contents c = read_log(log);
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_NE(c.metadata().find("partial=_exit\n"), std::string::npos) << c.metadata();
        auto w = counters_of(log, kind_of(KORVANE_POSIX_MOD), name, 0);
        EXPECT_EQ(w["POSIX_OPENS"], 1);
        EXPECT_EQ(w["POSIX_WRITES"], 1);
        EXPECT_EQ(w["POSIX_BYTES_WRITTEN"], (i + 1) * 1000);
        EXPECT_FALSE(posix_names(log).count(dir + "/parent.dat"));
    }
    const std::string parent_log = log_with(logs, dir + "/parent.dat");
    ASSERT_NE(parent_log, "");
    auto p = counters_of(parent_log, kind_of(KORVANE_POSIX_MOD), dir + "/parent.dat", 0);
    EXPECT_EQ(p["POSIX_BYTES_WRITTEN"], 1000);
}

INSTANTIATE_TEST_SUITE_P(Bindings, ForkedChild,
                         testing::Values(binding::link_time, binding::preloaded), binding_name);

} // namespace
