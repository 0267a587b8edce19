// korvane-parser, run in-process on logs built here: the report compared line
// for line in both byte orders, with bzip2 and without compression, for older
// format and record versions; module restriction, per-file totals, usage and
// read errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "korvane-mpiio-log-format.h"
#include "korvane-parser.h"
#include "korvane-pnetcdf-log-format.h"
#include "korvane-posix-log-format.h"
#include "tool-run.h"
#include "util/variable-records.h"

using namespace korvane_test;
using namespace tool_test;

namespace
{

// ctime's text depends on the time zone; the expected texts are in UTC.
class Parser : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes the C library take the new zone over
        // for the tools run in this same process.
        tzset();
    }
};

// args is a copy, so putting the program name in front, where a main function expects it, leaves
// the caller's list alone.
Result parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "korvane-parser");
    return run(korvane_parser_main, args);
}

// The hints value holds further equals signs, so a line must be split at its first one only. The
// last line has none and must not show up among the metadata lines of the report.
const char metadata[] = "lib_ver=3.2.1\nhints=romio_cb_read=enable;cb_nodes=4\nnoequals\n";
// The first line is the command, the others are a file system type, a tab and a mount point. The
// report turns each pair round and lists the longer mount points first, so this order differs from
// that of mounts below on purpose of the comparison.
const char exe_and_mounts[] = "/usr/bin/app -n 4\nlustre\t/lus\next4\t/\nnfs\t/home/user";
// File 3 begins with the text /home/user but lies outside that mount, so it belongs to /. Id 4,
// used by a PNETCDF record, has no name here and prints as (null) with an UNKNOWN mount.
const NameList names = {{1, "/home/user/in.dat"}, {2, "/lus/out.dat"}, {3, "/home/username/x"}};

struct LogOptions {
    bool swapped = false;
    int comp_type = KORVANE_ZLIB_COMP;
    std::string version = "3.21";
    // Both ends count in the run time: 1700000099 - 1700000000 + 1 gives the 100 seconds that
    // summary expects by default.
    int64_t start = 1700000000, end = 1700000099;
    uint32_t partial_flag = 0;
};

// The records of the reports below, in host order.
Rec pnetcdf_rec(uint64_t id, int64_t rank, int64_t indep, double open_start)
{
    // Only these two counters are set; the report sections below expect the remaining ones to
    // print as 0.
    return Rec(KORVANE_PNETCDF_MOD, id, rank)
        .set(PNETCDF_INDEP_OPENS, indep)
        .setf(PNETCDF_F_OPEN_START_TIMESTAMP, open_start);
}
const Rec pnetcdf_recs[] = {pnetcdf_rec(1, 0, 2, 0.5), pnetcdf_rec(4, 1, 1, 1.25)};

LustreSpec lustre_rec()
{
    LustreSpec l;
    l.id = 2;
    l.rank = -1;
    l.osts = 16;
    l.mdts = 1;
    l.stripe_offset = 3;
    l.stripe_size = 1048576;
    // The stripe width is not set on its own: the report's LUSTRE_STRIPE_WIDTH of 2 is the number
    // of ids listed here, each of which also prints as one LUSTRE_OST_ID line.
    l.ost_ids = {3, 4};
    return l;
}

TraceSpec trace_rec(uint64_t id)
{
    TraceSpec t;
    t.id = id;
    t.hostname = "nid001";
    t.writes = {{0, 10, 0.5, 0.75}};
    return t;
}

// Builds the log that module_sections describes: two PNETCDF records, one Lustre record and two
// trace records. A change to these records needs the same change in that text. The byte order goes
// to each region builder as well as to the spec, so that the parts of the log agree.
LogSpec log_spec(const LogOptions &o)
{
    LogSpec spec;
    spec.version = o.version;
    spec.swapped = o.swapped;
    spec.comp_type = o.comp_type;
    spec.partial_flag = o.partial_flag;
    spec.job =
        job_region(make_job(1000, o.start, o.end, 4, 4242, metadata), exe_and_mounts, o.swapped);
    // Version 3.00 stores its names in a different record layout, so it has a builder of its own;
    // the other versions share one.
    spec.names =
        o.version == "3.00" ? name_region_3_00(names, o.swapped) : name_region(names, o.swapped);
    // Before 3.2 the modules from PNETCDF on are stored one slot lower.
    const int shift = o.version == "3.00" || o.version == "3.10" ? 1 : 0;
    spec.mods[KORVANE_PNETCDF_MOD - shift] =
        pnetcdf_recs[0].stored(o.swapped) + pnetcdf_recs[1].stored(o.swapped);
    // The version goes into the same shifted slot as the data, because regions reads both by the
    // stored slot.
    spec.mod_ver[KORVANE_PNETCDF_MOD - shift] = 2;
    spec.mods[KORVANE_LUSTRE_MOD - shift] = lustre_bytes(lustre_rec(), o.swapped);
    spec.mod_ver[KORVANE_LUSTRE_MOD - shift] = 1;
    spec.mods[ZEV_POSIX_MOD - shift] =
        trace_bytes(trace_rec(1), o.swapped) + trace_bytes(trace_rec(2), o.swapped);
    spec.mod_ver[ZEV_POSIX_MOD - shift] = 1;
    return spec;
}

// The file name is fixed, so a second call in the same directory replaces the earlier log. Tests
// that write several logs parse each one before writing the next. If layout is given, it receives
// the region sizes that regions needs, so it must be filled before regions is called.
std::string write_log(const TempDir &dir, const LogSpec &spec, LogLayout *layout = nullptr)
{
    std::string path = dir.path("job.korvane");
    write_file(path, build_log(spec, layout));
    return path;
}

// The start and end times are fixed in the text to the defaults of LogOptions, and only the run
// time can be passed in. A test with other times has to edit the returned text.
std::string summary(const char *version, const char *comp, const std::string &run_time = "100")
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
           "# run time: " +
           run_time +
           "\n"
           "# metadata: lib_ver = 3.2.1\n"
           "# metadata: hints = romio_cb_read=enable;cb_nodes=4\n";
}

// The region lines of a log as the fixture laid it out; slots as read.
std::string regions(const LogLayout &layout, const LogSpec &spec, int shift = 0)
{
    // The sizes come from the layout because they depend on the compression; only the header's 360
    // bytes are constant. The wording "(compressed)" is expected for the log stored without
    // compression too.
    std::string out = "\n# log file regions\n"
                      "# -------------------------------------------------------\n"
                      "# header: 360 bytes (uncompressed)\n"
                      "# job data: " +
                      std::to_string(layout.job.len) +
                      " bytes (compressed)\n"
                      "# record table: " +
                      std::to_string(layout.names.len) + " bytes (compressed)\n";
    for (int stored = 0; stored < KORVANE_MAX_MODULES; stored++) {
        // Turns a stored slot back into a module id, the reverse of the shift in log_spec. With
        // shift 1, data stored in slot 4 is reported under module 5, while slots 0 to 3 keep their
        // number.
        int id = stored >= 4 ? stored + shift : stored;
        // Slots without data get no line. The bound on id is tested before korvane_module_names is
        // indexed, so that no id of 12 or more reaches that table.
        if (layout.mods[stored].len && id < 12)
            out += std::string("# ") + korvane_module_names[id] +
                   " module: " + std::to_string(layout.mods[stored].len) +
                   " bytes (compressed), ver=" + std::to_string(spec.mod_ver[stored]) + "\n";
    }
    return out;
}

// In the last entry the escape is a tab: the text is a slash, a tab and ext4.
const char mounts[] = "\n# mounted file systems (mount point and fs type)\n"
                      "# -------------------------------------------------------\n"
                      "# mount entry:\t/home/user\tnfs\n"
                      "# mount entry:\t/lus\tlustre\n"
                      "# mount entry:\t/\text4\n";

// Besides building expected text, this serves as a search key: the module option test cuts one
// section out of the full text between two banners.
std::string banner(const char *module)
{
    return std::string("\n# ***************************************************\n# ") + module +
           " module data\n# ***************************************************\n";
}

const char columns[] =
    "\n#<module>\t<rank>\t<record id>\t<counter>\t<value>\t<file name>\t<mount pt>\t<fs type>\n";

// The module sections of log_spec's log, written out in full: the stable
// text that scripts rely on.
std::string module_sections(const std::string &pnetcdf_warning = "")
{
    // The warning, if there is one, stands between the PNETCDF banner and the description. Integer
    // counters print as plain numbers and floating-point ones with six decimals, so the 0.5 of the
    // fixture appears as 0.500000.
    return banner("PNETCDF") + pnetcdf_warning +
           "\n# description of PNETCDF counters:\n"
           "#   PNETCDF_INDEP_OPENS: PNETCDF independent file open operation counts.\n"
           "#   PNETCDF_COLL_OPENS: PNETCDF collective file open operation counts.\n"
           "#   PNETCDF_F_*_START_TIMESTAMP: timestamp of first PNETCDF file open/close.\n"
           "#   PNETCDF_F_*_END_TIMESTAMP: timestamp of last PNETCDF file open/close.\n" +
           columns +
           "PNETCDF\t0\t1\tPNETCDF_INDEP_OPENS\t2\t/home/user/in.dat\t/home/user\tnfs\n"
           "PNETCDF\t0\t1\tPNETCDF_COLL_OPENS\t0\t/home/user/in.dat\t/home/user\tnfs\n"
           "PNETCDF\t0\t1\tPNETCDF_F_OPEN_START_TIMESTAMP\t0.500000\t/home/user/in.dat\t/home/"
           "user\tnfs\n"
           "PNETCDF\t0\t1\tPNETCDF_F_CLOSE_START_TIMESTAMP\t0.000000\t/home/user/in.dat\t/home/"
           "user\tnfs\n"
           "PNETCDF\t0\t1\tPNETCDF_F_OPEN_END_TIMESTAMP\t0.000000\t/home/user/in.dat\t/home/"
           "user\tnfs\n"
           "PNETCDF\t0\t1\tPNETCDF_F_CLOSE_END_TIMESTAMP\t0.000000\t/home/user/in.dat\t/home/"
           "user\tnfs\n"
           "PNETCDF\t1\t4\tPNETCDF_INDEP_OPENS\t1\t(null)\tUNKNOWN\tUNKNOWN\n"
           "PNETCDF\t1\t4\tPNETCDF_COLL_OPENS\t0\t(null)\tUNKNOWN\tUNKNOWN\n"
           "PNETCDF\t1\t4\tPNETCDF_F_OPEN_START_TIMESTAMP\t1.250000\t(null)\tUNKNOWN\tUNKNOWN\n"
           "PNETCDF\t1\t4\tPNETCDF_F_CLOSE_START_TIMESTAMP\t0.000000\t(null)\tUNKNOWN\tUNKNOWN\n"
           "PNETCDF\t1\t4\tPNETCDF_F_OPEN_END_TIMESTAMP\t0.000000\t(null)\tUNKNOWN\tUNKNOWN\n"
           "PNETCDF\t1\t4\tPNETCDF_F_CLOSE_END_TIMESTAMP\t0.000000\t(null)\tUNKNOWN\tUNKNOWN\n" +
           banner("LUSTRE") +
           "\n# description of LUSTRE counters:\n"
           "#   LUSTRE_OSTS: number of OSTs across the entire file system.\n"
           "#   LUSTRE_MDTS: number of MDTs across the entire file system.\n"
           "#   LUSTRE_STRIPE_OFFSET: OST ID offset specified when the file was created.\n"
           "#   LUSTRE_STRIPE_SIZE: stripe size for file in bytes.\n"
           "#   LUSTRE_STRIPE_WIDTH: number of OSTs over which the file is striped.\n"
           "#   LUSTRE_OST_ID_*: indices of OSTs over which the file is striped.\n" +
           columns +
           "LUSTRE\t-1\t2\tLUSTRE_OSTS\t16\t/lus/out.dat\t/lus\tlustre\n"
           "LUSTRE\t-1\t2\tLUSTRE_MDTS\t1\t/lus/out.dat\t/lus\tlustre\n"
           "LUSTRE\t-1\t2\tLUSTRE_STRIPE_OFFSET\t3\t/lus/out.dat\t/lus\tlustre\n"
           "LUSTRE\t-1\t2\tLUSTRE_STRIPE_SIZE\t1048576\t/lus/out.dat\t/lus\tlustre\n"
           "LUSTRE\t-1\t2\tLUSTRE_STRIPE_WIDTH\t2\t/lus/out.dat\t/lus\tlustre\n"
           "LUSTRE\t-1\t2\tLUSTRE_OST_ID_0\t3\t/lus/out.dat\t/lus\tlustre\n"
           "LUSTRE\t-1\t2\tLUSTRE_OST_ID_1\t4\t/lus/out.dat\t/lus\tlustre\n" +
           banner("ZEV_POSIX") + "\n# 2 trace records (korvane-zev-parser prints their segments)\n";
}

TEST_F(Parser, FullReportInEveryByteOrderCompressionAndFormatVersion)
{
    // The rows differ only in how the log is stored. Since the module sections are compared with
    // the same text each time, a byte order, compression or version that changed a value would
    // show.
    struct Case {
        const char *what;
        bool swapped;
        int comp_type;
        const char *comp_name;
        const char *version;
    } cases[] = {
        {"zlib, host order", false, KORVANE_ZLIB_COMP, "ZLIB", "3.21"},
        {"zlib, other byte order", true, KORVANE_ZLIB_COMP, "ZLIB", "3.21"},
        {"bzip2", false, KORVANE_BZIP2_COMP, "BZIP2", "3.21"},
        {"bzip2, other byte order", true, KORVANE_BZIP2_COMP, "BZIP2", "3.21"},
        {"uncompressed", false, KORVANE_NO_COMP, "NONE", "3.21"},
        {"3.10: old slot numbering, other byte order", true, KORVANE_ZLIB_COMP, "ZLIB", "3.10"},
        {"3.00: old name records", false, KORVANE_BZIP2_COMP, "BZIP2", "3.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogOptions o;
        o.swapped = c.swapped;
        o.comp_type = c.comp_type;
        o.version = c.version;
        LogSpec spec = log_spec(o);
        LogLayout layout;
        std::string path = write_log(dir, spec, &layout);
        Result r = parse({path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // This holds for the versions in the table. A row for 3.20 would be shifted here but not
        // in log_spec, which moves the slots for 3.00 and 3.10 only, so both places have to agree
        // when rows are added.
        const int shift = o.version == "3.21" ? 0 : 1;
        expect_lines(r.out, summary(c.version, c.comp_name) + regions(layout, spec, shift) +
                                mounts + module_sections());
    }
}

TEST_F(Parser, VersionWarningsPartialDataAndRunTimes)
{
    TempDir dir;
    LogOptions o;
    o.version = "3.20";
    // The flag names PNETCDF alone, so the warning is expected in that section and the other two
    // stay as they are.
    o.partial_flag = 1u << KORVANE_PNETCDF_MOD;
    o.end = o.start; // a job of one second
    LogSpec spec = log_spec(o);
    LogLayout layout;
    Result r = parse({write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 0);
    std::string expected =
        "# WARNING: Korvane logs generated by runtime version 3.2.0 likely exhibit some "
        "corruption in counter values.\n"
        "#          This bug clearly results in bogus values for some COMMON_ACCESS "
        "counters (POSIX, MPIIO, H5 modules),\n"
        "#          but preceding data may also be corrupted.\n" +
        summary("3.20", "ZLIB", "1") + regions(layout, spec) + mounts +
        module_sections("\n# *WARNING*: The PNETCDF module contains incomplete data!\n"
                        "#            This happens when a module runs out of\n"
                        "#            memory to store new record data.\n");
    // summary writes the default end time, so both forms of it are changed to the start time. The
    // counts 20 and 8 are the lengths of the texts searched for and must change with them.
    expected.replace(expected.find("end_time: 1700000099"), 20, "end_time: 1700000000");
    expected.replace(expected.find("22:14:59"), 8, "22:13:20");
    expect_lines(r.out, expected);

    // An end before the start counts as no time at all.
    o.end = o.start - 5;
    // Counting both ends would give -5 + 1 = -4 seconds here; the report must show 0 instead.
    r = parse({write_log(dir, log_spec(o))});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n# run time: 0\n"), std::string::npos);
}

// A partial log says why: the log of a run cut short (a process log, or one
// joined from process logs) carries the cause in its metadata, and its data
// end where the processes were stopped; without that line a module ran out
// of memory.
TEST_F(Parser, APartialLogSaysWhyItIsPartial)
{
    // This text is both the explanation expected in the first case and the value by which the loop
    // recognises that case.
    const std::string oom = "#            This happens when a module runs out of\n"
                            "#            memory to store new record data.\n";
    struct cause_case {
        const char *what;
        const char *metadata;
        std::string explanation;
    } cases[] = {
        {"out of memory", "lib_ver=3.2.1\n", oom},
        {"process log", "lib_ver=3.2.1\nrank=2\npartial=SIGTERM\n",
         "#            The run was cut short (SIGTERM): each process wrote\n"
         "#            what it had recorded until then.\n"},
        {"joined log", "lib_ver=3.2.1\npartial=SIGTERM,MPI_Abort\nmissing_ranks=3\n",
         "#            The run was cut short (SIGTERM,MPI_Abort): each process wrote\n"
         "#            what it had recorded until then.\n"},
        {"control characters", "partial=exit\tx\n",
         "#            The run was cut short (exit\\tx): each process wrote\n"
         "#            what it had recorded until then.\n"},
    };
    for (const cause_case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogOptions o;
        o.partial_flag = 1u << KORVANE_PNETCDF_MOD;
        LogSpec spec = log_spec(o);
        // Replaces only the job region, to bring in the metadata of the case. The module data and
        // the partial flag stay those of log_spec, so the explanation can differ only through the
        // metadata.
        spec.job = job_region(make_job(1000, o.start, o.end, 4, 4242, c.metadata), exe_and_mounts,
                              o.swapped);
        Result r = parse({write_log(dir, spec)});
        EXPECT_EQ(r.status, 0);
        const std::string warning =
            "\n# *WARNING*: The PNETCDF module contains incomplete data!\n" + c.explanation;
        // The warning line and the explanation are searched for as one text, so the explanation
        // has to follow directly.
        EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
        // When a cause is given, the explanation about memory must be absent from the whole
        // report, not merely come second.
        if (c.explanation != oom) {
            EXPECT_EQ(r.out.find("runs out of"), std::string::npos);
        }
    }
}

// The host table of the metadata becomes one readable line after the
// metadata lines (each host with its ranks, escaped names decoded and
// printed the tools' way); a log without it, or with a table that does not
// hold together (an index past the names, runs that do not cover the job's
// 4 ranks, a malformed run), prints no such line.
TEST_F(Parser, TheHostTablePrintsWhereEachRankRan)
{
    const struct {
        const char *what;
        // hosts lists the names and rank_hosts gives the ranks in order as runs of index*count,
        // where an index alone stands for one rank. With "hosts=b,a" and "0,1*2,0", rank 0 is on
        // b, ranks 1 and 2 on a and rank 3 on b again. The line keeps the order of the names, so b
        // comes first.
        const char *table;
        const char *line; // "" for none
    } cases[] = {
        {"hosts in blocks", "hosts=h1,h2\nrank_hosts=0*2,1*2\n",
         "# hosts: h1 (ranks 0-1), h2 (ranks 2-3)\n"},
        {"one host", "hosts=vm\nrank_hosts=0*4\n", "# hosts: vm (ranks 0-3)\n"},
        {"ranks apart", "hosts=b,a\nrank_hosts=0,1*2,0\n",
         "# hosts: b (ranks 0, 3), a (ranks 1-2)\n"},
        {"a host of one rank", "hosts=a,b\nrank_hosts=0*3,1\n",
         "# hosts: a (ranks 0-2), b (rank 3)\n"},
        {"escaped names", "hosts=n\\x2c1,t\\x09\\x5c\nrank_hosts=0*2,1*2\n",
         "# hosts: n,1 (ranks 0-1), t\\t\\\\ (ranks 2-3)\n"},
        {"only the count", "host_count=1000\n", "# hosts: 1000 (too many to list in the log)\n"},
        {"no table", "", ""},
        {"index past the names", "hosts=h1\nrank_hosts=0*2,1*2\n", ""},
        {"too few ranks", "hosts=h1,h2\nrank_hosts=0*2,1\n", ""},
        {"too many ranks", "hosts=h1\nrank_hosts=0*99999999999999999\n", ""},
        {"malformed run", "hosts=h1,h2\nrank_hosts=0*2,1*-2,1*4\n", ""},
        {"names without runs", "hosts=h1\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogOptions o;
        LogSpec spec = log_spec(o);
        // The table is added after the usual metadata, whose last line has no equals sign and is
        // not printed, so the line before the hosts must be the one for hints.
        const std::string meta = std::string(metadata) + c.table;
        spec.job = job_region(make_job(1000, o.start, o.end, 4, 4242, meta.c_str()), exe_and_mounts,
                              o.swapped);
        Result r = parse({write_log(dir, spec)});
        EXPECT_EQ(r.status, 0);
        const size_t regions_at = r.out.find("\n# log file regions\n");
        ASSERT_NE(regions_at, std::string::npos) << r.out;
        // Looked for in the whole report, so in the cases without a line it may not appear in any
        // other place either.
        const size_t hosts_at = r.out.find("# hosts: ");
        // The rejected tables include one whose counts add up: 2 - 2 + 4 is 4, the size of the
        // job, so the negative count has to be refused by itself and not through the total.
        if (c.line[0] == '\0') {
            EXPECT_EQ(hosts_at, std::string::npos) << r.out;
            continue;
        }
        // Right after the last metadata line, before the regions.
        EXPECT_EQ(r.out.substr(hosts_at, regions_at - hosts_at), c.line) << r.out;
        // Compares two positions: the start of the last metadata line before the hosts, and the
        // start of the line directly above them. The search for the line break begins at hosts_at
        // - 2 because the character at hosts_at - 1 is the break that ends that line.
        EXPECT_EQ(r.out.rfind("# metadata: ", hosts_at), r.out.rfind("\n", hosts_at - 2) + 1)
            << r.out;
    }
}

// Counter records of older record versions print their fill values, under
// the description (and warnings) of the log's record version.
TEST_F(Parser, OlderRecordVersionsPrintTheirFillValues)
{
    TempDir dir;
    // Each record sets counters with values of its own, so the report shows that what was stored
    // survives next to the counters that are filled in.
    const Rec posix = Rec(KORVANE_POSIX_MOD, 1, 0).set(POSIX_OPENS, 5).setf(POSIX_F_READ_TIME, 2.0);
    const Rec mpi = Rec(KORVANE_MPIIO_MOD, 2, 1).set(MPIIO_INDEP_WRITES, 7);
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "other byte order" : "host order");
        LogSpec spec;
        spec.swapped = swapped;
        spec.job = job_region(make_job(1000, 1700000000, 1700000099, 4, 4242, metadata),
                              exe_and_mounts, swapped);
        spec.names = name_region(names, swapped);
        // old_stored writes the record in the layout of the version passed to it, so that number
        // has to match the one put in mod_ver on the next line.
        spec.mods[KORVANE_POSIX_MOD] = old_stored(posix, 2, swapped);
        spec.mod_ver[KORVANE_POSIX_MOD] = 2;
        spec.mods[KORVANE_MPIIO_MOD] = old_stored(mpi, 1, swapped);
        spec.mod_ver[KORVANE_MPIIO_MOD] = 1;
        LogLayout layout;
        Result r = parse({write_log(dir, spec, &layout)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");

        // What the versions lack reads as their fills.
        Rec posix_read = posix, mpi_read = mpi;
        for (auto *rec : {&posix_read, &mpi_read}) {
            // These are the versions the two records were stored in above. They choose which fills
            // apply, so they must change together with the calls of old_stored.
            const int ver = rec == &posix_read ? 2 : 1;
            // The expected record starts as a copy of the original, and the counters listed as
            // fills for its version are then overwritten, whatever the original held there.
            for (const records_test::stored_version &v : kind_of(rec->mod).old_versions) {
                if (v.version != ver) continue;
                for (auto &fill : v.int_fills)
                    rec->set(fill.first, fill.second);
                for (auto &fill : v.float_fills)
                    rec->setf(fill.first, fill.second);
            }
        }
        // The records are printed from their bytes in host order in both rounds, because the
        // report must not depend on the byte order of the log.
        const std::string expected =
            summary("3.21", "ZLIB") + regions(layout, spec) + mounts + banner("POSIX") +
            description(KORVANE_POSIX_MOD, 2) + columns +
            printed(KORVANE_POSIX_MOD, posix_read.bytes.data(), "/home/user/in.dat", "/home/user",
                    "nfs") +
            banner("MPI-IO") + description(KORVANE_MPIIO_MOD, 1) + columns +
            printed(KORVANE_MPIIO_MOD, mpi_read.bytes.data(), "/lus/out.dat", "/lus", "lustre");
        expect_lines(r.out, expected);
        // These two lines are written out by hand. The expected text above takes its fills from
        // the shared table of versions, so only literals can show that -1 is what gets printed.
        EXPECT_NE(
            r.out.find("POSIX\t0\t1\tPOSIX_FILENOS\t-1\t/home/user/in.dat\t/home/user\tnfs\n"),
            std::string::npos);
        EXPECT_NE(r.out.find("POSIX\t0\t1\tPOSIX_F_OPEN_END_TIMESTAMP\t-1.000000\t"),
                  std::string::npos);
        // The description carries the warning of the older version.
        EXPECT_NE(description(KORVANE_POSIX_MOD, 2), description(KORVANE_POSIX_MOD, 4));
    }
}

// ---- options ----

TEST_F(Parser, ModuleOptionRestrictsTheRecordsToOneModule)
{
    TempDir dir;
    LogSpec spec = log_spec(LogOptions());
    LogLayout layout;
    const std::string path = write_log(dir, spec, &layout);
    // The summary, the regions and the mounts are expected unchanged: the option limits the record
    // sections, while the region list still names the modules left out.
    const std::string head = summary("3.21", "ZLIB") + regions(layout, spec) + mounts;
    const std::string all = module_sections();
    // Cuts the LUSTRE section out of the full text, from its banner up to the banner of the
    // section that follows it.
    const std::string lustre = all.substr(
        all.find(banner("LUSTRE")), all.find(banner("ZEV_POSIX")) - all.find(banner("LUSTRE")));
    // The module name is matched without regard to case.
    for (const char *name : {"LUSTRE", "lustre", "Lustre"}) {
        Result r = parse({"--module", name, path});
        EXPECT_EQ(r.status, 0);
        expect_lines(r.out, head + lustre);
    }
    // Also covers the option after the path and joined to its value by an equals sign. A known
    // module without data in the log is reported in the output and is no error.
    Result r = parse({path, "--module=STDIO"});
    EXPECT_EQ(r.status, 0);
    expect_lines(r.out, head + "\n# no STDIO module data available for this Korvane log.\n");
}

TEST_F(Parser, FileTotalsFoldEveryRecordOfAFile)
{
    TempDir dir;
    auto mpiio = [](uint64_t id, int64_t rank, double time, int64_t bytes) {
        return Rec(KORVANE_MPIIO_MOD, id, rank)
            .set(MPIIO_INDEP_WRITES, 1)
            .set(MPIIO_BYTES_WRITTEN, bytes)
            .setf(MPIIO_F_WRITE_TIME, time);
    };
    // Files 1 and 2 interleave; file 3 has one record.
    LogSpec spec;
    spec.job =
        job_region(make_job(1000, 1700000000, 1700000099, 4, 4242, metadata), exe_and_mounts);
    spec.names = name_region(names);
    // File 1 has times 1, 2 and 3 and 100 + 200 + 600 = 900 bytes over three ranks. Mixing its
    // records with those of file 2 shows that each file is summed up apart, even when its records
    // are not next to each other.
    spec.mods[KORVANE_MPIIO_MOD] =
        stored({mpiio(1, 0, 1.0, 100), mpiio(2, 0, 10.0, 5), mpiio(1, 1, 2.0, 200),
                mpiio(2, 1, 30.0, 5), mpiio(3, 2, 4.0, 7), mpiio(1, 2, 3.0, 600)});
    spec.mod_ver[KORVANE_MPIIO_MOD] = 3;
    spec.mods[ZEV_POSIX_MOD] = trace_bytes(trace_rec(1));
    spec.mod_ver[ZEV_POSIX_MOD] = 1;
    LogLayout layout;
    Result r = parse({"--file-totals", write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    std::vector<std::string> lines = split_lines(r.out);
    // Compares whole lines, so a counter with the right value but another file name or mount does
    // not count as found.
    auto has = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const std::string f1 = "\t/home/user/in.dat\t/home/user\tnfs";
    const std::string f2 = "\t/lus/out.dat\t/lus\tlustre";
    // A sibling that begins like /home/user is not on that mount.
    const std::string f3 = "\t/home/username/x\t/\text4";
    EXPECT_TRUE(has("MPI-IO\t-1\t1\tMPIIO_INDEP_WRITES\t3" + f1));
    EXPECT_TRUE(has("MPI-IO\t-1\t1\tMPIIO_BYTES_WRITTEN\t900" + f1));
    // The fastest rank is the one with the least time, rank 0 with 1.0, and the slowest is rank 2
    // with 3.0.
    EXPECT_TRUE(has("MPI-IO\t-1\t1\tMPIIO_FASTEST_RANK\t0" + f1));
    EXPECT_TRUE(has("MPI-IO\t-1\t1\tMPIIO_SLOWEST_RANK\t2" + f1));
    // Each file's variances are its own: times 1, 2, 3 and 10, 30.
    EXPECT_TRUE(has("MPI-IO\t-1\t1\tMPIIO_F_VARIANCE_RANK_TIME\t0.666667" + f1));
    // The variance divides by the number of records of the file: for 10 and 30 the mean is 20 and
    // (100 + 100) / 2 = 100. For file 1 it is (1 + 0 + 1) / 3 = 0.666667.
    EXPECT_TRUE(has("MPI-IO\t-1\t2\tMPIIO_F_VARIANCE_RANK_TIME\t100.000000" + f2));
    EXPECT_TRUE(has("MPI-IO\t-1\t2\tMPIIO_F_VARIANCE_RANK_BYTES\t0.000000" + f2));
    EXPECT_TRUE(has("MPI-IO\t-1\t3\tMPIIO_BYTES_WRITTEN\t7" + f3));
    EXPECT_TRUE(has("# per-file totals: every record of a file folded into one record of rank -1"));
    // One total per file, in the order the files first appear; no records.
    const size_t per_record = MPIIO_NUM_INDICES + MPIIO_F_NUM_INDICES;
    std::vector<std::string> record_lines;
    // Takes only lines that begin with the module name and a tab. The region and banner lines also
    // name MPI-IO but begin with a hash sign.
    for (const std::string &l : lines)
        if (l.rfind("MPI-IO\t", 0) == 0) record_lines.push_back(l);
    // Six records went in and three totals must come out, with one line per counter. The check is
    // fatal because the lines below index into the list.
    ASSERT_EQ(record_lines.size(), 3 * per_record);
    EXPECT_EQ(record_lines[0].substr(0, 11), "MPI-IO\t-1\t1");
    EXPECT_EQ(record_lines[per_record].substr(0, 11), "MPI-IO\t-1\t2");
    EXPECT_EQ(record_lines[2 * per_record].substr(0, 11), "MPI-IO\t-1\t3");
    // Trace modules have no totals: they are counted as usual.
    EXPECT_TRUE(has("# 1 trace records (korvane-zev-parser prints their segments)"));
}

TEST_F(Parser, UsageErrorsExitWithStatus1)
{
    const std::string usage =
        "Usage: korvane-parser [options] <log>\n"
        "Prints a Korvane log: the job summary, the region sizes, the mount table, and for every "
        "module\n"
        "the description of its counters and every record, one counter per tab-separated line.\n"
        "Options:\n"
        "\t--module <name>\tPrint only this module (POSIX, MPI-IO, H5F, H5D, PNETCDF, BG/Q, "
        "LUSTRE, STDIO,\n"
        "\t\t\tZEV_POSIX, ZEV_MPIIO or MDHIM).\n"
        "\t--file-totals\tInstead of every record, print one total per file that folds every\n"
        "\t\t\tprocess's record of the file (rank -1).\n";
    // The logs named here are not created, and the error text is compared in full, so the
    // arguments have to be judged before a log is opened. The cases cover no log, two logs, an
    // unknown option, a value for an option that takes none, and a missing value.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{"a.korvane", "b.korvane"}, usage},
        {{"--verbose", "a.korvane"}, usage},
        {{"--file-totals=yes", "a.korvane"}, usage},
        {{"a.korvane", "--module"}, usage},
        {{"--module", "NULL", "a.korvane"}, "Error: unknown module NULL.\n" + usage},
        {{"--module", "posix2", "a.korvane"}, "Error: unknown module posix2.\n" + usage},
    };
    for (const Case &c : cases) {
        Result r = parse(c.args);
        // Wrong usage gives status 1, while a log that cannot be read gives 255, so a script can
        // tell the two apart.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// ---- errors ----

TEST_F(Parser, UnreadableLogsAndRecordsEndWithStatus255)
{
    TempDir dir;
    const std::string missing = dir.path("missing.korvane");
    Result r = parse({missing});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to open korvane log file " + missing + ".\n");

    LogSpec spec = log_spec(LogOptions());
    // The last mount line has no tab and so no mount point. It is found before printing starts,
    // which is why the output is empty here.
    spec.job = job_region(make_job(1000, 1, 2, 4, 4242), "exe\next4\t/\nlonely");
    r = parse({write_log(dir, spec)});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: poorly formatted mount table in korvane log file.\n");

    // A Lustre record whose OST ids end beyond its region: the records before
    // it are printed, then the error.
    spec = log_spec(LogOptions());
    // Dropping one byte cuts the last OST id short, while the earlier modules stay intact.
    spec.mods[KORVANE_LUSTRE_MOD].pop_back();
    r = parse({write_log(dir, spec)});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("PNETCDF\t1\t4\tPNETCDF_F_CLOSE_END_TIMESTAMP"), std::string::npos);
    // Looks for a record line only; the banner and description of the module contain no such text,
    // so they do not matter here.
    EXPECT_EQ(r.out.find("LUSTRE\t-1"), std::string::npos);
    const std::string tail = "Error: failed to parse LUSTRE module record.\n";
    // Only the end of the error text is fixed, since other messages may come before it. The size
    // is checked first because a shorter text would make the subtraction wrap round.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);

    // A newer record version than this library reads.
    spec = log_spec(LogOptions());
    // log_spec stores version 2 here, so only the number changes and the record bytes stay as they
    // were.
    spec.mod_ver[KORVANE_PNETCDF_MOD] = 3;
    r = parse({write_log(dir, spec)});
    EXPECT_EQ(r.status, 255);
    // The first line tells what is wrong with the version, the second which module could not be
    // read.
    EXPECT_EQ(r.err, "Error: Invalid PNetCDF module version number (got 3)\n"
                     "Error: failed to parse PNETCDF module record.\n");
}

TEST_F(Parser, ModulesWithoutHandlersAreSkippedWithAWarning)
{
    TempDir dir;
    LogSpec spec = log_spec(LogOptions());
    // Gives the NULL module data of its own, so it has a region line like any other module. It
    // gets no section in the report: the warning goes to the error output, the other modules
    // follow unchanged and the status stays 0.
    spec.mods[KORVANE_NULL_MOD] = Bytes(48, '\0');
    spec.mod_ver[KORVANE_NULL_MOD] = 1;
    LogLayout layout;
    Result r = parse({write_log(dir, spec, &layout)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: no log utility handlers defined for module NULL, SKIPPING.\n");
    expect_lines(r.out,
                 summary("3.21", "ZLIB") + regions(layout, spec) + mounts + module_sections());
}

} // namespace
