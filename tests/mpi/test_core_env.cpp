// The runtime's environment variables and serial programs, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string.h>
#include <unistd.h>

#include "korvane-hash.h"
#include "korvane-null-log-format.h"
#include "mpi-harness.h"
#include "null-records.h"

using namespace korvane_test;

namespace
{

// Counts the null records that one process left in a merged log. Records are matched on the rank
// in their base record, so the tests below can check each process's share on its own.
int count_rank_records(const std::vector<korvane_null_record> &recs, int64_t rank)
{
    int n = 0;
    for (const korvane_null_record &r : recs)
        if (r.base_rec.rank == rank) n++;
    return n;
}

TEST(CoreEnvironment, DisableDoesNothingAtAll)
{
    scratch dirs;
    // null_foo is a program that makes recordable calls, so the empty log directory and the silent
    // stderr show the variable at work rather than a run with nothing to record.
    run_result r = run_mpi(dirs, 2, "null_foo", {}, {{"KORVANE_DISABLE", ""}});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dirs.list().empty());
}

TEST(CoreEnvironment, JobIdAndHints)
{
    scratch dirs;
    // KORVANE_JOBID holds the name of another variable, not the id itself: the runtime looks up
    // MY_JOB and takes 4242 from it. The id must then turn up both in the log's file name and in
    // the job record.
    run_result r =
        run_mpi(dirs, 2, "mpi_plain", {},
                {{"KORVANE_JOBID", "MY_JOB"},
                 {"MY_JOB", "4242"},
                 {"KORVANE_LOGHINTS", "romio_cb_write=enable;;=x;novalue;cb_buffer_size="},
                 {"KORVANE_CLOCK", "monotonic"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    EXPECT_NE(log.find("_mpi_plain_id4242_"), std::string::npos) << log;
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.job.jobid, 4242);
    // Last, the host table: the job ran on this host alone.
    char host[256] = "";
    // The buffer starts zeroed and the call gets one byte less than its size, so the last byte
    // stays a terminator even if a long host name is cut off.
    gethostname(host, sizeof(host) - 1);
    // The string stops at the "*" so that each run below can append its own process count: "0*2"
    // for the first, "0*4" for the second.
    const std::string table = "hosts=" + std::string(host) + "\nrank_hosts=0*";
    // The hint string is recorded exactly as given, including the items with no key, no "=" or no
    // value. Which of them reach MPI is a separate question, covered by LogOpenedWithTheHints.
    EXPECT_EQ(c.metadata(), "lib_ver=3.2.1\nh=romio_cb_write=enable;;=x;novalue;cb_buffer_size=\n"
                            "clock=monotonic\n" +
                                table + "2\n");

    // No hints at all: no hints or version lines, only the clock's (here the
    // MPI library's, asked for by name), and the log is still written.
    scratch none;
    // The second run gets its own scratch, so that its log does not mix with the first one's. Both
    // r and c are reused from here on, and the earlier log's contents are gone.
    r = run_mpi(none, 4, "mpi_plain", {}, {{"KORVANE_LOGHINTS", ""}, {"KORVANE_CLOCK", "mpi"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();
    c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.metadata(), "clock=mpi\n" + table + "4\n");
    EXPECT_EQ(c.job.nprocs, 4);
}

// The info object the log is opened with: the hints as given, without the
// aggregator count under Open MPI, plus a 16 MiB collective buffer there
// unless the hints name a size or there are no hints at all.
TEST(CoreEnvironment, LogOpenedWithTheHints)
{
    // One setting of the variable with the hints expected at the open, listed per MPI
    // implementation. Both lists must be kept in sorted order, because the hints found are sorted
    // before they are compared.
    struct hint_case {
        const char *value; // KORVANE_LOGHINTS, nullptr: unset
        std::vector<std::string> open_mpi, other;
    };
    // With the variable unset the default hints apply. Other implementations get both of them;
    // under Open MPI cb_nodes=4 is dropped and cb_buffer_size=16777216 (16 * 1024 * 1024) is
    // added. In the second case the user's own 1048576 stands everywhere and nothing is added.
    const std::vector<hint_case> cases = {
        {nullptr,
         {"cb_buffer_size=16777216", "romio_no_indep_rw=true"},
         {"cb_nodes=4", "romio_no_indep_rw=true"}},
        {"cb_buffer_size=1048576;romio_cb_write=enable",
         {"cb_buffer_size=1048576", "romio_cb_write=enable"},
         {"cb_buffer_size=1048576", "romio_cb_write=enable"}},
        // An empty value is dropped like any other, so the default size applies.
        {"romio_cb_write=enable;cb_buffer_size=",
         {"cb_buffer_size=16777216", "romio_cb_write=enable"},
         {"romio_cb_write=enable"}},
        {"", {}, {}},
    };
    for (const hint_case &c : cases) {
        // Names the case in every failure message of this iteration, since all cases share the
        // same assertions.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        scratch dirs;
        // A null value has to be turned into the harness's unset marker first, as a std::string
        // cannot be built from a null pointer.
        run_result r = run_mpi(dirs, 2, "log_hints", {},
                               {{"KORVANE_LOGHINTS", c.value ? std::string(c.value) : unset}});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        ASSERT_NE(r.single_log(), "") << r.describe();
        std::istringstream out(r.out);
        std::string line, impl;
        // Starts at -1, so that output without an "opens" line fails the check for exactly one
        // open.
        int opens = -1;
        std::vector<std::string> hints;
        // The program reports one fact per line, each with a keyword in front. rfind(prefix, 0) ==
        // 0 matches at the start of the line only, and substr cuts the keyword off: "hint
        // cb_nodes=4" becomes "cb_nodes=4".
        while (std::getline(out, line)) {
            if (line.rfind("impl ", 0) == 0) impl = line.substr(5);
            if (line.rfind("opens ", 0) == 0) opens = std::stoi(line.substr(6));
            if (line.rfind("hint ", 0) == 0) hints.push_back(line.substr(5));
        }
        // Must stop the test here: an empty name would not equal "openmpi" and would quietly
        // select the list for other implementations.
        ASSERT_NE(impl, "") << r.describe();
        EXPECT_EQ(opens, 1) << r.describe();
        // The order in which the info object returns its keys is not part of what is tested.
        std::sort(hints.begin(), hints.end());
        EXPECT_EQ(hints, impl == "openmpi" ? c.open_mpi : c.other);
    }
}

TEST(CoreEnvironment, ExcludeDirsMessageComesFromRankZeroOnly)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 4, "mpi_plain", {}, {{"KORVANE_EXCLUDE_DIRS", "none"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    // Comparing the whole of stderr is what proves the single source: four processes run, and a
    // second one printing would repeat the line.
    EXPECT_EQ(r.err, "Korvane info: no system dirs will be excluded\n");
    log_contents c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    // The mount-type filter is off: the proc mount is in the table.
    bool proc = false;
    for (const mount_entry &m : c.mounts)
        proc = proc || m.type == "proc";
    EXPECT_TRUE(proc);

    // With a list instead of "none", the message repeats the list as it was given.
    scratch listed;
    r = run_mpi(listed, 2, "mpi_plain", {}, {{"KORVANE_EXCLUDE_DIRS", "/scratch/,/tmp/"}});
    EXPECT_EQ(r.err, "Korvane info: the following system dirs will be excluded: /scratch/,/tmp/\n");
}

TEST(CoreEnvironment, InternalTimingReport)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 2, "null_foo", {}, {{"KORVANE_INTERNAL_TIMING", ""}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    ASSERT_NE(r.single_log(), "");
    // Start-up's report, then shutdown's, with one line per module that some
    // process registered (the null module, and the stream module because the
    // program prints) between header_write and core_shutdown.
    std::vector<std::string> lines = lines_of(r.err);
    // Seven fixed lines, at least one module line and the closing core_shutdown line make nine.
    // The slice and the calls to front() and back() below rely on this minimum.
    ASSERT_GE(lines.size(), 9u) << r.describe();
    // The lines are compared by their beginnings only, because the times that follow the process
    // count differ from run to run.
    const char *const head[] = {"#korvane:<op>\t<nprocs>\t<time>", "korvane:init\t2\t",
                                "#korvane:<op>\t<nprocs>\t<time>", "korvane:log_open\t2\t",
                                "korvane:job_write\t2\t",          "korvane:hash_write\t2\t",
                                "korvane:header_write\t2\t"};
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(lines[i].rfind(head[i], 0), 0u) << lines[i];
    // Whatever lies between the seven fixed lines and the last one belongs to modules. Their
    // number is left open; the null module has to come first.
    std::vector<std::string> modules(lines.begin() + 7, lines.end() - 1);
    EXPECT_EQ(lines.back().rfind("korvane:core_shutdown\t2\t", 0), 0u) << lines.back();
    EXPECT_EQ(modules.front().rfind("korvane:NULL_shutdown\t2\t", 0), 0u) << r.describe();
    for (const std::string &line : modules)
        EXPECT_TRUE(std::regex_match(line, std::regex("korvane:[A-Z/_-]+_shutdown\t2\t.*")))
            << line;
    // Lines starting with "#" are column headings. Each of the others has to end in a tab and a
    // time with six decimals.
    for (const std::string &line : lines) {
        if (line[0] != '#') {
            EXPECT_TRUE(std::regex_match(line, std::regex(".*\t[0-9]+\\.[0-9]{6}"))) << line;
        }
    }
}

TEST(CoreEnvironment, ExhaustedPoolOrNameBufferMarksPartial)
{
    scratch dirs;
    // 1048 bytes: 21 null records per process.
    run_result r = run_mpi(dirs, 2, "null_foo", {"--unique", "30"}, {{"KORVANE_MODMEM", "0.001"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    log_contents c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    // The flag is a bit mask with one bit per module id. Testing for equality also shows that no
    // other module, such as the stream module, was marked.
    EXPECT_EQ(c.partial_flag, 1 << KORVANE_NULL_MOD);
    std::vector<korvane_null_record> recs = null_records(r.single_log());
    // With enough memory the counts would differ: 5 common names + /all-but-last + 30 unique ones
    // = 36 on rank 0, and 35 on rank 1, the last rank. The pool cuts both to 21.
    EXPECT_EQ(count_rank_records(recs, 0), 21);
    EXPECT_EQ(count_rank_records(recs, 1), 21);
    ASSERT_NE(find_record(recs, "/shared/file", 1), nullptr);
    // This is the first name the program calls, so it has its record before the pool runs out, and
    // its count must be complete although later names were turned away.
    EXPECT_EQ(find_record(recs, "/shared/file", 1)->counters[NULL_FOOS], 3);

    // 60 names of 4000 characters per process do not fit in the 204800-byte
    // name buffer: 51 do (4009 bytes each, after the standard names).
    scratch names;
    r = run_mpi(names, 2, "null_foo", {"--long", "60"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    // The name buffer is what filled up here, yet the mark goes to the module whose names found no
    // room.
    EXPECT_EQ(c.partial_flag, 1 << KORVANE_NULL_MOD);
    recs = null_records(r.single_log());
    int long_names = 0;
    for (const auto &kv : c.names)
        if (kv.second.rfind("/long/", 0) == 0) long_names++;
    // 51 * 4009 = 204459 bytes fit in 204800, while a 52nd name would need 208468. The names are
    // counted in a map keyed by id, so reaching 102 also takes different long names on the two
    // ranks.
    EXPECT_EQ(long_names, 2 * 51);
    // Rank 0 has 5 common names and /all-but-last, then the 51 long ones. A call whose name did
    // not fit leaves no record either.
    EXPECT_EQ(count_rank_records(recs, 0), 6 + 51);
}

// One process out of memory marks the whole log's module data as partial.
TEST(CoreEnvironment, PartialOnOneProcessMarksTheLog)
{
    scratch dirs;
    run_result r =
        run_mpi(dirs, 4, "null_foo", {"--unique", "30", "--rank-env", "2", "KORVANE_MODMEM=0.001"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    log_contents c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.partial_flag, 1 << KORVANE_NULL_MOD);
    std::vector<korvane_null_record> recs = null_records(r.single_log());
    // Ranks 0 and 3 are complete at 5 + 1 + 30 = 36 and 5 + 30 = 35, the last rank having no
    // /all-but-last. Only rank 2's records are cut, though the flag covers the whole log.
    EXPECT_EQ(count_rank_records(recs, 0), 36);
    EXPECT_EQ(count_rank_records(recs, 2), 21);
    EXPECT_EQ(count_rank_records(recs, 3), 35);
}

// A module that some processes never registered: its region holds the pieces
// of the others, and names that one process lacks are nobody's shared name.
TEST(CoreEnvironment, ModuleRegisteredOnSomeProcessesOnly)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 4, "null_foo", {"--skip-rank", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string log = r.single_log();
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    raw_region_data null_region =
        raw_region(log, c.mod_map[KORVANE_NULL_MOD].off, c.mod_map[KORVANE_NULL_MOD].len);
    // Each process that has the module adds one compressed stream to its region, so three streams
    // mean that rank 2 added none, not even an empty one.
    EXPECT_EQ(null_region.streams, 3);
    std::vector<korvane_null_record> recs = null_records(log);
    EXPECT_EQ(count_rank_records(recs, 2), 0);
    // Rank 3 is the last rank and does without /all-but-last, which leaves the 5 common names.
    EXPECT_EQ(count_rank_records(recs, 3), 5);
    // Counted in the raw name records, because the parsed map holds one entry per id and would
    // hide repeated copies.
    int shared_names = 0;
    for (const auto &rec :
         parse_name_records(raw_region(log, c.name_map.off, c.name_map.len).bytes))
        if (rec.second == "/shared/file") shared_names++;
    // A name known to every process is written once, by rank 0. Rank 2 does not have this one, so
    // each of the other three writes its own copy.
    EXPECT_EQ(shared_names, 3);
}

TEST(CoreEnvironment, DisabledSharedReductionStillWritesSharedNamesOnce)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 4, "null_foo", {}, {{"KORVANE_DISABLE_SHARED_REDUCTION", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    log_contents c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    raw_region_data names = raw_region(r.single_log(), c.name_map.off, c.name_map.len);
    int shared = 0;
    for (const auto &rec : parse_name_records(names.bytes))
        if (rec.second == "/shared/file") shared++;
    EXPECT_EQ(shared, 1);
    // Five common names on each of 4 ranks plus /all-but-last on three of them: 23 records. The
    // shared file keeps one record per process.
    EXPECT_EQ((int)null_records(r.single_log()).size(), 4 * 5 + 3);
}

TEST(CoreStartUp, InitThreadAndInitWithoutArguments)
{
    for (const char *how : {"--init-thread", "--init-null"}) {
        scratch dirs;
        run_result r = run_mpi(dirs, 2, "null_foo", {how});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        log_contents c = read_log(r.single_log());
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.job.nprocs, 2);
        // Without arguments passed to MPI_Init the command line comes from /proc/self/cmdline,
        // where each argument ends in a null byte. The trailing space tells that source from the
        // arguments handed to MPI_Init_thread.
        if (std::string(how) == "--init-null") {
            EXPECT_EQ(c.exe, program_path("null_foo") + " --init-null ")
                << "from /proc/self/cmdline";
        } else {
            EXPECT_EQ(c.exe, program_path("null_foo") + " --init-thread");
        }
        // Five common names on both ranks and /all-but-last on rank 0 make 11, the same as after a
        // plain MPI_Init.
        EXPECT_EQ(null_records(r.single_log()).size(), 2u * 5 + 1);
    }
}

TEST(CoreStartUp, CallsAfterFinalizeAreNotRecorded)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 2, "null_foo", {"--after-finalize"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    log_contents c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    // The log is already written when the late call comes, so its name must be absent. The single
    // file checked next shows that the call did not start a second log.
    EXPECT_EQ(c.names.count(id_of("/after")), 0u);
    EXPECT_EQ(dirs.list().size(), 1u);
}

// With KORVANE_ENABLE_NONMPI an MPI program's processes each used to start
// a serial core before MPI_Init and write a serial log of their own: the job
// now gets its one log, as without the variable.
TEST(CoreStartUp, NonMpiModeInAnMpiProgram)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 2, "null_foo", {}, {{"KORVANE_ENABLE_NONMPI", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.job.nprocs, 2);
    std::vector<korvane_null_record> recs = null_records(log);
    EXPECT_NE(find_record(recs, "/shared/file", 0), nullptr); // both processes in one log
    EXPECT_NE(find_record(recs, "/rank/1", 1), nullptr);
}

// The static archive works like the shared library, including the start-up
// hook of serial mode, which only a whole-archive link keeps.
TEST(StaticLink, MpiAndSerialModes)
{
    scratch dirs;
    run_result r = run_mpi(dirs, 2, "static_foo");
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::vector<korvane_null_record> recs = null_records(r.single_log());
    // Two records from each of the two ranks: the shared name and the rank's own.
    ASSERT_EQ(recs.size(), 4u) << r.describe();
    EXPECT_NE(find_record(recs, "/static/shared", 1), nullptr);
    EXPECT_NE(find_record(recs, "/static/1", 1), nullptr);

    scratch serial;
    // The same binary runs here without mpiexec, so its log depends on the start-up hook being
    // linked in.
    r = run_serial(serial, "static_foo", {}, {{"KORVANE_ENABLE_NONMPI", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    log_contents c = read_log(r.single_log());
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.exe, program_path("static_foo") + " ") << "serial start-up reads the command line";
    EXPECT_EQ(null_records(r.single_log()).size(), 2u);
}

TEST(SerialProgram, NoLogWithoutEnableNonMpi)
{
    scratch dirs;
    run_result r = run_serial(dirs, "serial_foo");
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    // The program's own output is checked as well, to show that the run got to its end and that
    // linking with the runtime did not disturb it.
    EXPECT_EQ(r.out, "serial done\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dirs.list().empty());
}

TEST(SerialProgram, LogAtExit)
{
    scratch dirs;
    run_result r = run_serial(dirs, "serial_foo", {}, {{"KORVANE_ENABLE_NONMPI", ""}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "serial done\n");
    EXPECT_EQ(r.err, "");
    const std::string log = r.single_log();
    ASSERT_NE(log, "") << r.describe();
    EXPECT_NE(log.find("_serial_foo_id"), std::string::npos);
    log_contents c = read_log(log);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.job.nprocs, 1);
    EXPECT_EQ(c.exe.back(), ' ') << "serial start-up reads /proc/self/cmdline";
    EXPECT_EQ(c.exe, program_path("serial_foo") + " ");
    std::vector<korvane_null_record> recs = null_records(log);
    ASSERT_EQ(recs.size(), 2u);
    // Records may be taken by index because a process's records are stored in the order of their
    // first successful calls: /serial/a, then /serial/b.
    EXPECT_EQ(recs[0].base_rec.id, id_of("/serial/a"));
    EXPECT_EQ(recs[0].counters[NULL_FOOS], 2);
    EXPECT_EQ(recs[0].counters[NULL_FOO_MAX_DAT], 5);
    EXPECT_EQ(recs[1].counters[NULL_FOO_MAX_DAT], 2);
    EXPECT_EQ(c.names[id_of("/serial/a")], "/serial/a");
    EXPECT_EQ(c.names[id_of("/serial/b")], "/serial/b");
}

// A forked child inherits the parent's records: it used to write a second
// log repeating them at its exit. It writes a log of its own calls instead.
TEST(SerialProgram, AForkedChildWritesItsOwnLogOnly)
{
    scratch dirs;
    run_result r = run_serial(dirs, "serial_foo", {"--fork"}, {{"KORVANE_ENABLE_NONMPI", ""}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::vector<std::string> logs;
    // Both logs are needed with their full paths, so the directory is read here. Skipping names
    // that start with a dot leaves out "." and "..".
    DIR *d = opendir(dirs.logs.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') logs.push_back(dirs.logs + "/" + e->d_name);
    closedir(d);
    ASSERT_EQ(logs.size(), 2u) << r.describe();
    std::vector<korvane_null_record> first = null_records(logs[0]), second = null_records(logs[1]);
    // readdir gives no particular order, so the logs are told apart by size: the parent's holds
    // two records, the child's one. If neither holds two, the assertions on the sizes end the
    // test.
    const std::vector<korvane_null_record> &parent = first.size() == 2 ? first : second;
    const std::vector<korvane_null_record> &child = first.size() == 2 ? second : first;
    ASSERT_EQ(parent.size(), 2u);
    ASSERT_EQ(child.size(), 1u);
    // The separation is checked both ways: the child's call must not show up in the parent's log,
    // and the child's single record must be its own call, not an inherited one.
    EXPECT_EQ(find_record(parent, "/child", 0), nullptr);
    const korvane_null_record *a = find_record(parent, "/serial/a", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->counters[NULL_FOOS], 2);
    const korvane_null_record *own = find_record(child, "/child", 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->counters[NULL_FOOS], 1);
}

TEST(SerialProgram, EightThreadsCountExactly)
{
    scratch dirs;
    const int threads = 8, calls = 20000;
    run_result r = run_serial(dirs, "serial_foo",
                              {"--threads", std::to_string(threads), std::to_string(calls)},
                              {{"KORVANE_ENABLE_NONMPI", "1"}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::vector<korvane_null_record> recs = null_records(r.single_log());
    // One record for the name that all threads call and one for each thread's own name: 8 + 1 = 9.
    ASSERT_EQ((int)recs.size(), threads + 1);
    const korvane_null_record *all = find_record(recs, "/threads/all", 0);
    ASSERT_NE(all, nullptr);
    // 8 * 20000 = 160000 calls on one record. An update lost between two threads would leave the
    // count lower, so nothing short of equality will do.
    EXPECT_EQ(all->counters[NULL_FOOS], threads * calls);
    EXPECT_EQ(all->counters[NULL_FOO_MAX_DAT], threads);
    for (int t = 1; t <= threads; t++) {
        const korvane_null_record *own = find_record(recs, "/threads/" + std::to_string(t), 0);
        ASSERT_NE(own, nullptr) << t;
        EXPECT_EQ(own->counters[NULL_FOOS], calls);
    }
}

} // namespace
