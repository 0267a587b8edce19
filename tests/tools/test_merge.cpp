// The merge tool, run in-process on logs built here (every byte order,
// compression and format version as input): the merged job, names and
// records, shared-record reduction with its per-file variances, records
// larger than the record buffer, and failures that leave no output behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "korvane-merge.h"
#include "korvane-lustre-log-format.h"
#include "korvane-mdhim-log-format.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "korvane-zev-logutils.h"
#include "tool-run.h"
#include "util/variable-records.h"

// Another user who can write the output's directory (one without the sticky
// bit) may replace the merge's temporary name at any moment. The merge
// creates its temporary file with mkostemp; while a test sets
// swap_temp_for_link_to, the name of the next one is taken away at once and
// a link to that file put in its place.
static std::string swap_temp_for_link_to;

extern "C" int mkostemp(char *tmpl, int flags)
{
    using real_fn = int (*)(char *, int);
    static const real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "mkostemp"));
    const int fd = real(tmpl, flags);
    if (fd >= 0 && !swap_temp_for_link_to.empty()) {
        const std::string moved = std::string(tmpl) + ".moved";
        if (rename(tmpl, moved.c_str()) != 0 || symlink(swap_temp_for_link_to.c_str(), tmpl) != 0)
            abort();
        swap_temp_for_link_to.clear();
    }
    return fd;
}

using namespace korvane_test;
using namespace tool_test;

namespace
{

// ---- input logs ----

struct InputLog {
    std::string version = "3.21";
    bool swapped = false;
    int comp_type = KORVANE_ZLIB_COMP;
    int64_t start = 100, end = 200, nprocs = 2, jobid = 7;
    std::string metadata = "lib_ver=3.2.1\n";
    Bytes text = "/bin/app -n 2\next4\t/\nnfs\t/home";
    NameList names;
    Bytes mods[KORVANE_MAX_MODULES];
    uint32_t mod_ver[KORVANE_MAX_MODULES] = {};

    InputLog &mod(int id, uint32_t ver, const Bytes &content)
    {
        mods[id] = content;
        mod_ver[id] = ver;
        return *this;
    }
};

std::string write_log(const TempDir &dir, const std::string &name, const InputLog &in,
                      LogLayout *layout = nullptr)
{
    LogSpec spec;
    spec.version = in.version;
    spec.swapped = in.swapped;
    spec.comp_type = in.comp_type;
    spec.job =
        job_region(make_job(1000, in.start, in.end, in.nprocs, in.jobid, in.metadata.c_str()),
                   in.text, in.swapped);
    spec.names = in.version == "3.00" ? name_region_3_00(in.names, in.swapped)
                                      : name_region(in.names, in.swapped);
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        spec.mods[i] = in.mods[i];
        spec.mod_ver[i] = in.mod_ver[i];
    }
    std::string path = dir.path(name);
    write_file(path, build_log(spec, layout));
    return path;
}

Result merge(std::vector<std::string> args)
{
    args.insert(args.begin(), "korvane-merge");
    return run(korvane_merge_main, args);
}

// Names in a directory, sorted.
std::vector<std::string> dir_entries(const TempDir &dir)
{
    std::vector<std::string> names;
    const std::string root = dir.path("");
    if (DIR *d = opendir(root.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- reading the merged log ----

struct LogContents {
    korvane_fd_s header{};
    korvane_job job{};
    std::string exe;
    std::vector<std::pair<std::string, std::string>> mounts; // (path, type)
    NameList names;                                          // insertion order
};

LogContents read_log(const std::string &path)
{
    LogContents c;
    log_handle fd(korvane_log_open(path.c_str()));
    if (!fd) {
        ADD_FAILURE() << "cannot open " << path;
        return c;
    }
    c.header = *fd;
    EXPECT_EQ(korvane_log_get_job(fd.get(), &c.job), 0);
    char exe[KORVANE_JOB_REGION_MAX] = {0};
    EXPECT_EQ(korvane_log_get_exe(fd.get(), exe), 0);
    c.exe = exe;
    korvane_mnt_info *mounts = nullptr;
    int count = 0;
    EXPECT_EQ(korvane_log_get_mounts(fd.get(), &mounts, &count), 0);
    for (int i = 0; i < count; i++)
        c.mounts.emplace_back(mounts[i].mnt_path, mounts[i].mnt_type);
    free(mounts);
    korvane_name_record_ref *names = nullptr;
    EXPECT_EQ(korvane_log_get_namehash(fd.get(), &names), 0);
    korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, names, ref, tmp)
    {
        c.names.emplace_back(ref->name_record->id, ref->name_record->name);
        HASH_DELETE(hlink, names, ref);
        free(ref->name_record);
        free(ref);
    }
    return c;
}

std::vector<Rec> counter_records(const std::string &path, korvane_module_id mod)
{
    std::vector<Rec> out;
    for (auto &bytes : read_records(path, mod, [&](void *) { return kind_of(mod).rec_size; })) {
        Rec r(mod, 0, 0);
        r.bytes = bytes;
        out.push_back(r);
    }
    return out;
}

size_t trace_size(void *rec)
{
    auto *t = static_cast<zev_file_record *>(rec);
    return 104 + 32 * static_cast<size_t>(t->write_count + t->read_count);
}

std::vector<std::pair<uint64_t, int64_t>> ids_and_ranks(const std::vector<Rec> &recs)
{
    std::vector<std::pair<uint64_t, int64_t>> out;
    for (const Rec &r : recs)
        out.emplace_back(r.id(), r.rank());
    return out;
}

// An MPI-IO record of one process: its time is read time + write time,
// its bytes are bytes read + bytes written.
Rec mpiio(uint64_t id, int64_t rank, double time, int64_t bytes)
{
    return Rec(KORVANE_MPIIO_MOD, id, rank)
        .set(MPIIO_INDEP_OPENS, 1)
        .set(MPIIO_BYTES_WRITTEN, bytes)
        .setf(MPIIO_F_WRITE_TIME, time)
        .setf(MPIIO_F_OPEN_START_TIMESTAMP, 1.0 + static_cast<double>(rank));
}

// ---- command line ----

TEST(MergeArgs, OptionsInAnyPositionAndBothValueForms)
{
    struct Case {
        std::vector<std::string> args;
        const char *output;
        int shared_redux;
        int64_t end_time;
        std::vector<std::string> inputs;
    } cases[] = {
        {{"--output", "o", "a", "b"}, "o", 0, 0, {"a", "b"}},
        {{"a", "--shared-redux", "--output=o", "b"}, "o", 1, 0, {"a", "b"}},
        {{"--job-end-time", "1700000000", "--output", "o"}, "o", 0, 1700000000, {}},
        {{"--job-end-time=42s", "--output", "o", "a"}, "o", 0, 42, {"a"}}, // trailing text
        {{"--output", "o", "--", "--shared-redux"}, "o", 0, 0, {"--shared-redux"}},
    };
    for (Case &c : cases) {
        std::vector<char *> argv{const_cast<char *>("korvane-merge")};
        for (std::string &a : c.args)
            argv.push_back(&a[0]);
        korvane_merge_options opts;
        ASSERT_EQ(korvane_merge_parse_args(static_cast<int>(argv.size()), argv.data(), &opts), 0);
        EXPECT_STREQ(opts.output, c.output);
        EXPECT_EQ(opts.shared_redux, c.shared_redux);
        EXPECT_EQ(opts.job_end_time, c.end_time);
        ASSERT_EQ(opts.n_inputs, static_cast<int>(c.inputs.size()));
        for (int i = 0; i < opts.n_inputs; i++)
            EXPECT_EQ(opts.inputs[i], c.inputs[i]);
        free(opts.inputs);
    }
}

TEST(MergeArgs, UsageErrorsExitWithStatus1)
{
    const std::string usage =
        "Usage: korvane-merge --output <output_path> [options] <input_log_glob>\n"
        "This utility merges multiple Korvane log files into a single output log file.\n"
        "<input_log_glob> is a pattern that matches all input log files (e.g., "
        "/log-path/*.korvane).\n"
        "Options:\n"
        "\t--output\t(REQUIRED) Full path of the output korvane log file.\n"
        "\t--shared-redux\tReduce globally shared records into a single record.\n"
        "\t--job-end-time\tSet the output log's job end time (requires argument of seconds "
        "since Epoch).\n"
        "\t--join\t\tThe inputs are the process logs of one job that was cut short "
        "(*_rank<N>.korvane): join them into the job's log, reducing shared records.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{"a.korvane"}, usage},                         // no --output
        {{"--output"}, usage},                          // --output without its value
        {{"--output", "o", "--bogus", "a"}, usage},     // unknown option
        {{"--output", "o", "--shared-redux=1"}, usage}, // a flag takes no value
        {{"--output", "o", "--job-end-time", "soon"},
         "Error: unable to parse job end time value.\n"},
    };
    for (const Case &c : cases) {
        Result r = merge(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// ---- the merged log ----

TEST(Merge, JobNamesAndRecordsOfInputsOfEveryFormUniteInOneCurrentLog)
{
    TempDir dir;
    const Rec posix = Rec(KORVANE_POSIX_MOD, 1, 0).set(POSIX_OPENS, 3).setf(POSIX_F_READ_TIME, 0.5);
    const Rec mpi = mpiio(2, 1, 2.5, 4096);
    const Rec stdio_old = Rec(KORVANE_STDIO_MOD, 3, 0).set(STDIO_OPENS, 2).set(STDIO_WRITES, 9);

    InputLog a; // host order, zlib, current version
    a.start = 100;
    a.end = 200;
    a.names = {{1, "/home/u/a"}, {2, "/scratch/b"}};
    a.mod(KORVANE_POSIX_MOD, 4, posix.stored());

    InputLog b; // other byte order, bzip2, older format with the old slot numbering
    b.version = "3.10";
    b.swapped = true;
    b.comp_type = KORVANE_BZIP2_COMP;
    b.start = 90;
    b.end = 150;
    b.text = "/bin/other\nxfs\t/x";
    b.names = {{2, "/scratch/b"}, {3, "/home/u/c"}};
    b.mod(KORVANE_MPIIO_MOD, 3, mpi.stored(true));

    InputLog c; // oldest format: old name records, no compression, an older STDIO record
    c.version = "3.00";
    c.comp_type = KORVANE_NO_COMP;
    c.start = 120;
    c.end = 300;
    c.names = {{3, "/home/u/c"}, {1, "/home/u/a"}};
    // Before 3.2 there was no H5D slot: STDIO is stored one slot lower.
    c.mod(KORVANE_STDIO_MOD - 1, 1, old_stored(stdio_old, 1));

    const std::string in_a = write_log(dir, "a.korvane", a);
    const std::string in_b = write_log(dir, "b.korvane", b);
    const std::string in_c = write_log(dir, "c.korvane", c);
    const std::string out = dir.path("merged.korvane");
    Result r = merge({"--output", out, in_a, in_b, in_c});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    LogContents m = read_log(out);
    EXPECT_STREQ(m.header.version, "3.21");
    EXPECT_EQ(m.header.comp_type, KORVANE_ZLIB_COMP);
    EXPECT_EQ(m.header.partial_flag, 1);
    EXPECT_EQ(m.header.swap_flag, 0);
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        bool written = i == KORVANE_POSIX_MOD || i == KORVANE_MPIIO_MOD || i == KORVANE_STDIO_MOD;
        EXPECT_EQ(m.header.mod_map[i].len != 0, written) << "module " << i;
        EXPECT_EQ(m.header.mod_ver[i], written ? korvane_module_versions[i] : 0u) << "module " << i;
    }
    // The first input's job, widened over all inputs.
    EXPECT_EQ(m.job.uid, 1000);
    EXPECT_EQ(m.job.nprocs, 2);
    EXPECT_EQ(m.job.jobid, 7);
    EXPECT_EQ(m.job.start_time, 90);
    EXPECT_EQ(m.job.end_time, 300);
    EXPECT_STREQ(m.job.metadata, "lib_ver=3.2.1\n");
    EXPECT_EQ(m.exe, "/bin/app -n 2");
    EXPECT_EQ(m.mounts,
              (std::vector<std::pair<std::string, std::string>>{{"/home", "nfs"}, {"/", "ext4"}}));
    // The first input's names in order, then the new ones of later inputs.
    EXPECT_EQ(m.names, (NameList{{1, "/home/u/a"}, {2, "/scratch/b"}, {3, "/home/u/c"}}));

    // Records arrive in the current layout and host order.
    std::vector<Rec> got = counter_records(out, KORVANE_POSIX_MOD);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, posix.bytes);
    got = counter_records(out, KORVANE_MPIIO_MOD);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, mpi.bytes);
    got = counter_records(out, KORVANE_STDIO_MOD);
    std::vector<Rec> upgraded = counter_records(in_c, KORVANE_STDIO_MOD);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(upgraded.size(), 1u);
    EXPECT_EQ(got[0].bytes, upgraded[0].bytes);
    EXPECT_EQ(got[0].get(STDIO_WRITES), 9);
}

TEST(Merge, JobEndTimeOption)
{
    TempDir dir;
    InputLog a, b;
    a.end = 200;
    b.end = 250;
    const std::string in_a = write_log(dir, "a.korvane", a), in_b = write_log(dir, "b.korvane", b);
    struct Case {
        const char *value;
        int64_t end;
    } cases[] = {{"0", 250}, {"-5", 250}, {"1000", 1000}, {"150", 150}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string out = dir.path(std::string("m") + c.value);
        Result r = merge({"--job-end-time", c.value, "--output", out, in_a, in_b});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_log(out).job.end_time, c.end);
    }
}

TEST(Merge, NoInputsMakeAnEmptyLog)
{
    TempDir dir;
    const std::string out = dir.path("empty.korvane");
    Result r = merge({"--output", out});
    ASSERT_EQ(r.status, 0) << r.err;
    LogContents m = read_log(out);
    korvane_job zero{};
    EXPECT_EQ(std::memcmp(&m.job, &zero, sizeof zero), 0);
    EXPECT_EQ(m.exe, "");
    EXPECT_TRUE(m.mounts.empty());
    EXPECT_TRUE(m.names.empty());
    EXPECT_EQ(m.header.name_map.len, 0u);
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        EXPECT_EQ(m.header.mod_map[i].len, 0u);
}

TEST(Merge, ModuleSlotsWithoutRecordFunctionsAreDropped)
{
    TempDir dir;
    InputLog a;
    a.mod(KORVANE_NULL_MOD, 1, Bytes(48, '\1'));
    a.mod(KORVANE_POSIX_MOD, 4, Rec(KORVANE_POSIX_MOD, 1, 0).stored());
    const std::string out = dir.path("m.korvane");
    Result r = merge({"--output", out, write_log(dir, "a.korvane", a)});
    ASSERT_EQ(r.status, 0) << r.err;
    LogContents m = read_log(out);
    EXPECT_EQ(m.header.mod_map[KORVANE_NULL_MOD].len, 0u);
    EXPECT_NE(m.header.mod_map[KORVANE_POSIX_MOD].len, 0u);
}

// ---- shared-record reduction ----

TEST(MergeSharedRedux, FilesOfEveryProcessBecomeOneRecordWrittenFirst)
{
    TempDir dir;
    // Two job steps' logs of a 2-process job: file 1 is opened by both
    // processes, file 2 only by process 0.
    InputLog a, b;
    a.mod(KORVANE_MPIIO_MOD, 3, stored({mpiio(2, 0, 1.0, 10), mpiio(1, 0, 1.0, 100)}));
    b.mod(KORVANE_MPIIO_MOD, 3, stored({mpiio(1, 1, 3.0, 300)}));
    TraceSpec trace;
    trace.id = 1;
    trace.rank = 0;
    trace.hostname = "n0";
    trace.writes = {{0, 100, 0.5, 0.75}};
    const Bytes trace_rec = trace_bytes(trace);
    a.mod(ZEV_POSIX_MOD, 1, trace_rec);
    b.mod(ZEV_POSIX_MOD, 1, trace_rec);
    const std::string in_a = write_log(dir, "a.korvane", a), in_b = write_log(dir, "b.korvane", b);

    const std::string out = dir.path("m.korvane");
    Result r = merge({"--shared-redux", "--output", out, in_a, in_b});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<Rec> got = counter_records(out, KORVANE_MPIIO_MOD);
    ASSERT_EQ(ids_and_ranks(got), (std::vector<std::pair<uint64_t, int64_t>>{{1, -1}, {2, 0}}));
    const Rec &agg = got[0];
    EXPECT_EQ(agg.get(MPIIO_INDEP_OPENS), 2);
    EXPECT_EQ(agg.get(MPIIO_BYTES_WRITTEN), 400);
    EXPECT_EQ(agg.getf(MPIIO_F_OPEN_START_TIMESTAMP), 1.0);
    EXPECT_EQ(agg.get(MPIIO_FASTEST_RANK), 0);
    EXPECT_EQ(agg.get(MPIIO_FASTEST_RANK_BYTES), 100);
    EXPECT_EQ(agg.get(MPIIO_SLOWEST_RANK), 1);
    EXPECT_EQ(agg.getf(MPIIO_F_SLOWEST_RANK_TIME), 3.0);
    EXPECT_DOUBLE_EQ(agg.getf(MPIIO_F_VARIANCE_RANK_TIME), (1.0 - 3.0) * (1.0 - 3.0) / 4);
    EXPECT_DOUBLE_EQ(agg.getf(MPIIO_F_VARIANCE_RANK_BYTES), 200.0 * 200.0 / 4);
    EXPECT_EQ(got[1].bytes, mpiio(2, 0, 1.0, 10).bytes);

    // Trace records have no aggregation: both copies are kept as they were.
    auto traces = read_records(out, ZEV_POSIX_MOD, trace_size);
    ASSERT_EQ(traces.size(), 2u);
    for (auto &t : traces)
        EXPECT_EQ(Bytes(t.begin(), t.end()), trace_rec);

    // Without the option every record is copied.
    const std::string plain = dir.path("plain.korvane");
    ASSERT_EQ(merge({"--output", plain, in_a, in_b}).status, 0);
    EXPECT_EQ(ids_and_ranks(counter_records(plain, KORVANE_MPIIO_MOD)),
              (std::vector<std::pair<uint64_t, int64_t>>{{2, 0}, {1, 0}, {1, 1}}));
}

// Records of several files interleave in a log (each process writes all of
// its files before the next process). Each file's variance must be the
// population variance of that file's own records.
TEST(MergeSharedRedux, InterleavedFilesKeepTheirOwnVariances)
{
    TempDir dir;
    InputLog a;
    a.nprocs = 3;
    const double x_times[] = {1.0, 2.0, 3.0}, y_times[] = {10.0, 20.0, 60.0};
    const int64_t x_bytes[] = {100, 200, 600}, y_bytes[] = {5, 5, 5};
    std::vector<Rec> recs;
    for (int rank = 0; rank < 3; rank++) {
        recs.push_back(mpiio(11, rank, x_times[rank], x_bytes[rank]));
        recs.push_back(mpiio(22, rank, y_times[rank], y_bytes[rank]));
    }
    a.mod(KORVANE_MPIIO_MOD, 3, stored(recs));
    const std::string out = dir.path("m.korvane");
    Result r = merge({"--shared-redux", "--output", out, write_log(dir, "a.korvane", a)});
    ASSERT_EQ(r.status, 0) << r.err;

    auto population_variance = [](std::vector<double> v) {
        double mean = 0, sum = 0;
        for (double x : v)
            mean += x / static_cast<double>(v.size());
        for (double x : v)
            sum += (x - mean) * (x - mean);
        return sum / static_cast<double>(v.size());
    };
    std::vector<Rec> got = counter_records(out, KORVANE_MPIIO_MOD);
    ASSERT_EQ(ids_and_ranks(got), (std::vector<std::pair<uint64_t, int64_t>>{{11, -1}, {22, -1}}));
    EXPECT_NEAR(got[0].getf(MPIIO_F_VARIANCE_RANK_TIME), population_variance({1, 2, 3}), 1e-9);
    EXPECT_NEAR(got[0].getf(MPIIO_F_VARIANCE_RANK_BYTES), population_variance({100, 200, 600}),
                1e-6);
    EXPECT_NEAR(got[1].getf(MPIIO_F_VARIANCE_RANK_TIME), population_variance({10, 20, 60}), 1e-9);
    EXPECT_EQ(got[1].getf(MPIIO_F_VARIANCE_RANK_BYTES), 0.0);
    EXPECT_EQ(got[1].get(MPIIO_FASTEST_RANK), 0);
    EXPECT_EQ(got[1].get(MPIIO_SLOWEST_RANK), 2);
}

// A record of the initial rank opens a new aggregate of its file; the other
// records join the newest aggregate of their file. Only the records of a
// complete aggregate are replaced: nothing else is lost.
TEST(MergeSharedRedux, OnlyTheRecordsOfACompleteAggregateAreReplaced)
{
    TempDir dir;
    InputLog a, b, c;
    // a: file 9 by process 0 sets the initial rank; file 1 by process 1
    // comes before any record of file 1 by process 0.
    a.mod(KORVANE_MPIIO_MOD, 3, stored({mpiio(9, 0, 1, 1), mpiio(1, 1, 1, 1)}));
    // b: a complete step for file 1.
    b.mod(KORVANE_MPIIO_MOD, 3, stored({mpiio(1, 0, 1, 10), mpiio(1, 1, 2, 20)}));
    // c: a step in which only process 0 opened file 1.
    c.mod(KORVANE_MPIIO_MOD, 3, stored({mpiio(1, 0, 4, 40)}));
    const std::string out = dir.path("m.korvane");
    Result r = merge({"--shared-redux", "--output", out, write_log(dir, "a.korvane", a),
                      write_log(dir, "b.korvane", b), write_log(dir, "c.korvane", c)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Rec> got = counter_records(out, KORVANE_MPIIO_MOD);
    ASSERT_EQ(ids_and_ranks(got),
              (std::vector<std::pair<uint64_t, int64_t>>{{1, -1}, {9, 0}, {1, 1}, {1, 0}}));
    EXPECT_EQ(got[0].get(MPIIO_BYTES_WRITTEN), 30); // b's two records only
    EXPECT_EQ(got[3].get(MPIIO_BYTES_WRITTEN), 40);

    // The table on its own: one aggregate replaces b's records.
    std::vector<std::string> paths = {dir.path("a.korvane"), dir.path("b.korvane"),
                                      dir.path("c.korvane")};
    std::vector<char *> files;
    for (std::string &p : paths)
        files.push_back(&p[0]);
    korvane_record_buffer rb{};
    korvane_shared_records *shared = nullptr;
    ASSERT_EQ(build_mod_shared_rec_hash(files.data(), 3, KORVANE_MPIIO_MOD, 2, &rb, &shared), 0);
    EXPECT_EQ(korvane_shared_records_count(shared), 1);
    korvane_shared_records_free(shared);
    korvane_record_buffer_free(&rb);
}

// ---- records larger than the record buffer ----

TEST(Merge, RecordsLargerThanTheRecordBufferAreMergedWhole)
{
    TempDir dir;
    // A trace of 3000 segments: 96104 bytes.
    TraceSpec trace;
    trace.id = 5;
    trace.hostname = "n0";
    for (int i = 0; i < 3000; i++)
        trace.writes.push_back({i * 10, 10, i * 0.001, i * 0.001 + 0.0005});
    // MDHIM records of 11000 and 12000 servers, Lustre records 12000 wide.
    MdhimSpec m0, m1;
    m0.id = m1.id = 6;
    m0.rank = 0;
    m1.rank = 1;
    m0.puts = 2;
    m1.puts = 3;
    for (int i = 0; i < 11000; i++)
        m0.histogram.push_back(i);
    m1.histogram.assign(12000, 1);
    LustreSpec l0;
    l0.id = 7;
    l0.rank = 0;
    l0.osts = 12000;
    l0.stripe_size = 1 << 20;
    for (int i = 0; i < 12000; i++)
        l0.ost_ids.push_back(11999 - i);
    LustreSpec l1 = l0;
    l1.rank = 1;

    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "other byte order" : "host order");
        InputLog a, b;
        a.swapped = swapped;
        a.mod(ZEV_POSIX_MOD, 1, trace_bytes(trace, swapped));
        a.mod(KORVANE_MDHIM_MOD, 1, mdhim_bytes(m0, swapped));
        a.mod(KORVANE_LUSTRE_MOD, 1, lustre_bytes(l0, swapped));
        b.mod(KORVANE_MDHIM_MOD, 1, mdhim_bytes(m1));
        b.mod(KORVANE_LUSTRE_MOD, 1, lustre_bytes(l1));
        const std::string in_a = write_log(dir, "a.korvane", a);
        const std::string in_b = write_log(dir, "b.korvane", b);

        const std::string plain = dir.path("plain.korvane"), redux = dir.path("redux.korvane");
        unlink(plain.c_str());
        unlink(redux.c_str());
        Result r = merge({"--output", plain, in_a, in_b});
        ASSERT_EQ(r.status, 0) << r.err;
        r = merge({"--shared-redux", "--output", redux, in_a, in_b});
        ASSERT_EQ(r.status, 0) << r.err;

        for (const std::string &out : {plain, redux}) {
            auto traces = read_records(out, ZEV_POSIX_MOD, trace_size);
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_EQ(Bytes(traces[0].begin(), traces[0].end()), trace_bytes(trace));
        }
        auto mdhim_size = [](void *rec) {
            return 88 + 8 * static_cast<size_t>(
                                static_cast<korvane_mdhim_record *>(rec)->counters[MDHIM_SERVERS]);
        };
        auto lustre_size = [](void *rec) {
            return 56 + 8 * static_cast<size_t>(static_cast<korvane_lustre_record *>(rec)
                                                    ->counters[LUSTRE_STRIPE_WIDTH]);
        };
        auto plain_mdhim = read_records(plain, KORVANE_MDHIM_MOD, mdhim_size);
        ASSERT_EQ(plain_mdhim.size(), 2u);
        EXPECT_EQ(Bytes(plain_mdhim[0].begin(), plain_mdhim[0].end()), mdhim_bytes(m0));
        EXPECT_EQ(Bytes(plain_mdhim[1].begin(), plain_mdhim[1].end()), mdhim_bytes(m1));

        // The aggregates: MDHIM sums the histograms up to the longest one,
        // Lustre keeps the first record's layout.
        auto agg_mdhim = read_records(redux, KORVANE_MDHIM_MOD, mdhim_size);
        ASSERT_EQ(agg_mdhim.size(), 1u);
        MdhimSpec sum;
        sum.id = 6;
        sum.rank = -1;
        sum.puts = 5;
        sum.put_max = sum.get_max = -1;
        sum.put_max_dur = sum.get_max_dur = -1.0;
        for (int i = 0; i < 12000; i++)
            sum.histogram.push_back(i < 11000 ? i + 1 : 1);
        EXPECT_EQ(Bytes(agg_mdhim[0].begin(), agg_mdhim[0].end()), mdhim_bytes(sum));
        auto agg_lustre = read_records(redux, KORVANE_LUSTRE_MOD, lustre_size);
        ASSERT_EQ(agg_lustre.size(), 1u);
        LustreSpec first = l0;
        first.rank = -1;
        EXPECT_EQ(Bytes(agg_lustre[0].begin(), agg_lustre[0].end()), lustre_bytes(first));
    }
}

// ---- failures ----

TEST(MergeFailures, AFailedMergeLeavesNoOutputAndExitsWith255)
{
    TempDir dir;
    InputLog good;
    good.names = {{1, "/a"}};
    good.mod(KORVANE_POSIX_MOD, 4,
             stored({Rec(KORVANE_POSIX_MOD, 1, 0), Rec(KORVANE_POSIX_MOD, 1, 1)}));
    const std::string in_good = write_log(dir, "good.korvane", good);

    InputLog clash = good;
    clash.names = {{1, "/b"}};
    const std::string in_clash = write_log(dir, "clash.korvane", clash);

    LogLayout layout;
    InputLog broken = good;
    broken.mods[KORVANE_POSIX_MOD] = random_bytes(100000) + good.mods[KORVANE_POSIX_MOD];
    const std::string in_broken = write_log(dir, "broken.korvane", broken, &layout);
    break_stream(in_broken, layout.mods[KORVANE_POSIX_MOD]);

    InputLog newer = good;
    newer.mod_ver[KORVANE_POSIX_MOD] = 5;
    const std::string in_newer = write_log(dir, "newer.korvane", newer);

    const std::string missing = dir.path("missing.korvane");
    const std::string out = dir.path("out.korvane");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err; // the end of standard error
    } cases[] = {
        {"missing input",
         {in_good, missing},
         "Error: failed to open korvane log file " + missing +
             ".\nError: unable to open input Korvane log file " + missing + ".\n"},
        {"one id with two names",
         {in_good, in_clash},
         "Error: invalid Korvane record table entry.\n"},
        {"broken module region",
         {in_good, in_broken},
         "Error: unable to read POSIX module record from input log file " + in_broken + ".\n"},
        {"broken module region, shared records",
         {"--shared-redux", in_good, in_broken},
         "Error: unable to read POSIX module record from input log file " + in_broken +
             ".\nError: unable to build list of POSIX module's shared records.\n"},
        {"newer module version",
         {in_newer},
         "Error: Invalid POSIX module version number (got 5)\n"
         "Error: unable to read POSIX module record from input log file " +
             in_newer + ".\n"},
        {"output in a missing directory",
         {"--output", dir.path("none/out.korvane"), in_good},
         "Error: unable to create output korvane log.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--output", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = merge(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), c.err.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
        EXPECT_FALSE(file_exists(out));
        EXPECT_FALSE(file_exists(dir.path("none/out.korvane")));
    }
}

// Writing the output over one of the inputs would replace the input: the
// merge refuses (status 255) before it creates anything, however the output
// names the input, and leaves every file as it was.
TEST(MergeFailures, TheOutputIsNeverOneOfTheInputs)
{
    TempDir dir;
    InputLog a;
    a.mod(KORVANE_POSIX_MOD, 4, Rec(KORVANE_POSIX_MOD, 1, 0).stored());
    const std::string in_a = write_log(dir, "a.korvane", a);
    const std::string in_b = write_log(dir, "b.korvane", a);
    const Bytes before = read_file(in_a);
    const std::string hard = dir.path("hard.korvane"), soft = dir.path("soft.korvane");
    ASSERT_EQ(link(in_a.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(in_a.c_str(), soft.c_str()), 0);
    const std::string spelled = dir.path("./a.korvane");
    struct Case {
        const char *what;
        std::string output;
        std::vector<std::string> args;
    } cases[] = {
        {"the same name", in_a, {in_a}},
        {"the same name among others", in_a, {in_b, in_a}},
        {"another spelling", spelled, {in_a}},
        {"a hard link to an input", hard, {in_a}},
        {"a symbolic link to an input", soft, {in_b, in_a}},
        {"an input given through a link", in_a, {soft}},
        {"the same name, shared records", in_a, {"--shared-redux", in_a}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--output", c.output};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = merge(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: output log " + c.output + " is also an input log.\n");
        EXPECT_EQ(read_file(in_a), before);
        struct stat st;
        ASSERT_EQ(lstat(soft.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(in_a.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"a.korvane", "b.korvane",
                                                              "hard.korvane", "soft.korvane"}));
    }
}

// The temporary file is written through the descriptor that created it, so
// a link put at its name writes nothing through the link (the merge used to
// reopen the name and overwrite the link's target); a temporary name that no
// longer holds the log is not renamed into place.
TEST(MergeFailures, AReplacedTemporaryNameIsNeitherFollowedNorPutInPlace)
{
    TempDir dir;
    InputLog a;
    a.names = {{1, "/a"}};
    a.mod(KORVANE_POSIX_MOD, 4, Rec(KORVANE_POSIX_MOD, 1, 0).stored());
    const std::string in_a = write_log(dir, "a.korvane", a);
    TempDir elsewhere;
    const std::string precious = elsewhere.path("precious.txt");
    write_file(precious, "keep me\n");
    const std::string out = dir.path("out.korvane");

    swap_temp_for_link_to = precious;
    Result r = merge({"--output", out, in_a});
    ASSERT_TRUE(swap_temp_for_link_to.empty()) << "the merge made no temporary file";
    EXPECT_EQ(read_file(precious), "keep me\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: the temporary file " + dir.path("") +
                                                   "\\.korvane-merge-[A-Za-z0-9]{6} was "
                                                   "replaced; the merged log is not put in "
                                                   "place\\.\n")))
        << r.err;
    EXPECT_FALSE(file_exists(out));
    // The link stays where it was put; the log lies complete under the
    // name it was moved to.
    const std::vector<std::string> entries = dir_entries(dir);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(std::regex_match(entries[0], std::regex("\\.korvane-merge-[A-Za-z0-9]{6}")));
    EXPECT_EQ(entries[1], entries[0] + ".moved");
    EXPECT_EQ(entries[2], "a.korvane");
    EXPECT_EQ(read_log(dir.path(entries[1])).names, a.names);
}

// A failure of the last flush at close removes the output, and the tool
// reports the failure. The file-size limit lets every region but the last
// one reach the disk.
// The output is written beside the target and moved into place only when
// complete: a failed merge used to delete what was at the output, and an
// output that was a link had the link's target truncated and overwritten.
TEST(MergeFailures, TheOutputsPlaceIsTouchedOnlyBySuccess)
{
    TempDir dir;
    InputLog good;
    good.names = {{1, "/a"}};
    good.mod(KORVANE_POSIX_MOD, 4, Rec(KORVANE_POSIX_MOD, 1, 0).stored());
    const std::string in_good = write_log(dir, "good.korvane", good);
    // Its records fail to read once the output has been created.
    LogLayout layout;
    InputLog broken = good;
    broken.mods[KORVANE_POSIX_MOD] = random_bytes(100000) + good.mods[KORVANE_POSIX_MOD];
    const std::string in_broken = write_log(dir, "broken.korvane", broken, &layout);
    break_stream(in_broken, layout.mods[KORVANE_POSIX_MOD]);
    const std::string precious = dir.path("precious.txt");
    write_file(precious, "keep me\n");
    const std::string existing = dir.path("existing.korvane");
    const std::string link = dir.path("link.korvane");
    ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);

    // Failures: whatever is at the output stays as it was.
    write_file(existing, "an older result\n");
    for (const std::string &out : {existing, link}) {
        SCOPED_TRACE(out);
        Result r = merge({"--output", out, in_good, in_broken});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file(out), out == existing ? "an older result\n" : "keep me\n");
    }
    EXPECT_EQ(dir_entries(dir),
              (std::vector<std::string>{"broken.korvane", "existing.korvane", "good.korvane",
                                        "link.korvane", "precious.txt"}));

    // Success: the new log takes the output's name; a link there is
    // replaced, its target left alone.
    for (const std::string &out : {existing, link}) {
        SCOPED_TRACE(out);
        Result r = merge({"--output", out, in_good});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        EXPECT_EQ(read_log(out).names, good.names);
    }
    EXPECT_EQ(read_file(precious), "keep me\n");
    EXPECT_EQ(dir_entries(dir),
              (std::vector<std::string>{"broken.korvane", "existing.korvane", "good.korvane",
                                        "link.korvane", "precious.txt"}));
}

TEST(MergeFailures, AFailedFinalCloseIsAFailure)
{
    TempDir dir;
    InputLog a;
    a.names = {{1, "/a"}};
    a.mod(KORVANE_POSIX_MOD, 4, Rec(KORVANE_POSIX_MOD, 1, 0).stored());
    a.mod(KORVANE_STDIO_MOD, 2, random_bytes(248 * 400));
    const std::string in_a = write_log(dir, "a.korvane", a);
    const std::string sized = dir.path("sized.korvane");
    ASSERT_EQ(merge({"--output", sized, in_a}).status, 0);
    const uint64_t last_region = read_log(sized).header.mod_map[KORVANE_STDIO_MOD].off;
    ASSERT_GT(last_region, 0u);

    const std::string out = dir.path("out.korvane"), err_path = dir.path("stderr");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        if (!freopen(err_path.c_str(), "w", stderr)) _exit(100);
        struct rlimit limit = {static_cast<rlim_t>(last_region + 1),
                               static_cast<rlim_t>(last_region + 1)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(101);
        std::vector<std::string> args = {"korvane-merge", "--output", out, in_a};
        std::vector<char *> argv;
        for (std::string &s : args)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        int status = korvane_merge_main(static_cast<int>(args.size()), argv.data());
        fflush(stderr);
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_FALSE(file_exists(out));
    // The log is written under a temporary name beside the output.
    const std::string err = read_file(err_path);
    EXPECT_TRUE(std::regex_match(err, std::regex("Error: unable to write compressed data to "
                                                 "file\\.\n"
                                                 "Error: final flush to log file failed\\.\n"
                                                 "Unlinking korvane log file " +
                                                 dir.path(".korvane-merge-") +
                                                 "[A-Za-z0-9]{6} \\.\\.\\.\n")))
        << err;
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"a.korvane", "sized.korvane", "stderr"}));
}

} // namespace
