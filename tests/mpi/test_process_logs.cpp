// Process logs: jobs that never reach MPI_Finalize (killed through mpiexec,
// MPI_Abort, a return from main, a serial program's signal) leave one log
// per process with that process's records, which korvane-merge --join makes
// into the job's log. Every run is compared with the same program built
// without the runtime: the way the job ends must not change.
#include <gtest/gtest.h>
#include <grp.h>
#include <limits.h>

#include <regex>
#include <set>

#include "korvane-merge.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "korvane-zev-log-format.h"
#include "mpi-harness.h"
#include "tests/util/log-fixture.h"

using namespace korvane_test;

namespace
{

// Open MPI sends SIGKILL one second after SIGTERM when it ends a job; on a
// busy machine a process may not even run in that second. Batch systems give
// longer (a process log takes milliseconds). mpiexec waits out the whole
// period even when every process has ended, so it is kept short.
const env_list kGrace = {{"OMPI_MCA_odls_base_sigkill_timeout", "5"}};

int64_t bytes_of_rank(int rank)
{
    return 1000 * (rank + 1);
}

// Waits until every name exists, within about two minutes.
bool wait_for_files(const std::vector<std::string> &paths)
{
    for (int i = 0; i < 6000; i++) {
        bool all = true;
        for (const std::string &p : paths)
            all = all && access(p.c_str(), F_OK) == 0;
        if (all) return true;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

std::vector<std::string> rank_files(const scratch &dirs, const std::string &name, int nprocs)
{
    std::vector<std::string> out;
    for (int r = 0; r < nprocs; r++)
        out.push_back(dirs.work + "/" + name + "." + std::to_string(r));
    return out;
}

std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// Runs killed_job (or its plain twin) in "wait" mode, sends SIGTERM to
// mpiexec once every process is ready, and waits for the end.
run_result run_and_kill(const scratch &dirs, const std::string &program, int nprocs,
                        const std::vector<std::string> &extra = {}, env_list env = {})
{
    env.insert(env.end(), kGrace.begin(), kGrace.end());
    std::vector<std::string> argv = {KORVANE_MPIEXEC,        "--oversubscribe",     "-n",
                                     std::to_string(nprocs), program_path(program), "wait",
                                     real_path(dirs.work)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    running_command running = spawn_command(dirs, argv, env);
    const bool ready = wait_for_files(rank_files(dirs, "ready", nprocs));
    kill(running.pid, SIGTERM);
    run_result r = await_command(running, 300);
    if (!ready) r.err += "\n(test: the processes never all became ready)";
    return r;
}

// ---- reading process logs ------------------------------------------------------

struct record_set {
    std::vector<korvane_posix_file> posix;
    std::vector<korvane_mpiio_file> mpiio;
    std::vector<korvane_stdio_file> stdio;
    std::vector<std::pair<zev_file_record, std::vector<segment_info>>> traces;
};

template <typename Rec> std::vector<Rec> counter_records(korvane_fd fd, int mod_id)
{
    std::vector<Rec> out;
    Rec rec;
    void *buf = &rec;
    while (mod_logutils[mod_id]->log_get_record(fd, &buf) == 1)
        out.push_back(rec);
    return out;
}

record_set read_records(const std::string &path)
{
    record_set out;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    out.posix = counter_records<korvane_posix_file>(fd, KORVANE_POSIX_MOD);
    out.mpiio = counter_records<korvane_mpiio_file>(fd, KORVANE_MPIIO_MOD);
    out.stdio = counter_records<korvane_stdio_file>(fd, KORVANE_STDIO_MOD);
    korvane_record_buffer rb{};
    while (korvane_read_record(fd, ZEV_MPIIO_MOD, &rb) == 1) {
        auto *rec = static_cast<zev_file_record *>(rb.buf);
        auto *segs = reinterpret_cast<segment_info *>(rec + 1);
        out.traces.push_back(
            {*rec, std::vector<segment_info>(segs, segs + rec->write_count + rec->read_count)});
    }
    korvane_record_buffer_free(&rb);
    korvane_log_close(fd);
    return out;
}

// A process log as found in the log directory.
struct process_log {
    std::string path;
    int rank = -1;
    log_contents contents;
    record_set recs;
};

std::string metadata_value(const std::string &metadata, const std::string &key)
{
    for (const std::string &line : lines_of(metadata))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<none>";
}

// A process log, read, for the rank its name gives; its mode must be 0400.
process_log load_process_log(const std::string &dir, const std::string &name, int rank)
{
    process_log log;
    log.path = dir + "/" + name;
    log.rank = rank;
    log.contents = read_log(log.path);
    EXPECT_TRUE(log.contents.ok) << name << ": " << log.contents.error;
    log.recs = read_records(log.path);
    struct stat st;
    EXPECT_EQ(lstat(log.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u) << name;
    return log;
}

// The process logs in the log directory, by rank; fails the test on any
// other entry (a temporary file left behind, a job log).
std::map<int, process_log> process_logs(const scratch &dirs)
{
    std::map<int, process_log> out;
    for (const std::string &name : dirs.list()) {
        const size_t at = name.rfind("_rank");
        const std::string suffix = ".korvane";
        if (at == std::string::npos || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            ADD_FAILURE() << "unexpected file in the log directory: " << name;
            continue;
        }
        const int rank = std::stoi(name.substr(at + 5));
        out[rank] = load_process_log(dirs.logs, name, rank);
    }
    return out;
}

std::string name_of(const log_contents &log, korvane_record_id id)
{
    auto it = log.names.find(id);
    return it == log.names.end() ? "<unnamed>" : it->second;
}

// What every process log of killed_job holds: the marks, and the bytes the
// process wrote through MPI-IO (traced when tracing; none in a serial run)
// and through its stream. why lists the reasons the log may give ("a|b").
void expect_process_log(const process_log &log, int nprocs, const std::string &why,
                        const std::string &work, bool traced, bool serial = false)
{
    SCOPED_TRACE(log.path);
    const log_contents &c = log.contents;
    EXPECT_EQ(c.header.comp_type, KORVANE_NO_COMP);
    EXPECT_EQ(c.job.nprocs, nprocs);
    EXPECT_EQ(metadata_value(c.metadata(), "rank"), std::to_string(log.rank));
    const std::string given = metadata_value(c.metadata(), "partial");
    EXPECT_NE(("|" + why + "|").find("|" + given + "|"), std::string::npos)
        << "partial=" << given << ", expected " << why;
    EXPECT_NE(c.partial_flag & (1 << KORVANE_STDIO_MOD), 0);

    // The stream file alone: as at MPI_Finalize, the standard streams that
    // nobody used are left out.
    ASSERT_EQ(log.recs.stdio.size(), 1u);
    const korvane_stdio_file &stream = log.recs.stdio[0];
    EXPECT_EQ(stream.base_rec.rank, log.rank);
    EXPECT_EQ(name_of(c, stream.base_rec.id), work + "/own." + std::to_string(log.rank));
    EXPECT_EQ(stream.counters[STDIO_BYTES_WRITTEN], bytes_of_rank(log.rank));
    EXPECT_EQ(stream.counters[STDIO_WRITES], 1);

    // write() into its own file (other POSIX records: the test's signal files).
    EXPECT_NE(c.partial_flag & (1 << KORVANE_POSIX_MOD), 0);
    int posix_found = 0;
    for (const auto &rec : log.recs.posix) {
        EXPECT_EQ(rec.base_rec.rank, log.rank);
        if (name_of(c, rec.base_rec.id) != work + "/posix." + std::to_string(log.rank)) continue;
        posix_found++;
        EXPECT_EQ(rec.counters[POSIX_BYTES_WRITTEN], bytes_of_rank(log.rank));
        EXPECT_EQ(rec.counters[POSIX_WRITES], 1);
    }
    EXPECT_EQ(posix_found, 1);
    if (serial) return;

    EXPECT_NE(c.partial_flag & (1 << KORVANE_MPIIO_MOD), 0);
    ASSERT_EQ(log.recs.mpiio.size(), 1u);
    const korvane_mpiio_file &rec = log.recs.mpiio[0];
    EXPECT_EQ(name_of(c, rec.base_rec.id), work + "/shared.dat");
    EXPECT_EQ(rec.base_rec.rank, log.rank);
    EXPECT_EQ(rec.counters[MPIIO_BYTES_WRITTEN], bytes_of_rank(log.rank));
    EXPECT_EQ(rec.counters[MPIIO_INDEP_WRITES], 1);
    EXPECT_EQ(rec.counters[MPIIO_COLL_OPENS], 1);
    if (!traced) {
        EXPECT_TRUE(log.recs.traces.empty());
        return;
    }
    ASSERT_EQ(log.recs.traces.size(), 1u);
    const auto &trace = log.recs.traces[0];
    EXPECT_EQ(trace.first.base_rec.rank, log.rank);
    ASSERT_EQ(trace.first.write_count, 1);
    EXPECT_EQ(trace.second[0].offset, 1000 * log.rank * (log.rank + 1) / 2);
    EXPECT_EQ(trace.second[0].length, bytes_of_rank(log.rank));
}

template <typename Main>
std::pair<int, std::string> run_tool(Main main, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    OutputCapture err(2);
    int status = main(static_cast<int>(args.size()), argv.data());
    return {status, err.finish()};
}

std::vector<std::string> paths_of(const std::map<int, process_log> &logs)
{
    std::vector<std::string> out;
    for (const auto &kv : logs)
        out.push_back(kv.second.path);
    return out;
}

// ---- killed through mpiexec ------------------------------------------------------

TEST(ProcessLogs, SigtermThroughMpiexecLeavesEveryProcesssRecordsAndTheyJoin)
{
    constexpr int nprocs = 4;
    scratch dirs;
    const std::string work = real_path(dirs.work);
    run_result r = run_and_kill(dirs, "killed_job", nprocs, {}, {{"ZEV_ENABLE_IO_TRACE", "1"}});
    scratch plain_dirs;
    run_result plain = run_and_kill(plain_dirs, "killed_job_plain", nprocs);
    EXPECT_EQ(r.exit_status, plain.exit_status) << r.describe() << plain.describe();
    EXPECT_TRUE(plain_dirs.list().empty());

    std::map<int, process_log> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), (size_t)nprocs) << r.describe();
    for (const auto &kv : logs)
        expect_process_log(kv.second, nprocs, "SIGTERM", work, true);

    // The job's log: the shared file's four records reduced into one, the
    // stream files kept per process, the traces copied.
    const std::string joined = dirs.root + "/joined.korvane";
    std::vector<std::string> args = {"korvane-merge", "--join", "--output", joined};
    for (const std::string &p : paths_of(logs))
        args.push_back(p);
    auto [status, err] = run_tool(korvane_merge_main, args);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    log_contents job = read_log(joined);
    ASSERT_TRUE(job.ok) << job.error;
    EXPECT_EQ(job.header.comp_type, KORVANE_ZLIB_COMP);
    EXPECT_EQ(job.job.nprocs, nprocs);
    EXPECT_EQ(metadata_value(job.metadata(), "partial"), "SIGTERM");
    EXPECT_EQ(metadata_value(job.metadata(), "rank"), "<none>");
    EXPECT_EQ(metadata_value(job.metadata(), "missing_ranks"), "<none>");
    EXPECT_NE(job.partial_flag & (1 << KORVANE_MPIIO_MOD), 0);
    EXPECT_EQ(job.job.jobid, logs[0].contents.job.jobid);

    record_set recs = read_records(joined);
    ASSERT_EQ(recs.mpiio.size(), 1u);
    EXPECT_EQ(recs.mpiio[0].base_rec.rank, -1);
    EXPECT_EQ(recs.mpiio[0].counters[MPIIO_BYTES_WRITTEN], 1000 + 2000 + 3000 + 4000);
    EXPECT_EQ(recs.mpiio[0].counters[MPIIO_INDEP_WRITES], nprocs);
    // Every rank's own file, under its rank's name, with that rank's bytes.
    auto own_file_ranks = [&](const auto &records, const std::string &prefix, int bytes_counter) {
        std::set<int64_t> ranks;
        for (const auto &rec : records) {
            const std::string name = name_of(job, rec.base_rec.id);
            if (name.rfind(prefix, 0) != 0) continue;
            ranks.insert(rec.base_rec.rank);
            EXPECT_EQ(name, prefix + std::to_string(rec.base_rec.rank));
            EXPECT_EQ(rec.counters[bytes_counter], bytes_of_rank((int)rec.base_rec.rank));
        }
        return ranks;
    };
    EXPECT_EQ(own_file_ranks(recs.stdio, work + "/own.", STDIO_BYTES_WRITTEN),
              (std::set<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(own_file_ranks(recs.posix, work + "/posix.", POSIX_BYTES_WRITTEN),
              (std::set<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(recs.traces.size(), (size_t)nprocs);
}

TEST(ProcessLogs, TheApplicationsOwnHandlerStillEndsTheProcess)
{
    constexpr int nprocs = 2;
    scratch dirs, plain_dirs;
    run_result r = run_and_kill(dirs, "killed_job", nprocs, {"--handler"});
    run_result plain = run_and_kill(plain_dirs, "killed_job_plain", nprocs, {"--handler"});
    EXPECT_EQ(r.exit_status, plain.exit_status) << r.describe() << plain.describe();
    for (int rank = 0; rank < nprocs; rank++)
        EXPECT_EQ(access(rank_files(dirs, "handled", nprocs)[rank].c_str(), F_OK), 0)
            << "the application's handler did not run on rank " << rank << "\n"
            << r.describe();
    std::map<int, process_log> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), (size_t)nprocs) << r.describe();
    for (const auto &kv : logs)
        expect_process_log(kv.second, nprocs, "SIGTERM", real_path(dirs.work), false);
}

// ---- jobs that end on their own without MPI_Finalize ---------------------------------

struct ending {
    const char *name;
    const char *mode;
    // The reasons each rank's log may give ("a|b").
    std::vector<std::string> why;
};

void PrintTo(const ending &e, std::ostream *os)
{
    *os << e.name;
}

class ProcessLogEndings : public ::testing::TestWithParam<ending>
{
};

TEST_P(ProcessLogEndings, EveryProcessLeavesItsLogAndTheJobEndsAsWithoutKorvane)
{
    const ending &e = GetParam();
    const int nprocs = (int)e.why.size();
    scratch dirs, plain_dirs;
    const std::string work = real_path(dirs.work);
    run_result r = run_mpi(dirs, nprocs, "killed_job", {e.mode, work}, kGrace, 300);
    run_result plain = run_mpi(plain_dirs, nprocs, "killed_job_plain",
                               {e.mode, real_path(plain_dirs.work)}, kGrace, 300);
    EXPECT_EQ(r.exit_status, plain.exit_status) << r.describe() << plain.describe();
    EXPECT_NE(r.exit_status, 0);

    std::map<int, process_log> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), (size_t)nprocs) << r.describe();
    for (const auto &kv : logs)
        expect_process_log(kv.second, nprocs, e.why[kv.first], work, false);

    const std::string joined = dirs.root + "/joined.korvane";
    std::vector<std::string> args = {"korvane-merge", "--join", "--output", joined};
    for (const std::string &p : paths_of(logs))
        args.push_back(p);
    auto [status, err] = run_tool(korvane_merge_main, args);
    ASSERT_EQ(status, 0) << err;
    log_contents job = read_log(joined);
    ASSERT_TRUE(job.ok) << job.error;
    // Each reason the process logs give, once, in rank order.
    std::vector<std::string> reasons;
    std::string joined_reasons;
    for (const auto &kv : logs) {
        std::string why = metadata_value(kv.second.contents.metadata(), "partial");
        if (std::find(reasons.begin(), reasons.end(), why) != reasons.end()) continue;
        reasons.push_back(why);
        joined_reasons += (joined_reasons.empty() ? "" : ",") + why;
    }
    EXPECT_EQ(metadata_value(job.metadata(), "partial"), joined_reasons);
    record_set recs = read_records(joined);
    ASSERT_EQ(recs.mpiio.size(), 1u);
    EXPECT_EQ(recs.mpiio[0].counters[MPIIO_BYTES_WRITTEN], 1000 + 2000 + 3000 + 4000);
}

// MPI_Abort on the last rank: the MPI library ends the others, which wait,
// with SIGTERM. A return from main: the MPI library may end the processes
// that have not yet returned with SIGTERM when the first one exits.
const ending kEndings[] = {
    {"MpiAbort", "abort", {"SIGTERM", "SIGTERM", "SIGTERM", "MPI_Abort"}},
    {"ReturnWithoutFinalize",
     "return",
     {"exit|SIGTERM", "exit|SIGTERM", "exit|SIGTERM", "exit|SIGTERM"}},
};

INSTANTIATE_TEST_SUITE_P(, ProcessLogEndings, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<ending> &info) {
                             return std::string(info.param.name);
                         });

// ---- serial programs and the settings ------------------------------------------------

struct serial_case {
    const char *name;
    std::vector<std::string> args;
    env_list env;
    bool log_expected;
    std::string stderr_text; // expected in standard error
};

void PrintTo(const serial_case &c, std::ostream *os)
{
    *os << c.name;
}

class SerialProcessLogs : public ::testing::TestWithParam<serial_case>
{
};

TEST_P(SerialProcessLogs, EndAsWithoutKorvane)
{
    const serial_case &c = GetParam();
    scratch dirs, plain_dirs;
    const std::string work = real_path(dirs.work);
    std::vector<std::string> args = {"raise", work, "--serial"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    env_list env = c.env;
    env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
    run_result r = run_serial(dirs, "killed_job", args, env, 120);
    std::vector<std::string> plain_args = {"raise", real_path(plain_dirs.work), "--serial"};
    plain_args.insert(plain_args.end(), c.args.begin(), c.args.end());
    run_result plain = run_serial(plain_dirs, "killed_job_plain", plain_args, {}, 120);
    EXPECT_EQ(r.exit_status, plain.exit_status) << r.describe() << plain.describe();
    EXPECT_EQ(plain.exit_status, c.args.empty() ? 128 + SIGTERM : 7);
    if (!c.stderr_text.empty()) {
        EXPECT_NE(r.err.find(c.stderr_text), std::string::npos) << r.err;
    }

    if (!c.log_expected) {
        EXPECT_TRUE(dirs.list().empty()) << r.describe();
        return;
    }
    std::map<int, process_log> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), 1u) << r.describe();
    expect_process_log(logs[0], 1, "SIGTERM", work, false, true);
}

const serial_case kSerialCases[] = {
    {"DefaultAction", {}, {}, true, ""},
    {"OwnHandler", {"--handler"}, {}, true, ""},
    {"SignalNamedByNumber", {}, {{"KORVANE_SIGNALS", "usr1, 15"}}, true, ""},
    {"SignalNotListed", {}, {{"KORVANE_SIGNALS", "USR1"}}, false, ""},
    {"NoSignals", {}, {{"KORVANE_SIGNALS", ""}}, false, ""},
    {"SwitchedOff", {"--handler"}, {{"KORVANE_DISABLE_PROCESS_LOGS", "1"}}, false, ""},
    {"UnusableItemsWarned",
     {},
     {{"KORVANE_SIGNALS", "TERM,KILL,SEGV,bogus"}},
     true,
     "korvane_library_warning: KORVANE_SIGNALS: not a signal a process log can be written on, "
     "ignored: KILL,SEGV,bogus\n"},
};

INSTANTIATE_TEST_SUITE_P(, SerialProcessLogs, ::testing::ValuesIn(kSerialCases),
                         [](const ::testing::TestParamInfo<serial_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- names another user cannot take ---------------------------------------------------

constexpr uid_t other_uid = 65534;

// Runs fn in a child process as another user without privileges; whether
// it returned true.
template <typename Fn> bool as_other_user(Fn fn)
{
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(other_uid, other_uid, other_uid) != 0 ||
            setresuid(other_uid, other_uid, other_uid) != 0)
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool create_empty(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// The log directory shared with the other user: sticky and world-writable.
void share_log_directory(const scratch &dirs)
{
    ASSERT_EQ(chmod(dirs.root.c_str(), 0711), 0);
    ASSERT_EQ(chmod(dirs.logs.c_str(), 01777), 0);
}

// What a run left in a shared log directory: this user's process logs by
// rank (read), this user's other files, and the other user's files.
struct shared_listing {
    std::map<int, process_log> logs;
    std::vector<std::string> own_others;
    std::vector<std::string> others;
};

shared_listing list_shared(const scratch &dirs)
{
    shared_listing out;
    const std::regex process_log_name(".*_rank([0-9]+)(-[0-9]{20})?\\.korvane");
    for (const std::string &name : dirs.list()) {
        struct stat st;
        if (lstat((dirs.logs + "/" + name).c_str(), &st) != 0) continue;
        std::smatch m;
        if (st.st_uid != geteuid()) {
            out.others.push_back(name);
            EXPECT_EQ(st.st_uid, other_uid) << name;
            EXPECT_EQ(st.st_size, 0) << name << " of the other user was changed";
        } else if (S_ISREG(st.st_mode) && std::regex_match(name, m, process_log_name)) {
            const int rank = std::stoi(m[1]);
            EXPECT_EQ(out.logs.count(rank), 0u) << "two process logs of rank " << rank;
            out.logs[rank] = load_process_log(dirs.logs, name, rank);
        } else {
            out.own_others.push_back(name);
        }
    }
    return out;
}

void remove_own_files(const scratch &dirs)
{
    for (const std::string &name : dirs.list()) {
        const std::string path = dirs.logs + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid()) unlink(path.c_str());
    }
}

// Process-log names used to be the same in every run but for the job id
// and the time (their hash part was a function of the host name alone where
// the runtime's clock is the time-stamp counter): another user who saw one
// run's names took the names of the next runs in a shared directory, and a
// killed job kept no process log. Now every job's names have a random part
// of their own.
TEST(ProcessLogNames, AnotherUserWhoSawOneRunsNamesCannotTakeTheNextRuns)
{
    constexpr int nprocs = 2;
    scratch dirs;
    share_log_directory(dirs);
    const std::string work = real_path(dirs.work);
    const env_list env = {{"KORVANE_JOBID", "JOB"}, {"JOB", "77"}, {"KORVANE_CLOCK", "tsc"}};

    run_result first = run_and_kill(dirs, "killed_job", nprocs, {}, env);
    shared_listing seen = list_shared(dirs);
    ASSERT_EQ(seen.logs.size(), (size_t)nprocs) << first.describe();
    const std::string seen_name = seen.logs[0].path.substr(dirs.logs.size() + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(seen_name, m,
                                 std::regex("(.*_killed_job_id77_[0-9]+-[0-9]+-)([0-9]+)-"
                                            "([0-9]+)_rank0\\.korvane")))
        << seen_name;
    const std::string prefix = m[1], seen_random = m[3];
    const int seen_seconds = std::stoi(m[2]);
    remove_own_files(dirs);
    for (const std::string &ready : rank_files(dirs, "ready", nprocs))
        unlink(ready.c_str());

    // The other user takes every name the next run would get within five
    // minutes if its names were made as the seen ones, temporary and final.
    ASSERT_TRUE(as_other_user([&] {
        for (int s = seen_seconds; s <= seen_seconds + 300; s++)
            for (int rank = 0; rank < nprocs; rank++)
                for (const char *suffix : {".korvane_partial", ".korvane"})
                    if (!create_empty(dirs.logs + "/" + prefix + std::to_string(s) + "-" +
                                      seen_random + "_rank" + std::to_string(rank) + suffix))
                        return false;
        return true;
    }));
    const size_t taken = 301 * nprocs * 2;

    run_result second = run_and_kill(dirs, "killed_job", nprocs, {}, env);
    shared_listing after = list_shared(dirs);
    EXPECT_EQ(after.others.size(), taken);
    EXPECT_TRUE(after.own_others.empty()) << after.own_others[0];
    ASSERT_EQ(after.logs.size(), (size_t)nprocs) << second.describe();
    for (const auto &kv : after.logs)
        expect_process_log(kv.second, nprocs, "SIGTERM", work, false);
    const std::string name = after.logs[0].path.substr(dirs.logs.size() + 1);
    ASSERT_TRUE(std::regex_match(name, m, std::regex(".*-([0-9]{20})_rank0\\.korvane"))) << name;
    EXPECT_NE(m[1].str(), seen_random) << "two runs gave the same random part";
}

// A log name the user chose (KORVANE_LOGFILE) gives process-log names
// anybody can tell in advance. Taken ones, temporary or final, give way to
// names with a random part; nothing of the other user's is touched.
TEST(ProcessLogNames, TakenNamesGiveWayToOthers)
{
    constexpr int nprocs = 2;
    scratch dirs;
    share_log_directory(dirs);
    ASSERT_TRUE(as_other_user([&] {
        return create_empty(dirs.logs + "/job_rank0.korvane_partial") &&
               create_empty(dirs.logs + "/job_rank1.korvane");
    }));
    run_result r = run_and_kill(dirs, "killed_job", nprocs, {},
                                {{"KORVANE_LOGFILE", dirs.logs + "/job.korvane"}});
    shared_listing after = list_shared(dirs);
    EXPECT_EQ(after.others.size(), 2u);
    EXPECT_TRUE(after.own_others.empty()) << after.own_others[0];
    ASSERT_EQ(after.logs.size(), (size_t)nprocs) << r.describe();
    for (const auto &kv : after.logs) {
        expect_process_log(kv.second, nprocs, "SIGTERM", real_path(dirs.work), false);
        // Rank 1's name is taken; rank 0's temporary name is, which a log
        // written into the unnamed file prepared at start-up never needs.
        const std::string form = kv.first == 1 ? ".*/job_rank1-[0-9]{20}\\.korvane"
                                               : ".*/job_rank0(-[0-9]{20})?\\.korvane";
        EXPECT_TRUE(std::regex_match(kv.second.path, std::regex(form))) << kv.second.path;
    }
}

// A program name of 240 characters made a log name longer than a file name
// may be: neither the job's log nor a process log was written. The name is
// shortened; the log keeps the whole command line.
TEST(ProcessLogNames, AProgramNameOf240CharactersStillGetsItsLogs)
{
    constexpr int nprocs = 2;
    scratch dirs;
    const std::string bin = dirs.root + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    const std::string plain = bin + "/" + std::string(240, 'p');
    const std::string killed = bin + "/" + std::string(240, 'k');
    ASSERT_EQ(symlink(program_path("mpi_plain").c_str(), plain.c_str()), 0);
    ASSERT_EQ(symlink(program_path("killed_job").c_str(), killed.c_str()), 0);

    run_result r = run_mpi(dirs, nprocs, plain, {"--exit", "0"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    EXPECT_LE(log.size() - dirs.logs.size() - 1, (size_t)NAME_MAX);
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.exe, plain + " --exit 0");
    unlink(log.c_str());

    r = run_and_kill(dirs, killed, nprocs);
    std::map<int, process_log> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), (size_t)nprocs) << r.describe();
    for (const auto &kv : logs) {
        expect_process_log(kv.second, nprocs, "SIGTERM", real_path(dirs.work), false);
        EXPECT_NE(kv.second.path.find("_kkkkkkkkkk"), std::string::npos) << kv.second.path;
        EXPECT_EQ(kv.second.contents.exe.rfind(killed + " wait ", 0), 0u) << kv.second.contents.exe;
    }
}

} // namespace
