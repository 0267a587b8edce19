// The preloaded binding end to end: programs built without the link line run
// under korvane-run. Their logs must equal, record by record, the logs of
// the same programs linked with the runtime; their output and exit status
// must equal those of a run without the runtime; real clients (mpi4py,
// parallel HDF5, serial Python) must show counters that match what they did;
// and only the process that korvane-run started records.
#include <gtest/gtest.h>

#include "preload-harness.h"

using namespace korvane_preload_test;

namespace
{

// Files under /tmp are excluded by default; the tests' files live there.
const env_list kRecordTmp = {{"KORVANE_EXCLUDE_DIRS", "/nonexistent/"}};

env_list with(env_list env, const env_list &more)
{
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

void empty_directory(const std::string &dir)
{
    remove_tree(dir);
    mkdir(dir.c_str(), 0700);
}

// ---- the preloaded log equals the link-time log --------------------------------

struct probe_case {
    const char *name;
    int nprocs; // 0: serial (KORVANE_ENABLE_NONMPI)
    const char *linked;
    const char *plain;
    std::vector<std::string> args; // "DIR" stands for the work directory
    env_list env;
    // Modules whose calls the program makes inside a shared library (PnetCDF
    // calls MPI-IO): only the preloaded runtime sees them.
    std::vector<korvane_module_id> inside_libraries = {};
};

void PrintTo(const probe_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<probe_case> &info)
{
    return info.param.name;
}

std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &a : args)
        out.push_back(a == "DIR" ? dir : a);
    return out;
}

class PreloadedLogs : public ::testing::TestWithParam<probe_case>
{
};

// Both runs work in the same directory, so that file names and record ids
// agree; each writes its log into a directory of its own.
TEST_P(PreloadedLogs, EqualTheLinkTimeLogsRecordByRecord)
{
    const probe_case &c = GetParam();
    scratch dirs;
    const std::string work = real_path(dirs.work);
    env_list env = with(kRecordTmp, c.env);
    for (auto &kv : env)
        if (kv.second == "DIR") kv.second = work;
    if (c.nprocs == 0) env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
    const std::vector<std::string> args = expand(c.args, work);

    struct side {
        std::string logs;
        run_result run;
        std::string log;
    } sides[2];
    for (int preload = 0; preload < 2; preload++) {
        side &s = sides[preload];
        s.logs = dirs.root + (preload ? "/preload-logs" : "/link-logs");
        mkdir(s.logs.c_str(), 0700);
        empty_directory(dirs.work);
        std::vector<std::string> command = {program_path(preload ? c.plain : c.linked)};
        command.insert(command.end(), args.begin(), args.end());
        s.run = run_launch(dirs, {c.nprocs, preload != 0}, command,
                           with(env, {{"KORVANE_LOG_DIR", s.logs}}));
        ASSERT_EQ(s.run.exit_status, 0) << s.run.describe();
        std::vector<std::string> logs = logs_in(s.logs);
        ASSERT_EQ(logs.size(), 1u) << s.run.describe();
        s.log = logs[0];
    }
    // Processes print in no fixed order.
    auto sorted_lines = [](const std::string &text) {
        std::vector<std::string> lines = lines_of(text);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted_lines(sides[1].run.out), sorted_lines(sides[0].run.out));

    int records = 0;
    for (const record_kind &kind : record_kinds()) {
        module_lines linked = record_lines(sides[0].log, kind);
        module_lines preloaded = record_lines(sides[1].log, kind);
        ASSERT_EQ(linked.error, "");
        ASSERT_EQ(preloaded.error, "");
        // The preloaded runtime also sees the calls made inside the MPI and
        // other libraries, which a link-time binding never sees: more
        // records where the program has a library do I/O for it, and under
        // MPI at least as many POSIX records (the MPI library's own files).
        const bool inside =
            std::count(c.inside_libraries.begin(), c.inside_libraries.end(), kind.mod_id) > 0;
        if (inside) {
            EXPECT_GT(preloaded.records, linked.records)
                << korvane_module_names[kind.mod_id] << " calls inside a library were not seen";
            continue;
        }
        if (kind.mod_id == KORVANE_POSIX_MOD && c.nprocs > 0) {
            EXPECT_GE(preloaded.records, linked.records);
            continue;
        }
        EXPECT_EQ(preloaded.records, linked.records) << korvane_module_names[kind.mod_id];
        EXPECT_EQ(preloaded.lines, linked.lines)
            << korvane_module_names[kind.mod_id] << " records differ:\n"
            << line_diff(linked.lines, preloaded.lines);
        records += linked.records;
    }
    EXPECT_GT(records, 0) << "the probe recorded nothing to compare";
}

const env_list kRomio = {{"OMPI_MCA_io", "romio321"}};

INSTANTIATE_TEST_SUITE_P(
    Probes, PreloadedLogs,
    ::testing::Values(
        probe_case{"stdio_serial", 0, "stdio_probe", "stdio_probe_plain", {"calls", "DIR"}, {}},
        probe_case{"stdio_serial_failures",
                   0,
                   "stdio_probe",
                   "stdio_probe_plain",
                   {"failures", "DIR"},
                   {}},
        probe_case{
            "posix_serial",
            0,
            "posix_calls",
            "posix_calls_plain",
            {"seq", "dup", "rename", "fdopen", "meta", "modern", "copies", "async", "removals"},
            {}},
        probe_case{
            "stdio_mpi1", 1, "stdio_probe", "stdio_probe_plain", {"--mpi", "calls", "DIR"}, {}},
        probe_case{
            "stdio_mpi2", 2, "stdio_probe", "stdio_probe_plain", {"--mpi", "calls", "DIR"}, {}},
        probe_case{
            "stdio_mpi4", 4, "stdio_probe", "stdio_probe_plain", {"--mpi", "shared", "DIR"}, {}},
        probe_case{"mpiio_mpi1",
                   1,
                   "mpiio_calls",
                   "mpiio_calls_plain",
                   {"DIR", "--no-injection"},
                   {},
                   {KORVANE_POSIX_MOD}},
        probe_case{"mpiio_mpi2",
                   2,
                   "mpiio_calls",
                   "mpiio_calls_plain",
                   {"DIR", "--no-injection"},
                   {},
                   {KORVANE_POSIX_MOD}},
        probe_case{"mpiio_mpi4",
                   4,
                   "mpiio_calls",
                   "mpiio_calls_plain",
                   {"DIR", "--no-injection"},
                   {},
                   {KORVANE_POSIX_MOD}},
        probe_case{"pnetcdf_mpi2",
                   2,
                   "pnetcdf_datasets",
                   "pnetcdf_datasets_plain",
                   {"DIR"},
                   with(kRomio, {{"KORVANE_EXCLUDE_DIRS", "DIR/excluded/"}}),
                   {KORVANE_MPIIO_MOD, KORVANE_POSIX_MOD}}),
    case_name);

// ---- the same output and exit status with and without the library ----------

struct behaviour_case {
    const char *name;
    int nprocs;
    std::vector<std::string> command; // "DIR": the work directory; "PROGRAMS": tests/mpi
    env_list env;
    // A program without MPI run without the serial mode: the runtime says, in
    // one line at its exit, that it recorded nothing.
    bool unrecorded = false;
};

void PrintTo(const behaviour_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string behaviour_name(const ::testing::TestParamInfo<behaviour_case> &info)
{
    return info.param.name;
}

class PreloadedBehaviour : public ::testing::TestWithParam<behaviour_case>
{
};

TEST_P(PreloadedBehaviour, OutputExitStatusAndFilesAreThoseOfAPlainRun)
{
    const behaviour_case &c = GetParam();
    scratch plain_dirs, preload_dirs;
    run_result runs[2];
    std::map<std::string, std::string> files[2];
    for (int preload = 0; preload < 2; preload++) {
        const scratch &dirs = preload ? preload_dirs : plain_dirs;
        std::vector<std::string> command;
        for (const std::string &word : c.command) {
            std::string w = word;
            for (size_t at; (at = w.find("DIR")) != std::string::npos;)
                w.replace(at, 3, real_path(dirs.work));
            if (w.rfind("PROGRAMS/", 0) == 0) w = program_path(w.substr(9));
            command.push_back(w);
        }
        runs[preload] =
            run_launch(dirs, {c.nprocs, preload != 0}, command, with(kRecordTmp, c.env));
        files[preload] = files_under(dirs.work);
    }
    const std::string both = runs[0].describe() + "\n" + runs[1].describe();
    EXPECT_EQ(runs[1].exit_status, runs[0].exit_status) << both;
    // Paths of the work directories differ between the runs.
    auto same_paths = [&](std::string text, const scratch &dirs) {
        const std::string dir = real_path(dirs.work);
        for (size_t at; (at = text.find(dir)) != std::string::npos;)
            text.replace(at, dir.size(), "DIR");
        return text;
    };
    // Processes print in no fixed order.
    auto out_lines = [&](const run_result &r, const scratch &dirs) {
        std::vector<std::string> lines = lines_of(same_paths(r.out, dirs));
        if (c.nprocs > 1) std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(out_lines(runs[1], preload_dirs), out_lines(runs[0], plain_dirs)) << both;
    // The runtime's information lines (the exclusion list it was given) and
    // korvane-run's line saying where logs go are their own; nothing else
    // may appear. Under mpiexec the MPI library's own messages may come and
    // go between runs: there the runtime must only have added nothing.
    const std::string unrecorded = "korvane_library_warning: nothing recorded: ";
    std::string preload_err;
    int unrecorded_lines = 0;
    for (const std::string &line : lines_of(runs[1].err))
        if (line.rfind(unrecorded, 0) == 0)
            unrecorded_lines++;
        else if (line.rfind("Korvane info: ", 0) != 0 &&
                 line.rfind("korvane-run: logs go to ", 0) != 0)
            preload_err += line + "\n";
    EXPECT_EQ(unrecorded_lines, c.unrecorded ? 1 : 0) << both;
    if (c.nprocs == 0)
        EXPECT_EQ(same_paths(preload_err, preload_dirs), same_paths(runs[0].err, plain_dirs))
            << both;
    else
        for (const char *own : {"korvane_library_warning", "korvane library warning"})
            EXPECT_EQ(preload_err.find(own), std::string::npos) << both;
    EXPECT_EQ(files[1], files[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PreloadedBehaviour,
    ::testing::Values(
        behaviour_case{"stdio_probe_serial",
                       0,
                       {"PROGRAMS/stdio_probe_plain", "calls", "DIR"},
                       {{"KORVANE_ENABLE_NONMPI", "1"}}},
        // Fails its own stream calls on purpose and prints each result.
        behaviour_case{"stdio_probe_failures",
                       0,
                       {"PROGRAMS/stdio_probe_plain", "failures", "DIR"},
                       {{"KORVANE_ENABLE_NONMPI", "1"}}},
        behaviour_case{"stdio_probe_not_recording",
                       0,
                       {"PROGRAMS/stdio_probe_plain", "calls", "DIR"},
                       {},
                       true},
        behaviour_case{
            "stdio_probe_mpi2", 2, {"PROGRAMS/stdio_probe_plain", "--mpi", "calls", "DIR"}, {}},
        behaviour_case{
            "mpiio_calls_mpi2", 2, {"PROGRAMS/mpiio_calls_plain", "DIR", "--no-injection"}, {}},
        // A Python program whose file I/O fails: traceback and status 1.
        behaviour_case{"python_failing_open",
                       0,
                       {"/usr/bin/python3", "-c",
                        "open('DIR/a', 'w').write('x' * 100)\nopen('DIR/missing/b', 'w')"},
                       {{"KORVANE_ENABLE_NONMPI", "1"}}},
        behaviour_case{
            "shell_status",
            0,
            {"/bin/sh", "-c", "echo out; ls DIR/nothing-here; cat DIR/none 2>&1; exit 3"},
            {{"KORVANE_ENABLE_NONMPI", "1"}}},
        behaviour_case{"true", 0, {"/bin/true"}, {}, true},
        behaviour_case{"false", 0, {"/bin/false"}, {{"KORVANE_ENABLE_NONMPI", "1"}}}),
    behaviour_name);

} // namespace

// ---- real clients --------------------------------------------------------------

class PreloadedClients : public ::testing::TestWithParam<int>
{
};

// The record of a file every process opened: reduced to rank -1.
std::map<std::string, int64_t> shared_record(const std::string &log, korvane_module_id mod,
                                             const std::string &path)
{
    return counters_of(log, kind_of(mod), path, -1);
}

TEST_P(PreloadedClients, Mpi4pyCollectiveWritesAreCounted)
{
    const int n = GetParam();
    scratch dirs;
    const std::string path = real_path(dirs.work) + "/collective.dat";
    run_result r = run_launch(dirs, {n, true},
                              {KORVANE_PYTHON3, source_file("mpi4py_write.py"), path}, kRecordTmp);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "ok\n");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    auto c = shared_record(log, KORVANE_MPIIO_MOD, path);
    ASSERT_FALSE(c.empty()) << "no shared MPI-IO record of " << path;
    constexpr int block = 4096, rounds = 3;
    // An open through a one-process communicator counts as independent.
    EXPECT_EQ(c["MPIIO_COLL_OPENS"], n > 1 ? n : 0);
    EXPECT_EQ(c["MPIIO_INDEP_OPENS"], n > 1 ? 0 : 1);
    EXPECT_EQ(c["MPIIO_COLL_WRITES"], rounds * n);
    EXPECT_EQ(c["MPIIO_INDEP_WRITES"], n);
    EXPECT_EQ(c["MPIIO_BYTES_WRITTEN"], (int64_t)(rounds + 1) * n * block);
    EXPECT_EQ(c["MPIIO_BYTES_READ"], 0);
    // Underneath, the MPI library's own descriptor calls on the same file,
    // and rank 0's read-back through Python's file object.
    auto p = shared_record(log, KORVANE_POSIX_MOD, path);
    ASSERT_FALSE(p.empty()) << "no shared POSIX record of " << path;
    EXPECT_EQ(p["POSIX_OPENS"], n + 1);
    EXPECT_EQ(p["POSIX_BYTES_WRITTEN"], (int64_t)(rounds + 1) * n * block);
    EXPECT_EQ(p["POSIX_BYTES_READ"], (int64_t)(rounds + 1) * n * block);
}

TEST_P(PreloadedClients, ParallelHdf5WritesThroughMpiIo)
{
    if (!KORVANE_HAVE_HDF5) GTEST_SKIP() << "built without HDF5 for Open MPI";
    const int n = GetParam();
    scratch dirs;
    const std::string path = real_path(dirs.work) + "/values.h5";
    run_result r = run_launch(dirs, {n, true}, {preload_program("preload_hdf5"), path}, kRecordTmp);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const int64_t data_bytes = (int64_t)n * 4096 * 8;
    EXPECT_EQ(r.out, "bytes " + std::to_string(data_bytes) + "\n");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    auto c = shared_record(log, KORVANE_MPIIO_MOD, path);
    ASSERT_FALSE(c.empty()) << "no shared MPI-IO record of " << path;
    // The file is opened twice (create, then read-only) by every process,
    // collectively; the data goes in and out collectively, the metadata
    // besides it.
    EXPECT_EQ(c["MPIIO_COLL_OPENS"] + c["MPIIO_INDEP_OPENS"], 2 * n);
    EXPECT_GE(c["MPIIO_COLL_WRITES"], n);
    EXPECT_GE(c["MPIIO_COLL_READS"], n);
    EXPECT_GE(c["MPIIO_BYTES_WRITTEN"], data_bytes);
    EXPECT_GE(c["MPIIO_BYTES_READ"], data_bytes);
    // The MPI library carries the accesses out with descriptor calls inside
    // its own libraries, which only the preloaded runtime sees.
    auto p = shared_record(log, KORVANE_POSIX_MOD, path);
    ASSERT_FALSE(p.empty()) << "no shared POSIX record of " << path;
    EXPECT_GE(p["POSIX_OPENS"], 2 * n);
    EXPECT_GE(p["POSIX_BYTES_WRITTEN"], data_bytes);
    EXPECT_GE(p["POSIX_BYTES_READ"], data_bytes);
}

TEST_P(PreloadedClients, NestedProfilingEntriesAreCountedOnce)
{
    const int n = GetParam();
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r =
        run_launch(dirs, {n, true}, {preload_program("preload_pmpi_nested"), dir}, kRecordTmp);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "ok\n");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    for (int rank = 0; rank < n; rank++) {
        auto c = counters_of(log, kind_of(KORVANE_MPIIO_MOD),
                             dir + "/nested." + std::to_string(rank), n == 1 ? -1 : rank);
        ASSERT_FALSE(c.empty()) << "no MPI-IO record of rank " << rank;
        EXPECT_EQ(c["MPIIO_INDEP_WRITES"], 5);
        EXPECT_EQ(c["MPIIO_BYTES_WRITTEN"], 40);
        EXPECT_EQ(c["MPIIO_INDEP_READS"], 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Processes, PreloadedClients, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "mpi" + std::to_string(info.param);
                         });

TEST(PreloadedSerial, PythonStreamAndFileIoIsCounted)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r =
        run_launch(dirs, {0, true}, {KORVANE_PYTHON3, source_file("serial_files.py"), dir},
                   with(kRecordTmp, {{"KORVANE_ENABLE_NONMPI", "1"}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "ok\n");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    auto c = counters_of(log, kind_of(KORVANE_STDIO_MOD), dir + "/streams.dat", 0);
    ASSERT_FALSE(c.empty()) << "no STDIO record of streams.dat";
    EXPECT_EQ(c["STDIO_OPENS"], 2);
    EXPECT_EQ(c["STDIO_WRITES"], 7);
    EXPECT_EQ(c["STDIO_BYTES_WRITTEN"], 7000);
    EXPECT_EQ(c["STDIO_READS"], 2);
    EXPECT_EQ(c["STDIO_BYTES_READ"], 7000);
    auto p = counters_of(log, kind_of(KORVANE_POSIX_MOD), dir + "/plain.dat", 0);
    ASSERT_FALSE(p.empty()) << "no POSIX record of plain.dat";
    EXPECT_EQ(p["POSIX_OPENS"], 2);
    EXPECT_EQ(p["POSIX_WRITES"], 7);
    EXPECT_EQ(p["POSIX_BYTES_WRITTEN"], 7000);
    EXPECT_GE(p["POSIX_READS"], 1);
    EXPECT_EQ(p["POSIX_BYTES_READ"], 7000);
}

// A stream opened on a recorded descriptor closes the descriptor inside the
// C library, at its fclose or its freopen: the descriptor's record still gets
// its close, and the number leads nowhere afterwards (the program's pipe that
// gets it back is not the file). The same in both bindings.
TEST(PreloadedSerial, AStreamsCloseClosesItsDescriptorsRecord)
{
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "linked");
        scratch dirs;
        const std::string dir = real_path(dirs.work);
        const std::string program = preload ? "posix_calls_plain" : "posix_calls";
        run_result r = run_launch(dirs, {0, preload}, {program_path(program), "fdopen"},
                                  with(kRecordTmp, {{"KORVANE_ENABLE_NONMPI", "1"}}));
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::string log = r.single_log();
        ASSERT_NE(log, "") << r.describe();
        log_contents c = read_log(log);
        ASSERT_TRUE(c.ok) << c.error;
        std::vector<char> bytes = module_bytes(log, KORVANE_POSIX_MOD);
        ASSERT_EQ(bytes.size() % sizeof(korvane_posix_file), 0u);
        int seen = 0;
        for (size_t at = 0; at < bytes.size(); at += sizeof(korvane_posix_file)) {
            korvane_posix_file rec;
            memcpy(&rec, bytes.data() + at, sizeof(rec));
            const std::string name = c.names[rec.base_rec.id];
            if (name != dir + "/stream.0" && name != dir + "/fopened.0" &&
                name != dir + "/reopen.0")
                continue;
            SCOPED_TRACE(name);
            seen++;
            const bool fdopened = name == dir + "/stream.0";
            EXPECT_EQ(rec.counters[POSIX_OPENS], fdopened ? 2 : 1);
            EXPECT_EQ(rec.counters[POSIX_WRITES], 1);
            EXPECT_EQ(rec.counters[POSIX_READS], 0);
            const double *f = rec.fcounters;
            EXPECT_GT(f[POSIX_F_CLOSE_START_TIMESTAMP], 0.0);
            EXPECT_LE(f[POSIX_F_CLOSE_START_TIMESTAMP], f[POSIX_F_CLOSE_END_TIMESTAMP]);
            EXPECT_LE(f[POSIX_F_OPEN_END_TIMESTAMP], f[POSIX_F_CLOSE_START_TIMESTAMP]);
            EXPECT_LE(f[POSIX_F_WRITE_END_TIMESTAMP], f[POSIX_F_CLOSE_START_TIMESTAMP]);
        }
        EXPECT_EQ(seen, 3);
    }
}

// ---- only the process korvane-run started records --------------------------

// Commands the program starts write no log; a forked copy writes none either
// unless the serial mode was asked for, and then one of its own calls only
// (tests/preload/test_fork.cpp has the details).
TEST(PreloadedProcesses, ChildrenWriteNoLogAndForkedCopiesTheirOwn)
{
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial mode" : "not recording");
        scratch dirs;
        const std::string dir = real_path(dirs.work);
        env_list env = kRecordTmp;
        if (serial) env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
        run_result r = run_launch(dirs, {0, true}, {preload_program("preload_fork"), dir}, env);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, "ls: 0\nchild: 0\n");
        const std::vector<std::string> logs = logs_in(dirs.logs);
        if (!serial) {
            EXPECT_TRUE(logs.empty()) << r.describe();
            continue;
        }
        ASSERT_EQ(logs.size(), 2u) << r.describe();
        std::set<std::string> names[2];
        for (int i = 0; i < 2; i++) {
            log_contents c = read_log(logs[i]);
            ASSERT_TRUE(c.ok) << c.error;
            for (const auto &kv : c.names)
                if (kv.second[0] == '/') names[i].insert(kv.second);
        }
        const int child = names[0].count(dir + "/child.txt") ? 0 : 1;
        EXPECT_EQ(names[child], std::set<std::string>{dir + "/child.txt"});
        EXPECT_EQ(names[1 - child],
                  (std::set<std::string>{dir + "/parent.txt", dir + "/after.txt"}))
            << "the shell's or the copy's file is in the parent's log";
    }
}

// LD_PRELOAD set by hand in front of a launcher, as a batch script does with
// korvane-config --preload: the launcher, and a shell that starts it, record
// nothing and claim nothing, so every rank records and the job writes its
// log.
TEST(PreloadedProcesses, PreloadedByHandInFrontOfALauncherEveryRankRecords)
{
    struct by_hand_case {
        const char *name;
        bool through_shell;
    };
    for (const by_hand_case &c :
         {by_hand_case{"mpiexec", false}, by_hand_case{"sh -c mpiexec", true}}) {
        SCOPED_TRACE(c.name);
        scratch dirs;
        const std::string dir = real_path(dirs.work);
        std::vector<std::string> argv = {
            KORVANE_MPIEXEC, "--oversubscribe", "-n", "2", program_path("mpiio_calls_plain"), dir,
            "--no-injection"};
        if (c.through_shell) {
            std::string line;
            for (const std::string &a : argv)
                line += a + " ";
            // The shell runs mpiexec as a child, not in its own place.
            argv = {"/bin/sh", "-c", line + "; exit $?"};
        }
        run_result r =
            run_command(dirs, argv, with(kRecordTmp, {{"LD_PRELOAD", KORVANE_PRELOAD_LIB}}));
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::string log = r.single_log();
        ASSERT_NE(log, "") << "no log\n" << r.describe();
        log_contents contents = read_log(log);
        ASSERT_TRUE(contents.ok) << contents.error;
        EXPECT_EQ(contents.job.nprocs, 2);
        module_lines lines = record_lines(log, kind_of(KORVANE_MPIIO_MOD));
        ASSERT_EQ(lines.error, "");
        for (const char *rank : {" rank=0 ", " rank=1 "}) {
            const bool found =
                std::any_of(lines.lines.begin(), lines.lines.end(), [&](const std::string &l) {
                    return l.find(dir) == 0 && l.find(rank) != std::string::npos;
                });
            EXPECT_TRUE(found) << "no record of" << rank << "for a file of " << dir;
        }
    }
}

// korvane-run in front of a launcher would record nothing: it refuses and
// says where it belongs.
TEST(PreloadedProcesses, KorvaneRunRefusesALauncherAsItsCommand)
{
    for (const char *launcher : {KORVANE_MPIEXEC, "mpirun"}) {
        SCOPED_TRACE(launcher);
        scratch dirs;
        run_result r =
            run_command(dirs,
                        {KORVANE_RUN, launcher, "--oversubscribe", "-n", "2",
                         program_path("mpiio_calls_plain"), real_path(dirs.work), "--no-injection"},
                        kRecordTmp);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_NE(r.err.find("put korvane-run after it"), std::string::npos) << r.describe();
        EXPECT_EQ(r.out, "") << "the job ran";
        EXPECT_TRUE(logs_in(dirs.logs).empty());
    }
}

// Calls made before the preloaded library has started (another library's
// constructor) work, and only the calls made once the core is up are in the
// log.
TEST(PreloadedProcesses, CallsBeforeStartUpPassThroughUnrecorded)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    run_result r = run_launch(
        dirs, {0, true}, {preload_program("preload_early"), dir},
        with(kRecordTmp, {{"KORVANE_ENABLE_NONMPI", "1"}, {"PRELOAD_TEST_EARLY_DIR", dir}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "1 1 1 1\n");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    std::set<std::string> names;
    for (const auto &kv : c.names)
        names.insert(kv.second);
    EXPECT_TRUE(names.count(dir + "/main-stream.txt"));
    const record_kind &posix = kind_of(KORVANE_POSIX_MOD), &stdio = kind_of(KORVANE_STDIO_MOD);
    auto main_fd = counters_of(log, posix, dir + "/main-fd.txt", 0);
    EXPECT_EQ(main_fd["POSIX_OPENS"], 2);
    EXPECT_EQ(main_fd["POSIX_WRITES"], 1);
    EXPECT_EQ(main_fd["POSIX_READS"], 1);
    // main reads the early files back; their writing is not in the log.
    auto early_fd = counters_of(log, posix, dir + "/early-fd.txt", 0);
    EXPECT_EQ(early_fd["POSIX_OPENS"], 1);
    EXPECT_EQ(early_fd["POSIX_WRITES"], 0);
    EXPECT_EQ(early_fd["POSIX_BYTES_READ"], 6);
    EXPECT_TRUE(counters_of(log, stdio, dir + "/early-stream.txt", 0).empty());
    EXPECT_FALSE(counters_of(log, stdio, dir + "/main-stream.txt", 0).empty());
}

// With nothing excluded, the runtime's own files (its log, the command line
// it reads, the trigger file) must still not appear: their I/O, the MPI
// library's included, is never recorded.
TEST(PreloadedProcesses, TheRuntimesOwnIoIsNotRecorded)
{
    scratch dirs;
    const std::string dir = real_path(dirs.work), logs = real_path(dirs.logs);
    const std::string triggers = dirs.root + "/triggers";
    {
        std::ofstream out(triggers);
        out << "FILE \\.never$\n";
    }
    run_result r =
        run_launch(dirs, {2, true}, {program_path("mpiio_calls_plain"), dir, "--no-injection"},
                   with(kRecordTmp, {{"ZEV_TRIGGER_CONF_PATH", triggers}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    int own_files = 0;
    for (const auto &kv : c.names) {
        const std::string &name = kv.second;
        EXPECT_EQ(name.rfind(logs, 0), std::string::npos) << name;
        EXPECT_NE(name, real_path(triggers));
        EXPECT_NE(name, "/proc/self/cmdline");
        own_files += name.rfind(dir, 0) == 0;
    }
    EXPECT_GT(own_files, 0) << "the program's own files were not recorded";
}

// ---- modules switched off by the environment -----------------------------------

TEST(PreloadedModules, ASwitchedOffModulePassesItsCallsThrough)
{
    struct off_case {
        std::vector<std::string> run_options;
        env_list env;
        korvane_module_id off, on;
    };
    const off_case cases[] = {
        {{}, {{"KORVANE_DISABLE_MODULES", "stdio"}}, KORVANE_STDIO_MOD, KORVANE_MPIIO_MOD},
        {{"--disable", "MPI-IO"}, {}, KORVANE_MPIIO_MOD, KORVANE_STDIO_MOD},
        {{}, {{"KORVANE_DISABLE_MODULES", "POSIX, mpiio"}}, KORVANE_MPIIO_MOD, KORVANE_STDIO_MOD},
    };
    for (const off_case &c : cases) {
        SCOPED_TRACE(korvane_module_names[c.off]);
        scratch dirs;
        std::vector<std::string> argv = {KORVANE_MPIEXEC, "--oversubscribe", "-n", "2",
                                         KORVANE_RUN};
        argv.insert(argv.end(), c.run_options.begin(), c.run_options.end());
        argv.insert(argv.end(),
                    {program_path("mpiio_calls_plain"), real_path(dirs.work), "--no-injection"});
        run_result r = run_command(dirs, argv, with(kRecordTmp, c.env));
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::string log = r.single_log();
        ASSERT_NE(log, "") << r.describe();
        log_contents contents = read_log(log);
        ASSERT_TRUE(contents.ok) << contents.error;
        EXPECT_EQ(contents.mod_map[c.off].len, 0u);
        EXPECT_GT(contents.mod_map[c.on].len, 0u);
    }
}

// ---- threads ---------------------------------------------------------------------

// posix_threads (tests/mpi) built without the link line: eight threads on
// separate and shared descriptors through the preloaded entries. Counts are
// exact, and built with ThreadSanitizer (scripts/test) the run reports
// nothing.
class PreloadedThreads : public ::testing::TestWithParam<int>
{
};

TEST_P(PreloadedThreads, ConcurrentCallsRecordExactCounts)
{
    const int n = GetParam();
    constexpr int threads = 8, iters = 1000, churn = 200;
    scratch dirs;
    const std::string dir = real_path(dirs.work);
    std::vector<std::string> command = {program_path("posix_threads_plain")};
    env_list env = kRecordTmp;
    if (n > 0)
        command.push_back("--mpi");
    else
        env.push_back({"KORVANE_ENABLE_NONMPI", "1"});
    command.push_back(dir);
    run_result r = run_launch(dirs, {n, true}, command, env);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    const record_kind &posix = kind_of(KORVANE_POSIX_MOD);
    for (int rank = 0; rank < (n ? n : 1); rank++) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const int64_t rec_rank = n == 1 ? -1 : rank;
        const std::string suffix = "." + std::to_string(rank);
        auto shared = counters_of(log, posix, dir + "/shared" + suffix, rec_rank);
        EXPECT_EQ(shared["POSIX_OPENS"], 1 + threads);
        EXPECT_EQ(shared["POSIX_DUPS"], threads);
        EXPECT_EQ(shared["POSIX_WRITES"], 2 * threads * iters);
        EXPECT_EQ(shared["POSIX_BYTES_WRITTEN"], 16 * threads * iters);
        auto churned = counters_of(log, posix, dir + "/churn" + suffix, rec_rank);
        EXPECT_EQ(churned["POSIX_OPENS"], threads * churn);
        EXPECT_EQ(churned["POSIX_WRITES"], threads * churn);
        for (int t = 0; t < threads; t++) {
            auto own = counters_of(log, posix, dir + "/thread" + suffix + "." + std::to_string(t),
                                   rec_rank);
            EXPECT_EQ(own["POSIX_WRITES"], iters);
            EXPECT_EQ(own["POSIX_READS"], iters);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PreloadedThreads, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param ? "mpi" + std::to_string(info.param)
                                               : std::string("serial");
                         });
