// Writes logs for the report's page tests and benchmark through the util
// library's writer: the counters of modules the runtime cannot be made to
// produce on demand here (POSIX access patterns), and logs of any size.
//
//   korvane-report-log-writer posix-unaligned PATH   POSIX reads, most not on the
//                                                     file alignment; POSIX data partial
//   korvane-report-log-writer posix-clean PATH       the same reads, aligned
//   korvane-report-log-writer mpiio PATH N           N MPI-IO records of 1024 processes
//   korvane-report-log-writer stdio PATH N           N STDIO records of 1024 processes
//   korvane-report-log-writer names PATH             POSIX records and traces of files whose
//                                                     names hold plot markup ($, \, _, ^, {)
//                                                     and bytes that are not UTF-8
//   korvane-report-log-writer damaged-times PATH     POSIX records and traces whose times are
//                                                     NaN, infinite, 1e308 or negative
//   korvane-report-log-writer mpiio-linked PATH      a 0.08 s job of 4 processes writing 8 MiB to
//                                                     a shared file through MPI-IO (the MPI
//                                                     library's own POSIX calls unrecorded)
//   korvane-report-log-writer mpiio-preloaded PATH   the same job preloaded: POSIX records of
//                                                     the MPI library's writes of that file too
//   korvane-report-log-writer mpiio-two-hosts PATH   the linked job with a host table: ranks 0-1
//                                                     on one host, 2-3 on another
//
// Exit status 0, 1 (usage), 255 (the library failed; it printed why).
#include <cmath>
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
#include "korvane-stdio-log-format.h"
#include "korvane-zev-log-format.h"

namespace
{

// The name table: the hash links point into refs, which therefore never
// grows; it holds as many names as the constructor was told.
struct Names {
    // Each buffer holds one name record: the id, then the name's characters and their terminating
    // zero. The refs and the hash keys point into these buffers, so they must live as long as the
    // table does.
    std::vector<std::vector<char>> storage;
    std::vector<korvane_name_record_ref> refs;
    // Head of the uthash table. It stays null until the first add, and this is what the callers
    // hand to korvane_log_put_namehash.
    korvane_name_record_ref *table = nullptr;

    explicit Names(size_t n)
    {
        // The refs are created up front, because uthash links the entries through pointers to the
        // hlink member inside them, and a reallocation would leave those links pointing at freed
        // memory.
        refs.resize(n);
        storage.reserve(n);
    }

    // Returns the id under which the caller must file its records, so that a record and its name
    // can be matched. The insertion does not look for an equal key first, so each name should be
    // added once.
    korvane_record_id add(const std::string &name)
    {
        // All n slots are taken. One more name would index past the end of refs, so a wrong count
        // given to the constructor stops the program here.
        if (storage.size() == refs.size()) std::abort();
        // The buffer is sized for the id plus the name and its zero byte: "/scratch/input.dat" has
        // 18 characters and so needs 19 bytes after the id.
        storage.emplace_back(sizeof(korvane_record_id) + name.size() + 1);
        auto *rec = reinterpret_cast<korvane_name_record *>(storage.back().data());
        rec->id = korvane_hash(name.data(), name.size(), 0);
        std::memcpy(rec->name, name.c_str(), name.size() + 1);
        korvane_name_record_ref *ref = &refs[storage.size() - 1];
        std::memset(ref, 0, sizeof(*ref));
        ref->name_record = rec;
        // uthash keeps the pointer to the key, not a copy of it, so the id must already be set and
        // must not change while the entry is in the table.
        HASH_ADD_KEYPTR(hlink, table, &rec->id, sizeof(rec->id), ref);
        return rec->id;
    }
    // HASH_CLEAR frees only the buckets and table that uthash allocated. The entries belong to
    // refs and storage, which are destroyed after this body has run.
    ~Names() { HASH_CLEAR(hlink, table); }
};

// A xorshift generator: it updates the caller's state in place and returns it, so a given seed
// yields the same sequence in every run. The state must not be zero, since shifts and xors of zero
// stay zero. From state 1 the three steps give 8193, 8257 and 1082269761.
uint64_t next_random(uint64_t &state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Creates the log and writes what comes before the names and records: job, command line and one
// mount. The caller owns the returned handle and must close it; on failure the result is null and
// nothing is left open. The partial argument is a bit mask with one bit per module, and
// more_metadata is appended to the job's key=value lines.
korvane_fd start_log(const char *path, int64_t nprocs, int partial, const char *exe,
                     int64_t seconds = 59, const char *more_metadata = "")
{
    korvane_fd fd = korvane_log_create(path, KORVANE_ZLIB_COMP, partial);
    if (!fd) return nullptr;
    korvane_job job;
    std::memset(&job, 0, sizeof(job));
    job.uid = 1000;
    job.nprocs = nprocs;
    job.start_time = 1700000000;
    // Times are whole seconds here, so a job shorter than a second is written with seconds = 0 and
    // has equal start and end times.
    job.end_time = 1700000000 + seconds;
    job.jobid = 4242;
    // The base text ends in a newline, so that more_metadata starts on a line of its own. Text
    // beyond the size of the metadata field would be cut off.
    std::snprintf(job.metadata, sizeof(job.metadata), "%s%s",
                  "lib_ver=3.2.1\nh=romio_no_indep_rw=true;cb_nodes=4\n", more_metadata);
    korvane_mnt_info mount;
    std::memset(&mount, 0, sizeof(mount));
    std::strcpy(mount.mnt_type, "lustre");
    std::strcpy(mount.mnt_path, "/scratch");
    // A writable copy of the command line with its terminating zero, because exe itself points to
    // const characters.
    std::vector<char> line(exe, exe + std::strlen(exe) + 1);
    if (korvane_log_put_job(fd, &job) != 0 || korvane_log_put_exe(fd, line.data()) != 0 ||
        korvane_log_put_mounts(fd, &mount, 1) != 0) {
        korvane_log_close(fd);
        return nullptr;
    }
    return fd;
}

// Writes one record per process for the same file. The flag changes three things only: the partial
// bit for the POSIX module, the count of consecutive reads and the count of unaligned accesses.
// Sizes, times and totals are equal in both logs, so a difference between their reports comes from
// those three.
int posix_reads(const char *path, bool unaligned)
{
    const int nprocs = 4;
    korvane_fd fd = start_log(path, nprocs, unaligned ? 1 << KORVANE_POSIX_MOD : 0,
                              "/apps/reader --input /scratch/input.dat");
    if (!fd) return 255;
    Names names(1);
    const korvane_record_id id = names.add("/scratch/input.dat");
    // The names go in before any record, and the result starts the ok chain: after the first
    // failing call the loop ends, the log is still closed, and the function returns 255.
    bool ok = korvane_log_put_namehash(fd, names.table) == 0;
    for (int rank = 0; ok && rank < nprocs; rank++) {
        korvane_posix_file rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.base_rec.id = id;
        rec.base_rec.rank = rank;
        // 33000 is not a multiple of the 4096-byte file alignment set below, and it falls into the
        // 10K to 100K size bucket, which therefore has to hold all 2001 reads.
        const int64_t reads = 2001, size = 33000;
        rec.counters[POSIX_OPENS] = 1;
        rec.counters[POSIX_READS] = reads;
        rec.counters[POSIX_SEQ_READS] = reads - 1;
        // A read is sequential when it starts beyond the previous one and consecutive when it
        // starts right after it. Zero consecutive reads beside 2000 sequential ones thus describes
        // reads with gaps between them.
        rec.counters[POSIX_CONSEC_READS] = unaligned ? reads - 1 : 0;
        rec.counters[POSIX_BYTES_READ] = reads * size;
        // The highest offset read, counted from zero, with each process reading past the range of
        // the one before: 2001 * 33000 - 1 = 66032999 for rank 0 and 264131999 for rank 3.
        rec.counters[POSIX_MAX_BYTE_READ] = (rank + 1) * reads * size - 1;
        rec.counters[POSIX_FILE_ALIGNMENT] = 4096;
        rec.counters[POSIX_MEM_ALIGNMENT] = 8;
        rec.counters[POSIX_FILE_NOT_ALIGNED] = unaligned ? reads - 1 : 0;
        rec.counters[POSIX_SIZE_READ_10K_100K] = reads;
        rec.counters[POSIX_ACCESS1_ACCESS] = size;
        rec.counters[POSIX_ACCESS1_COUNT] = reads;
        rec.counters[POSIX_MODE] = 0644;
        rec.fcounters[POSIX_F_OPEN_START_TIMESTAMP] = 1.0 + 0.01 * rank;
        rec.fcounters[POSIX_F_OPEN_END_TIMESTAMP] = 1.001 + 0.01 * rank;
        rec.fcounters[POSIX_F_READ_START_TIMESTAMP] = 1.1;
        rec.fcounters[POSIX_F_READ_END_TIMESTAMP] = 20.0 + rank;
        rec.fcounters[POSIX_F_CLOSE_START_TIMESTAMP] = 20.5 + rank;
        rec.fcounters[POSIX_F_CLOSE_END_TIMESTAMP] = 20.6 + rank;
        rec.fcounters[POSIX_F_READ_TIME] = 6.0 + 0.1 * rank;
        rec.fcounters[POSIX_F_META_TIME] = 0.02;
        rec.fcounters[POSIX_F_MAX_READ_TIME] = 0.05;
        ok = posix_logutils.log_put_record(fd, &rec) == 0;
    }
    korvane_log_close(fd);
    return ok ? 0 : 255;
}

// Times of one file's record and of its traced segments.
struct file_times {
    double open_start, close_end, read_time, write_time, meta_time;
    // Index 0 is the traced write and index 1 the traced read. The same four values also serve as
    // the write and read timestamps of the file's POSIX record.
    double seg_start[2], seg_end[2];
};

// One POSIX record per file (process i % 2) with a traced write and read each.
int files_with_times(const char *path, const std::vector<std::string> &files,
                     const std::vector<file_times> &times)
{
    // Two processes, to match the i % 2 that picks the rank of each record and trace below.
    korvane_fd fd = start_log(path, 2, 0, "/apps/odd --names");
    if (!fd) return 255;
    Names names(files.size());
    std::vector<korvane_record_id> ids;
    for (const std::string &f : files)
        ids.push_back(names.add(f));
    bool ok = korvane_log_put_namehash(fd, names.table) == 0;
    for (size_t i = 0; ok && i < files.size(); i++) {
        // The two vectors run in parallel, so times needs at least as many entries as files.
        const file_times &t = times[i];
        korvane_posix_file rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.base_rec.id = ids[i];
        rec.base_rec.rank = static_cast<int64_t>(i % 2);
        rec.counters[POSIX_OPENS] = 1;
        rec.counters[POSIX_READS] = 10;
        rec.counters[POSIX_WRITES] = 10;
        // The volume read grows with the index (40960 bytes, then 81920, and so on), so the files
        // of one log differ in it even where their times cannot order them.
        rec.counters[POSIX_BYTES_READ] = 40960 * static_cast<int64_t>(i + 1);
        rec.counters[POSIX_BYTES_WRITTEN] = 40960;
        rec.counters[POSIX_SIZE_READ_1K_10K] = 10;
        rec.counters[POSIX_SIZE_WRITE_1K_10K] = 10;
        rec.fcounters[POSIX_F_OPEN_START_TIMESTAMP] = t.open_start;
        rec.fcounters[POSIX_F_READ_START_TIMESTAMP] = t.seg_start[1];
        rec.fcounters[POSIX_F_READ_END_TIMESTAMP] = t.seg_end[1];
        rec.fcounters[POSIX_F_WRITE_START_TIMESTAMP] = t.seg_start[0];
        rec.fcounters[POSIX_F_WRITE_END_TIMESTAMP] = t.seg_end[0];
        rec.fcounters[POSIX_F_CLOSE_END_TIMESTAMP] = t.close_end;
        rec.fcounters[POSIX_F_READ_TIME] = t.read_time;
        rec.fcounters[POSIX_F_WRITE_TIME] = t.write_time;
        rec.fcounters[POSIX_F_META_TIME] = t.meta_time;
        ok = posix_logutils.log_put_record(fd, &rec) == 0;
    }
    // The traces get a second loop rather than a place in the first, because the log keeps its
    // modules in order and all POSIX records must precede the trace records.
    for (size_t i = 0; ok && i < files.size(); i++) {
        // A trace record is of variable length: the header followed directly by its segments, here
        // one write and one read. The buffer starts zeroed, so header fields not set below are
        // zero.
        std::vector<char> buf(ZEV_RECORD_SIZE(1, 1), 0);
        auto *head = reinterpret_cast<zev_file_record *>(buf.data());
        head->base_rec.id = ids[i];
        head->base_rec.rank = static_cast<int64_t>(i % 2);
        std::strcpy(head->hostname, "node01");
        head->write_count = 1;
        head->read_count = 1;
        // The segments begin right behind the header, the write first and then the read, which is
        // the order of the indexes in file_times.
        auto *segs = reinterpret_cast<segment_info *>(buf.data() + sizeof(zev_file_record));
        for (int k = 0; k < 2; k++)
            segs[k] = {4096 * k, 4096, times[i].seg_start[k], times[i].seg_end[k]};
        ok = mod_logutils[ZEV_POSIX_MOD]->log_put_record(fd, buf.data()) == 0;
    }
    korvane_log_close(fd);
    return ok ? 0 : 255;
}

// Combines difficult names with ordinary times, so that the names alone are unusual in this log.
// Each file starts one second after the one before.
int odd_names(const char *path)
{
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. A hex escape takes in every hex digit
    // that follows it, so a character such as the dollar sign has to end the second one. That last
    // name also holds a single, unpaired dollar.
    const std::vector<std::string> files = {"/scratch/out_$1_$2.dat", "/scratch/data_$RANDOM$_.log",
                                            "/scratch/a\\b^{c}_$x^2$.txt",
                                            "/scratch/not-utf8-\xff\xfe$.dat"};
    std::vector<file_times> times;
    for (size_t i = 0; i < files.size(); i++) {
        const double s = 1.0 + static_cast<double>(i);
        // For the first file s is 1: it is open from 1 to 6, its write is traced from 2 to 3 and
        // its read from 4 to 5, so the segments lie within the open time and do not overlap.
        times.push_back({s, s + 5, 0.5, 0.25, 0.01, {s + 1, s + 3}, {s + 2, s + 4}});
    }
    return files_with_times(path, files, times);
}

// The first file has sound times and serves as a reference beside the four damaged ones. Names and
// rows are matched by position, so a new case needs an entry in both lists.
int damaged_times(const char *path)
{
    // 1e308 is still a finite double, but the sum of two such values exceeds the largest double
    // (about 1.8e308) and becomes infinite. It thus passes a check for finite values and can
    // overflow later in arithmetic.
    const double nan = std::nan(""), inf = HUGE_VAL, big = 1e308;
    const std::vector<std::string> files = {"/scratch/good.dat", "/scratch/nan.dat",
                                            "/scratch/huge.dat", "/scratch/negative.dat",
                                            "/scratch/infinite.dat"};
    // Each row gives open start, close end, read, write and meta time, then the two segment starts
    // and the two segment ends. The second row's write therefore runs from NaN to 2.5 and its read
    // from 3.0 to NaN: one end of each segment is usable. In the third, the write ends before it
    // starts, and in the last the write runs from plus to minus infinity.
    const std::vector<file_times> times = {
        {1.0, 6.0, 0.5, 0.25, 0.01, {2.0, 3.0}, {2.5, 3.5}},
        {nan, nan, nan, nan, nan, {nan, 3.0}, {2.5, nan}},
        {big, big, big, big, big, {big, 1.0}, {1.0, big}},
        {-5.0, -1.0, -2.0, -3.0, -4.0, {-7.0, 2.0}, {-6.0, 2.5}},
        {inf, inf, inf, -inf, inf, {inf, -inf}, {-inf, inf}},
    };
    return files_with_times(path, files, times);
}

// Records shaped like those of a large checkpointing job: collective 1 MiB
// writes, a few small reads, one file per record.
int many_records(const char *path, long n, bool stdio)
{
    korvane_fd fd = start_log(path, 1024, 0, "/apps/checkpoint --every 100");
    if (!fd) return 255;
    // The table is sized for exactly n names, one per record. The caller has to pass n of at least
    // 1, as a negative value would turn into a huge size in the cast.
    Names names(static_cast<size_t>(n));
    std::vector<korvane_record_id> ids(static_cast<size_t>(n));
    for (long i = 0; i < n; i++)
        ids[i] = names.add("/scratch/run/part." + std::to_string(i));
    bool ok = korvane_log_put_namehash(fd, names.table) == 0;
    // A fixed, nonzero seed makes two logs of the same kind and size hold the same records.
    uint64_t state = 1;
    for (long i = 0; ok && i < n; i++) {
        // Each draw is a statement of its own, which fixes their order; moving, adding or removing
        // one changes all values drawn after it. The first draw from seed 1 is 1082269761, which
        // leaves 69761 and so a start of 69.761 s.
        const double start = 0.001 * (double)(next_random(state) % 100000);
        const double span = 0.5 * (double)(next_random(state) % 97);
        const double write_time = 0.001 * (double)(next_random(state) % 5000);
        const double meta_time = 0.0001 * (double)(next_random(state) % 500);
        // Writes range from 1 to 64, so each record has written something, while reads range from
        // 0 to 7 and may be absent.
        const int64_t writes = 1 + (int64_t)(next_random(state) % 64);
        const int64_t reads = (int64_t)(next_random(state) % 8);
        if (stdio) {
            korvane_stdio_file rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.base_rec.id = ids[i];
            // Records are dealt out to the 1024 processes in turn: record 1023 goes to the last
            // rank and record 1024 to rank 0 again.
            rec.base_rec.rank = i % 1024;
            rec.counters[STDIO_OPENS] = 1;
            rec.counters[STDIO_WRITES] = writes;
            rec.counters[STDIO_READS] = reads;
            rec.counters[STDIO_BYTES_WRITTEN] = writes * 4096;
            rec.counters[STDIO_BYTES_READ] = reads * 100;
            // An offset counted from zero, for a file written from its start without gaps: one
            // write of 4096 bytes ends at byte 4095.
            rec.counters[STDIO_MAX_BYTE_WRITTEN] = writes * 4096 - 1;
            rec.fcounters[STDIO_F_OPEN_START_TIMESTAMP] = start;
            rec.fcounters[STDIO_F_OPEN_END_TIMESTAMP] = start + 0.0001;
            rec.fcounters[STDIO_F_WRITE_START_TIMESTAMP] = start + 0.0002;
            rec.fcounters[STDIO_F_WRITE_END_TIMESTAMP] = start + span;
            rec.fcounters[STDIO_F_CLOSE_START_TIMESTAMP] = start + span;
            rec.fcounters[STDIO_F_CLOSE_END_TIMESTAMP] = start + span + 0.01;
            rec.fcounters[STDIO_F_WRITE_TIME] = write_time;
            rec.fcounters[STDIO_F_META_TIME] = meta_time;
            ok = stdio_logutils.log_put_record(fd, &rec) == 0;
            continue;
        }
        korvane_mpiio_file rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.base_rec.id = ids[i];
        rec.base_rec.rank = i % 1024;
        rec.counters[MPIIO_COLL_OPENS] = 1;
        rec.counters[MPIIO_COLL_WRITES] = writes;
        rec.counters[MPIIO_INDEP_READS] = reads;
        // A seventh draw, made for MPI-IO records only. The two kinds therefore agree in the drawn
        // values of their first record and diverge from the second one on.
        rec.counters[MPIIO_SYNCS] = (int64_t)(next_random(state) % 2);
        rec.counters[MPIIO_MODE] = 2;
        rec.counters[MPIIO_BYTES_WRITTEN] = writes * 1048576;
        rec.counters[MPIIO_BYTES_READ] = reads * 4096;
        rec.counters[MPIIO_SIZE_WRITE_AGG_1M_4M] = writes;
        rec.counters[MPIIO_SIZE_READ_AGG_1K_10K] = reads;
        rec.counters[MPIIO_ACCESS1_ACCESS] = 1048576;
        rec.counters[MPIIO_ACCESS1_COUNT] = writes;
        // Without reads there is no second access size, so the size is zero along with its count.
        rec.counters[MPIIO_ACCESS2_ACCESS] = reads ? 4096 : 0;
        rec.counters[MPIIO_ACCESS2_COUNT] = reads;
        rec.counters[MPIIO_MAX_WRITE_TIME_SIZE] = 1048576;
        rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP] = start;
        rec.fcounters[MPIIO_F_OPEN_END_TIMESTAMP] = start + 0.0001;
        rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP] = start + 0.0002;
        rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] = start + span;
        rec.fcounters[MPIIO_F_CLOSE_START_TIMESTAMP] = start + span;
        rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP] = start + span + 0.01;
        rec.fcounters[MPIIO_F_WRITE_TIME] = write_time;
        rec.fcounters[MPIIO_F_META_TIME] = meta_time;
        // Half of the total keeps the slowest single write within the time spent on all writes.
        rec.fcounters[MPIIO_F_MAX_WRITE_TIME] = write_time / 2;
        ok = mpiio_logutils.log_put_record(fd, &rec) == 0;
    }
    korvane_log_close(fd);
    return ok ? 0 : 255;
}

// One MPI-IO job, linked or preloaded: 4 processes write 2 MiB each to a
// shared checkpoint in 1 MiB collective writes, and each reads its own 4 KiB
// input through POSIX. Preloaded, the MPI library's pwrite calls for the
// checkpoint appear as POSIX records of the same file. With two hosts, the
// log's host table puts ranks 0-1 on "n<b>1" (escaped as the runtime
// escapes it) and ranks 2-3 on "n2".
int mpiio_job(const char *path, bool preloaded, bool two_hosts = false)
{
    const int nprocs = 4;
    // The job lasts about 0.08 s, hence zero whole seconds. In the host table the doubled
    // backslashes put a literal \x3c and \x3e into the log, and "0*2,1*2" gives the first host to
    // two ranks and then the second host to the next two.
    korvane_fd fd = start_log(path, nprocs, 0, "/apps/ckpt --out /scratch/ckpt.dat", 0,
                              two_hosts ? "hosts=n\\x3cb\\x3e1,n2\nrank_hosts=0*2,1*2\n" : "");
    if (!fd) return 255;
    // One name for the checkpoint and one for the input of each process, five in all.
    Names names(1 + nprocs);
    const korvane_record_id ckpt = names.add("/scratch/ckpt.dat");
    std::vector<korvane_record_id> inputs;
    for (int r = 0; r < nprocs; r++)
        inputs.push_back(names.add("/scratch/input." + std::to_string(r)));
    bool ok = korvane_log_put_namehash(fd, names.table) == 0;
    // The log holds the modules' regions in module order: POSIX first.
    for (int r = 0; ok && r < nprocs; r++) {
        // Pass 0 writes the record of the process's own input file; pass 1, made only when
        // preloaded, writes that of the checkpoint. Linked, the log gets 4 POSIX records, and
        // preloaded it gets 8.
        for (int beneath = 0; ok && beneath < (preloaded ? 2 : 1); beneath++) {
            korvane_posix_file rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.base_rec.id = beneath ? ckpt : inputs[r];
            rec.base_rec.rank = r;
            rec.counters[POSIX_OPENS] = 1;
            if (beneath) {
                rec.counters[POSIX_WRITES] = 2;
                // 2 MiB from each process, in two writes of 1 MiB. Over the four processes this
                // adds up to the 8 MiB of the MPI-IO record, so the same bytes show up in both
                // modules and a reader that adds the modules would count them twice.
                rec.counters[POSIX_BYTES_WRITTEN] = 2 << 20;
                rec.counters[POSIX_SIZE_WRITE_1M_4M] = 2;
                rec.fcounters[POSIX_F_WRITE_TIME] = 0.03;
            } else {
                rec.counters[POSIX_READS] = 1;
                rec.counters[POSIX_BYTES_READ] = 4096;
                rec.counters[POSIX_SIZE_READ_1K_10K] = 1;
                rec.fcounters[POSIX_F_READ_TIME] = 0.001;
            }
            rec.fcounters[POSIX_F_OPEN_START_TIMESTAMP] = 0.005;
            // The input is closed at 0.008 s, before the checkpoint's MPI-IO open at 0.010 s; the
            // checkpoint's POSIX record ends at 0.078 s, within the MPI-IO record's close at
            // 0.0812 s.
            rec.fcounters[POSIX_F_CLOSE_END_TIMESTAMP] = 0.008 + (beneath ? 0.07 : 0.0);
            ok = posix_logutils.log_put_record(fd, &rec) == 0;
        }
    }
    if (ok) {
        korvane_mpiio_file rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.base_rec.id = ckpt;
        // Rank -1 marks one record that stands for all processes, so the counters and times below
        // are sums over the four.
        rec.base_rec.rank = -1;
        rec.counters[MPIIO_COLL_OPENS] = nprocs;
        rec.counters[MPIIO_COLL_WRITES] = 2 * nprocs;
        rec.counters[MPIIO_BYTES_WRITTEN] = 8 << 20;
        rec.counters[MPIIO_SIZE_WRITE_AGG_1M_4M] = 2 * nprocs;
        rec.counters[MPIIO_ACCESS1_ACCESS] = 1 << 20;
        rec.counters[MPIIO_ACCESS1_COUNT] = 2 * nprocs;
        rec.counters[MPIIO_SLOWEST_RANK] = 3;
        rec.counters[MPIIO_FASTEST_RANK] = 0;
        rec.fcounters[MPIIO_F_OPEN_START_TIMESTAMP] = 0.010;
        rec.fcounters[MPIIO_F_WRITE_START_TIMESTAMP] = 0.012;
        rec.fcounters[MPIIO_F_WRITE_END_TIMESTAMP] = 0.070;
        rec.fcounters[MPIIO_F_CLOSE_END_TIMESTAMP] = 0.0812;
        // Summed over the processes. With the 0.02 s of metadata it makes 0.18 s, or 0.045 s per
        // process, which lies between the fastest rank's 0.04 s and the slowest rank's 0.06 s.
        rec.fcounters[MPIIO_F_WRITE_TIME] = 0.16;
        rec.fcounters[MPIIO_F_META_TIME] = 0.02;
        rec.fcounters[MPIIO_F_SLOWEST_RANK_TIME] = 0.06;
        rec.fcounters[MPIIO_F_FASTEST_RANK_TIME] = 0.04;
        ok = mpiio_logutils.log_put_record(fd, &rec) == 0;
    }
    korvane_log_close(fd);
    return ok ? 0 : 255;
}

// Returns the exit status for wrong arguments, so that main can end with "return usage()".
int usage()
{
    std::fprintf(stderr, "usage: korvane-report-log-writer posix-unaligned|posix-clean PATH\n"
                         "       korvane-report-log-writer mpiio|stdio PATH RECORDS\n"
                         "       korvane-report-log-writer names|damaged-times PATH\n"
                         "       korvane-report-log-writer mpiio-linked|mpiio-preloaded PATH\n"
                         "       korvane-report-log-writer mpiio-two-hosts PATH\n");
    return 1;
}

} // namespace

// Picks the log to write from the first argument and returns the writer's status. A known kind
// with the wrong number of arguments matches no branch or is turned away in its own, and ends in
// the usage text either way.
int main(int argc, char **argv)
{
    // Needed before argv[1] and argv[2] are used below.
    if (argc < 3) return usage();
    const std::string kind = argv[1];
    if (kind == "posix-unaligned" || kind == "posix-clean") {
        return argc == 3 ? posix_reads(argv[2], kind == "posix-unaligned") : usage();
    }
    if (kind == "names" && argc == 3) return odd_names(argv[2]);
    if (kind == "damaged-times" && argc == 3) return damaged_times(argv[2]);
    if ((kind == "mpiio-linked" || kind == "mpiio-preloaded") && argc == 3)
        return mpiio_job(argv[2], kind == "mpiio-preloaded");
    if (kind == "mpiio-two-hosts" && argc == 3) return mpiio_job(argv[2], false, true);
    if ((kind == "mpiio" || kind == "stdio") && argc == 4) {
        char *end = nullptr;
        const long n = std::strtol(argv[3], &end, 10);
        // The whole argument must be a positive number: "12x" leaves end on the x, while an empty
        // argument and "0" both give 0 and fail the last test.
        if (!end || *end || n < 1) return usage();
        return many_records(argv[2], n, kind == "stdio");
    }
    return usage();
}
