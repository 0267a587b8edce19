/*
 * korvane-archive-gen: writes a synthetic site archive of logs through the util
 * library's writer, for the archive tests and benchmark.
 *
 *   korvane-archive-gen DIR [--logs N] [--seed S] [--corrupt K] [--records R]
 *
 * The logs are spread over a week of dated directories (DIR/YYYY/MM/DD/), by a
 * handful of users and applications, with POSIX, MPI-IO and STDIO records;
 * some files are shared (rank -1 records with a fastest and slowest process),
 * some jobs do small or metadata-heavy I/O. K further files are corrupt (a
 * truncated log, a log with a broken header, a file that is not a log). The
 * run is deterministic for a seed. Exit status 0, 1 (usage), 255 (failure).
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "korvane-hash.h"
#include "korvane-logutils.h"
#include "korvane-mpiio-log-format.h"
#include "korvane-posix-log-format.h"
#include "korvane-stdio-log-format.h"

namespace {

constexpr int64_t kWeekStart = 1797206400; /* 2026-12-14 00:00 UTC, a Monday */

// The flags steer build_records and posix_record: mpiio adds an MPI-IO record for the shared file,
// small_io switches to accesses under 4 KiB and up to 5000 of them per process, and metadata_heavy
// raises the counts of files, opens and stats.
struct App {
    const char *exe;
    bool mpiio;
    bool small_io;
    bool metadata_heavy;
};

// The lengths of this table and the two below are repeated as literals in the Job constructor (5,
// 4 and 5). A row added is not drawn until the matching pick() grows, and a row removed would let
// pick() index past the end.
const App kApps[] = {
    {"/home/apps/bin/climate-sim", true, false, false},
    {"/home/apps/bin/md-engine", false, true, false},
    {"/usr/bin/python3 analyze.py", false, false, true},
    {"/home/apps/bin/cfd-solver", true, false, false},
    {"/home/apps/bin/genome-align", false, true, true},
};
const int kUsers[] = {1001, 1002, 1003, 1004};
const int kProcs[] = {1, 4, 16, 64, 256};

struct Mount {
    const char *type;
    const char *path;
};
const Mount kMounts[] = {{"lustre", "/scratch"}, {"nfs", "/home"}, {"gpfs", "/projects"}};

// Returns a histogram bin, 0 to 9. An upper edge belongs to the lower bin: 100 gives 0, 101 gives
// 1, 1048576 gives 4, and sizes above 1 GiB give 9. Callers add the result to a group's first
// counter, so the ten counters must be consecutive in the enum.
int size_bin(int64_t size)
{
    const int64_t edges[] = {100, 1024, 10240, 102400, 1048576, 4194304, 10485760, 104857600,
                             1073741824};
    int bin = 0;
    while (bin < 9 && size > edges[bin])
        bin++;
    return bin;
}

// One synthetic run. The constructor draws the application, user, process count and times; write()
// then draws the records and stores the log. The order of draws decides the output, so adding or
// moving a pick() or uniform() call changes the archive that a given seed produces.
class Job {
  public:
    Job(std::mt19937_64 &rng, int index) : rng_(rng)
    {
        app_ = &kApps[pick(5)];
        uid_ = kUsers[pick(4)];
        nprocs_ = kProcs[pick(5)];
        jobid_ = 100000 + index;
        // The start leaves two hours before the end of the week and a run lasts 60 to 7059
        // seconds, so a job also ends within the week: at the latest 597599 + 7059 = 604658
        // seconds in, of 604800.
        start_ = kWeekStart + static_cast<int64_t>(uniform(0, 7 * 86400 - 7200));
        end_ = start_ + 60 + static_cast<int64_t>(uniform(0, 7000));
    }

    int64_t start() const { return start_; }

    // Call it once per Job: the records are appended to the members, and the names are freed at
    // the end while their entries stay in names_. The result is that of put_all, negative on
    // failure, or -1 when the log cannot be created.
    int write(const std::string &path)
    {
        build_records();
        korvane_fd fd = korvane_log_create(path.c_str(), KORVANE_ZLIB_COMP, 0);
        if (!fd) return -1;
        int rc = put_all(fd);
        korvane_log_close(fd);
        for (auto &name : names_)
            free(name.name_record);
        return rc;
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    double uniform(double lo, double hi)
    {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }

    // The id is the hash of the text, so a path has the same id in different logs. A known id
    // returns early, which keeps one entry per id in names_ for the hash table that put_all fills.
    korvane_record_id add_name(const std::string &name)
    {
        korvane_record_id id = korvane_hash(name.c_str(), name.size(), 0);
        for (auto &ref : names_)
            if (ref.name_record->id == id) return id;
        auto *rec = static_cast<korvane_name_record *>(malloc(sizeof(korvane_record_id) + name.size() + 1));
        rec->id = id;
        memcpy(rec->name, name.c_str(), name.size() + 1);
        korvane_name_record_ref ref{};
        ref.name_record = rec;
        names_.push_back(ref);
        return id;
    }

    /* One POSIX record of `ops` accesses of `size` bytes, reads or writes. */
    korvane_posix_file posix_record(korvane_record_id id, int64_t rank, int64_t ops, int64_t size,
                                    bool reads, double t0)
    {
        // Zero-filled, so counters not set below read as 0. ops must be at least 1, since ops - 1
        // and io_time / ops are used; the callers pass 1 or more.
        korvane_posix_file rec{};
        rec.base_rec.id = id;
        rec.base_rec.rank = rank;
        int64_t opens = app_->metadata_heavy ? 20 + pick(200) : 1 + pick(3);
        rec.counters[POSIX_OPENS] = opens;
        rec.counters[POSIX_STATS] = app_->metadata_heavy ? opens * 3 : pick(3);
        rec.counters[POSIX_SEEKS] = pick(5);
        rec.counters[POSIX_MODE] = 0644;
        rec.counters[POSIX_MEM_ALIGNMENT] = 8;
        rec.counters[POSIX_FILE_ALIGNMENT] = 1048576;
        // The reads flag picks one of each pair of counters and leaves the other at zero. The
        // accesses run back to back from offset 0: 10 of 4096 bytes give 40960 bytes, a highest
        // byte of 40959 and 9 consecutive accesses, as the first has no predecessor.
        rec.counters[reads ? POSIX_READS : POSIX_WRITES] = ops;
        rec.counters[reads ? POSIX_BYTES_READ : POSIX_BYTES_WRITTEN] = ops * size;
        rec.counters[reads ? POSIX_MAX_BYTE_READ : POSIX_MAX_BYTE_WRITTEN] = ops * size - 1;
        rec.counters[reads ? POSIX_CONSEC_READS : POSIX_CONSEC_WRITES] = ops - 1;
        rec.counters[reads ? POSIX_SEQ_READS : POSIX_SEQ_WRITES] = ops - 1;
        rec.counters[POSIX_FILE_NOT_ALIGNED] = size % 4096 ? ops : 0;
        rec.counters[(reads ? POSIX_SIZE_READ_0_100 : POSIX_SIZE_WRITE_0_100) + size_bin(size)] = ops;
        rec.counters[POSIX_ACCESS1_ACCESS] = size;
        rec.counters[POSIX_ACCESS1_COUNT] = ops;
        rec.counters[reads ? POSIX_MAX_READ_TIME_SIZE : POSIX_MAX_WRITE_TIME_SIZE] = size;
        rec.counters[POSIX_FASTEST_RANK] = -1;
        rec.counters[POSIX_SLOWEST_RANK] = -1;
        // A simple cost model: 2 microseconds per access plus the transfer at 2 GB/s. 100 accesses
        // of 1 MiB take 100 * (0.000002 + 0.000524), about 0.053 s.
        double io_time = ops * (2e-6 + size / 2e9);
        double meta = opens * (app_->metadata_heavy ? 5e-3 : 1e-4);
        double t1 = t0 + meta + io_time;
        rec.fcounters[POSIX_F_OPEN_START_TIMESTAMP] = t0;
        rec.fcounters[POSIX_F_OPEN_END_TIMESTAMP] = t0 + 1e-4;
        rec.fcounters[reads ? POSIX_F_READ_START_TIMESTAMP : POSIX_F_WRITE_START_TIMESTAMP] = t0 + meta;
        rec.fcounters[reads ? POSIX_F_READ_END_TIMESTAMP : POSIX_F_WRITE_END_TIMESTAMP] = t1;
        rec.fcounters[POSIX_F_CLOSE_START_TIMESTAMP] = t1;
        rec.fcounters[POSIX_F_CLOSE_END_TIMESTAMP] = t1 + 1e-4;
        rec.fcounters[reads ? POSIX_F_READ_TIME : POSIX_F_WRITE_TIME] = io_time;
        rec.fcounters[POSIX_F_META_TIME] = meta;
        rec.fcounters[reads ? POSIX_F_MAX_READ_TIME : POSIX_F_MAX_WRITE_TIME] = io_time / ops * 3;
        return rec;
    }

    // Fills posix_, mpiio_, stdio_ and names_. A job gets 1 to 40 files if metadata-heavy, else 1
    // to 8, with one access size for the whole job: 64 to 4063 bytes for small I/O, else 1 to 8
    // MiB.
    void build_records()
    {
        double run = static_cast<double>(end_ - start_);
        int files = 1 + pick(app_->metadata_heavy ? 40 : 8);
        int64_t size = app_->small_io ? 64 + pick(4000) : 1048576 * (1 + pick(8));
        for (int f = 0; f < files; f++) {
            std::string name = std::string(kMounts[pick(3)].path) + "/u" + std::to_string(uid_) +
                               "/job" + std::to_string(jobid_) + "/out." + std::to_string(f);
            korvane_record_id id = add_name(name);
            // Files 2, 5, 8 and so on are read, the rest written. File 0 is therefore written,
            // which mpiio_record depends on because it fills write counters alone.
            bool reads = f % 3 == 2;
            double t0 = uniform(0, run / 2);
            int64_t ops = 1 + pick(app_->small_io ? 5000 : 200);
            if (f == 0 && nprocs_ > 1) {
                /* The shared file: one reduced record, with an imbalance. */
                korvane_posix_file rec =
                    posix_record(id, -1, ops * nprocs_, size, reads, t0);
                // One of the two times is zero, so the sum is the I/O time in either direction. It
                // covers all processes: with 8 s over 4 of them the mean is 2 s, the fastest gets
                // 1 s and the slowest between 2 and 8 s.
                double slow = rec.fcounters[POSIX_F_WRITE_TIME] + rec.fcounters[POSIX_F_READ_TIME];
                rec.counters[POSIX_FASTEST_RANK] = pick(nprocs_);
                rec.counters[POSIX_FASTEST_RANK_BYTES] = ops * size;
                rec.counters[POSIX_SLOWEST_RANK] = pick(nprocs_);
                rec.counters[POSIX_SLOWEST_RANK_BYTES] = ops * size;
                rec.fcounters[POSIX_F_FASTEST_RANK_TIME] = slow / nprocs_ * 0.5;
                rec.fcounters[POSIX_F_SLOWEST_RANK_TIME] = slow / nprocs_ * uniform(1.0, 4.0);
                rec.fcounters[POSIX_F_VARIANCE_RANK_TIME] = uniform(0, 1);
                rec.fcounters[POSIX_F_VARIANCE_RANK_BYTES] = 0;
                posix_.push_back(rec);
                // Same id, totals and start as the POSIX record, so both layers describe one file.
                // This is the one place that fills mpiio_, which stays empty for one-process jobs.
                if (app_->mpiio) mpiio_.push_back(mpiio_record(id, ops * nprocs_, size, t0));
            } else {
                posix_.push_back(posix_record(id, pick(nprocs_), ops, size, reads, t0));
            }
        }
        std::string log_name = "/home/u" + std::to_string(uid_) + "/run.log";
        korvane_stdio_file out{};
        out.base_rec.id = add_name(log_name);
        out.base_rec.rank = 0;
        out.counters[STDIO_OPENS] = 1;
        out.counters[STDIO_WRITES] = 10 + pick(1000);
        out.counters[STDIO_BYTES_WRITTEN] = out.counters[STDIO_WRITES] * 80;
        out.counters[STDIO_MAX_BYTE_WRITTEN] = out.counters[STDIO_BYTES_WRITTEN] - 1;
        out.counters[STDIO_FASTEST_RANK] = -1;
        out.counters[STDIO_SLOWEST_RANK] = -1;
        out.fcounters[STDIO_F_OPEN_START_TIMESTAMP] = 0.01;
        out.fcounters[STDIO_F_OPEN_END_TIMESTAMP] = 0.011;
        out.fcounters[STDIO_F_WRITE_START_TIMESTAMP] = 0.02;
        out.fcounters[STDIO_F_WRITE_END_TIMESTAMP] = run - 1;
        out.fcounters[STDIO_F_CLOSE_START_TIMESTAMP] = run - 1;
        out.fcounters[STDIO_F_CLOSE_END_TIMESTAMP] = run - 0.99;
        out.fcounters[STDIO_F_WRITE_TIME] = out.counters[STDIO_WRITES] * 1e-6;
        out.fcounters[STDIO_F_META_TIME] = 2e-3;
        stdio_.push_back(out);
    }

    // Mirrors the shared POSIX record on the MPI-IO layer, for writes. It draws nothing from the
    // generator, so it does not shift the random sequence. At 5 microseconds per access and 1 GB/s
    // its write time exceeds that of the layer below.
    korvane_mpiio_file mpiio_record(korvane_record_id id, int64_t ops, int64_t size, double t0)
    {
        korvane_mpiio_file rec{};
        rec.base_rec.id = id;
        rec.base_rec.rank = -1;
        rec.counters[MPIIO_COLL_OPENS] = nprocs_;
        rec.counters[MPIIO_COLL_WRITES] = ops;
        rec.counters[MPIIO_BYTES_WRITTEN] = ops * size;
        rec.counters[MPIIO_SIZE_WRITE_AGG_0_100 + size_bin(size)] = ops;
        rec.counters[MPIIO_ACCESS1_ACCESS] = size;
        rec.counters[MPIIO_ACCESS1_COUNT] = ops;
        rec.counters[MPIIO_MAX_WRITE_TIME_SIZE] = size;
        rec.counters[MPIIO_FASTEST_RANK] = 0;
        rec.counters[MPIIO_SLOWEST_RANK] = nprocs_ - 1;
        double write_time = ops * (5e-6 + size / 1e9);
        rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP] = t0;
        rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP] = t0 + 1e-3;
        rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP] = t0 + 1e-3;
        rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] = t0 + 1e-3 + write_time;
        rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP] = t0 + 1e-3 + write_time;
        rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP] = t0 + 2e-3 + write_time;
        rec.fcounters[MPIIO_F_WRITE_TIME] = write_time;
        rec.fcounters[MPIIO_F_META_TIME] = 2e-3;
        rec.fcounters[MPIIO_F_MAX_WRITE_TIME] = write_time / ops * 2;
        return rec;
    }

    // Writes the log from the front: job, command line, mounts, names, then the modules. The first
    // failure returns -1 and leaves the rest unwritten; write() still closes the log and frees the
    // names.
    int put_all(korvane_fd fd)
    {
        korvane_job job{};
        job.uid = uid_;
        job.start_time = start_;
        job.end_time = end_;
        job.nprocs = nprocs_;
        job.jobid = jobid_;
        snprintf(job.metadata, sizeof job.metadata, "lib_ver=synthetic\nsite=archive-gen\n");
        if (korvane_log_put_job(fd, &job) < 0) return -1;
        std::string exe = app_->exe;
        if (korvane_log_put_exe(fd, exe.data()) < 0) return -1;
        korvane_mnt_info mounts[3];
        for (int i = 0; i < 3; i++) {
            snprintf(mounts[i].mnt_type, sizeof mounts[i].mnt_type, "%s", kMounts[i].type);
            snprintf(mounts[i].mnt_path, sizeof mounts[i].mnt_path, "%s", kMounts[i].path);
        }
        if (korvane_log_put_mounts(fd, mounts, 3) < 0) return -1;
        korvane_name_record_ref *hash = nullptr;
        // The hash links the elements of names_ in place and takes its keys from the name records,
        // so names_ must not grow while the table exists.
        for (auto &ref : names_)
            HASH_ADD_KEYPTR(hlink, hash, &ref.name_record->id, sizeof(korvane_record_id), &ref);
        int rc = korvane_log_put_namehash(fd, hash);
        // Frees the table but not the elements, which names_ still owns. It runs before rc is
        // tested so that a failed write releases the table too.
        HASH_CLEAR(hlink, hash);
        if (rc < 0) return -1;
        // The vector's storage goes out as one block of equal records. posix_ and stdio_ hold at
        // least one record, whereas mpiio_ may be empty and is then skipped.
        if (korvane_log_put_mod(fd, KORVANE_POSIX_MOD, posix_.data(),
                                static_cast<int>(posix_.size() * sizeof(posix_[0])),
                                korvane_module_versions[KORVANE_POSIX_MOD]) < 0)
            return -1;
        if (!mpiio_.empty() &&
            korvane_log_put_mod(fd, KORVANE_MPIIO_MOD, mpiio_.data(),
                                static_cast<int>(mpiio_.size() * sizeof(mpiio_[0])),
                                korvane_module_versions[KORVANE_MPIIO_MOD]) < 0)
            return -1;
        return korvane_log_put_mod(fd, KORVANE_STDIO_MOD, stdio_.data(),
                                   static_cast<int>(stdio_.size() * sizeof(stdio_[0])),
                                   korvane_module_versions[KORVANE_STDIO_MOD]);
    }

    std::mt19937_64 &rng_;
    const App *app_;
    int uid_, nprocs_;
    int64_t jobid_, start_, end_;
    std::vector<korvane_name_record_ref> names_;
    std::vector<korvane_posix_file> posix_;
    std::vector<korvane_mpiio_file> mpiio_;
    std::vector<korvane_stdio_file> stdio_;
};

int make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) return -1;
    }
    return mkdir(path.c_str(), 0755) < 0 && errno != EEXIST ? -1 : 0;
}

std::string day_dir(const std::string &root, int64_t when)
{
    // UTC rather than local time keeps the path independent of the machine's time zone. 90000
    // seconds after kWeekStart, a day and an hour, gives root/2026/12/15.
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
    return root + "/" + buf;
}

/* Corrupt files: a log cut short, a log whose header is overwritten, and a
 * file that was never a log, in turn. */
int write_corrupt(std::mt19937_64 &rng, const std::string &root, int index)
{
    // Job ids start at 1000000 here, against 100000 in main. The Job is made even for the file
    // that is not a log, since its start picks the directory.
    Job job(rng, 900000 + index);
    std::string dir = day_dir(root, job.start());
    if (make_dirs(dir) < 0) return -1;
    std::string path = dir + "/corrupt_" + std::to_string(index) + ".korvane";
    if (index % 3 == 2) {
        FILE *f = fopen(path.c_str(), "w");
        if (!f) return -1;
        fputs("this is not a log\n", f);
        return fclose(f);
    }
    if (job.write(path) < 0) return -1;
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return -1;
    if (index % 3 == 0) return truncate(path.c_str(), st.st_size * 2 / 3);
    // Mode r+ keeps the contents, so the eight characters replace bytes 8 to 15 and the length
    // does not change; w would have emptied the log.
    FILE *f = fopen(path.c_str(), "r+");
    if (!f) return -1;
    fseek(f, 8, SEEK_SET);
    fputs("garbage!", f);
    return fclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: %s DIR [--logs N] [--seed S] [--corrupt K]\n", argv[0]);
        return 1;
    }
    std::string root = argv[1];
    long logs = 100, seed = 1, corrupt = 0;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            fprintf(stderr, "Error: %s needs a value\n", argv[i]);
            return 1;
        }
        char *end = nullptr;
        long value = strtol(argv[i + 1], &end, 10);
        if (*end || value < 0) {
            fprintf(stderr, "Error: bad value for %s: %s\n", argv[i], argv[i + 1]);
            return 1;
        }
        if (!strcmp(argv[i], "--logs")) logs = value;
        else if (!strcmp(argv[i], "--seed")) seed = value;
        else if (!strcmp(argv[i], "--corrupt")) corrupt = value;
        else {
            fprintf(stderr, "Error: unknown option %s\n", argv[i]);
            return 1;
        }
    }
    // One generator serves the whole run, good logs before corrupt ones. With the same seed,
    // --corrupt therefore leaves the good logs as they are, and a larger --logs keeps the earlier
    // ones and adds more.
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    for (long i = 0; i < logs; i++) {
        Job job(rng, static_cast<int>(i));
        std::string dir = day_dir(root, job.start());
        if (make_dirs(dir) < 0) {
            fprintf(stderr, "Error: cannot create %s: %s\n", dir.c_str(), strerror(errno));
            return 255;
        }
        std::string path = dir + "/job" + std::to_string(100000 + i) + ".korvane";
        if (job.write(path) < 0) return 255;
    }
    for (long i = 0; i < corrupt; i++)
        if (write_corrupt(rng, root, static_cast<int>(i)) < 0) {
            fprintf(stderr, "Error: cannot write corrupt log %ld\n", i);
            return 255;
        }
    return 0;
}
