// The tools against logs made to hurt them: a small log whose trace record
// holds millions of segments, a FIFO or a device given as a log, and names and
// metadata that try to forge report lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvane-log-print.h"
#include "korvane-merge.h"
#include "korvane-parser.h"
#include "korvane-posix-log-format.h"
#include "korvane-zev-logutils.h"
#include "korvane-zev-parser.h"
#include "tool-run.h"

using namespace korvane_test;
using tool_test::Rec;
using tool_test::Result;

namespace
{

struct ToolRun {
    int status = -1;   // exit status, or -1 when the tool did not exit
    int signal = 0;    // the signal that ended it
    long peak_kib = 0; // peak resident memory
    std::string err;   // its standard error
};

// Runs a tool as its own process (so that its peak memory is its own), its
// standard output thrown away. A tool that waits for input would hang the
// test: the alarm ends it after a minute instead, and the test fails on the
// signal.
// A memory limit (bytes of address space, 0 for none) makes a tool that
// tries to take more fail at once instead of swamping the machine.
ToolRun run_tool(const std::vector<std::string> &args, const TempDir &dir, rlim_t address_space = 0)
{
    const std::string err_path = dir.path("stderr.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        alarm(60);
        const struct rlimit limit = {address_space, address_space};
        if (address_space && setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolRun r;
    int wstatus = 0;
    struct rusage usage {
    };
    if (wait4(pid, &wstatus, 0, &usage) != pid) return r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.peak_kib = usage.ru_maxrss;
    r.err = read_file(err_path);
    return r;
}

const NameList names = {{1, "/scratch/big.dat"}};

// One POSIX trace record of `segments` write segments, all zero: megabytes
// of segments that compress to a log of a few kilobytes per megabyte.
Bytes trace_region(int64_t segments)
{
    Bytes rec(sizeof(zev_file_record), '\0');
    zev_file_record head{};
    head.base_rec.id = 1;
    head.write_count = segments;
    std::memcpy(&rec[0], &head, sizeof head);
    rec.append(static_cast<size_t>(segments) * sizeof(segment_info), '\0');
    return rec;
}

std::string trace_log(const TempDir &dir, int64_t segments)
{
    LogSpec spec;
    spec.job = job_region(make_job(1, 10, 20, 1, 7), "exe\next4\t/scratch");
    spec.names = name_region(names);
    spec.mods[ZEV_POSIX_MOD] = trace_region(segments);
    spec.mod_ver[ZEV_POSIX_MOD] = ZEV_POSIX_VER;
    std::string path = dir.path("big.korvane");
    write_file(path, build_log(spec));
    return path;
}

long file_kib(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : -1;
}

} // namespace

// 2^21 segments (64 MiB) stored in a log of about 64 KiB: every tool reads
// them in no more memory than a log without segments needs, plus a small
// multiple of the log's size and a little more; never the segments whole (they
// used to need one, and the parser two, copies of them). The baseline run
// keeps the bound true under the sanitizers too.
TEST(HostileLogs, ToolsStreamTraceSegmentsInBoundedMemory)
{
    TempDir dir;
    const int64_t segments = int64_t(1) << 21;
    const std::string log = trace_log(dir, segments);
    const long log_kib = file_kib(log);
    ASSERT_GT(log_kib, 0);
    ASSERT_LT(log_kib * 1024, segments * 32 / 100); // the hostile ratio
    TempDir small_dir;
    const std::string small = trace_log(small_dir, 0);

    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"parser", {KORVANE_PARSER_EXE, "LOG"}},
        {"trace parser", {KORVANE_ZEV_PARSER_EXE, "LOG"}},
        {"merge", {KORVANE_MERGE_EXE, "--output", "OUT", "LOG"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto args_for = [&](const std::string &in, const std::string &out) {
            std::vector<std::string> args = c.args;
            for (std::string &a : args)
                a = a == "LOG" ? in : a == "OUT" ? out : a;
            return args;
        };
        ToolRun base = run_tool(args_for(small, small_dir.path("merged.korvane")), small_dir);
        ASSERT_EQ(base.status, 0) << base.err;
        ToolRun r = run_tool(args_for(log, dir.path("merged.korvane")), dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.peak_kib, base.peak_kib + 8 * 1024 + 8 * log_kib)
            << "log of " << log_kib << " KiB, " << base.peak_kib << " KiB without segments";
    }

    // The merged log holds the same record, segments and all.
    tool_test::log_handle fd(korvane_log_open(dir.path("merged.korvane").c_str()));
    ASSERT_TRUE(fd);
    zev_file_record head;
    ASSERT_EQ(zev_log_get_trace_head(fd.get(), ZEV_POSIX_MOD, &head), 1);
    EXPECT_EQ(head.write_count, segments);
    std::vector<segment_info> piece(4096);
    for (int64_t left = segments; left > 0; left -= 4096)
        ASSERT_EQ(zev_log_get_segments(fd.get(), ZEV_POSIX_MOD, piece.data(), 4096), 0);
    EXPECT_EQ(zev_log_get_trace_head(fd.get(), ZEV_POSIX_MOD, &head), 0);
}

// What is not a regular file is refused at once: a FIFO used to block every
// tool for good, a device to feed it without end.
TEST(HostileLogs, OnlyRegularFilesAreReadAsLogs)
{
    TempDir dir;
    const std::string fifo = dir.path("fifo.korvane");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;
    } cases[] = {{"FIFO", fifo}, {"device", "/dev/zero"}, {"directory", dir.path("")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refused =
            "Error: korvane log file " + c.path + " is not a regular file.\n";
        for (const char *tool : {KORVANE_PARSER_EXE, KORVANE_ZEV_PARSER_EXE}) {
            ToolRun r = run_tool({tool, c.path}, dir);
            EXPECT_EQ(r.signal, 0) << tool;
            EXPECT_EQ(r.status, 255) << tool;
            EXPECT_EQ(r.err.substr(0, refused.size()), refused) << tool;
        }
        ToolRun r = run_tool({KORVANE_MERGE_EXE, "--output", dir.path("m.korvane"), c.path}, dir);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.substr(0, refused.size()), refused);
    }
}

TEST(HostileLogs, EscapingOfControlCharacters)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/plain/name.dat", "/plain/name.dat"},
        {"a\nb", "a\\nb"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"back\\slash", "back\\\\slash"},
        {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 passes as it is
        {"", ""},
    };
    for (const Case &c : cases) {
        char *escaped = korvane_escape_text(c.in.c_str());
        ASSERT_NE(escaped, nullptr);
        EXPECT_EQ(std::string(escaped), c.out);
        free(escaped);
        OutputCapture out(1);
        korvane_print_escaped(stdout, c.in.data(), c.in.size());
        fflush(stdout);
        EXPECT_EQ(out.finish(), c.out);
    }
    OutputCapture out(1);
    korvane_print_escaped(stdout, "a\0b", 3);
    fflush(stdout);
    EXPECT_EQ(out.finish(), "a\\x00b");
}

// A file name holding a newline and tabs used to print as extra counter
// lines, which the README's summing script added up; metadata values and
// mount entries could forge head lines the same way.
TEST(HostileLogs, NamesAndMetadataCannotForgeReportLines)
{
    TempDir dir;
    const std::string forged_name =
        "/scratch/x\tUNKNOWN\tUNKNOWN\nPOSIX\t0\t9\tPOSIX_BYTES_WRITTEN\t29000000000000\t/f";
    LogSpec spec;
    spec.job =
        job_region(make_job(1, 10, 20, 1, 7, "h=a\tb\x01\nk\x1b=v"), "exe\tforged\next4\t/scratch");
    spec.names = name_region({{1, forged_name}});
    spec.mods[KORVANE_POSIX_MOD] =
        Rec(KORVANE_POSIX_MOD, 1, 0).set(POSIX_BYTES_WRITTEN, 69).stored();
    spec.mod_ver[KORVANE_POSIX_MOD] = 4;
    spec.mods[ZEV_POSIX_MOD] = trace_region(1);
    spec.mod_ver[ZEV_POSIX_MOD] = ZEV_POSIX_VER;
    const std::string log = dir.path("forged.korvane");
    write_file(log, build_log(spec));

    Result r = tool_test::run(korvane_parser_main, {"korvane-parser", log});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every data line has exactly eight fields, and the counter sums to the
    // one record's value.
    long long sum = 0;
    for (const std::string &line : tool_test::split_lines(r.out)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        ASSERT_EQ(fields.size(), 8u) << line;
        if (fields[3] == "POSIX_BYTES_WRITTEN") sum += std::stoll(fields[4]);
    }
    EXPECT_EQ(sum, 69);
    EXPECT_NE(
        r.out.find("POSIX\t0\t1\tPOSIX_BYTES_WRITTEN\t69\t/scratch/x\\tUNKNOWN\\tUNKNOWN\\nPOSIX"
                   "\\t0\\t9\\tPOSIX_BYTES_WRITTEN\\t29000000000000\\t/f\t/scratch\text4\n"),
        std::string::npos);
    EXPECT_NE(r.out.find("# exe: exe\\tforged\n"), std::string::npos);
    EXPECT_NE(r.out.find("# metadata: h = a\\tb\\x01\n# metadata: k\\x1b = v\n"),
              std::string::npos);

    // The trace parser prints the same head, and the name of a trace escaped.
    Result z = tool_test::run(korvane_zev_parser_main, {"korvane-zev-parser", log});
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_NE(z.out.find("# exe: exe\\tforged\n"), std::string::npos);
    EXPECT_NE(z.out.find("# metadata: h = a\\tb\\x01\n"), std::string::npos);
    EXPECT_NE(z.out.find("# ZEV, file_id: 1, file_name: /scratch/x\\tUNKNOWN\\tUNKNOWN\\nPOSIX\\t0"
                         "\\t9\\tPOSIX_BYTES_WRITTEN\\t29000000000000\\t/f\n"),
              std::string::npos)
        << z.out;
}

namespace
{

// The sanitizers reserve terabytes of address space, so a limit on it would
// stop the tool before it starts; there the peak resident memory alone holds
// the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimits = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// A process log of rank `rank` in a job that claims nprocs processes: one
// POSIX record, a log of about a kilobyte whatever the count.
std::string process_log(const TempDir &dir, int64_t rank, int64_t nprocs)
{
    const std::string metadata = "rank=" + std::to_string(rank) + "\npartial=SIGTERM\n";
    LogSpec spec;
    spec.comp_type = KORVANE_NO_COMP;
    spec.partial_flag = 1u << KORVANE_POSIX_MOD;
    spec.job = job_region(make_job(1, 10, 20, nprocs, 7, metadata.c_str()), "exe\next4\t/");
    spec.names = name_region({{1, "/data/f"}});
    spec.mods[KORVANE_POSIX_MOD] =
        Rec(KORVANE_POSIX_MOD, 1, rank).set(POSIX_BYTES_WRITTEN, 1).stored();
    spec.mod_ver[KORVANE_POSIX_MOD] = 4;
    const std::string path = dir.path("job_rank" + std::to_string(rank) + ".korvane");
    write_file(path, build_log(spec));
    return path;
}

} // namespace

// A process log claiming 200,000,000 processes used to make --join hold one
// entry per missing rank (2.1 GB for a log of 1.5 KB). The join now costs
// what the logs given hold: it succeeds under a 256 MiB address-space limit
// and needs no more memory than the join of a job of two processes.
TEST(HostileLogs, JoinCostsWhatTheProcessLogsHoldNotTheDeclaredProcessCount)
{
    constexpr rlim_t kLimit = rlim_t(256) << 20;
    const rlim_t limit = kAddressSpaceLimits ? kLimit : 0;
    TempDir base_dir;
    ToolRun base = run_tool({KORVANE_MERGE_EXE, "--join", "--output", base_dir.path("job.korvane"),
                             process_log(base_dir, 0, 2)},
                            base_dir, limit);
    ASSERT_EQ(base.status, 0) << base.err;

    struct Case {
        const char *what;
        int64_t nprocs;
        std::vector<int64_t> ranks;
        std::string missing; // the joined log's missing_ranks line
    } cases[] = {
        {"one log of 200,000,000 processes", 200000000, {0}, "1-199999999"},
        {"the first and the last", 200000000, {0, 199999999}, "1-199999998"},
        {"the largest count", INT64_MAX, {5}, "0-4,6-9223372036854775806"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args = {KORVANE_MERGE_EXE, "--join", "--output",
                                         dir.path("job.korvane")};
        for (int64_t rank : c.ranks)
            args.push_back(process_log(dir, rank, c.nprocs));
        ToolRun r = run_tool(args, dir, limit);
        EXPECT_EQ(r.signal, 0);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Warning: " + std::to_string(c.nprocs - (int64_t)c.ranks.size()) +
                             " of the job's " + std::to_string(c.nprocs) +
                             " processes left no process log; their records are missing and "
                             "the files they shared are not reduced.\n");
        EXPECT_LT(r.peak_kib, base.peak_kib + 16 * 1024) << base.peak_kib << " KiB for two";
        tool_test::log_handle fd(korvane_log_open(dir.path("job.korvane").c_str()));
        ASSERT_TRUE(fd);
        korvane_job job;
        ASSERT_EQ(korvane_log_get_job(fd.get(), &job), 0);
        EXPECT_EQ(job.nprocs, c.nprocs);
        EXPECT_EQ(std::string(job.metadata), "partial=SIGTERM\nmissing_ranks=" + c.missing + "\n");
    }
}
