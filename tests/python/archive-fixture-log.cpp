/*
 * archive-fixture-log: writes one small log through the util library's writer
 * with the job fields, metadata, mounts and file names the archive tests ask
 * for, names taken byte for byte from the command line (so a test can give a
 * name that is not UTF-8, or that a spreadsheet would take for a formula).
 *
 *   archive-fixture-log PATH [--uid U] [--jobid J] [--nprocs N] [--start S]
 *                            [--end E] [--exe EXE] [--meta KEY=VALUE]...
 *                            [--partial FLAGS] [--mount TYPE PATH]...
 *                            [--posix NAME BYTES]... [--mpiio NAME BYTES]...
 *
 * With no --mount the log has one mount entry (tmpfs at /tmp).
 * Each --posix adds a POSIX record of rank 0 that wrote BYTES bytes in one
 * write of 0.5 s (opened at 1 s, written from 1.25 s to 1.75 s, closed at
 * 2 s); each --mpiio an MPI-IO record of rank 0 that wrote BYTES bytes in one
 * independent write of 0.25 s. Exit status 0, 1 (usage), 255 (the library
 * failed).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvane-hash.h"
#include "korvane-logutils.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-posix-log-format.h"

namespace
{

int usage(const char *why)
{
    fprintf(stderr, "Error: %s\n", why);
    return 1;
}

bool number(const char *text, int64_t *out)
{
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (!*text || *end) return false;
    *out = value;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-') return usage("usage: archive-fixture-log PATH [options]");
    int64_t uid = 1000, jobid = 1, nprocs = 1, start = 1797206400, end = 1797206460, partial = 0;
    std::string exe = "/bin/app", metadata = "lib_ver=fixture\n";
    std::vector<korvane_mnt_info> mounts;
    std::vector<std::vector<char>> storage;
    std::vector<korvane_posix_file> posix;
    std::vector<korvane_mpiio_file> mpiio;
    for (int i = 2; i < argc; i++) {
        const std::string opt = argv[i];
        const int needs = opt == "--mount" || opt == "--posix" || opt == "--mpiio" ? 2 : 1;
        if (i + needs >= argc) return usage("an option lacks its value");
        const char *value = argv[i + 1];
        int64_t *field = opt == "--uid"       ? &uid
                         : opt == "--jobid"   ? &jobid
                         : opt == "--nprocs"  ? &nprocs
                         : opt == "--start"   ? &start
                         : opt == "--end"     ? &end
                         : opt == "--partial" ? &partial
                                              : nullptr;
        if (field) {
            if (!number(value, field)) return usage("bad number");
        } else if (opt == "--exe") {
            exe = value;
        } else if (opt == "--meta") {
            metadata += std::string(value) + "\n";
        } else if (opt == "--mount") {
            korvane_mnt_info mount{};
            snprintf(mount.mnt_type, sizeof mount.mnt_type, "%s", value);
            snprintf(mount.mnt_path, sizeof mount.mnt_path, "%s", argv[i + 2]);
            mounts.push_back(mount);
        } else if (opt == "--posix" || opt == "--mpiio") {
            int64_t bytes = 0;
            if (!number(argv[i + 2], &bytes)) return usage("bad number");
            const size_t len = strlen(value);
            const korvane_record_id id = korvane_hash(value, len, 0);
            // One name record per file, however many layers hold it.
            bool named = false;
            for (const auto &held : storage)
                named = named || reinterpret_cast<const korvane_name_record *>(held.data())->id == id;
            if (!named) {
                storage.emplace_back(sizeof(korvane_record_id) + len + 1);
                auto *rec = reinterpret_cast<korvane_name_record *>(storage.back().data());
                rec->id = id;
                memcpy(rec->name, value, len + 1);
            }
            if (opt == "--posix") {
                korvane_posix_file file{};
                file.base_rec.id = id;
                file.base_rec.rank = 0;
                file.counters[POSIX_OPENS] = 1;
                file.counters[POSIX_WRITES] = 1;
                file.counters[POSIX_BYTES_WRITTEN] = bytes;
                file.counters[POSIX_FASTEST_RANK] = -1;
                file.counters[POSIX_SLOWEST_RANK] = -1;
                file.fcounters[POSIX_F_WRITE_TIME] = 0.5;
                file.fcounters[POSIX_F_OPEN_START_TIMESTAMP] = 1.0;
                file.fcounters[POSIX_F_WRITE_START_TIMESTAMP] = 1.25;
                file.fcounters[POSIX_F_WRITE_END_TIMESTAMP] = 1.75;
                file.fcounters[POSIX_F_CLOSE_END_TIMESTAMP] = 2.0;
                posix.push_back(file);
            } else {
                korvane_mpiio_file file{};
                file.base_rec.id = id;
                file.base_rec.rank = 0;
                file.counters[MPIIO_INDEP_OPENS] = 1;
                file.counters[MPIIO_INDEP_WRITES] = 1;
                file.counters[MPIIO_BYTES_WRITTEN] = bytes;
                file.counters[MPIIO_FASTEST_RANK] = -1;
                file.counters[MPIIO_SLOWEST_RANK] = -1;
                file.fcounters[MPIIO_F_WRITE_TIME] = 0.25;
                mpiio.push_back(file);
            }
        } else {
            return usage("unknown option");
        }
        i += needs;
    }

    if (mounts.empty()) {
        // A log with no mount entry reads back with an empty executable line.
        korvane_mnt_info mount{};
        snprintf(mount.mnt_type, sizeof mount.mnt_type, "tmpfs");
        snprintf(mount.mnt_path, sizeof mount.mnt_path, "/tmp");
        mounts.push_back(mount);
    }
    korvane_job job{};
    job.uid = uid;
    job.jobid = jobid;
    job.nprocs = nprocs;
    job.start_time = start;
    job.end_time = end;
    snprintf(job.metadata, sizeof job.metadata, "%s", metadata.c_str());
    std::vector<korvane_name_record_ref> refs(storage.size());
    korvane_name_record_ref *hash = nullptr;
    for (size_t k = 0; k < storage.size(); k++) {
        refs[k].name_record = reinterpret_cast<korvane_name_record *>(storage[k].data());
        HASH_ADD_KEYPTR(hlink, hash, &refs[k].name_record->id, sizeof(korvane_record_id), &refs[k]);
    }

    korvane_fd fd = korvane_log_create(argv[1], KORVANE_ZLIB_COMP, static_cast<int>(partial));
    if (!fd) return 255;
    bool ok = korvane_log_put_job(fd, &job) == 0 && korvane_log_put_exe(fd, &exe[0]) == 0 &&
              korvane_log_put_mounts(fd, mounts.data(), static_cast<int>(mounts.size())) == 0 &&
              korvane_log_put_namehash(fd, hash) == 0 &&
              korvane_log_put_mod(fd, KORVANE_POSIX_MOD, posix.data(),
                                  static_cast<int>(posix.size() * sizeof(posix[0])),
                                  korvane_module_versions[KORVANE_POSIX_MOD]) == 0 &&
              (mpiio.empty() ||
               korvane_log_put_mod(fd, KORVANE_MPIIO_MOD, mpiio.data(),
                                   static_cast<int>(mpiio.size() * sizeof(mpiio[0])),
                                   korvane_module_versions[KORVANE_MPIIO_MOD]) == 0);
    HASH_CLEAR(hlink, hash);
    korvane_log_close(fd);
    return ok ? 0 : 255;
}
