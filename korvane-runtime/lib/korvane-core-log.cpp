/*
 * Shutdown of the core and the collective log writer, and the log's name.
 *
 * In MPI mode every step below is collective over the core's communicator and
 * the sequence is driven only by values every process shares: the summed
 * module counts, the broadcast name and the error codes agreed with one
 * MPI_Allreduce after each step in which a process can fail on its own. A
 * process never leaves the sequence early on local data alone, so nobody is
 * left waiting in a collective call.
 *
 * The log is written under a ".korvane_partial" name and renamed only when
 * complete; the header is written last, so that a crashed run never leaves a
 * log that looks complete.
 */
#include "korvane-core.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <zlib.h>

#include "korvane-hash.h"
#include "korvane-sysio.h"
#include "korvane-visibility.h"

using namespace korvane;

/* ---- compression -------------------------------------------------------- */

namespace
{

/* One zlib stream built from pieces fed in order into a fixed output buffer.
 * in_size, the number of bytes that will be fed, sizes the compressor: a
 * window larger than the input finds no more matches, and the default
 * window and hash table (256 KiB) would be memory fresh from the system in
 * every process at every shutdown, to hold a few hundred bytes. A stream with
 * a smaller window is an ordinary zlib stream that any reader inflates. */
class deflater
{
  public:
    deflater(void *out, int64_t out_cap, int64_t in_size)
    {
        memset(&stream_, 0, sizeof(stream_));
        stream_.next_out = (Bytef *)out;
        stream_.avail_out = (uInt)out_cap;
        int window_bits = 9;
        while (window_bits < 15 && ((int64_t)1 << window_bits) < in_size)
            window_bits++;
        const int mem_level = window_bits - 7 > 1 ? window_bits - 7 : 1;
        ok_ = out && out_cap > 0 && out_cap <= (int64_t)UINT32_MAX &&
              deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, mem_level,
                           Z_DEFAULT_STRATEGY) == Z_OK;
        started_ = ok_;
    }
    ~deflater()
    {
        if (started_) deflateEnd(&stream_);
    }
    deflater(const deflater &) = delete;
    deflater &operator=(const deflater &) = delete;

    void feed(const void *buf, int64_t len)
    {
        if (len <= 0) return;
        total_in_ += len;
        if (!ok_) return;
        const char *p = (const char *)buf;
        while (len > 0) {
            uInt chunk = (uInt)(len > (int64_t)(1u << 30) ? (1u << 30) : len);
            stream_.next_in = (Bytef *)p;
            stream_.avail_in = chunk;
            while (stream_.avail_in > 0) {
                if (stream_.avail_out == 0 || deflate(&stream_, Z_NO_FLUSH) != Z_OK) {
                    ok_ = false;
                    return;
                }
            }
            p += chunk;
            len -= chunk;
        }
    }

    /* 0 with the stream's size, or -1. No bytes fed give no stream at all. */
    int finish(int64_t *out_sz)
    {
        *out_sz = 0;
        if (total_in_ == 0) return 0;
        if (!ok_ || deflate(&stream_, Z_FINISH) != Z_STREAM_END) return -1;
        *out_sz = (int64_t)stream_.total_out;
        return 0;
    }

  private:
    z_stream stream_;
    bool ok_ = false;
    bool started_ = false;
    int64_t total_in_ = 0;
};

} // namespace

int korvane_deflate_buffer(const korvane_deflate_piece *pieces, int count, void *out,
                           int64_t out_cap, int64_t *out_sz)
{
    int64_t in_size = 0;
    for (int i = 0; i < count; i++)
        if (pieces[i].len > 0) in_size += pieces[i].len;
    deflater stream(out, out_cap, in_size);
    for (int i = 0; i < count; i++)
        stream.feed(pieces[i].buf, pieces[i].len);
    return stream.finish(out_sz);
}

/* ---- log naming --------------------------------------------------------- */

void korvane_get_user_name(char *cuser)
{
    cuser[0] = '\0';
    cuserid(cuser);
    cuser[8] = '\0';
    if (cuser[0] == '\0') {
        const char *logname = getenv("LOGNAME");
        if (logname) {
            strncpy(cuser, logname, 8);
            cuser[8] = '\0';
        }
    }
    if (cuser[0] == '\0') snprintf(cuser, 9, "%u", (unsigned)geteuid());
}

void korvane_get_logfile_name(char *logfile_name, korvane_core_runtime *core)
{
    logfile_name[0] = '\0';

    const char *user_logfile = getenv("KORVANE_LOGFILE");
    if (user_logfile) {
        if (strlen(user_logfile) <= KORVANE_LOG_NAME_SIZE - 2)
            strcpy(logfile_name, user_logfile);
        else
            korvane_core_fprintf(stderr, "korvane_library_warning: user log file name too long.\n");
        return;
    }

    /* The build's list of variables that may name a flat log directory. */
    static const char *const log_dir_vars[] = {"KORVANE_LOG_DIR", nullptr};
    const char *flat_dir = nullptr;
    for (int i = 0; log_dir_vars[i] && !flat_dir; i++)
        flat_dir = getenv(log_dir_vars[i]);
    const char *dated_dir = flat_dir ? nullptr : getenv("KORVANE_LOGPATH");
    if (!flat_dir && !dated_dir) return;

    char cuser[9];
    korvane_get_user_name(cuser);

    char hostname[64] = {0};
    gethostname(hostname, sizeof(hostname));
    hostname[sizeof(hostname) - 1] = '\0';
    double clock = korvane_core_wtime_absolute() - core->wtime_offset;
    uint64_t seed = clock > 0 ? (uint64_t)(clock * 1000000) : 0;
    unsigned long hash = (unsigned long)korvane_hash(hostname, strlen(hostname), seed);

    time_t start_time = (time_t)core->log_job_p->start_time;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&start_time, &tm);
    int seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    int jobid = (int)core->log_job_p->jobid;
    const char *program = program_invocation_short_name;

    const char *dir = flat_dir ? flat_dir : dated_dir;
    int len;
    if (flat_dir)
        len = snprintf(logfile_name, KORVANE_LOG_NAME_SIZE,
                       "%s/%s_%s_id%d_%d-%d-%d-%lu.korvane_partial", flat_dir, cuser, program,
                       jobid, tm.tm_mon + 1, tm.tm_mday, seconds, hash);
    else
        len = snprintf(logfile_name, KORVANE_LOG_NAME_SIZE,
                       "%s/%d/%d/%d/%s_%s_id%d_%d-%d-%d-%lu.korvane_partial", dated_dir,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, cuser, program, jobid,
                       tm.tm_mon + 1, tm.tm_mday, seconds, hash);
    if (len < 0 || len >= KORVANE_LOG_NAME_SIZE - 1) {
        len = snprintf(logfile_name, KORVANE_LOG_NAME_SIZE, "%s/id%d.korvane_partial", dir, jobid);
        /* A directory too long even for the short form gives no name. */
        if (len < 0 || len >= KORVANE_LOG_NAME_SIZE - 1) logfile_name[0] = '\0';
    }
}

void korvane_log_finalize(const char *logfile_name, double start_log_time)
{
    if (my_rank != 0) return;
    if (getenv("KORVANE_LOGFILE")) {
        chmod(logfile_name, S_IRUSR);
        return;
    }
    char *final_name = (char *)malloc(KORVANE_LOG_NAME_SIZE);
    if (!final_name) return;
    snprintf(final_name, KORVANE_LOG_NAME_SIZE, "%s", logfile_name);
    /* The suffix, not the first occurrence: a directory may carry the same
     * text in its name. */
    static const char suffix[] = ".korvane_partial";
    size_t len = strlen(final_name);
    if (len >= sizeof(suffix) - 1 && strcmp(final_name + len - (sizeof(suffix) - 1), suffix) == 0) {
        char *at = final_name + len - (sizeof(suffix) - 1);
        double now = korvane_core_wtime_absolute() - wtime_origin.load();
        int write_seconds = (int)(now - start_log_time + 1);
        snprintf(at, KORVANE_LOG_NAME_SIZE - (at - final_name), "_%d.korvane", write_seconds);
        korvane_sys_rename(logfile_name, final_name);
        chmod(final_name, S_IRUSR);
    }
    free(final_name);
}

/* ---- the writer --------------------------------------------------------- */

namespace
{

union korvane_core_log_fh {
    int nompi_fd;
    MPI_File mpi_fh;
};

/* Everything shutdown keeps while it writes. posix_io: the log is written
 * with plain file calls (always in serial mode; in MPI mode only for names
 * that the MPI-IO layer cannot open safely, see below), else through MPI-IO. */
struct log_writer {
    korvane_core_runtime *core = nullptr;
    korvane_core_log_fh fh;
    bool posix_io = false;
    char *logfile_name = nullptr;
    uint64_t offset = 0;

    double mark() const { return korvane_core_wtime_absolute() - core->wtime_offset; }

    /* Every process leaves a step with the same verdict. */
    int agree(int err) const
    {
        if (using_mpi) PMPI_Allreduce(MPI_IN_PLACE, &err, 1, MPI_INT, MPI_LOR, core->mpi_comm);
        return err ? -1 : 0;
    }
};

int write_all(int fd, const void *buf, int64_t len, uint64_t off)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        ssize_t n = korvane_sys_pwrite(fd, p, (size_t)len, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        off += (uint64_t)n;
        len -= n;
    }
    return 0;
}

/* Open MPI's default MPI-IO layer (OMPIO with its default collective
 * component) writes garbage into collective writes of small pieces from four
 * processes once an aggregator count is given (cb_nodes), which the default
 * hints do. The log's correctness comes first: that hint is not applied there.
 * It is still recorded in the metadata with the others. */
bool skip_log_hint(const char *key)
{
#ifdef OPEN_MPI
    return strcmp(key, "cb_nodes") == 0;
#else
    (void)key;
    return false;
#endif
}

/* Open MPI's default MPI-IO layer gives each aggregator of a collective write
 * a buffer of 32 MiB unless told otherwise. That is more than the C library
 * keeps between allocations, so every one of the log's collective writes maps
 * fresh memory, faults it in and returns it: on a machine with slow page
 * faults about a millisecond per write and as much again at close, where
 * 16 MiB (the other common MPI-IO layer's default) is allocated once and
 * reused, and the same writes take a twentieth of that. The log's pieces are
 * small, so the smaller buffer costs nothing. Applied unless the hints name
 * their own size or are empty (the user asked for the MPI library's
 * defaults); like every hint it only tunes the collective writes. */
const char *log_buffer_hint()
{
#ifdef OPEN_MPI
    return "16777216";
#else
    return nullptr;
#endif
}

/* Open MPI's MPI-IO layer aborts the process (a fixed-size buffer overflows
 * in one of its components) when it opens a file whose name has more than
 * about 240 characters. A log with a longer name is written with plain file
 * calls by every process instead, at the same offsets. */
bool mpiio_cannot_open(const char *name)
{
#ifdef OPEN_MPI
    return strlen(name) > 200;
#else
    (void)name;
    return false;
#endif
}

int log_open(log_writer &w)
{
    if (!using_mpi) {
        w.fh.nompi_fd = korvane_sys_open(w.logfile_name, O_CREAT | O_WRONLY | O_EXCL, S_IRUSR);
        return w.fh.nompi_fd < 0 ? -1 : 0;
    }
    if (w.posix_io) {
        /* Rank 0 creates the file (never over an existing one), then the
         * others open it; it becomes read-only when finished. */
        w.fh.nompi_fd = -1;
        int err = 0;
        if (my_rank == 0) {
            w.fh.nompi_fd =
                korvane_sys_open(w.logfile_name, O_CREAT | O_WRONLY | O_EXCL, S_IRUSR | S_IWUSR);
            err = w.fh.nompi_fd < 0;
        }
        if (w.agree(err)) return -1;
        if (my_rank != 0) {
            w.fh.nompi_fd = korvane_sys_open(w.logfile_name, O_WRONLY, 0);
            err = w.fh.nompi_fd < 0;
        }
        if (w.agree(err)) {
            if (w.fh.nompi_fd >= 0) korvane_sys_close(w.fh.nompi_fd);
            if (my_rank == 0) unlink(w.logfile_name);
            return -1;
        }
        return 0;
    }

    MPI_Info info;
    MPI_Info_create(&info);
    const char *hints = getenv("KORVANE_LOGHINTS");
    if (!hints) hints = KORVANE_DEFAULT_LOG_HINTS;
    bool buffer_named = false;
    char *copy = strdup(hints);
    if (copy) {
        char *save = nullptr;
        for (char *item = strtok_r(copy, ";", &save); item; item = strtok_r(nullptr, ";", &save)) {
            char *eq = strchr(item, '=');
            if (!eq || eq == item) continue;
            *eq = '\0';
            /* MPI rejects an empty value through the error handler of
             * MPI_COMM_WORLD, which by default aborts the application. */
            if (eq[1] == '\0' || skip_log_hint(item)) continue;
            if (strcmp(item, "cb_buffer_size") == 0) buffer_named = true;
            MPI_Info_set(info, item, eq + 1);
        }
        free(copy);
    }
    if (hints[0] != '\0' && !buffer_named && log_buffer_hint())
        MPI_Info_set(info, "cb_buffer_size", log_buffer_hint());
    int rc = MPI_File_open(w.core->mpi_comm, w.logfile_name,
                           MPI_MODE_CREATE | MPI_MODE_WRONLY | MPI_MODE_EXCL, info, &w.fh.mpi_fh);
    MPI_Info_free(&info);
    return rc == MPI_SUCCESS ? 0 : -1;
}

void log_close(log_writer &w)
{
    if (w.posix_io)
        korvane_sys_close(w.fh.nompi_fd);
    else
        PMPI_File_close(&w.fh.mpi_fh);
}

/* An independent write (rank 0's job region and header). */
int log_write_at(log_writer &w, const void *buf, int64_t len, uint64_t off)
{
    if (w.posix_io) return write_all(w.fh.nompi_fd, buf, len, off);
    MPI_Status status;
    return PMPI_File_write_at(w.fh.mpi_fh, (MPI_Offset)off, const_cast<void *>(buf), (int)len,
                              MPI_BYTE, &status) == MPI_SUCCESS
               ? 0
               : -1;
}

/* Places this process's compressed piece (comp_sz bytes of comp_buf) behind
 * the pieces of the lower ranks and writes all of them collectively. Called
 * by every process, also with nothing to write and after a failed
 * compression, so that the collective write always completes. Returns the
 * outcome every process agreed on (0 or -1). */
int log_append_compressed(log_writer &w, int64_t comp_sz, int comp_failed)
{
    if (comp_failed) comp_sz = 0;
    if (!using_mpi) {
        if (comp_failed) return -1;
        if (comp_sz > 0 && write_all(w.fh.nompi_fd, w.core->comp_buf, comp_sz, w.offset) != 0)
            return -1;
        w.offset += (uint64_t)comp_sz;
        return 0;
    }

    MPI_Offset send = comp_sz + (my_rank == 0 ? (MPI_Offset)w.offset : 0);
    MPI_Offset end = 0;
    PMPI_Scan(&send, &end, 1, MPI_OFFSET, MPI_SUM, w.core->mpi_comm);
    MPI_Offset start = end - comp_sz;
    int rc = MPI_SUCCESS;
    if (w.posix_io) {
        if (comp_sz > 0 && write_all(w.fh.nompi_fd, w.core->comp_buf, comp_sz, start) != 0)
            rc = MPI_ERR_IO;
    } else {
        MPI_Status status;
        rc = PMPI_File_write_at_all(w.fh.mpi_fh, start, w.core->comp_buf, (int)comp_sz, MPI_BYTE,
                                    &status);
    }
    /* One reduction (maximum) agrees on the outcome and tells every process
     * where the region ends: the last process's end is the largest. */
    int64_t agreed[2] = {(comp_failed || rc != MPI_SUCCESS) ? 1 : 0, (int64_t)end};
    PMPI_Allreduce(MPI_IN_PLACE, agreed, 2, MPI_INT64_T, MPI_MAX, w.core->mpi_comm);
    w.offset = (uint64_t)agreed[1];
    return agreed[0] ? -1 : 0;
}

int log_append(log_writer &w, const void *buf, int64_t len)
{
    korvane_deflate_piece piece = {buf, len};
    int64_t comp_sz = 0;
    int failed =
        korvane_deflate_buffer(&piece, 1, w.core->comp_buf, korvane_mod_mem_quota, &comp_sz) != 0;
    return log_append_compressed(w, comp_sz, failed);
}

int log_write_job_record(log_writer &w)
{
    w.offset = KORVANE_HEADER_SIZE;
    if (my_rank != 0) return 0;
    korvane_deflate_piece pieces[2] = {
        {w.core->log_job_p, (int64_t)sizeof(korvane_job)},
        {w.core->log_exemnt_p, (int64_t)strlen(w.core->log_exemnt_p)}};
    int64_t comp_sz = 0;
    if (korvane_deflate_buffer(pieces, 2, w.core->comp_buf, korvane_mod_mem_quota, &comp_sz) != 0) {
        korvane_core_fprintf(stderr, "korvane_library_warning: error compressing job record.\n");
        return -1;
    }
    if (log_write_at(w, w.core->comp_buf, comp_sz, w.offset) != 0) {
        korvane_core_fprintf(stderr, "korvane_library_warning: error writing job record.\n");
        return -1;
    }
    w.offset += (uint64_t)comp_sz;
    return 0;
}

/* Bytes of a name record: the id and the NUL-terminated name. */
int64_t name_record_length(const korvane_core_name_record_ref *ref)
{
    const char *rec = (const char *)ref->name_record;
    return (int64_t)(sizeof(korvane_record_id) + strlen(rec + sizeof(korvane_record_id)) + 1);
}

/* Rank 0 writes every name; the others only the names that are not shared by
 * all processes, since rank 0 has written those. The non-shared records are
 * fed to the compressor run by run where they lie, so no scratch space is
 * needed to gather them. */
int log_write_name_records(log_writer &w)
{
    korvane_core_runtime *core = w.core;
    if (my_rank == 0) return log_append(w, core->log_name_p, core->name_mem_used);

    korvane_core_name_record_ref *ref, *tmp;
    int64_t in_size = 0;
    HASH_ITER(hlink, core->name_hash, ref, tmp)
    {
        if (ref->global_mod_flags == 0) in_size += name_record_length(ref);
    }
    deflater stream(core->comp_buf, korvane_mod_mem_quota, in_size);
    const char *run = nullptr;
    int64_t run_len = 0;
    HASH_ITER(hlink, core->name_hash, ref, tmp)
    {
        if (ref->global_mod_flags != 0) continue;
        const char *rec = (const char *)ref->name_record;
        int64_t rec_len = name_record_length(ref);
        if (run && run + run_len == rec) {
            run_len += rec_len;
        } else {
            if (run) stream.feed(run, run_len);
            run = rec;
            run_len = rec_len;
        }
    }
    if (run) stream.feed(run, run_len);
    int64_t comp_sz = 0;
    int failed = stream.finish(&comp_sz) != 0;
    return log_append_compressed(w, comp_sz, failed);
}

int log_write_header(log_writer &w)
{
    korvane_header *hdr = w.core->log_hdr_p;
    hdr->comp_type = KORVANE_ZLIB_COMP;
    int rc = 0;
    if (using_mpi) {
        /* One reduction (maximum) for both: each bit of the partial flags as
         * a value of its own (the maximum of bits is their or), then the
         * module versions. */
        constexpr int bits = 32;
        uint32_t values[bits + KORVANE_MAX_MODULES];
        for (int b = 0; b < bits; b++)
            values[b] = (hdr->partial_flag >> b) & 1u;
        for (int m = 0; m < KORVANE_MAX_MODULES; m++)
            values[bits + m] = hdr->mod_ver[m];
        if (my_rank == 0) {
            PMPI_Reduce(MPI_IN_PLACE, values, bits + KORVANE_MAX_MODULES, MPI_UINT32_T, MPI_MAX, 0,
                        w.core->mpi_comm);
            hdr->partial_flag = 0;
            for (int b = 0; b < bits; b++)
                hdr->partial_flag |= values[b] << b;
            for (int m = 0; m < KORVANE_MAX_MODULES; m++)
                hdr->mod_ver[m] = values[bits + m];
            rc = log_write_at(w, hdr, sizeof(*hdr), 0);
        } else {
            PMPI_Reduce(values, nullptr, bits + KORVANE_MAX_MODULES, MPI_UINT32_T, MPI_MAX, 0,
                        w.core->mpi_comm);
        }
    } else {
        rc = log_write_at(w, hdr, sizeof(*hdr), 0);
    }
    if (rc != 0)
        korvane_core_fprintf(stderr,
                             "korvane_library_warning: error writing korvane log header.\n");
    return rc;
}

/* The records that every process registered, in rank 0's name-table order,
 * with global_mod_flags filled in on every process. Returns 0, or -1 on every
 * process when any of them could not get memory. */
int get_shared_records(korvane_core_runtime *core, korvane_record_id **shared_recs,
                       int *shared_rec_cnt, korvane_record_id **mod_shared_recs)
{
    *shared_recs = nullptr;
    *mod_shared_recs = nullptr;
    *shared_rec_cnt = 0;

    int count = (my_rank == 0) ? (int)HASH_CNT(hlink, core->name_hash) : 0;
    PMPI_Bcast(&count, 1, MPI_INT, 0, core->mpi_comm);

    size_t n = count > 0 ? (size_t)count : 1;
    korvane_record_id *ids = (korvane_record_id *)malloc(n * sizeof(*ids));
    uint64_t *local_flags = (uint64_t *)calloc(n, sizeof(uint64_t));
    uint64_t *global_flags = (uint64_t *)calloc(n, sizeof(uint64_t));
    *shared_recs = (korvane_record_id *)calloc(n, sizeof(korvane_record_id));
    /* Room for every candidate: the subset of one module never exceeds it. */
    *mod_shared_recs = (korvane_record_id *)calloc(n, sizeof(korvane_record_id));
    int failed = !(ids && local_flags && global_flags && *shared_recs && *mod_shared_recs);
    PMPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_LOR, core->mpi_comm);
    if (failed) {
        free(ids);
        free(local_flags);
        free(global_flags);
        free(*shared_recs);
        free(*mod_shared_recs);
        *shared_recs = *mod_shared_recs = nullptr;
        return -1;
    }

    if (my_rank == 0) {
        int i = 0;
        korvane_core_name_record_ref *ref, *tmp;
        HASH_ITER(hlink, core->name_hash, ref, tmp)
        {
            memcpy(&ids[i++], ref->name_record, sizeof(korvane_record_id));
        }
    }
    if (count > 0)
        PMPI_Bcast(ids, count * (int)sizeof(korvane_record_id), MPI_BYTE, 0, core->mpi_comm);

    for (int i = 0; i < count; i++) {
        korvane_core_name_record_ref *ref = nullptr;
        HASH_FIND(hlink, core->name_hash, &ids[i], sizeof(korvane_record_id), ref);
        if (ref) local_flags[i] = ref->mod_flags;
    }
    if (count > 0)
        PMPI_Allreduce(local_flags, global_flags, count, MPI_UINT64_T, MPI_BAND, core->mpi_comm);

    for (int i = 0; i < count; i++) {
        if (global_flags[i] == 0) continue;
        (*shared_recs)[(*shared_rec_cnt)++] = ids[i];
        korvane_core_name_record_ref *ref = nullptr;
        HASH_FIND(hlink, core->name_hash, &ids[i], sizeof(korvane_record_id), ref);
        if (ref) ref->global_mod_flags = global_flags[i];
    }
    free(ids);
    free(local_flags);
    free(global_flags);
    return 0;
}

const char *module_name(int mod_id)
{
    const char *name = korvane_module_names[mod_id];
    return name ? name : "UNKNOWN";
}

} // namespace

/* ---- shutdown ----------------------------------------------------------- */

extern "C" KORVANE_EXPORT void korvane_core_shutdown(void)
{
    korvane_core_runtime *final_core;
    pthread_mutex_lock(&korvane_core_mutex);
    final_core = korvane_core.load(std::memory_order_relaxed);
    if (!final_core) {
        pthread_mutex_unlock(&korvane_core_mutex);
        return;
    }
    korvane_core.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&korvane_core_mutex);

    log_writer w;
    w.core = final_core;
    MPI_Comm comm = final_core->mpi_comm;
    if (using_mpi) PMPI_Barrier(comm);

    const double start_log_time = w.mark();
    final_core->log_job_p->end_time = time(nullptr);
    const bool internal_timing = getenv("KORVANE_INTERNAL_TIMING") != nullptr;
    const bool reduce_shared = getenv("KORVANE_DISABLE_SHARED_REDUCTION") == nullptr;

    korvane_record_id *shared_recs = nullptr, *mod_shared_recs = nullptr;
    int shared_rec_cnt = 0;
    double open_time = 0, job_time = 0, name_time = 0, header_time = 0;
    double mod_time[KORVANE_MAX_MODULES] = {0};
    double t0;
    int err;

    final_core->comp_buf =
        (korvane_mod_mem_quota <= INT32_MAX) ? malloc((size_t)korvane_mod_mem_quota) : nullptr;
    w.logfile_name = (char *)calloc(1, KORVANE_LOG_NAME_SIZE);

    /* One reduction (maximum) agrees on the modules in use (1 where a process
     * has the module), on whether some process could not get the buffers
     * above, and on the job's times: the earliest start as the largest
     * negated start, and the latest end. */
    int64_t agreed[KORVANE_MAX_MODULES + 3];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        agreed[i] = final_core->mod_array[i] ? 1 : 0;
    agreed[KORVANE_MAX_MODULES] = (final_core->comp_buf && w.logfile_name) ? 0 : 1;
    agreed[KORVANE_MAX_MODULES + 1] = -final_core->log_job_p->start_time;
    agreed[KORVANE_MAX_MODULES + 2] = final_core->log_job_p->end_time;
    if (using_mpi)
        PMPI_Allreduce(MPI_IN_PLACE, agreed, KORVANE_MAX_MODULES + 3, MPI_INT64_T, MPI_MAX, comm);
    int active_mods[KORVANE_MAX_MODULES];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        active_mods[i] = (int)agreed[i];
    if (agreed[KORVANE_MAX_MODULES]) goto cleanup;
    final_core->log_job_p->start_time = -agreed[KORVANE_MAX_MODULES + 1];
    final_core->log_job_p->end_time = agreed[KORVANE_MAX_MODULES + 2];

    if (using_mpi &&
        get_shared_records(final_core, &shared_recs, &shared_rec_cnt, &mod_shared_recs) != 0)
        goto cleanup;

    if (my_rank == 0) korvane_get_logfile_name(w.logfile_name, final_core);
    if (using_mpi) PMPI_Bcast(w.logfile_name, KORVANE_LOG_NAME_SIZE, MPI_CHAR, 0, comm);
    w.logfile_name[KORVANE_LOG_NAME_SIZE - 1] = '\0';
    if (w.logfile_name[0] == '\0') {
        if (my_rank == 0)
            korvane_core_fprintf(stderr,
                                 "korvane_library_warning: unable to determine log file path.\n");
        goto cleanup;
    }

    w.posix_io = !using_mpi || mpiio_cannot_open(w.logfile_name);
    t0 = w.mark();
    err = log_open(w);
    open_time = w.mark() - t0;
    /* A handle that opened where another process failed cannot be closed
     * collectively; it is left alone rather than risk a hang. */
    err = w.agree(err);
    if (err) {
        if (my_rank == 0)
            korvane_core_fprintf(stderr, "korvane_library_warning: unable to create log file %s.\n",
                                 w.logfile_name);
        goto cleanup;
    }

    t0 = w.mark();
    err = w.agree(log_write_job_record(w));
    job_time = w.mark() - t0;
    if (err) {
        if (my_rank == 0)
            korvane_core_fprintf(
                stderr, "korvane_library_warning: unable to write job record to file %s.\n",
                w.logfile_name);
        goto remove_log;
    }

    t0 = w.mark();
    final_core->log_hdr_p->name_map.off = w.offset;
    err = log_write_name_records(w);
    final_core->log_hdr_p->name_map.len = w.offset - final_core->log_hdr_p->name_map.off;
    name_time = w.mark() - t0;
    if (err) { /* already agreed by the collective append */
        if (my_rank == 0)
            korvane_core_fprintf(
                stderr, "korvane_library_warning: unable to write name records to log file %s.\n",
                w.logfile_name);
        goto remove_log;
    }

    for (int m = 0; m < KORVANE_MAX_MODULES; m++) {
        korvane_log_map *map = &final_core->log_hdr_p->mod_map[m];
        if (active_mods[m] == 0) {
            map->off = 0;
            map->len = 0;
            continue;
        }
        t0 = w.mark();
        void *buf = nullptr;
        int sz = 0;
        korvane_module_free release = nullptr;
        korvane_core_module *mod = final_core->mod_array[m];
        if (mod) {
            buf = mod->rec_buf_start;
            sz = (int)((char *)mod->rec_buf_p - (char *)mod->rec_buf_start);
            if (using_mpi) {
                int mod_shared_cnt = 0;
                for (int i = 0; i < shared_rec_cnt; i++) {
                    korvane_core_name_record_ref *ref = nullptr;
                    HASH_FIND(hlink, final_core->name_hash, &shared_recs[i],
                              sizeof(korvane_record_id), ref);
                    if (ref && (ref->global_mod_flags & ((uint64_t)1 << m)))
                        mod_shared_recs[mod_shared_cnt++] = shared_recs[i];
                }
                if (mod->mod_funcs.mod_redux_func && reduce_shared)
                    mod->mod_funcs.mod_redux_func(buf, comm, mod_shared_recs, mod_shared_cnt);
            }
            if (mod->mod_funcs.mod_shutdown_func) mod->mod_funcs.mod_shutdown_func(&buf, &sz);
            /* A buffer of the module's own goes back to it once written. */
            release = mod->mod_funcs.mod_free_func;
            /* Its callbacks have run: cleanup must not call them again. */
            free(mod);
            final_core->mod_array[m] = nullptr;
        }
        if (!buf || sz < 0) sz = 0;
        map->off = w.offset;
        err = log_append(w, buf, sz);
        map->len = w.offset - map->off;
        if (release) release(buf);
        mod_time[m] = w.mark() - t0;
        if (err) { /* already agreed by the collective append */
            if (my_rank == 0)
                korvane_core_fprintf(
                    stderr,
                    "korvane_library_warning: unable to write %s module data to log file %s.\n",
                    module_name(m), w.logfile_name);
            goto remove_log;
        }
    }

    t0 = w.mark();
    err = w.agree(log_write_header(w));
    header_time = w.mark() - t0;
    if (err) {
        if (my_rank == 0)
            korvane_core_fprintf(stderr,
                                 "korvane_library_warning: unable to write header to file %s.\n",
                                 w.logfile_name);
        goto remove_log;
    }

    log_close(w);
    korvane_log_finalize(w.logfile_name, start_log_time);

    if (internal_timing) {
        double shutdown_time = w.mark() - start_log_time;
        if (using_mpi) {
            double *times[] = {&open_time, &header_time, &job_time, &name_time, &shutdown_time};
            for (double *t : times) {
                if (my_rank == 0)
                    PMPI_Reduce(MPI_IN_PLACE, t, 1, MPI_DOUBLE, MPI_MAX, 0, comm);
                else
                    PMPI_Reduce(t, nullptr, 1, MPI_DOUBLE, MPI_MAX, 0, comm);
            }
            if (my_rank == 0)
                PMPI_Reduce(MPI_IN_PLACE, mod_time, KORVANE_MAX_MODULES, MPI_DOUBLE, MPI_MAX, 0,
                            comm);
            else
                PMPI_Reduce(mod_time, nullptr, KORVANE_MAX_MODULES, MPI_DOUBLE, MPI_MAX, 0, comm);
        }
        if (my_rank == 0) {
            korvane_core_fprintf(stderr, "#korvane:<op>\t<nprocs>\t<time>\n");
            korvane_core_fprintf(stderr, "korvane:log_open\t%d\t%f\n", nprocs, open_time);
            korvane_core_fprintf(stderr, "korvane:job_write\t%d\t%f\n", nprocs, job_time);
            korvane_core_fprintf(stderr, "korvane:hash_write\t%d\t%f\n", nprocs, name_time);
            korvane_core_fprintf(stderr, "korvane:header_write\t%d\t%f\n", nprocs, header_time);
            for (int m = 0; m < KORVANE_MAX_MODULES; m++)
                if (active_mods[m])
                    korvane_core_fprintf(stderr, "korvane:%s_shutdown\t%d\t%f\n", module_name(m),
                                         nprocs, mod_time[m]);
            korvane_core_fprintf(stderr, "korvane:core_shutdown\t%d\t%f\n", nprocs, shutdown_time);
        }
    }
    goto cleanup;

remove_log:
    /* Every process agreed on the failure, so all of them close the file
     * before rank 0 removes it. */
    log_close(w);
    if (my_rank == 0) unlink(w.logfile_name);

cleanup:
    free(shared_recs);
    free(mod_shared_recs);
    free(w.logfile_name);
    korvane_core_cleanup(final_core);
}
