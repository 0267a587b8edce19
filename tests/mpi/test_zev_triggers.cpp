// Trace triggers end to end: zev_triggers runs under mpiexec with 4 processes
// and a trigger configuration, linked the documented way; its log's trace
// records are read back with the util library and named through the log's
// name table.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mpi-harness.h"

extern "C" {
#include "korvane-zev-logutils.h"
}

namespace
{

using korvane_test::count_occurrences;
using korvane_test::read_log;
using korvane_test::run_mpi;
using korvane_test::scratch;

// Each test hands a trigger configuration to run_with_conf, which runs the program in a scratch
// directory and returns the log path with the resolved work directory. read_traces turns one layer
// of that log into named records, and files() reduces them to (rank, path) pairs. Those are
// compared with the set per_rank builds from the expected ranks and name patterns, so a missing
// trace and an unwanted one both fail the comparison. Cases share nothing but constants, and
// all_ranks has to list exactly the ranks 0 to NPROCS - 1.
constexpr int NPROCS = 4;

// One trace record: the process, the file's registered name, its segments.
struct Trace {
    int64_t rank;
    std::string name;
    // Plain pairs rather than segment_info, so that whole lists compare with == and the
    // timestamps, which differ between runs, stay out of it.
    std::vector<std::pair<int64_t, int64_t>> writes, reads; // (offset, length)
};

// The trace records of one layer; ok is false when a reader failed.
struct Traces {
    // Starts false so that each early return of read_traces reports failure; it becomes true only
    // after the reader has reached the end of the log.
    bool ok = false;
    std::vector<Trace> records;

    // A set makes the comparison independent of the order of records in the log. Two records with
    // the same rank and name count as one entry.
    std::set<std::pair<int64_t, std::string>> files() const
    {
        std::set<std::pair<int64_t, std::string>> out;
        for (const Trace &t : records)
            out.insert({t.rank, t.name});
        return out;
    }
};

// Goes through the log twice: read_log supplies the table from record id to name, then the layer's
// reader delivers the records one by one. A module other than ZEV_POSIX_MOD is read as MPI-IO.
Traces read_traces(const std::string &log, korvane_module_id mod)
{
    Traces t;
    const korvane_test::log_contents contents = read_log(log);
    if (!contents.ok) return t;
    korvane_fd fd = korvane_log_open(log.c_str());
    if (fd == nullptr) return t;
    for (;;) {
        void *buf = nullptr;
        const int rc = mod == ZEV_POSIX_MOD ? zev_log_get_posix_file(fd, &buf)
                                            : zev_log_get_mpiio_file(fd, &buf);
        // Negative means a read error: ok stays false, though records read so far remain in the
        // result. Zero, tested below, is the normal end.
        if (rc < 0) {
            korvane_log_close(fd);
            return t;
        }
        if (rc == 0) break;
        zev_file_record header;
        memcpy(&header, buf, sizeof(header));
        // The segments follow the header directly in the buffer, all writes first and then all
        // reads.
        const auto *segs =
            reinterpret_cast<const segment_info *>(static_cast<char *>(buf) + sizeof(header));
        Trace tr;
        tr.rank = header.base_rec.rank;
        auto name = contents.names.find(header.base_rec.id);
        // An id without a name still gives a record, whose placeholder then shows up in a failed
        // comparison instead of the trace vanishing.
        tr.name = name == contents.names.end() ? "<no name>" : name->second;
        // With write_count 2 and read_count 1, indices 0 and 1 go to writes and index 2 to reads.
        for (int64_t i = 0; i < header.write_count + header.read_count; i++)
            (i < header.write_count ? tr.writes : tr.reads)
                .push_back({segs[i].offset, segs[i].length});
        // The buffer belongs to this loop once the reader returns it. Freeing it is possible only
        // here, after the last use of segs, which points into it.
        free(buf);
        t.records.push_back(std::move(tr));
    }
    korvane_log_close(fd);
    t.ok = true;
    return t;
}

// The work directory as the processes see it (getcwd resolves symbolic links).
std::string real_dir(const std::string &dir)
{
    char resolved[PATH_MAX];
    // realpath fails if the directory does not exist; the path is then used unresolved.
    return realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
}

std::string regex_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr(".[]{}()\\*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

// (rank, work/<name with <r> replaced by the rank>) for every listed rank.
std::set<std::pair<int64_t, std::string>> per_rank(const std::string &work,
                                                   const std::vector<int> &ranks,
                                                   const std::vector<std::string> &names)
{
    // A name without <r> still gives one pair per rank: shared.h5 with ranks {1, 3} yields (1,
    // work/shared.h5) and (3, work/shared.h5).
    std::set<std::pair<int64_t, std::string>> out;
    for (int r : ranks)
        for (std::string n : names) {
            const size_t at = n.find("<r>");
            if (at != std::string::npos) n.replace(at, 3, std::to_string(r));
            out.insert({r, work + "/" + n});
        }
    return out;
}

struct ConfRun {
    korvane_test::run_result result;
    std::string log, work;
};

// Writes the configuration into the scratch root and runs the program.
ConfRun run_with_conf(const scratch &dirs, const std::string &conf, const std::string &mode)
{
    const std::string path = dirs.root + "/triggers.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the processes start reading it.
    std::ofstream(path) << conf;
    ConfRun run;
    run.result = run_mpi(dirs, NPROCS, "zev_triggers", {mode}, {{"ZEV_TRIGGER_CONF_PATH", path}});
    run.log = run.result.single_log();
    run.work = real_dir(dirs.work);
    return run;
}

const std::vector<int> all_ranks = {0, 1, 2, 3};

TEST(ZevTriggers, RankTriggersSelectProcesses)
{
    const struct {
        const char *conf;
        std::vector<int> traced;
    } cases[] = {
        {"RANK ^0$\n", {0}},
        {"RANK 0\n", {0}}, // unanchored, but no other rank of four contains a 0
        {"RANK 1|3\n", {1, 3}},
        {"RANK ^[0-9]{2}$\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        scratch dirs;
        ConfRun run = run_with_conf(dirs, c.conf, "plain");
        ASSERT_EQ(run.result.exit_status, 0) << run.result.describe();
        ASSERT_NE(run.log, "") << run.result.describe();
        // Valid configurations must not cause any warning, including one that matches no rank.
        EXPECT_EQ(run.result.err, "");
        Traces mpiio = read_traces(run.log, ZEV_MPIIO_MOD);
        ASSERT_TRUE(mpiio.ok);
        EXPECT_EQ(mpiio.files(),
                  per_rank(run.work, c.traced, {"shared.h5", "data.<r>", "notes.<r>.txt"}));
        for (const Trace &t : mpiio.records) {
            if (t.name == run.work + "/shared.h5") {
                // Rank 2, for example, must show exactly one write, (200, 100).
                EXPECT_EQ(t.writes, (decltype(t.writes){{100 * t.rank, 100}}));
            }
        }
        const auto log = read_log(run.log);
        // If no rank is traced, the log must have no MPI-IO trace region at all, not merely one
        // without matching records.
        EXPECT_EQ(log.mod_map[ZEV_MPIIO_MOD].len == 0, c.traced.empty());
    }
}

TEST(ZevTriggers, FileTriggersMatchTheCleanedAbsolutePath)
{
    const struct {
        std::string conf; // "@" stands for the escaped work directory
        std::vector<std::string> traced;
    } cases[] = {
        // shared.h5 was opened as ".//shared.h5".
        {"FILE ^@/shared\\.h5$\nFILE ^@/data\\.[0-9]+$\n", {"shared.h5", "data.<r>"}},
        {"FILE \\.txt$\n", {"notes.<r>.txt"}},
        {"FILE ^\\./\nFILE ^shared\nFILE //\n", {}}, // names as the program gave them
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        scratch dirs;
        std::string conf = c.conf;
        // The resolved path is needed because triggers see the directory as the processes do, and
        // it is escaped because it becomes part of a regex.
        const std::string escaped = regex_escape(real_dir(dirs.work));
        // Replaces one @ per round until none is left; the first case has two.
        for (size_t at; (at = conf.find('@')) != std::string::npos;)
            conf.replace(at, 1, escaped);
        ConfRun run = run_with_conf(dirs, conf, "plain");
        ASSERT_EQ(run.result.exit_status, 0) << run.result.describe();
        ASSERT_NE(run.log, "") << run.result.describe();
        EXPECT_EQ(run.result.err, "");
        Traces mpiio = read_traces(run.log, ZEV_MPIIO_MOD);
        ASSERT_TRUE(mpiio.ok);
        EXPECT_EQ(mpiio.files(), per_rank(run.work, all_ranks, c.traced));
    }
}

TEST(ZevTriggers, EveryProcessWarns)
{
    scratch dirs;
    // Three faulty lines, one for each warning below, come before a valid one that selects rank 2.
    ConfRun run = run_with_conf(dirs, "file x\nFILE (\nRANK\nRANK ^2$\n", "plain");
    ASSERT_EQ(run.result.exit_status, 0) << run.result.describe();
    const std::string path = dirs.root + "/triggers.conf";
    const std::string warnings[] = {
        "korvane library warning: unknown ZEV trigger (file) found in " + path + "\n",
        "korvane library warning: unable to compile ZEV trigger regex from FILE\n",
        "korvane library warning: missing argument for ZEV trigger (RANK) found in " + path + "\n",
    };
    for (const std::string &w : warnings)
        EXPECT_EQ(count_occurrences(run.result.err, w), NPROCS) << w << run.result.err;
    // Three warnings from each of four processes make 12 lines, so this rules out any further
    // output.
    EXPECT_EQ(korvane_test::lines_of(run.result.err).size(), 3u * NPROCS) << run.result.err;
    // The lines after the bad ones still apply.
    Traces mpiio = read_traces(run.log, ZEV_MPIIO_MOD);
    ASSERT_TRUE(mpiio.ok);
    EXPECT_EQ(mpiio.files(), per_rank(run.work, {2}, {"shared.h5", "data.<r>", "notes.<r>.txt"}));

    // A second scratch keeps this run's log apart from the first one, as single_log expects a
    // single log.
    scratch missing;
    const std::string nowhere = missing.root + "/no/such/triggers.conf";
    auto r =
        run_mpi(missing, NPROCS, "zev_triggers", {"plain"}, {{"ZEV_TRIGGER_CONF_PATH", nowhere}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    // The expected lines are identical for all processes, so the order in which the ranks print
    // them does not matter.
    EXPECT_EQ(r.err, [&] {
        std::string all;
        for (int i = 0; i < NPROCS; i++)
            all += "korvane library warning: unable to open ZEV trigger config at path " + nowhere +
                   ": No such file or directory\n";
        return all;
    }());
    // Without usable triggers nothing is traced.
    const auto log = read_log(r.single_log());
    ASSERT_TRUE(log.ok) << log.error;
    EXPECT_EQ(log.mod_map[ZEV_MPIIO_MOD].len, 0u);
    EXPECT_EQ(log.mod_map[ZEV_POSIX_MOD].len, 0u);
}

TEST(ZevTriggers, DynamicFilterKeepsFilesAboveTheThresholds)
{
    scratch dirs;
    ConfRun run = run_with_conf(dirs, "FILE \\.h5$\nSMALL_IO 0.5\nUNALIGNED_IO 0.25\n", "posix");
    ASSERT_EQ(run.result.exit_status, 0) << run.result.describe();
    ASSERT_NE(run.log, "") << run.result.describe();
    EXPECT_EQ(run.result.err, "");

    // Dropped: half (10 small of 20), unal1 (1 unaligned of 4), empty (0/0).
    Traces posix = read_traces(run.log, ZEV_POSIX_MOD);
    ASSERT_TRUE(posix.ok);
    // A share must exceed its threshold: 10/20 equals 0.5 and 1/4 equals 0.25, so both files are
    // dropped. Of the names kept, only big.<r>.h5 matches the FILE regex; the other two depend on
    // the thresholds.
    EXPECT_EQ(posix.files(),
              per_rank(run.work, all_ranks, {"most.<r>", "big.<r>.h5", "unal2.<r>"}));
    for (const Trace &t : posix.records) {
        SCOPED_TRACE(t.name);
        if (t.name.find("most") != std::string::npos) {
            EXPECT_EQ(t.reads.size(), 21u);
            EXPECT_TRUE(t.writes.empty());
        } else if (t.name.find("unal2") != std::string::npos) {
            // Offsets 1 and 1048577 are odd, while 2097152 and 3145728 are multiples of 1 MiB.
            // That makes 2 of 4 unaligned, and 0.5 is above 0.25.
            EXPECT_EQ(
                t.writes,
                (decltype(t.writes){
                    {1, 1048576}, {1048577, 1048576}, {2097152, 1048576}, {3145728, 1048576}}));
        }
    }
    // The MPI-IO traces of half went with its POSIX traces; mpiio.<r> had
    // none to be judged by.
    Traces mpiio = read_traces(run.log, ZEV_MPIIO_MOD);
    ASSERT_TRUE(mpiio.ok);
    // mpiio.<r> matches no FILE trigger either, so its presence shows that a file without POSIX
    // traces is not dropped by the thresholds.
    EXPECT_EQ(mpiio.files(),
              per_rank(run.work, all_ranks, {"most.<r>", "big.<r>.h5", "mpiio.<r>"}));
    for (const Trace &t : mpiio.records)
        EXPECT_EQ(t.writes, (decltype(t.writes){{0, 10}})) << t.name;
}

} // namespace
