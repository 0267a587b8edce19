// Harness of the preload tests: programs that were not linked with the
// runtime, run under korvane-run (serially, or one korvane-run per process
// under mpiexec), and the records of their logs in a form that compares
// record by record. Builds on tests/mpi/mpi-harness.h (scratch directories,
// runs, reading logs).
#ifndef KORVANE_TEST_PRELOAD_HARNESS_H
#define KORVANE_TEST_PRELOAD_HARNESS_H

#include <limits.h>
#include <stdlib.h>

#include <set>

#include "korvane-mpiio-log-format.h"
#include "korvane-pnetcdf-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"
#include "mpi-harness.h"

#ifndef KORVANE_RUN
#error "KORVANE_RUN must name the build tree's korvane-run"
#endif
#ifndef KORVANE_PRELOAD_PROGRAM_DIR
#error "KORVANE_PRELOAD_PROGRAM_DIR must name the directory of the preload test programs"
#endif

namespace korvane_preload_test
{

using namespace korvane_test;

inline std::string preload_program(const std::string &name)
{
    return std::string(KORVANE_PRELOAD_PROGRAM_DIR) + "/" + name;
}
inline std::string source_file(const std::string &name)
{
    return std::string(KORVANE_PRELOAD_SOURCE_DIR) + "/" + name;
}

// How a command runs: nprocs 0 runs it directly, otherwise under mpiexec
// with nprocs processes; preload puts korvane-run in front of the command
// (after mpiexec).
struct launch {
    int nprocs = 0;
    bool preload = false;
};

inline run_result run_launch(const scratch &dirs, const launch &how,
                             const std::vector<std::string> &command, const env_list &env = {},
                             int timeout_seconds = 300)
{
    std::vector<std::string> argv;
    if (how.nprocs > 0)
        argv = {KORVANE_MPIEXEC, "--oversubscribe", "-n", std::to_string(how.nprocs)};
    if (how.preload) argv.push_back(KORVANE_RUN);
    argv.insert(argv.end(), command.begin(), command.end());
    return run_command(dirs, argv, env, timeout_seconds);
}

// The logs in a directory (full paths), sorted.
inline std::vector<std::string> logs_in(const std::string &dir)
{
    std::vector<std::string> logs;
    DIR *d = opendir(dir.c_str());
    if (!d) return logs;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".korvane") == 0)
            logs.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(logs.begin(), logs.end());
    return logs;
}

inline std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// ---- records as comparable lines ------------------------------------------

// One record kind: its module, record size and counter names.
struct record_kind {
    korvane_module_id mod_id;
    size_t rec_size;
    size_t counters_offset;
    std::vector<std::string> counters;
    std::vector<std::string> fcounters;
};

#define KORVANE_TEST_KIND(mod, type, COUNTERS, F_COUNTERS)                                         \
    without_counts(record_kind{mod,                                                                \
                               sizeof(type),                                                       \
                               offsetof(type, counters),                                           \
                               {COUNTERS(KORVANE_COUNTER_NAME)},                                   \
                               {F_COUNTERS(KORVANE_COUNTER_NAME)}})

// The counter lists end with their _NUM_INDICES entry, which is no counter.
inline record_kind without_counts(record_kind kind)
{
    kind.counters.pop_back();
    kind.fcounters.pop_back();
    return kind;
}

inline const std::vector<record_kind> &record_kinds()
{
    static const std::vector<record_kind> kinds = {
        KORVANE_TEST_KIND(KORVANE_POSIX_MOD, korvane_posix_file, POSIX_COUNTERS, POSIX_F_COUNTERS),
        KORVANE_TEST_KIND(KORVANE_MPIIO_MOD, korvane_mpiio_file, MPIIO_COUNTERS, MPIIO_F_COUNTERS),
        KORVANE_TEST_KIND(KORVANE_PNETCDF_MOD, korvane_pnetcdf_file, PNETCDF_COUNTERS,
                          PNETCDF_F_COUNTERS),
        KORVANE_TEST_KIND(KORVANE_STDIO_MOD, korvane_stdio_file, STDIO_COUNTERS, STDIO_F_COUNTERS),
    };
    return kinds;
}

// A counter that holds a time or a timestamp, or follows from times (the
// size of the slowest access, the fastest and slowest process): differs
// between any two runs.
inline bool is_time(const std::string &name)
{
    return name.find("TIME") != std::string::npos || name.find("FASTEST") != std::string::npos ||
           name.find("SLOWEST") != std::string::npos;
}

// Every record of a module as lines "<name> rank=<r> <COUNTER>=<value>",
// times left out, sorted; "" entries never occur. error is set when the log
// or the region cannot be read.
struct module_lines {
    std::string error;
    std::vector<std::string> lines;
    int records = 0;
};

inline module_lines record_lines(const std::string &log, const record_kind &kind)
{
    module_lines out;
    log_contents c = read_log(log);
    if (!c.ok) {
        out.error = c.error;
        return out;
    }
    std::vector<char> bytes = module_bytes(log, kind.mod_id);
    if (bytes.size() % kind.rec_size != 0) {
        out.error = "module region is not a whole number of records";
        return out;
    }
    for (size_t at = 0; at < bytes.size(); at += kind.rec_size) {
        const char *rec = bytes.data() + at;
        korvane_base_record base;
        memcpy(&base, rec, sizeof(base));
        auto name = c.names.find(base.id);
        const std::string prefix =
            (name == c.names.end() ? std::to_string(base.id) : name->second) +
            " rank=" + std::to_string(base.rank) + " ";
        const char *counters = rec + kind.counters_offset;
        for (size_t i = 0; i < kind.counters.size(); i++) {
            if (is_time(kind.counters[i])) continue;
            int64_t v;
            memcpy(&v, counters + i * sizeof(v), sizeof(v));
            out.lines.push_back(prefix + kind.counters[i] + "=" + std::to_string(v));
        }
        const char *fcounters = counters + kind.counters.size() * sizeof(int64_t);
        for (size_t i = 0; i < kind.fcounters.size(); i++) {
            if (is_time(kind.fcounters[i])) continue;
            double v;
            memcpy(&v, fcounters + i * sizeof(v), sizeof(v));
            out.lines.push_back(prefix + kind.fcounters[i] + "=" + std::to_string(v));
        }
        out.records++;
    }
    std::sort(out.lines.begin(), out.lines.end());
    return out;
}

// The lines of one side that the other lacks, for a failure message.
inline std::string line_diff(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    std::vector<std::string> only_a, only_b;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
    std::ostringstream s;
    for (size_t i = 0; i < only_a.size() && i < 40; i++)
        s << "- " << only_a[i] << "\n";
    for (size_t i = 0; i < only_b.size() && i < 40; i++)
        s << "+ " << only_b[i] << "\n";
    return s.str();
}

// The counters of the record named `name` with rank `rank` (the record's
// counters by name), empty when there is none.
inline std::map<std::string, int64_t> counters_of(const std::string &log, const record_kind &kind,
                                                  const std::string &name, int64_t rank)
{
    std::map<std::string, int64_t> values;
    module_lines lines = record_lines(log, kind);
    const std::string prefix = name + " rank=" + std::to_string(rank) + " ";
    for (const std::string &line : lines.lines) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = line.substr(prefix.size());
        const size_t eq = rest.find('=');
        if (rest.find("_F_") != std::string::npos) continue;
        values[rest.substr(0, eq)] = std::stoll(rest.substr(eq + 1));
    }
    return values;
}

inline const record_kind &kind_of(korvane_module_id mod_id)
{
    for (const record_kind &kind : record_kinds())
        if (kind.mod_id == mod_id) return kind;
    abort();
}

} // namespace korvane_preload_test

#endif
