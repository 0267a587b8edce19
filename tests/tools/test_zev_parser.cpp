// The trace parser, run in-process on logs built here: the report compared
// line for line, in both byte orders and with bzip2, and its exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "korvane-zev-parser.h"
#include "util/log-fixture.h"
#include "util/variable-records.h"

using namespace korvane_test;

namespace
{

// Tests here build a log in a temporary directory, run the parser's main on it and compare what
// reaches stdout and stderr, or call one of the parser's helper functions directly. log_spec turns
// LogOptions into a LogSpec; a test may then damage or replace a region before write_log builds
// the file and fills the LogLayout. The expected report is joined from summary, regions, mounts
// and traces. Those texts and the record builders describe the same data twice, so a change on one
// side needs the matching change on the other.
const int64_t MiB = 1048576;

// ctime's text depends on the time zone; the expected texts are in UTC.
class ZevParser : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The third argument overwrites a TZ already in the environment, and tzset makes the C
        // library read it, so 1700000000 prints as 22:13:20 wherever the test runs.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// What one run returned and wrote. run fills it by position, so the order status, out, err must
// stay.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Calls the parser's main in this process, with args[0] as the program name. args is taken by
// value because main gets writable pointers into these strings, which have to live until it
// returns.
Result run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // argv ends with a null pointer as it does for a real main; argc is args.size() and does not
    // count it.
    argv.push_back(nullptr);
    // 2 is stderr and 1 is stdout. The captures are finished in the reverse order of their start,
    // once main has returned.
    OutputCapture err(2);
    OutputCapture out(1);
    int status = korvane_zev_parser_main(static_cast<int>(args.size()), argv.data());
    std::string o = out.finish();
    return {status, o, err.finish()};
}

// The job of most logs here.
const char metadata[] = "lib_ver=3.2.1\n"
                        "hints=romio_cb_read=enable;cb_nodes=4\n"
                        "\n"
                        "noequals\n"
                        "=emptykey\n"
                        "k=\n";
// The first line is the command, each further line a file system type, a tab and a mount point.
// The report lists the mounts in another order, see mounts.
const char exe_and_mounts[] = "/usr/bin/app -n 4\nlustre\t/lus\next4\t/\nnfs\t/home/user";

// The ids that trace records refer to. Id 99, used in posix_traces, has no entry here, so its
// record is reported with the name (null) and an unknown mount.
const NameList names = {{1, "/lus/scratch/out.dat"},
                        {2, "/home/user/in.dat"},
                        {3, "/home/username/x"}, // a sibling that begins like /home/user
                        {4, "/tmp/a"}};

// Four records, reported in the order they are joined here: a file on Lustre, one on NFS, an id
// without a name and a record without segments. traces holds the text they must give.
Bytes posix_traces(bool swapped)
{
    TraceSpec a;
    a.id = 1;
    a.rank = 0;
    a.hostname = "nid001";
    // A segment is offset, length, start and end time. The second write covers MiB 3, 4 and 5 of
    // the file, which are stripes 3, 0 and 1 of the layout in lustre_records, so its row must list
    // OSTs 13, 10 and 11.
    a.writes = {{0, MiB, 0.1, 0.2}, {3 * MiB, 3 * MiB, 0.3, 0.5}};
    // Offset 1048586 lies 10 bytes into the second stripe and the read is 100 bytes long, so it
    // touches OST 11 alone.
    a.reads = {{MiB + 10, 100, 0.6, 0.61}};
    TraceSpec b;
    b.id = 2;
    b.rank = 1;
    b.hostname = "nid002";
    b.writes = {{0, 10, 1.0, 1.5}};
    TraceSpec unnamed;
    unnamed.id = 99;
    unnamed.rank = 1;
    unnamed.hostname = "nid002";
    unnamed.reads = {{5, 5, 2.0, 2.5}};
    // Has neither reads nor writes, so the report shows zero counts and a heading without rows.
    // RecordThatFailsToParseEndsWithStatus255 needs this record to be the last one.
    TraceSpec sibling;
    sibling.id = 3;
    sibling.rank = 0;
    sibling.hostname = "nid001";
    return trace_bytes(a, swapped) + trace_bytes(b, swapped) + trace_bytes(unnamed, swapped) +
           trace_bytes(sibling, swapped);
}

// File 1 is on Lustre here as well, but the expected MPI-IO section has no stripe lines and no OST
// column for it; only the POSIX section does.
Bytes mpiio_traces(bool swapped)
{
    TraceSpec a;
    a.id = 1;
    a.rank = 0;
    a.hostname = "nid001";
    a.writes = {{0, 4 * MiB, 0.1, 0.9}};
    TraceSpec tmp;
    tmp.id = 4;
    tmp.rank = 2;
    tmp.hostname = "nid003";
    tmp.reads = {{100, 200, 3.25, 3.5}};
    return trace_bytes(a, swapped) + trace_bytes(tmp, swapped);
}

Bytes lustre_records(bool swapped)
{
    LustreSpec l;
    l.id = 1;
    l.rank = -1;
    // The stripe count of 4 in the report matches the number of ost_ids, not this value.
    l.osts = 16;
    l.mdts = 1;
    l.stripe_offset = 10;
    l.stripe_size = MiB;
    // The expected rows place an offset on ost_ids[(offset / stripe_size) % 4]. Offset 4194304
    // gives 4 % 4 = 0, which is OST 10.
    l.ost_ids = {10, 11, 12, 13};
    // A second record of the same file (another rank) is redundant.
    LustreSpec again = l;
    again.rank = 3;
    return lustre_bytes(l, swapped) + lustre_bytes(again, swapped);
}

// What the tests vary in a log. With the defaults the report matches the fixed texts below; a test
// that changes start or end cannot compare with summary and has to search for single lines.
struct LogOptions {
    bool swapped = false;
    int comp_type = KORVANE_ZLIB_COMP;
    std::string version = "3.21";
    // Both ends count towards the run time: 1700000099 - 1700000000 + 1 = 100, the value in
    // summary.
    int64_t start = 1700000000, end = 1700000099;
    bool traces = true;
    // Bit n marks the data of module n as incomplete.
    uint32_t partial_flag = 0;
};

// Describes the default log. The regions are encoded to bytes here, so o.swapped has to be passed
// to each builder as well as set in spec, or the log would mix byte orders. The result is plain
// data that a test can still alter before write_log.
LogSpec log_spec(const LogOptions &o)
{
    LogSpec spec;
    spec.version = o.version;
    spec.swapped = o.swapped;
    spec.comp_type = o.comp_type;
    spec.partial_flag = o.partial_flag;
    spec.job =
        job_region(make_job(1000, o.start, o.end, 4, 4242, metadata), exe_and_mounts, o.swapped);
    spec.names = name_region(names, o.swapped);
    spec.mods[KORVANE_LUSTRE_MOD] = lustre_records(o.swapped);
    spec.mod_ver[KORVANE_LUSTRE_MOD] = 1;
    // Only the trace modules are optional. The Lustre record stays, so a log without traces still
    // has a module region to list.
    if (o.traces) {
        spec.mods[ZEV_POSIX_MOD] = posix_traces(o.swapped);
        spec.mod_ver[ZEV_POSIX_MOD] = 1;
        spec.mods[ZEV_MPIIO_MOD] = mpiio_traces(o.swapped);
        spec.mod_ver[ZEV_MPIIO_MOD] = 2;
    }
    return spec;
}

// The file name is fixed, so a test that makes several logs in one directory must run the parser
// on each before it writes the next. layout receives the region sizes that regions needs; it may
// be null where they are not compared.
std::string write_log(const TempDir &dir, const LogSpec &spec, LogLayout *layout)
{
    std::string path = dir.path("job.korvane");
    write_file(path, build_log(spec, layout));
    return path;
}

// The opening of the report for the default job; only the version and the compression name vary.
// Of the metadata, the blank line and noequals leave no trace, while an entry with an empty key or
// an empty value is still printed.
std::string summary(const char *version, const char *comp)
{
    return std::string("# korvane log version: ") + version + "\n# compression method: " + comp +
           "\n"
           "# exe: /usr/bin/app -n 4\n"
           "# uid: 1000\n"
           "# jobid: 4242\n"
           "# start_time: 1700000000\n"
           "# start_time_asci: Tue Nov 14 22:13:20 2023\n"
           "# end_time: 1700000099\n"
           "# end_time_asci: Tue Nov 14 22:14:59 2023\n"
           "# nprocs: 4\n"
           "# run time: 100\n"
           "# metadata: lib_ver = 3.2.1\n"
           "# metadata: hints = romio_cb_read=enable;cb_nodes=4\n"
           "# metadata:  = emptykey\n"
           "# metadata: k = \n";
}

// The stored lengths are taken from layout, as they depend on the compression, so write_log must
// have filled it first. The module versions come from spec.
std::string regions(const LogLayout &layout, const LogSpec &spec)
{
    std::string out = "\n# log file regions\n"
                      "# -------------------------------------------------------\n"
                      "# header: 360 bytes (uncompressed)\n"
                      "# job data: " +
                      std::to_string(layout.job.len) +
                      " bytes (compressed)\n"
                      "# record table: " +
                      std::to_string(layout.names.len) + " bytes (compressed)\n";
    // Indexed by module id, so the order of the names must follow the ids.
    const char *module_names[] = {"NULL", "POSIX",  "MPI-IO", "H5F",       "H5D",       "PNETCDF",
                                  "BG/Q", "LUSTRE", "STDIO",  "ZEV_POSIX", "ZEV_MPIIO", "MDHIM"};
    // The bound is the number of names above. A module without data has length 0 and gets no line.
    for (int i = 0; i < 12; i++)
        if (layout.mods[i].len)
            out += std::string("# ") + module_names[i] +
                   " module: " + std::to_string(layout.mods[i].len) +
                   " bytes (compressed), ver=" + std::to_string(spec.mod_ver[i]) + "\n";
    return out;
}

// Longest mount point first, with lengths 10, 4 and 1, although exe_and_mounts gives them as /lus,
// / and /home/user. In the last line the escape is a tab and the type is ext4.
const char mounts[] = "\n# mounted file systems (mount point and fs type)\n"
                      "# -------------------------------------------------------\n"
                      "# mount entry:\t/home/user\tnfs\n"
                      "# mount entry:\t/lus\tlustre\n"
                      "# mount entry:\t/\text4\n";

// Has no newline of its own, because traces appends either the OST column title or just the line
// end.
const char heading[] =
    "# Module    Rank  Wt/Rd  Segment          Offset       Length    Start(s)      End(s)";
const char banner[] = "# ***************************************************\n";

// Both module sections. posix_warning goes between the POSIX banner and its first record and is
// empty for complete data. Segment numbers start again at 0 for the reads of a record.
// /home/username/x must be on /, as /home/user is no parent directory of it.
std::string traces(const std::string &posix_warning = "")
{
    return std::string("\n") + banner + "# ZEV_POSIX module data\n" + banner + posix_warning +
           "\n# ZEV, file_id: 1, file_name: /lus/scratch/out.dat\n"
           "# ZEV, rank: 0, hostname: nid001\n"
           "# ZEV, write_count: 2, read_count: 1\n"
           "# ZEV, mnt_pt: /lus, fs_type: lustre\n"
           "# ZEV, Lustre stripe_size: 1048576, Lustre stripe_count: 4\n"
           "# ZEV, Lustre OST obdidx: 10 11 12 13\n" +
           heading +
           "  [OST]\n"
           " X_POSIX       0  write        0               0         1048576      0.1000      "
           "0.2000  [ 10]\n"
           " X_POSIX       0  write        1         3145728         3145728      0.3000      "
           "0.5000  [ 13]  [ 10]  [ 11]\n"
           " X_POSIX       0   read        0         1048586             100      0.6000      "
           "0.6100  [ 11]\n"
           "\n# ZEV, file_id: 2, file_name: /home/user/in.dat\n"
           "# ZEV, rank: 1, hostname: nid002\n"
           "# ZEV, write_count: 1, read_count: 0\n"
           "# ZEV, mnt_pt: /home/user, fs_type: nfs\n" +
           heading +
           "\n"
           " X_POSIX       1  write        0               0              10      1.0000      "
           "1.5000\n"
           "\n# ZEV, file_id: 99, file_name: (null)\n"
           "# ZEV, rank: 1, hostname: nid002\n"
           "# ZEV, write_count: 0, read_count: 1\n"
           "# ZEV, mnt_pt: UNKNOWN, fs_type: UNKNOWN\n" +
           heading +
           "\n"
           " X_POSIX       1   read        0               5               5      2.0000      "
           "2.5000\n"
           "\n# ZEV, file_id: 3, file_name: /home/username/x\n"
           "# ZEV, rank: 0, hostname: nid001\n"
           "# ZEV, write_count: 0, read_count: 0\n"
           "# ZEV, mnt_pt: /, fs_type: ext4\n" +
           heading + "\n" + "\n" + banner + "# ZEV_MPIIO module data\n" + banner +
           "\n# ZEV, file_id: 1, file_name: /lus/scratch/out.dat\n"
           "# ZEV, rank: 0, hostname: nid001\n"
           "# ZEV, write_count: 1, read_count: 0\n"
           "# ZEV, mnt_pt: /lus, fs_type: lustre\n" +
           heading +
           "\n"
           " X_MPIIO       0  write        0               0         4194304      0.1000      "
           "0.9000\n"
           "\n# ZEV, file_id: 4, file_name: /tmp/a\n"
           "# ZEV, rank: 2, hostname: nid003\n"
           "# ZEV, write_count: 0, read_count: 1\n"
           "# ZEV, mnt_pt: /, fs_type: ext4\n" +
           heading +
           "\n"
           " X_MPIIO       2   read        0             100             200      3.2500      "
           "3.5000\n";
}

// Compares line by line, so a failure names the first line that differs.
void expect_lines(const std::string &actual, const std::string &expected)
{
    // Text after the last newline becomes a marked line, so a report that lacks its final newline
    // differs from one that has it: a, newline, b gives the lines "a" and "b (no newline)".
    auto split = [](const std::string &s) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(s.substr(start, nl - start));
        if (start < s.size()) lines.push_back(s.substr(start) + " (no newline)");
        return lines;
    };
    std::vector<std::string> a = split(actual), e = split(expected);
    // ASSERT_EQ leaves this function at the first difference, not the test that called it.
    for (size_t i = 0; i < a.size() && i < e.size(); i++)
        ASSERT_EQ(a[i], e[i]) << "line " << i + 1;
    // Catches the case the loop cannot see, where one text ends early and the other goes on.
    EXPECT_EQ(a.size(), e.size());
}

// The way a log is stored must not show in the report: between the cases the expected text changes
// only in the compression name and the region sizes.
TEST_F(ZevParser, FullReportInEveryByteOrderAndCompression)
{
    struct Case {
        const char *what;
        bool swapped;
        int comp_type;
        const char *comp_name;
    } cases[] = {
        {"zlib, host order", false, KORVANE_ZLIB_COMP, "ZLIB"},
        {"zlib, other byte order", true, KORVANE_ZLIB_COMP, "ZLIB"},
        {"bzip2", false, KORVANE_BZIP2_COMP, "BZIP2"},
        {"bzip2, other byte order", true, KORVANE_BZIP2_COMP, "BZIP2"},
        {"uncompressed", false, KORVANE_NO_COMP, "NONE"},
    };
    for (const Case &c : cases) {
        // Adds the name of the case to a failure message, since the cases share the checks below.
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogOptions o;
        o.swapped = c.swapped;
        o.comp_type = c.comp_type;
        LogSpec spec = log_spec(o);
        LogLayout layout;
        std::string path = write_log(dir, spec, &layout);
        Result r = run({"korvane-zev-parser", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_lines(r.out,
                     summary("3.21", c.comp_name) + regions(layout, spec) + mounts + traces());
    }
}

// A Lustre region alone is not trace data. The parser still prints the opening parts, adds a note
// on stdout and ends with status 0.
TEST_F(ZevParser, LogWithoutTraceDataEndsAfterTheMounts)
{
    TempDir dir;
    LogOptions o;
    o.traces = false;
    LogSpec spec = log_spec(o);
    LogLayout layout;
    std::string path = write_log(dir, spec, &layout);
    Result r = run({"korvane-zev-parser", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_lines(r.out, summary("3.21", "ZLIB") + regions(layout, spec) + mounts +
                            "\n# no ZEV module data available for this Korvane log.\n");
}

// Two separate warnings in one run: the one for the version comes before the whole report, the one
// for incomplete data inside the ZEV_POSIX section. Neither changes the status.
TEST_F(ZevParser, VersionWarningsAndPartialData)
{
    TempDir dir;
    LogOptions o;
    o.version = "3.20";
    // ZEV_POSIX stands at index 9 in the table of regions, so the flag is 1 << 9 = 512. The MPI-IO
    // section must stay without a warning.
    o.partial_flag = 1u << ZEV_POSIX_MOD;
    LogSpec spec = log_spec(o);
    LogLayout layout;
    std::string path = write_log(dir, spec, &layout);
    Result r = run({"korvane-zev-parser", path});
    EXPECT_EQ(r.status, 0);
    expect_lines(r.out,
                 "# WARNING: Korvane logs generated by runtime version 3.2.0 likely exhibit some "
                 "corruption in counter values.\n"
                 "#          This bug clearly results in bogus values for some COMMON_ACCESS "
                 "counters (POSIX, MPIIO, H5 modules),\n"
                 "#          but preceding data may also be corrupted.\n" +
                     summary("3.20", "ZLIB") + regions(layout, spec) + mounts +
                     traces("\n# *WARNING*: The ZEV_POSIX module contains incomplete data!\n"
                            "#            This happens when a module runs out of\n"
                            "#            memory to store new record data.\n"));
}

// The log of a run cut short says so instead of blaming memory.
TEST_F(ZevParser, APartialProcessLogSaysTheRunWasCutShort)
{
    TempDir dir;
    LogOptions o;
    o.partial_flag = 1u << ZEV_POSIX_MOD;
    LogSpec spec = log_spec(o);
    // Replaces the job region made by log_spec, because the text of the warning depends on the
    // partial entry in the metadata; its value, MPI_Abort, appears in the message. With the
    // default metadata the same flag gives the text about memory.
    spec.job = job_region(make_job(1000, o.start, o.end, 4, 4242, "rank=1\npartial=MPI_Abort\n"),
                          exe_and_mounts, o.swapped);
    Result r = run({"korvane-zev-parser", write_log(dir, spec, nullptr)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n# *WARNING*: The ZEV_POSIX module contains incomplete data!\n"
                         "#            The run was cut short (MPI_Abort): each process wrote\n"
                         "#            what it had recorded until then.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("runs out of"), std::string::npos);
}

// The run time is end - start + 1, so 100 to 160 gives 61 and equal times give 1. An end one
// second before the start gives 0.
TEST_F(ZevParser, RunTimeCountsBothEndsAndNeverGoesNegative)
{
    struct Case {
        int64_t start, end;
        const char *line;
    } cases[] = {
        {100, 100, "# run time: 1\n"},
        {100, 99, "# run time: 0\n"},
        {100, 160, "# run time: 61\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        LogOptions o;
        o.start = c.start;
        o.end = c.end;
        LogLayout layout;
        Result r = run({"korvane-zev-parser", write_log(dir, log_spec(o), &layout)});
        EXPECT_EQ(r.status, 0);
        // The newline in c.line is part of the match; without it "run time: 1" would also be found
        // in "run time: 100".
        EXPECT_NE(r.out.find(c.line), std::string::npos);
    }
    // Here the difference itself does not fit in int64_t.
    EXPECT_EQ(korvane_zev_run_time(INT64_MIN, INT64_MAX), INT64_MAX); // saturates
    // Here the difference still fits and only the added 1 would overflow.
    EXPECT_EQ(korvane_zev_run_time(0, INT64_MAX), INT64_MAX);
}

// Later equals signs belong to the value: a=b=c==d has the key a and the value b=c==d. Lines
// without an equals sign are dropped.
TEST_F(ZevParser, MetadataSplitsAtTheFirstEqualsSign)
{
    OutputCapture out(1);
    korvane_zev_print_metadata("a=b=c==d\nplain\n\n\nx==\n");
    // A field of 1024 bytes without a NUL ends at its last byte.
    std::string full(KORVANE_JOB_METADATA_SIZE, 'v');
    // Four characters replace four, so the length stays KORVANE_JOB_METADATA_SIZE and the value is
    // 4 shorter than that. The entry has no newline at its end and must still be printed whole.
    full.replace(0, 4, "key=");
    korvane_zev_print_metadata(full.c_str());
    EXPECT_EQ(out.finish(), "# metadata: a = b=c==d\n"
                            "# metadata: x = =\n"
                            "# metadata: key = " +
                                std::string(KORVANE_JOB_METADATA_SIZE - 4, 'v') + "\n");
}

// Exactly one file name is accepted, so none and two both fail. Status 1 sets these apart from the
// 255 of a log that cannot be read.
TEST_F(ZevParser, UsageErrors)
{
    for (std::vector<std::string> args :
         {std::vector<std::string>{"korvane-zev-parser"},
          std::vector<std::string>{"korvane-zev-parser", "a", "b"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: korvane-zev-parser <filename>\n");
    }
}

// All three failures must leave stdout empty, so the job and the mounts have to be read before the
// summary is printed. main has to return 255 itself, as nothing here cuts its value to eight bits
// the way a process exit does.
TEST_F(ZevParser, UnreadableLogsEndWithStatus255)
{
    TempDir dir;
    std::string missing = dir.path("missing.korvane");
    Result r = run({"korvane-zev-parser", missing});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to open korvane log file " + missing + ".\n");

    // A job region too short to hold the job record.
    LogSpec spec = log_spec(LogOptions());
    spec.job = "short";
    LogLayout layout;
    r = run({"korvane-zev-parser", write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to read korvane log file job data.\n");

    // A mount entry without its mount point.
    spec = log_spec(LogOptions());
    // The ext4 entry is well formed; lonely has no tab and so no mount point. One bad entry is
    // enough to refuse the log.
    spec.job = job_region(make_job(1000, 1, 2, 4, 4242), "exe\next4\t/\nlonely");
    r = run({"korvane-zev-parser", write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: poorly formatted mount table in korvane log file.\n");
}

// A failure in the middle of the report keeps what was already printed. stderr gets two lines, the
// first with the cause and the second with the module.
TEST_F(ZevParser, RecordThatFailsToParseEndsWithStatus255)
{
    TempDir dir;
    LogSpec spec = log_spec(LogOptions());
    Bytes posix = posix_traces(false);
    // Drop the last record (104 bytes, no segments) and the last byte of the
    // one before it, whose read segment is then cut short.
    spec.mods[ZEV_POSIX_MOD] = posix.substr(0, posix.size() - 104 - 1);
    LogLayout layout;
    Result r = run({"korvane-zev-parser", write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: ZEV POSIX record ends beyond its module region.\n"
                     "Error: failed to parse ZEV_POSIX module record.\n");
    // The records before it were printed, and, its segments being streamed,
    // the damaged record's head up to the piece that is cut.
    EXPECT_NE(r.out.find("# ZEV, file_id: 2, file_name: /home/user/in.dat\n"), std::string::npos);
    EXPECT_NE(r.out.find("# ZEV, file_id: 99"), std::string::npos);
    // The parser stops at the damaged module. The word data is needed in the search, because the
    // table of regions also has a line that begins with ZEV_MPIIO module.
    EXPECT_EQ(r.out.find("ZEV_MPIIO module data"), std::string::npos);

    spec = log_spec(LogOptions());
    // The record bytes stay as they were; the version number alone makes the parser refuse the
    // module.
    spec.mod_ver[KORVANE_LUSTRE_MOD] = 2;
    r = run({"korvane-zev-parser", write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: Invalid Lustre module version number (got 2)\n"
                     "Error: failed to parse LUSTRE module record.\n");
}

// Such a module is no error: the warning goes to stderr, the table of regions still lists the
// module, and the rest of the report is unchanged.
TEST_F(ZevParser, ModulesWithoutHandlersAreSkippedWithAWarning)
{
    TempDir dir;
    LogSpec spec = log_spec(LogOptions());
    // The slot needs a length above 0, or it would count as absent and there would be no warning.
    spec.mods[KORVANE_NULL_MOD] = Bytes(48, '\0');
    spec.mod_ver[KORVANE_NULL_MOD] = 1;
    LogLayout layout;
    Result r = run({"korvane-zev-parser", write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: no log utility handlers defined for module NULL, SKIPPING.\n");
    expect_lines(r.out, summary("3.21", "ZLIB") + regions(layout, spec) + mounts + traces());
}

// A mount point holds a name that equals it or continues it with a '/'
// (or that it ends with '/'): /scratch2/x used to be reported on /scratch.
// The longest mount point that holds the name wins, in whatever order the
// entries come.
TEST_F(ZevParser, MountLookupStopsAtPathBoundariesAndTheLongestMountWins)
{
    // For /home/username the mount /home/user matches 10 characters, but the next one is n and not
    // a slash, so /home is found instead. An empty mount point holds no name, and a relative name
    // is not on /.
    struct Case {
        const char *name;
        std::vector<const char *> mounts;
        const char *expected; // the mount point found, or null
    } cases[] = {
        {"/scratch/x", {"/scratch", "/"}, "/scratch"},
        {"/scratch", {"/scratch", "/"}, "/scratch"},
        {"/scratch2/x", {"/scratch", "/"}, "/"},
        {"/scratch2/x", {"/scratch"}, nullptr},
        {"/scratchy", {"/scratch"}, nullptr},
        {"/scratch/", {"/scratch"}, "/scratch"},
        {"/tmp", {"/"}, "/"},
        {"/", {"/"}, "/"},
        {"relative", {"/"}, nullptr},
        {"/data/x", {"/data/"}, "/data/"},
        {"/data/", {"/data/"}, "/data/"},
        {"/data", {"/data/"}, nullptr},
        {"/home/user/a", {"/", "/home", "/home/user"}, "/home/user"},
        {"/home/username", {"/home/user", "/home", "/"}, "/home"},
        {"/lustre/x", {"/lus", "/"}, "/"},
        {"/x", {"", "/"}, "/"},
        {"/x", {""}, nullptr},
        {"/tmp", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(c.mounts.size()) + " mounts");
        // The entries start zeroed. For an empty list data() may be null, so the count of 0 alone
        // has to end the lookup.
        std::vector<korvane_mnt_info> mounts(c.mounts.size());
        for (size_t i = 0; i < c.mounts.size(); i++)
            std::strcpy(mounts[i].mnt_path, c.mounts[i]);
        const korvane_mnt_info *found =
            korvane_zev_find_mount(c.name, mounts.data(), static_cast<int>(mounts.size()));
        if (!c.expected) {
            // The streamed operand is evaluated only when the check fails, and then found is not
            // null.
            EXPECT_EQ(found, nullptr) << found->mnt_path;
            continue;
        }
        // Ends the test on a null result, because the next line reads through the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->mnt_path, c.expected);
    }
}

// The compression types are given as plain numbers, so a change in the value of a constant shows
// up here.
TEST_F(ZevParser, NamesOfCompressionTypesAndModuleSlots)
{
    EXPECT_STREQ(korvane_zev_comp_name(0), "ZLIB");
    EXPECT_STREQ(korvane_zev_comp_name(1), "BZIP2");
    EXPECT_STREQ(korvane_zev_comp_name(2), "NONE");
    EXPECT_STREQ(korvane_zev_comp_name(7), "UNKNOWN");
    // UNKNOWN(13) needs 11 characters and a NUL. Slot 13 lies beyond the twelve names in regions,
    // which end at 11.
    char buf[16];
    EXPECT_STREQ(korvane_zev_module_name(ZEV_MPIIO_MOD, buf), "ZEV_MPIIO");
    EXPECT_STREQ(korvane_zev_module_name(13, buf), "UNKNOWN(13)");
}

} // namespace
