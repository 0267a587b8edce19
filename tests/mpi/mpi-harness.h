// Harness of the MPI test layer: runs the C test programs of tests/mpi the
// way a user runs an instrumented application, and reads their logs back with
// the util library.
//
// Test programs. Every tests/mpi/<name>.c is built into the program <name>,
// linked exactly as README.md tells users to link:
//
//     mpicc -I tests/mpi -o <name> <name>.c $(korvane-config --ldflags)
//
// with the build tree's korvane-config. Markers in a source change that:
//   - a source that includes <pnetcdf.h> gets `--pnetcdf` (and is skipped when
//     the runtime was built without PnetCDF);
//   - a source containing "korvane-test: static" gets `--static` (the runtime's
//     static archive instead of the shared library);
//   - a source containing the text "korvane-test: needs-foo" is built together
//     with support/foo.c, which defines foo(name, arg): it returns arg, or -1
//     when arg is -1 (a failed call); other programs do not define foo at all.
//   - a source containing the text "korvane-test: calls-runtime" (a stand-in
//     instrumentation module calling the runtime itself) also gets `--cflags`,
//     the runtime's headers.
// Headers in tests/mpi (like this one) are not programs. Every test_*.cpp is
// a GoogleTest driver labelled `mpi` that depends on all programs.
//
// Running a program (one scratch directory per run, removed afterwards):
//
//     korvane_test::scratch dirs;                 // dirs.logs, dirs.work
//     auto r = korvane_test::run_mpi(dirs, 4, "null_foo", {dirs.work},
//                                    {{"KORVANE_MODMEM", "1"}});
//     ASSERT_EQ(r.exit_status, 0) << r.describe();
//     std::string log = r.single_log();           // "" unless exactly one log
//
//   - run_mpi runs `mpiexec --oversubscribe -n N <program> <args>`, run_serial
//     runs the program directly (no mpiexec; add KORVANE_ENABLE_NONMPI=1 to
//     get a serial log).
//   - The environment is the test's own without any KORVANE_* or ZEV_*
//     variable, plus OMPI_ALLOW_RUN_AS_ROOT=1, OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1,
//     OMPI_MCA_mpi_yield_when_idle=1 (waiting processes yield the processor
//     instead of spinning: with --oversubscribe on a busy machine spinning
//     processes starve the ones they wait for),
//     OMPI_MCA_hwloc_base_binding_policy=none (Open MPI binds the ranks of a
//     job of one or two processes to the first processors, the same ones for
//     every job: the tests that run at once would all share those while the
//     others idle), ASAN_OPTIONS=detect_leaks=0
//     (Open MPI leaks at exit), KORVANE_LOG_DIR = dirs.logs, then the
//     variables given by the test. A value of
//     korvane_test::unset removes a variable (e.g. KORVANE_LOG_DIR).
//   - The program runs in dirs.work with stdin from /dev/null; stdout and
//     stderr are captured whole. A run that has not ended after
//     timeout_seconds (default 500; a safety net, not a measurement) is
//     killed with its process group and reported as timed out, so a hang
//     fails the test instead of stalling the suite.
//
// Reading a log: read_log(path) opens it with the util library and returns the
// header, job record, executable line, mounts and name table; module_bytes()
// returns a module region's uncompressed bytes (korvane_log_get_mod), and
// raw_region() decompresses any region independently of the util library,
// counting its zlib streams (one per process that wrote a piece).
#ifndef KORVANE_TEST_MPI_HARNESS_H
#define KORVANE_TEST_MPI_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "korvane-logutils.h"
}

#ifndef KORVANE_TEST_PROGRAM_DIR
#error "KORVANE_TEST_PROGRAM_DIR must name the directory of the built test programs"
#endif
#ifndef KORVANE_MPIEXEC
#define KORVANE_MPIEXEC "mpiexec"
#endif

extern char **environ;

namespace korvane_test
{

using env_list = std::vector<std::pair<std::string, std::string>>;
// A value that removes the variable from the program's environment.
inline const std::string unset = "\x01unset";

// Names the instance of a test run over process counts by its count
// (Ranks/FailureByRanks.Name/np4).
inline std::string process_count_name(const ::testing::TestParamInfo<int> &info)
{
    return "np" + std::to_string(info.param);
}

inline std::string program_path(const std::string &name)
{
    if (!name.empty() && name[0] == '/') return name;
    return std::string(KORVANE_TEST_PROGRAM_DIR) + "/" + name;
}

inline void remove_tree(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir) {
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                chmod(child.c_str(), 0700);
                remove_tree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// A fresh directory tree for one run: root/logs (the log directory) and
// root/work (the program's working directory). Removed on destruction.
struct scratch {
    std::string root, logs, work;
    scratch()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        root = buf.data();
        logs = root + "/logs";
        work = root + "/work";
        mkdir(logs.c_str(), 0700);
        mkdir(work.c_str(), 0700);
    }
    ~scratch() { remove_tree(root); }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    // Names of the entries of a directory (default: the log directory), sorted.
    std::vector<std::string> list(const std::string &dir = "") const
    {
        std::vector<std::string> names;
        DIR *d = opendir((dir.empty() ? logs : dir).c_str());
        if (!d) return names;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct run_result {
    int exit_status = -1; // exit code, or 128 + signal number
    bool timed_out = false;
    std::string out, err;
    std::string command;
    std::string log_dir;

    // Full path of the only entry of the log directory if it ends in
    // ".korvane", else "".
    std::string single_log() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(log_dir.c_str());
        if (!d) return "";
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
        if (names.size() != 1) return "";
        const std::string suffix = ".korvane";
        const std::string &n = names[0];
        if (n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix))
            return "";
        return log_dir + "/" + n;
    }

    std::string describe() const
    {
        std::ostringstream s;
        s << "command: " << command << "\nexit status: " << exit_status
          << (timed_out ? " (timed out)" : "") << "\n--- stdout ---\n"
          << out << "--- stderr ---\n"
          << err;
        return s.str();
    }
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file under dir (subdirectories included), by its path relative to
// dir, with its content: what a run left behind, to compare two runs.
inline std::map<std::string, std::string> files_under(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (auto &kv : files_under(path))
                files[name + "/" + kv.first] = kv.second;
        } else {
            files[name] = slurp(path);
        }
    }
    closedir(d);
    return files;
}

// A command started by spawn_command and not yet awaited.
struct running_command {
    pid_t pid = -1;
    run_result result;
    std::string out_path, err_path;
};

// Starts argv in dirs.work with the harness environment (see the top of the
// file) in a process group of its own, without waiting for it.
inline running_command spawn_command(const scratch &dirs, const std::vector<std::string> &argv,
                                     const env_list &env)
{
    running_command running;
    run_result &result = running.result;
    result.log_dir = dirs.logs;
    for (const std::string &a : argv)
        result.command += (result.command.empty() ? "" : " ") + a;

    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string key = kv.substr(0, eq);
        if (key.rfind("KORVANE_", 0) == 0 || key.rfind("ZEV_", 0) == 0) continue;
        vars[key] = kv.substr(eq + 1);
    }
    vars["OMPI_ALLOW_RUN_AS_ROOT"] = "1";
    vars["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1";
    if (!vars.count("OMPI_MCA_mpi_yield_when_idle")) vars["OMPI_MCA_mpi_yield_when_idle"] = "1";
    if (!vars.count("OMPI_MCA_hwloc_base_binding_policy"))
        vars["OMPI_MCA_hwloc_base_binding_policy"] = "none";
    vars["ASAN_OPTIONS"] =
        vars.count("ASAN_OPTIONS") ? vars["ASAN_OPTIONS"] + ":detect_leaks=0" : "detect_leaks=0";
    vars["KORVANE_LOG_DIR"] = dirs.logs;
    for (const auto &kv : env) {
        if (kv.second == unset)
            vars.erase(kv.first);
        else
            vars[kv.first] = kv.second;
        result.command =
            kv.first + "=" + (kv.second == unset ? "<unset>" : kv.second) + " " + result.command;
    }
    std::vector<std::string> env_strings;
    for (const auto &kv : vars)
        env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp, args;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string &s : argv_copy)
        args.push_back(s.data());
    args.push_back(nullptr);

    const std::string out_path = dirs.root + "/stdout", err_path = dirs.root + "/stderr";
    running.out_path = out_path;
    running.err_path = err_path;
    pid_t pid = fork();
    if (pid < 0) return running;
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(dirs.work.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    running.pid = pid;
    return running;
}

// Waits for a spawned command; one that has not ended after timeout_seconds
// is killed with its process group and reported as timed out.
inline run_result await_command(running_command &running, int timeout_seconds = 500)
{
    run_result &result = running.result;
    const pid_t pid = running.pid;
    if (pid < 0) return result;
    int status = 0;
    time_t deadline = time(nullptr) + timeout_seconds;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            status = -1;
            break;
        }
        if (time(nullptr) > deadline) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = 128 + WTERMSIG(status);
    result.out = slurp(running.out_path);
    result.err = slurp(running.err_path);
    running.pid = -1;
    return result;
}

// Runs argv in dirs.work with the harness environment; see the top of file.
inline run_result run_command(const scratch &dirs, const std::vector<std::string> &argv,
                              const env_list &env, int timeout_seconds = 500)
{
    running_command running = spawn_command(dirs, argv, env);
    return await_command(running, timeout_seconds);
}

inline run_result run_mpi(const scratch &dirs, int nprocs, const std::string &program,
                          const std::vector<std::string> &args = {}, const env_list &env = {},
                          int timeout_seconds = 500)
{
    std::vector<std::string> argv = {KORVANE_MPIEXEC, "--oversubscribe", "-n",
                                     std::to_string(nprocs), program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(dirs, argv, env, timeout_seconds);
}

inline run_result run_serial(const scratch &dirs, const std::string &program,
                             const std::vector<std::string> &args = {}, const env_list &env = {},
                             int timeout_seconds = 500)
{
    std::vector<std::string> argv = {program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(dirs, argv, env, timeout_seconds);
}

// Lines of a text, without their newlines.
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline int count_occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// ---- reading a log ---------------------------------------------------------

struct mount_entry {
    std::string type, path;
};

// What the util library reads from a log. ok is false (and error says why)
// when any accessor failed.
struct log_contents {
    bool ok = false;
    std::string error;
    korvane_header header{};
    korvane_job job{};
    std::string exe;
    std::vector<mount_entry> mounts;
    std::map<korvane_record_id, std::string> names;
    std::vector<korvane_record_id> name_order; // as stored, first occurrences
    int partial_flag = 0;
    uint32_t mod_ver[KORVANE_MAX_MODULES] = {0};
    korvane_log_map mod_map[KORVANE_MAX_MODULES] = {};
    korvane_log_map name_map{};

    std::string metadata() const { return std::string(job.metadata); }
};

inline log_contents read_log(const std::string &path)
{
    log_contents c;
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char *>(&c.header), sizeof(c.header));
    }
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) {
        c.error = "korvane_log_open failed";
        return c;
    }
    c.partial_flag = fd->partial_flag;
    c.name_map = fd->name_map;
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        c.mod_ver[i] = fd->mod_ver[i];
        c.mod_map[i] = fd->mod_map[i];
    }
    if (korvane_log_get_job(fd, &c.job) != 0) {
        c.error = "korvane_log_get_job failed";
        korvane_log_close(fd);
        return c;
    }
    std::vector<char> exe(KORVANE_JOB_REGION_MAX + 1, '\0');
    if (korvane_log_get_exe(fd, exe.data()) != 0) {
        c.error = "korvane_log_get_exe failed";
        korvane_log_close(fd);
        return c;
    }
    c.exe = exe.data();
    korvane_mnt_info *mnts = nullptr;
    int mnt_count = 0;
    if (korvane_log_get_mounts(fd, &mnts, &mnt_count) != 0) {
        c.error = "korvane_log_get_mounts failed";
        free(mnts);
        korvane_log_close(fd);
        return c;
    }
    for (int i = 0; i < mnt_count; i++)
        c.mounts.push_back({mnts[i].mnt_type, mnts[i].mnt_path});
    free(mnts);
    korvane_name_record_ref *hash = nullptr;
    int rc = korvane_log_get_namehash(fd, &hash);
    korvane_name_record_ref *ref, *tmp;
    HASH_ITER(hlink, hash, ref, tmp)
    {
        korvane_record_id id;
        memcpy(&id, ref->name_record, sizeof(id));
        c.names[id] = reinterpret_cast<const char *>(ref->name_record) + sizeof(id);
        c.name_order.push_back(id);
        HASH_DELETE(hlink, hash, ref);
        free(ref->name_record);
        free(ref);
    }
    korvane_log_close(fd);
    if (rc != 0) {
        c.error = "korvane_log_get_namehash failed";
        return c;
    }
    c.ok = true;
    return c;
}

// The uncompressed bytes of a module region, read with the util library
// (empty when the module is absent or on a read error).
inline std::vector<char> module_bytes(const std::string &path, korvane_module_id mod_id)
{
    std::vector<char> all;
    korvane_fd fd = korvane_log_open(path.c_str());
    if (!fd) return all;
    std::vector<char> buf(1 << 20);
    // A short read ends the region (a further read would start it again).
    for (;;) {
        int n = korvane_log_get_mod(fd, mod_id, buf.data(), (int)buf.size());
        if (n > 0) all.insert(all.end(), buf.begin(), buf.begin() + n);
        if (n < (int)buf.size()) break;
    }
    korvane_log_close(fd);
    return all;
}

// A region decompressed independently of the util library: its content and
// the number of zlib streams it holds. ok is false on any zlib error or
// trailing garbage.
struct raw_region_data {
    bool ok = false;
    int streams = 0;
    std::string bytes;
};

inline raw_region_data raw_region(const std::string &path, uint64_t off, uint64_t len)
{
    raw_region_data r;
    std::string file = slurp(path);
    if (off + len > file.size()) return r;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(file.data()) + off;
    uint64_t left = len;
    std::vector<unsigned char> out(1 << 16);
    while (left > 0) {
        z_stream s;
        memset(&s, 0, sizeof(s));
        if (inflateInit(&s) != Z_OK) return r;
        s.next_in = const_cast<unsigned char *>(p);
        s.avail_in = (uInt)left;
        int rc;
        do {
            s.next_out = out.data();
            s.avail_out = (uInt)out.size();
            rc = inflate(&s, Z_NO_FLUSH);
            r.bytes.append(reinterpret_cast<char *>(out.data()), out.size() - s.avail_out);
        } while (rc == Z_OK);
        uint64_t used = left - s.avail_in;
        inflateEnd(&s);
        if (rc != Z_STREAM_END) return r;
        r.streams++;
        p += used;
        left -= used;
    }
    r.ok = true;
    return r;
}

// Name records of a raw name region, in stored order (duplicates kept).
inline std::vector<std::pair<korvane_record_id, std::string>>
parse_name_records(const std::string &bytes)
{
    std::vector<std::pair<korvane_record_id, std::string>> recs;
    size_t at = 0;
    while (at + 9 <= bytes.size()) {
        korvane_record_id id;
        memcpy(&id, bytes.data() + at, 8);
        size_t end = bytes.find('\0', at + 8);
        if (end == std::string::npos) break;
        recs.emplace_back(id, bytes.substr(at + 8, end - at - 8));
        at = end + 1;
    }
    return recs;
}

} // namespace korvane_test

#endif
