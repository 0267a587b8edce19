// Jobs ended from outside on a machine kept busy by the test itself: each
// process's records must survive every time, not most times. SIGTERM (to
// mpiexec, or to mpiexec and every process at once, as a batch system's time
// limit sends it) with Open MPI's own grace period: its daemon sends SIGKILL
// to all processes still alive as soon as the first one dies. SIGKILL with
// snapshots: what was written up to the last snapshot survives.
#include <gtest/gtest.h>
#include <limits.h>

#include <set>

#include "korvane-merge.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "mpi-harness.h"
#include "tests/util/log-fixture.h"

using namespace korvane_test;

namespace
{

constexpr int kTries = 8;
// The snapshot test below spells out values for four ranks, "0-3" and 1000 + 2000 + 3000 + 4000,
// so they must change along with this.
constexpr int kProcs = 4;

// Spinning processes, more than the machine has processors, started by the
// fixture and ended by their ids.
class BusyMachine : public ::testing::Test
{
  protected:
    // Forks one and a half times as many spinners as there are processors online: 8 processors
    // give 8 + 8 / 2 = 12.
    void SetUp() override
    {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cpus + cpus / 2; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                // The volatile counter keeps the compiler from dropping the loop. The child never
                // leaves it, so it cannot return into the test framework and run tests a second
                // time.
                for (volatile unsigned long n = 0;; n++) {
                }
            }
            // A failed fork returns -1, which must not be stored: kill(-1, SIGKILL) in TearDown
            // would go to every process the user may signal.
            if (pid > 0) spinners_.push_back(pid);
        }
    }
    void TearDown() override
    {
        for (pid_t pid : spinners_)
            kill(pid, SIGKILL);
        // Reaped in a second loop, after the signals are out, so that waiting for one spinner does
        // not leave the others running, and no zombies remain for the next test.
        for (pid_t pid : spinners_)
            waitpid(pid, nullptr, 0);
    }
    std::vector<pid_t> spinners_;
};

// Resolves symbolic links, since expect_rank_bytes compares whole path strings. The tests hand the
// resolved path both to the program and to the checks. If it cannot be resolved, the path comes
// back as given.
std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// Polls until the files exist at the same time. With 6000 rounds and a pause of 20 ms it gives up
// after about 120 seconds and returns false.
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

std::vector<std::string> ready_files(const scratch &dirs, int nprocs)
{
    std::vector<std::string> out;
    for (int r = 0; r < nprocs; r++)
        out.push_back(dirs.work + "/ready." + std::to_string(r));
    return out;
}

// Returns the entries unfiltered, including "." and names that are not process ids, which
// children_named sorts out. The list is empty if /proc cannot be opened.
std::vector<std::string> dirs_of_proc()
{
    std::vector<std::string> names;
    DIR *d = opendir("/proc");
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The processes of killed_job that parent started (mpiexec is the local
// daemon too, so the ranks are its children).
std::vector<pid_t> children_named(pid_t parent, const std::string &comm)
{
    std::vector<pid_t> out;
    for (const std::string &entry : dirs_of_proc()) {
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + entry + "/stat");
        std::string pid, name, state;
        pid_t ppid = 0;
        // The line starts "pid (name) state ppid". A process that ended since the listing fails to
        // read and is skipped. Splitting at blanks works for a name without spaces, and the kernel
        // cuts names to 15 characters, so comm has to fit both limits.
        if (!(stat >> pid >> name >> state >> ppid)) continue;
        if (ppid == parent && name == "(" + comm + ")") out.push_back(std::stoi(pid));
    }
    return out;
}

// Reads the module's records from the log's current position for that module until the reader
// returns something other than 1, so an error ends the list just as the end of the data does. Rec
// must be the record type of mod_id: the void pointer hides a mismatch from the compiler.
template <typename Rec> std::vector<Rec> records(korvane_fd fd, int mod_id)
{
    std::vector<Rec> out;
    Rec rec;
    void *buf = &rec;
    while (mod_logutils[mod_id]->log_get_record(fd, &buf) == 1)
        out.push_back(rec);
    return out;
}

// Bytes written per file name in a log: POSIX, stream and MPI-IO records
// (a reduced record under its name, the others under "<name>@<rank>").
std::map<std::string, int64_t> bytes_by_file(const std::string &path)
{
    std::map<std::string, int64_t> out;
    log_contents c = read_log(path);
    EXPECT_TRUE(c.ok) << path << ": " << c.error;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) return out;
    // For rank 2 this gives "posix:<path>@2", and for a negative rank, a reduced record,
    // "mpiio:<path>" with no suffix. An id without a name in the log becomes "?", so its bytes
    // show up under a key that no check expects.
    auto key = [&](korvane_record_id id, int64_t rank, const char *module) {
        auto it = c.names.find(id);
        return std::string(module) + ":" + (it == c.names.end() ? "?" : it->second) +
               (rank < 0 ? "" : "@" + std::to_string(rank));
    };
    for (const auto &r : records<korvane_posix_file>(fd, KORVANE_POSIX_MOD))
        out[key(r.base_rec.id, r.base_rec.rank, "posix")] += r.counters[POSIX_BYTES_WRITTEN];
    for (const auto &r : records<korvane_mpiio_file>(fd, KORVANE_MPIIO_MOD))
        out[key(r.base_rec.id, r.base_rec.rank, "mpiio")] += r.counters[MPIIO_BYTES_WRITTEN];
    for (const auto &r : records<korvane_stdio_file>(fd, KORVANE_STDIO_MOD))
        out[key(r.base_rec.id, r.base_rec.rank, "stdio")] += r.counters[STDIO_BYTES_WRITTEN];
    korvane_log_close(fd);
    return out;
}

// What killed_job wrote in rank's process log: exactly its bytes.
void expect_rank_bytes(const std::map<std::string, int64_t> &bytes, const std::string &work,
                       int rank, bool mpi)
{
    // Rank 0 is expected to have written 1000 bytes to each file, rank 3 4000, so records credited
    // to the wrong rank show up as a wrong count.
    const int64_t n = 1000 * (rank + 1);
    const std::string r = std::to_string(rank);
    // A missing record gives -1, which a failure message can tell apart from a record that counted
    // 0 bytes.
    auto at = [&](const std::string &k) {
        auto it = bytes.find(k);
        return it == bytes.end() ? (int64_t)-1 : it->second;
    };
    EXPECT_EQ(at("posix:" + work + "/posix." + r + "@" + r), n) << "rank " << rank;
    EXPECT_EQ(at("stdio:" + work + "/own." + r + "@" + r), n) << "rank " << rank;
    // Callers pass false for the serial program and for a joined log, where the shared file's
    // record carries no "@<rank>" and is checked by its total.
    if (mpi) {
        EXPECT_EQ(at("mpiio:" + work + "/shared.dat@" + r), n) << "rank " << rank;
    }
}

// The process logs in the log directory by rank; any other entry fails.
std::map<int, std::string> process_logs(const scratch &dirs)
{
    std::map<int, std::string> out;
    for (const std::string &name : dirs.list()) {
        const size_t at = name.rfind("_rank");
        // The name has to end in ".korvane" (8 characters), so a leftover ".korvane_partial" file
        // is reported here too.
        if (at == std::string::npos || name.size() < 8 ||
            name.compare(name.size() - 8, 8, ".korvane") != 0) {
            ADD_FAILURE() << "unexpected file in the log directory: " << name;
            continue;
        }
        // The number starts 5 characters after the "_rank" found last, and stoi stops at the first
        // non-digit: "_rank3.korvane" gives 3. Two files of one rank would share an entry, which
        // the callers' size checks then notice.
        out[std::stoi(name.substr(at + 5))] = dirs.logs + "/" + name;
    }
    return out;
}

// Runs the merge tool's main function inside the test process, passing the logs in rank order as
// the map sorts them. The result goes to the scratch root, outside the log directory that
// process_logs lists.
std::string join(const scratch &dirs, const std::map<int, std::string> &logs)
{
    const std::string joined = dirs.root + "/joined.korvane";
    std::vector<std::string> args = {"korvane-merge", "--join", "--output", joined};
    for (const auto &kv : logs)
        args.push_back(kv.second);
    std::vector<char *> argv;
    // The pointers refer to the strings in args, so args must not grow or change from here until
    // the tool returns.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    OutputCapture err(2);
    const int status = korvane_merge_main((int)args.size(), argv.data());
    const std::string text = err.finish();
    EXPECT_EQ(status, 0) << text;
    return joined;
}

std::string metadata_value(const std::string &metadata, const std::string &key)
{
    for (const std::string &line : lines_of(metadata))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<none>";
}

enum class target { mpiexec, everyone };

struct sigterm_case {
    const char *name;
    target to;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const sigterm_case &c, std::ostream *os)
{
    *os << c.name;
}

// BusyMachine already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class SigtermOnABusyMachine : public BusyMachine, public ::testing::WithParamInterface<sigterm_case>
{
};

// Open MPI's grace period as it comes (no OMPI_MCA_odls_base_sigkill_timeout).
TEST_P(SigtermOnABusyMachine, EveryProcessLeavesItsBytesEveryTime)
{
    for (int attempt = 0; attempt < kTries; attempt++) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        scratch dirs;
        const std::string work = real_path(dirs.work);
        running_command running =
            spawn_command(dirs,
                          {KORVANE_MPIEXEC, "--oversubscribe", "-n", std::to_string(kProcs),
                           program_path("killed_job"), "wait", work},
                          {});
        // No signal may go out before the ready files of all ranks exist, or a process could die
        // before it has written the bytes checked below.
        ASSERT_TRUE(wait_for_files(ready_files(dirs, kProcs)));
        std::vector<pid_t> targets = {running.pid};
        if (GetParam().to == target::everyone) {
            // The ranks are looked up before the first signal, because once mpiexec has its
            // SIGTERM they may be gone or have another parent.
            std::vector<pid_t> ranks = children_named(running.pid, "killed_job");
            ASSERT_EQ(ranks.size(), (size_t)kProcs);
            targets.insert(targets.end(), ranks.begin(), ranks.end());
        }
        for (pid_t pid : targets)
            kill(pid, SIGTERM);
        run_result r = await_command(running, 120);
        std::map<int, std::string> logs = process_logs(dirs);
        // Each rank has to leave its own log, and each is checked separately, so the shared file
        // still appears under "@<rank>" here.
        ASSERT_EQ(logs.size(), (size_t)kProcs) << r.describe();
        for (const auto &kv : logs)
            expect_rank_bytes(bytes_by_file(kv.second), work, kv.first, true);
    }
}

const sigterm_case kSigtermCases[] = {{"ToMpiexec", target::mpiexec},
                                      {"ToMpiexecAndEveryProcess", target::everyone}};

INSTANTIATE_TEST_SUITE_P(, SigtermOnABusyMachine, ::testing::ValuesIn(kSigtermCases),
                         [](const ::testing::TestParamInfo<sigterm_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- SIGKILL with snapshots ------------------------------------------------------

using SigkillOnABusyMachine = BusyMachine;

const env_list kSnapshots = {{"KORVANE_SNAPSHOT_SECONDS", "1"}};

void sleep_seconds(int s)
{
    struct timespec pause = {s, 0};
    // When a signal interrupts the sleep, nanosleep stores the time left in pause, and the next
    // round sleeps just that remainder.
    while (nanosleep(&pause, &pause) != 0) {
    }
}

TEST_F(SigkillOnABusyMachine, SnapshotsKeepTheJobsBytes)
{
    scratch dirs;
    const std::string work = real_path(dirs.work);
    running_command running =
        spawn_command(dirs,
                      {KORVANE_MPIEXEC, "--oversubscribe", "-n", std::to_string(kProcs),
                       program_path("killed_job"), "wait", work},
                      kSnapshots);
    ASSERT_TRUE(wait_for_files(ready_files(dirs, kProcs)));
    // Longer than the one-second interval in kSnapshots, so a snapshot falls due after the ready
    // files appeared. Raising the interval means raising this as well.
    sleep_seconds(2);
    std::vector<pid_t> ranks = children_named(running.pid, "killed_job");
    ASSERT_EQ(ranks.size(), (size_t)kProcs);
    // SIGKILL goes to the ranks and not to mpiexec, which notices their deaths and ends by itself.
    for (pid_t pid : ranks)
        kill(pid, SIGKILL);
    run_result r = await_command(running, 120);

    std::map<int, std::string> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), (size_t)kProcs) << r.describe();
    const std::string joined = join(dirs, logs);
    log_contents job = read_log(joined);
    ASSERT_TRUE(job.ok) << job.error;
    EXPECT_EQ(metadata_value(job.metadata(), "partial"), "snapshot");
    EXPECT_EQ(metadata_value(job.metadata(), "snapshot_ranks"), "0-3");
    EXPECT_NE(metadata_value(job.metadata(), "snapshot_times"), "<none>");
    std::map<std::string, int64_t> bytes = bytes_by_file(joined);
    // Joining reduces the four ranks' records of the shared file to one without a rank, holding
    // the sum of 10000. A missing key reads as 0 and fails.
    EXPECT_EQ(bytes["mpiio:" + work + "/shared.dat"], 1000 + 2000 + 3000 + 4000);
    for (int rank = 0; rank < kProcs; rank++)
        expect_rank_bytes(bytes, work, rank, false);
}

TEST_F(SigkillOnABusyMachine, SnapshotsKeepASerialProgramsBytes)
{
    scratch dirs;
    const std::string work = real_path(dirs.work);
    env_list env = kSnapshots;
    env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
    running_command running =
        spawn_command(dirs, {program_path("killed_job"), "wait", work, "--serial"}, env);
    ASSERT_TRUE(wait_for_files(ready_files(dirs, 1)));
    sleep_seconds(2);
    // There is no mpiexec in this run, so the spawned process is the program itself.
    kill(running.pid, SIGKILL);
    run_result r = await_command(running, 120);

    std::map<int, std::string> logs = process_logs(dirs);
    ASSERT_EQ(logs.size(), 1u) << r.describe();
    // Index 0 is the rank. A single log of another rank would pass the size check, but this lookup
    // would then add an empty path and reading it would fail.
    log_contents c = read_log(logs[0]);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(metadata_value(c.metadata(), "partial"), "snapshot");
    expect_rank_bytes(bytes_by_file(logs[0]), work, 0, false);
}

// A job that reaches MPI_Finalize leaves its log alone: the snapshots are
// removed once it is written.
TEST(Snapshots, TheJobsLogRemovesThem)
{
    scratch dirs;
    run_result r =
        run_mpi(dirs, 2, "killed_job", {"finish", real_path(dirs.work)}, kSnapshots, 120);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    // A snapshot left beside the job's log would make this count more than 1.
    EXPECT_EQ(dirs.list().size(), 1u) << r.describe();
    EXPECT_NE(r.single_log(), "") << r.describe();
}

} // namespace
