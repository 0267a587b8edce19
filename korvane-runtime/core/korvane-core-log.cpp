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
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <zlib.h>

#include "korvane-clock.h"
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
        const char *logname = korvane_getenv("LOGNAME");
        if (logname) {
            strncpy(cuser, logname, 8);
            cuser[8] = '\0';
        }
    }
    if (cuser[0] == '\0') snprintf(cuser, 9, "%u", (unsigned)geteuid());
}

uint64_t korvane_random64(void)
{
    uint64_t value = 0;
    if (syscall(SYS_getrandom, &value, sizeof(value), GRND_NONBLOCK) == (long)sizeof(value))
        return value;
    /* Before the kernel's pool is ready, or a kernel without the call. */
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/dev/urandom", O_RDONLY | O_CLOEXEC);
    long got = -1;
    if (fd >= 0) {
        got = syscall(SYS_read, fd, &value, sizeof(value));
        syscall(SYS_close, fd);
    }
    if (got == (long)sizeof(value)) return value;
    /* Nothing better: a name that is at least not the same in every run. */
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((uint64_t)now.tv_sec * 1000000007u) ^ (uint64_t)now.tv_nsec ^
           ((uint64_t)syscall(SYS_getpid) << 40) ^ (uint64_t)(uintptr_t)&value;
}

namespace
{

/* KORVANE_LOGFILE, used as it is; a forked child's log goes beside its
 * parent's, never over it: "<name>_pid<pid>.korvane" for "<name>.korvane". */
void user_log_name(char *logfile_name, const char *user_logfile)
{
    if (strlen(user_logfile) > KORVANE_LOG_NAME_SIZE - 2) {
        korvane_core_fprintf(stderr, "korvane_library_warning: user log file name too long.\n");
        return;
    }
    if (!forked_core) {
        strcpy(logfile_name, user_logfile);
        return;
    }
    size_t stem = strlen(user_logfile);
    const char *suffix = "";
    if (stem >= 8 && strcmp(user_logfile + stem - 8, ".korvane") == 0) {
        stem -= 8;
        suffix = ".korvane";
    }
    const int len = snprintf(logfile_name, KORVANE_LOG_NAME_SIZE, "%.*s_pid%ld%s", (int)stem,
                             user_logfile, (long)getpid(), suffix);
    if (len < 0 || len > KORVANE_LOG_NAME_SIZE - 2) {
        logfile_name[0] = '\0';
        korvane_core_fprintf(stderr, "korvane_library_warning: user log file name too long.\n");
    }
}

/* The length of text cut to at most max bytes, never inside a UTF-8
 * sequence. */
int cut_length(const char *text, size_t max)
{
    size_t len = strlen(text);
    if (len <= max) return (int)len;
    len = max;
    while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80)
        len--;
    return (int)len;
}

/* The last component of a generated log's name without its suffix (the
 * job's stem): "<user>_<program>_id<jobid>_<month>-<day>-<seconds>-<random>",
 * the random part 20 decimal digits drawn afresh for every job. The program
 * name is shortened so that the stem with the longest suffix of any of the
 * job's logs fits in one file name (NAME_MAX); the log's job region keeps
 * the whole command line. 0, or -1 when it does not fit. */
int job_stem(char *stem, size_t cap, const korvane_core_runtime *core, const struct tm &tm)
{
    char cuser[9];
    korvane_get_user_name(cuser);
    const int seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const long long jobid = (long long)core->log_job_p->jobid;
    const unsigned long long random = (unsigned long long)korvane_random64();
    const char *program = program_invocation_short_name;
    const int fixed = snprintf(nullptr, 0, "%s__id%lld_%d-%d-%d-%020llu", cuser, jobid,
                               tm.tm_mon + 1, tm.tm_mday, seconds, random);
    const int room = NAME_MAX - KORVANE_LOG_SUFFIX_MAX - fixed;
    if (room < 0) return -1;
    const int len = snprintf(stem, cap, "%s_%.*s_id%lld_%d-%d-%d-%020llu", cuser,
                             cut_length(program, (size_t)room), program, jobid, tm.tm_mon + 1,
                             tm.tm_mday, seconds, random);
    return len < 0 || (size_t)len >= cap ? -1 : 0;
}

/* The directory the environment names for generated logs, or null; dated:
 * whether it is KORVANE_LOGPATH's (dated subdirectories). */
const char *log_directory(bool *dated)
{
    /* The build's list of variables that may name a flat log directory. */
    static const char *const log_dir_vars[] = {"KORVANE_LOG_DIR", nullptr};
    /* An empty directory counts as unset: it used to put logs in "/". */
    auto dir_of = [](const char *var) {
        const char *dir = korvane_getenv(var);
        return dir && dir[0] != '\0' ? dir : nullptr;
    };
    const char *flat_dir = nullptr;
    for (int i = 0; log_dir_vars[i] && !flat_dir; i++)
        flat_dir = dir_of(log_dir_vars[i]);
    *dated = flat_dir == nullptr;
    return flat_dir ? flat_dir : dir_of("KORVANE_LOGPATH");
}

} // namespace

void korvane_get_logfile_name(char *logfile_name, korvane_core_runtime *core)
{
    logfile_name[0] = '\0';

    const char *user_logfile = korvane_getenv("KORVANE_LOGFILE");
    if (user_logfile) {
        user_log_name(logfile_name, user_logfile);
        return;
    }
    bool dated = false;
    const char *dir = log_directory(&dated);
    if (!dir) return;

    time_t start_time = (time_t)core->log_job_p->start_time;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&start_time, &tm);
    char stem[NAME_MAX + 1];
    int len = -1;
    if (job_stem(stem, sizeof(stem), core, tm) == 0) {
        if (dated)
            len = snprintf(logfile_name, KORVANE_LOG_NAME_SIZE, "%s/%d/%d/%d/%s.korvane_partial",
                           dir, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, stem);
        else
            len = snprintf(logfile_name, KORVANE_LOG_NAME_SIZE, "%s/%s.korvane_partial", dir, stem);
    }
    if (len < 0 || len >= KORVANE_LOG_NAME_SIZE - 1) {
        /* The short form, for a directory too long for the full one. */
        len =
            snprintf(logfile_name, KORVANE_LOG_NAME_SIZE, "%s/id%lld-%020llu.korvane_partial", dir,
                     (long long)core->log_job_p->jobid, (unsigned long long)korvane_random64());
        /* A directory too long even for the short form gives no name. */
        if (len < 0 || len >= KORVANE_LOG_NAME_SIZE - 1) logfile_name[0] = '\0';
    }
}

namespace
{

/* The log, opened again by its name without following a link at it, for
 * setting its mode or checking its size on the descriptor. -1 when the name
 * is not (any more) a regular file of this user. */
int open_own_log(const char *name, struct stat *st)
{
    int fd = korvane_sys_open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    /* errno for the caller's warning: no longer a regular file, or another
     * user's. */
    int why = 0;
    if (korvane_sys_fstat(fd, st) != 0)
        why = errno;
    else if (!S_ISREG(st->st_mode))
        why = EINVAL;
    else if (st->st_uid != geteuid())
        why = EPERM;
    if (why == 0) return fd;
    korvane_sys_close(fd);
    errno = why;
    return -1;
}

/* Renames without ever replacing what is at the target (a file, or a link
 * another user planted there). File systems without the no-replace rename
 * get the same guarantee from a hard link, which never replaces either. */
int rename_noreplace(const char *from, const char *to)
{
    if (korvane_sys_rename_flags(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (korvane_sys_link(from, to) != 0) return -1;
    korvane_sys_unlink(from);
    return 0;
}

} // namespace

void korvane_log_finalize(const char *logfile_name, double start_log_time)
{
    if (my_rank != 0) return;
    /* The mode is set on the file itself, never through a name that might
     * have become a link. */
    struct stat st;
    int fd = open_own_log(logfile_name, &st);
    if (fd < 0 || korvane_sys_fchmod(fd, S_IRUSR) != 0) {
        korvane_core_warn_why(strerror(errno),
                              "korvane_library_warning: unable to make log file %s read-only.\n",
                              logfile_name);
    }
    if (fd >= 0) korvane_sys_close(fd);
    if (korvane_getenv("KORVANE_LOGFILE")) return;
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
        /* Something already at the final name (in a shared directory maybe
         * planted by another user) is left alone, and so is the complete
         * log, under its first name. */
        if (rename_noreplace(logfile_name, final_name) != 0)
            korvane_core_fprintf(stderr,
                                 "korvane_library_warning: unable to rename log file %s to %s "
                                 "(%s); the log stays under its first name.\n",
                                 logfile_name, final_name, strerror(errno));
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
    /* Some process cannot open the log rank 0 created (a directory that is
     * not the same file system on every host): the others send their pieces
     * to rank 0, which writes all of them with plain file calls. */
    bool gather = false;
    char *logfile_name = nullptr;
    uint64_t offset = 0;
    /* Why this process's part of a step failed, for rank 0's warning: the
     * system's error text of the saved errno, the MPI library's error text
     * or a text of our own; empty while nothing failed here. */
    char reason[MPI_MAX_ERROR_STRING + 1] = "";

    void failed(const char *why)
    {
        if (!reason[0]) snprintf(reason, sizeof(reason), "%s", why);
    }
    void failed_errno(int err) { failed(strerror(err ? err : EIO)); }
    void failed_mpi(int rc)
    {
        if (reason[0]) return;
        int len = 0;
        if (PMPI_Error_string(rc, reason, &len) != MPI_SUCCESS) reason[0] = '\0';
        reason[MPI_MAX_ERROR_STRING] = '\0';
        if (!reason[0]) failed("MPI-IO error");
    }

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
        if (n == 0) errno = EIO;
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

/* Rank 0 (or the single process) creates the log before anyone writes to
 * it: exclusively, never through a link, and owner-only from the first
 * moment whatever the umask, so that nobody else can open it while it is
 * written. The collective open then only opens what exists. */
int create_log_file(const char *name)
{
    return korvane_sys_open(name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
}

/* Removes the log that rank 0 created, when it still is the file created. */
void remove_log_file(const char *name)
{
    if (my_rank != 0) return;
    struct stat st;
    int fd = open_own_log(name, &st);
    if (fd < 0) return;
    korvane_sys_close(fd);
    korvane_sys_unlink(name);
}

/* The MPI_Info of the log's hints. A hint the MPI library would refuse (an
 * empty value, a key or value over its length limits) is skipped, with a
 * warning from rank 0 for the too long ones: the library reports such
 * errors through a handler the application chose, which may abort the job. */
MPI_Info log_hints_info()
{
    MPI_Info info;
    if (PMPI_Info_create(&info) != MPI_SUCCESS) return MPI_INFO_NULL;
    const char *hints = korvane_setting("KORVANE_LOGHINTS");
    if (!hints) hints = KORVANE_DEFAULT_LOG_HINTS;
    bool buffer_named = false;
    char *copy = strdup(hints);
    if (copy) {
        char *save = nullptr;
        for (char *item = strtok_r(copy, ";", &save); item; item = strtok_r(nullptr, ";", &save)) {
            char *eq = strchr(item, '=');
            if (!eq || eq == item) continue;
            *eq = '\0';
            if (eq[1] == '\0' || skip_log_hint(item)) continue;
            if (strlen(item) >= MPI_MAX_INFO_KEY || strlen(eq + 1) >= MPI_MAX_INFO_VAL) {
                if (my_rank == 0)
                    korvane_core_fprintf(stderr,
                                         "korvane_library_warning: log hint %.64s skipped: its key "
                                         "or value is too long.\n",
                                         item);
                continue;
            }
            if (strcmp(item, "cb_buffer_size") == 0) buffer_named = true;
            PMPI_Info_set(info, item, eq + 1);
        }
        free(copy);
    }
    if (hints[0] != '\0' && !buffer_named && log_buffer_hint())
        PMPI_Info_set(info, "cb_buffer_size", log_buffer_hint());
    return info;
}

/* The collective open of the existing log. Errors come back to the runtime
 * whatever default file error handler the application set: the default is
 * switched to returning errors around the open (and put back after), and the
 * log's own handle returns errors. */
int log_mpi_open(log_writer &w)
{
    MPI_Errhandler saved = MPI_ERRHANDLER_NULL;
    const bool have_saved = PMPI_File_get_errhandler(MPI_FILE_NULL, &saved) == MPI_SUCCESS;
    PMPI_File_set_errhandler(MPI_FILE_NULL, MPI_ERRORS_RETURN);
    MPI_Info info = log_hints_info();
    int rc = MPI_File_open(w.core->mpi_comm, w.logfile_name, MPI_MODE_WRONLY, info, &w.fh.mpi_fh);
    if (info != MPI_INFO_NULL) PMPI_Info_free(&info);
    if (have_saved) {
        PMPI_File_set_errhandler(MPI_FILE_NULL, saved);
        PMPI_Errhandler_free(&saved);
    }
    if (rc != MPI_SUCCESS) {
        w.failed_mpi(rc);
        return -1;
    }
    PMPI_File_set_errhandler(w.fh.mpi_fh, MPI_ERRORS_RETURN);
    return 0;
}

/* Whether the log at name is the file rank 0 created: it opens, and holds
 * rank 0's token in its first bytes (a node-local directory of the same name
 * on another host holds no such file, or another file); token 0: rank 0
 * could not write one (a full file system, whose first write of the log
 * then fails and says so), and the open alone counts. The descriptor (read
 * and write) in *fd, or -1. */
bool open_created_log(const char *name, uint64_t token, int *fd)
{
    *fd = korvane_sys_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (*fd < 0) return false;
    uint64_t seen = 0;
    if (token == 0 ||
        (korvane_sys_pread(*fd, &seen, sizeof(seen), 0) == (ssize_t)sizeof(seen) && seen == token))
        return true;
    korvane_sys_close(*fd);
    *fd = -1;
    return false;
}

/* Rank 0 creates the log and leaves a token in it (where the header goes at
 * the end), closing it so that a network file system shows it to every
 * other host's open; every process then opens it by name and checks the
 * token, and one reduction agrees on the outcome before any collective open:
 * a process that cannot reach the file would otherwise fail a collective
 * open that the others wait in for good. When some cannot, rank 0 writes the
 * log alone (gather) and says so once. */
int log_open(log_writer &w)
{
    if (!using_mpi) {
        w.fh.nompi_fd = create_log_file(w.logfile_name);
        if (w.fh.nompi_fd < 0) w.failed_errno(errno);
        return w.fh.nompi_fd < 0 ? -1 : 0;
    }
    w.fh.nompi_fd = -1;
    /* One reduction (maximum): rank 0's failure to create, and its token. */
    uint64_t agreed[2] = {0, 0};
    if (my_rank == 0) {
        const int created = create_log_file(w.logfile_name);
        agreed[1] = korvane_random64() | 1;
        if (created < 0) {
            agreed[0] = 1;
            w.failed_errno(errno);
        } else if (write_all(created, &agreed[1], sizeof(agreed[1]), 0) != 0) {
            agreed[1] = 0;
        }
        if (created >= 0 && korvane_sys_close(created) != 0 && !agreed[0]) {
            agreed[0] = 1;
            w.failed_errno(errno);
        }
        if (agreed[0] && created >= 0) remove_log_file(w.logfile_name);
    }
    PMPI_Allreduce(MPI_IN_PLACE, agreed, 2, MPI_UINT64_T, MPI_MAX, w.core->mpi_comm);
    if (agreed[0]) return -1;

    int fd = -1;
    const bool reached = open_created_log(w.logfile_name, agreed[1], &fd);
    if (!reached && my_rank == 0) w.failed_errno(errno ? errno : EEXIST);
    /* One reduction (sum): whether rank 0 lost its own file, and how many
     * processes cannot reach it. */
    int64_t unreached[2] = {my_rank == 0 && !reached ? 1 : 0, reached ? 0 : 1};
    PMPI_Allreduce(MPI_IN_PLACE, unreached, 2, MPI_INT64_T, MPI_SUM, w.core->mpi_comm);
    if (unreached[0]) {
        if (fd >= 0) korvane_sys_close(fd);
        remove_log_file(w.logfile_name);
        return -1;
    }
    if (unreached[1] > 0) {
        w.gather = true;
        w.posix_io = true;
        if (my_rank == 0) {
            w.fh.nompi_fd = fd;
            korvane_core_fprintf(stderr,
                                 "korvane_library_warning: %lld of %d processes cannot open the "
                                 "log file %s (its directory is not the same on every host); "
                                 "rank 0 writes every process's records into it alone, on host "
                                 "%s.\n",
                                 (long long)unreached[1], nprocs, w.logfile_name, host_name);
        } else if (fd >= 0) {
            korvane_sys_close(fd);
        }
        return 0;
    }

    int err = 0;
    if (w.posix_io) {
        w.fh.nompi_fd = fd;
    } else {
        korvane_sys_close(fd);
        err = log_mpi_open(w) != 0;
    }
    if (w.agree(err)) {
        /* A collective handle that opened where another process failed
         * cannot be closed collectively; it is left alone rather than risk a
         * hang. */
        if (w.posix_io && w.fh.nompi_fd >= 0) korvane_sys_close(w.fh.nompi_fd);
        remove_log_file(w.logfile_name);
        return -1;
    }
    return 0;
}

void log_close(log_writer &w)
{
    if (w.posix_io) {
        if (w.fh.nompi_fd >= 0) korvane_sys_close(w.fh.nompi_fd);
    } else {
        PMPI_File_close(&w.fh.mpi_fh);
    }
}

/* A write through MPI-IO that reports success may still have written less
 * (a full file system): the count is what counts. */
bool wrote_all(int rc, MPI_Status *status, int64_t len)
{
    if (rc != MPI_SUCCESS) return false;
    int count = 0;
    return PMPI_Get_count(status, MPI_BYTE, &count) == MPI_SUCCESS && count == len;
}

/* Rank 0, after the close: the file must hold every byte written to it
 * (w.offset is where the last region ends). A short log is removed with one
 * warning. 0 or -1. A log that cannot be looked at here is left to
 * korvane_log_finalize, which says so. */
int log_check_size(const log_writer &w)
{
    if (my_rank != 0) return 0;
    struct stat st;
    int fd = open_own_log(w.logfile_name, &st);
    if (fd < 0) return 0;
    korvane_sys_close(fd);
    if ((uint64_t)st.st_size >= w.offset) return 0;
    korvane_core_fprintf(stderr,
                         "korvane_library_warning: log file %s is incomplete (%lld of %llu bytes "
                         "written); it was removed.\n",
                         w.logfile_name, (long long)st.st_size, (unsigned long long)w.offset);
    korvane_sys_unlink(w.logfile_name);
    return -1;
}

/* An independent write (rank 0's job region and header). */
int log_write_at(log_writer &w, const void *buf, int64_t len, uint64_t off)
{
    if (w.posix_io) {
        if (write_all(w.fh.nompi_fd, buf, len, off) == 0) return 0;
        w.failed_errno(errno);
        return -1;
    }
    MPI_Status status;
    int rc = PMPI_File_write_at(w.fh.mpi_fh, (MPI_Offset)off, const_cast<void *>(buf), (int)len,
                                MPI_BYTE, &status);
    if (wrote_all(rc, &status, len)) return 0;
    if (rc != MPI_SUCCESS)
        w.failed_mpi(rc);
    else
        w.failed("fewer bytes were written than asked");
    return -1;
}

/* The gathered log: every other process sends its piece (its length and
 * offset, then its bytes) to rank 0, which writes its own and then each of
 * theirs, in rank order, at their offsets. Rank 0 takes every piece even
 * after a failure, so that no sender waits for good. An MPI error code. */
int gather_piece(log_writer &w, int64_t comp_sz, MPI_Offset start)
{
    constexpr int tag = 0x4b56;
    MPI_Comm comm = w.core->mpi_comm;
    int64_t head[2] = {comp_sz, (int64_t)start};
    if (my_rank != 0) {
        int rc = PMPI_Send(head, 2, MPI_INT64_T, 0, tag, comm);
        if (rc == MPI_SUCCESS && comp_sz > 0)
            rc = PMPI_Send(w.core->comp_buf, (int)comp_sz, MPI_BYTE, 0, tag, comm);
        if (rc != MPI_SUCCESS) w.failed_mpi(rc);
        return rc;
    }
    int rc = MPI_SUCCESS;
    if (comp_sz > 0 && write_all(w.fh.nompi_fd, w.core->comp_buf, comp_sz, start) != 0) {
        w.failed_errno(errno);
        rc = MPI_ERR_IO;
    }
    for (int r = 1; r < nprocs; r++) {
        if (PMPI_Recv(head, 2, MPI_INT64_T, r, tag, comm, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
            /* Without its length the piece cannot be taken; the sender's own
             * send fails the same way. */
            rc = MPI_ERR_OTHER;
            continue;
        }
        if (head[0] <= 0) continue;
        /* Another process may hold more record memory than this one. */
        void *buf = w.core->comp_buf;
        int64_t cap = korvane_mod_mem_quota;
        void *own = nullptr;
        if (head[0] > cap) {
            own = malloc((size_t)head[0]);
            if (own) {
                buf = own;
                cap = head[0];
            }
        }
        /* A piece larger than the buffer is taken all the same (cut short,
         * with an error), so that its sender goes on. */
        const int got = PMPI_Recv(buf, (int)(head[0] < cap ? head[0] : cap), MPI_BYTE, r, tag, comm,
                                  MPI_STATUS_IGNORE);
        if (got != MPI_SUCCESS || head[0] > cap) {
            if (rc == MPI_SUCCESS) w.failed(got != MPI_SUCCESS ? "MPI error" : "out of memory");
            rc = MPI_ERR_OTHER;
        } else if (write_all(w.fh.nompi_fd, buf, head[0], (uint64_t)head[1]) != 0) {
            w.failed_errno(errno);
            rc = MPI_ERR_IO;
        }
        free(own);
    }
    return rc;
}

/* Places this process's compressed piece (comp_sz bytes of comp_buf) behind
 * the pieces of the lower ranks and writes all of them collectively. Called
 * by every process, also with nothing to write and after a failed
 * compression, so that the collective write always completes. Returns the
 * outcome every process agreed on (0 or -1). */
int log_append_compressed(log_writer &w, int64_t comp_sz, int comp_failed)
{
    if (comp_failed) comp_sz = 0;
    if (comp_failed) w.failed("the records could not be compressed");
    if (!using_mpi) {
        if (comp_failed) return -1;
        if (comp_sz > 0 && write_all(w.fh.nompi_fd, w.core->comp_buf, comp_sz, w.offset) != 0) {
            w.failed_errno(errno);
            return -1;
        }
        w.offset += (uint64_t)comp_sz;
        return 0;
    }

    MPI_Offset send = comp_sz + (my_rank == 0 ? (MPI_Offset)w.offset : 0);
    MPI_Offset end = 0;
    PMPI_Scan(&send, &end, 1, MPI_OFFSET, MPI_SUM, w.core->mpi_comm);
    MPI_Offset start = end - comp_sz;
    int rc = MPI_SUCCESS;
    if (w.gather) {
        rc = gather_piece(w, comp_sz, start);
    } else if (w.posix_io) {
        if (comp_sz > 0 && write_all(w.fh.nompi_fd, w.core->comp_buf, comp_sz, start) != 0) {
            w.failed_errno(errno);
            rc = MPI_ERR_IO;
        }
    } else {
        MPI_Status status;
        rc = PMPI_File_write_at_all(w.fh.mpi_fh, start, w.core->comp_buf, (int)comp_sz, MPI_BYTE,
                                    &status);
        if (rc != MPI_SUCCESS) {
            w.failed_mpi(rc);
        } else if (!wrote_all(rc, &status, comp_sz)) {
            w.failed("fewer bytes were written than asked");
            rc = MPI_ERR_IO;
        }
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
        w.failed("the records could not be compressed");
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

namespace
{

/* Everything shutdown carries from step to step. */
struct shutdown_state {
    log_writer w;
    MPI_Comm comm = MPI_COMM_NULL;
    bool reduce_shared = true;
    korvane_record_id *shared_recs = nullptr;
    korvane_record_id *mod_shared_recs = nullptr;
    int shared_rec_cnt = 0;
    int active_mods[KORVANE_MAX_MODULES] = {0};
    /* Rank 0 of a job over many hosts: room for every host name; whether
     * the processes gather them (every process got what it needs). */
    char *host_names = nullptr;
    bool gather_hosts = false;
    double start_log_time = 0;
    /* Step times, reported with KORVANE_INTERNAL_TIMING. */
    double open_time = 0, job_time = 0, name_time = 0, header_time = 0;
    double mod_time[KORVANE_MAX_MODULES] = {0};
};

/* What a failed step leaves to do: release the state only, or also close
 * and remove the log, which every process has open. */
enum class on_failure { release, remove_log };

/* How the processes learn a step's outcome: the step agrees itself (or its
 * outcome is the same everywhere by construction), or the loop agrees. */
enum class agreement { in_step, after_step };

/* One step of shutdown: returns 0 or -1. On failure rank 0 prints the
 * warning (null: none), whose first %s is the log's name, or, for a module
 * step, the module's name and then the log's name. */
struct shutdown_step {
    int (*run)(shutdown_state &st, int mod_id);
    double shutdown_state::*time; /* null: not timed */
    agreement agree;
    const char *warning;
    on_failure failure;
    bool per_module; /* run once for every module in use (mod_id) */
};

/* The buffers every later step needs, and one reduction (maximum) that
 * agrees on the modules in use (1 where a process has the module), on
 * whether some process could not get the buffers, on the job's times (the
 * earliest start as the largest negated start, and the latest end), on
 * the clock's worst drift, which rank 0 reports, and on whether rank 0 has
 * room for the host table's names (1: it has not). */
int prepare_step(shutdown_state &st, int)
{
    korvane_core_runtime *core = st.w.core;
    core->comp_buf =
        (korvane_mod_mem_quota <= INT32_MAX) ? malloc((size_t)korvane_mod_mem_quota) : nullptr;
    st.w.logfile_name = (char *)calloc(1, KORVANE_LOG_NAME_SIZE);

    st.host_names = korvane_host_table_buffer();
    int64_t agreed[KORVANE_MAX_MODULES + 5];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        agreed[i] = core->mod_array[i] ? 1 : 0;
    agreed[KORVANE_MAX_MODULES] = (core->comp_buf && st.w.logfile_name) ? 0 : 1;
    agreed[KORVANE_MAX_MODULES + 1] = -core->log_job_p->start_time;
    agreed[KORVANE_MAX_MODULES + 2] = core->log_job_p->end_time;
    agreed[KORVANE_MAX_MODULES + 3] = korvane_clock_drift_ppm();
    agreed[KORVANE_MAX_MODULES + 4] = my_rank == 0 && job_spans_hosts && !st.host_names;
    if (using_mpi)
        PMPI_Allreduce(MPI_IN_PLACE, agreed, KORVANE_MAX_MODULES + 5, MPI_INT64_T, MPI_MAX,
                       st.comm);
    st.gather_hosts = using_mpi && job_spans_hosts && !agreed[KORVANE_MAX_MODULES + 4];
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        st.active_mods[i] = (int)agreed[i];
    if (agreed[KORVANE_MAX_MODULES]) return -1;
    core->log_job_p->start_time = -agreed[KORVANE_MAX_MODULES + 1];
    core->log_job_p->end_time = agreed[KORVANE_MAX_MODULES + 2];
    if (my_rank == 0)
        korvane_clock_report_drift(agreed[KORVANE_MAX_MODULES + 3], core->log_job_p->metadata,
                                   KORVANE_JOB_METADATA_SIZE);
    return 0;
}

/* The host table into rank 0's metadata (one gather when the job spans
 * hosts). It cannot fail: a table that does not fit is left out. */
int hosts_step(shutdown_state &st, int)
{
    korvane_host_table_record(st.host_names, st.gather_hosts, st.comm,
                              st.w.core->log_job_p->metadata, KORVANE_JOB_METADATA_SIZE);
    st.host_names = nullptr;
    return 0;
}

int shared_records_step(shutdown_state &st, int)
{
    if (!using_mpi) return 0;
    return get_shared_records(st.w.core, &st.shared_recs, &st.shared_rec_cnt, &st.mod_shared_recs);
}

/* The name rank 0 fixed at start-up, which the process logs are named
 * after, so that a job's logs share one stem; rank 0 tells the others. */
int log_name_step(shutdown_state &st, int)
{
    if (my_rank == 0)
        snprintf(st.w.logfile_name, KORVANE_LOG_NAME_SIZE, "%s", st.w.core->job_log_name);
    if (using_mpi) PMPI_Bcast(st.w.logfile_name, KORVANE_LOG_NAME_SIZE, MPI_CHAR, 0, st.comm);
    st.w.logfile_name[KORVANE_LOG_NAME_SIZE - 1] = '\0';
    if (st.w.logfile_name[0] != '\0') return 0;
    /* Rank 0's environment named the log (or failed to). */
    const char *dir = korvane_getenv("KORVANE_LOG_DIR");
    const char *dated = korvane_getenv("KORVANE_LOGPATH");
    if (!korvane_getenv("KORVANE_LOGFILE") && !(dir && *dir) && !(dated && *dated))
        st.w.failed("none of KORVANE_LOG_DIR, KORVANE_LOGPATH and KORVANE_LOGFILE is set");
    else
        st.w.failed_errno(ENAMETOOLONG);
    return -1;
}

/* A handle that opened where another process failed cannot be closed
 * collectively; after a failure it is left alone rather than risk a hang. */
int log_open_step(shutdown_state &st, int)
{
    st.w.posix_io = !using_mpi || mpiio_cannot_open(st.w.logfile_name);
    return log_open(st.w);
}

int job_record_step(shutdown_state &st, int)
{
    return log_write_job_record(st.w);
}

int name_records_step(shutdown_state &st, int)
{
    korvane_log_map &map = st.w.core->log_hdr_p->name_map;
    map.off = st.w.offset;
    int err = log_write_name_records(st.w);
    map.len = st.w.offset - map.off;
    return err;
}

/* The ids of the shared records that module mod_id holds on every process. */
int module_shared_records(shutdown_state &st, int mod_id)
{
    int count = 0;
    for (int i = 0; i < st.shared_rec_cnt; i++) {
        korvane_core_name_record_ref *ref = nullptr;
        HASH_FIND(hlink, st.w.core->name_hash, &st.shared_recs[i], sizeof(korvane_record_id), ref);
        if (ref && (ref->global_mod_flags & ((uint64_t)1 << mod_id)))
            st.mod_shared_recs[count++] = st.shared_recs[i];
    }
    return count;
}

/* The module's reduction (MPI mode) and shutdown callbacks, then its records
 * appended to the log. A process without the module appends nothing but
 * still takes part in the collective append. */
int module_step(shutdown_state &st, int mod_id)
{
    korvane_core_runtime *core = st.w.core;
    void *buf = nullptr;
    int sz = 0;
    korvane_module_free release = nullptr;
    if (korvane_core_module *mod = core->mod_array[mod_id]) {
        buf = mod->rec_buf_start;
        sz = (int)((char *)mod->rec_buf_p - (char *)mod->rec_buf_start);
        if (using_mpi) {
            int mod_shared_cnt = module_shared_records(st, mod_id);
            if (mod->def && mod->def->redux && st.reduce_shared)
                mod->def->redux(buf, st.comm, st.mod_shared_recs, mod_shared_cnt);
        }
        if (mod->def && mod->def->shutdown) mod->def->shutdown(&buf, &sz);
        /* A buffer of the module's own goes back to it once written. */
        release = mod->def ? mod->def->release : nullptr;
        /* Its callbacks have run: cleanup must not call them again. */
        free(mod);
        core->mod_array[mod_id] = nullptr;
    }
    if (!buf || sz < 0) sz = 0;
    korvane_log_map &map = core->log_hdr_p->mod_map[mod_id];
    map.off = st.w.offset;
    int err = log_append(st.w, buf, sz);
    map.len = st.w.offset - map.off;
    if (release) release(buf);
    return err;
}

int header_step(shutdown_state &st, int)
{
    return log_write_header(st.w);
}

/* clang-format off */
const shutdown_step shutdown_steps[] = {
    {prepare_step, nullptr, agreement::in_step, nullptr, on_failure::release, false},
    {hosts_step, nullptr, agreement::in_step, nullptr, on_failure::release, false},
    {shared_records_step, nullptr, agreement::in_step, nullptr, on_failure::release, false},
    {log_name_step, nullptr, agreement::in_step,
     "korvane_library_warning: unable to determine log file path.\n", on_failure::release, false},
    {log_open_step, &shutdown_state::open_time, agreement::after_step,
     "korvane_library_warning: unable to create log file %s.\n", on_failure::release, false},
    {job_record_step, &shutdown_state::job_time, agreement::after_step,
     "korvane_library_warning: unable to write job record to file %s.\n", on_failure::remove_log,
     false},
    /* The appends below agree in their collective write. */
    {name_records_step, &shutdown_state::name_time, agreement::in_step,
     "korvane_library_warning: unable to write name records to log file %s.\n",
     on_failure::remove_log, false},
    {module_step, nullptr, agreement::in_step,
     "korvane_library_warning: unable to write %s module data to log file %s.\n",
     on_failure::remove_log, true},
    {header_step, &shutdown_state::header_time, agreement::after_step,
     "korvane_library_warning: unable to write header to file %s.\n", on_failure::remove_log,
     false},
};
/* clang-format on */

/* Runs one step (for one module): times it, agrees on its outcome and has
 * rank 0 warn once on failure. */
int run_step(shutdown_state &st, const shutdown_step &step, int mod_id)
{
    const double t0 = st.w.mark();
    int err = step.run(st, mod_id) != 0 ? -1 : 0;
    if (step.per_module)
        st.mod_time[mod_id] = st.w.mark() - t0;
    else if (step.time)
        st.*step.time = st.w.mark() - t0;
    if (step.agree == agreement::after_step) err = st.w.agree(err);
    if (err && my_rank == 0 && step.warning) {
        /* Rank 0 knows why its own part failed; when it did not fail, another
         * process did. */
        const char *why = st.w.reason[0] ? st.w.reason
                          : nprocs > 1   ? "it failed on another process"
                                         : "unknown error";
        if (step.per_module)
            korvane_core_warn_why(why, step.warning, module_name(mod_id), st.w.logfile_name);
        else
            korvane_core_warn_why(why, step.warning, st.w.logfile_name);
    }
    return err;
}

/* Runs every step in order; on the first failure returns what it leaves to
 * do. */
int run_steps(shutdown_state &st, on_failure *failure)
{
    for (const shutdown_step &step : shutdown_steps) {
        for (int m = 0; m < (step.per_module ? KORVANE_MAX_MODULES : 1); m++) {
            if (step.per_module && !st.active_mods[m]) {
                st.w.core->log_hdr_p->mod_map[m] = korvane_log_map{0, 0};
                continue;
            }
            if (run_step(st, step, m) != 0) {
                *failure = step.failure;
                return -1;
            }
        }
    }
    return 0;
}

/* With KORVANE_INTERNAL_TIMING: the slowest process's time of every step,
 * printed by rank 0. */
void report_timing(shutdown_state &st)
{
    constexpr int named = 5;
    double times[named + KORVANE_MAX_MODULES] = {st.open_time, st.job_time, st.name_time,
                                                 st.header_time, st.w.mark() - st.start_log_time};
    memcpy(times + named, st.mod_time, sizeof(st.mod_time));
    if (using_mpi) {
        if (my_rank == 0)
            PMPI_Reduce(MPI_IN_PLACE, times, named + KORVANE_MAX_MODULES, MPI_DOUBLE, MPI_MAX, 0,
                        st.comm);
        else
            PMPI_Reduce(times, nullptr, named + KORVANE_MAX_MODULES, MPI_DOUBLE, MPI_MAX, 0,
                        st.comm);
    }
    if (my_rank != 0) return;
    korvane_core_fprintf(stderr, "#korvane:<op>\t<nprocs>\t<time>\n");
    korvane_core_fprintf(stderr, "korvane:log_open\t%d\t%f\n", nprocs, times[0]);
    korvane_core_fprintf(stderr, "korvane:job_write\t%d\t%f\n", nprocs, times[1]);
    korvane_core_fprintf(stderr, "korvane:hash_write\t%d\t%f\n", nprocs, times[2]);
    korvane_core_fprintf(stderr, "korvane:header_write\t%d\t%f\n", nprocs, times[3]);
    for (int m = 0; m < KORVANE_MAX_MODULES; m++)
        if (st.active_mods[m])
            korvane_core_fprintf(stderr, "korvane:%s_shutdown\t%d\t%f\n", module_name(m), nprocs,
                                 times[named + m]);
    korvane_core_fprintf(stderr, "korvane:core_shutdown\t%d\t%f\n", nprocs, times[4]);
}

/* Takes the core out of reach of every other thread; null when none runs. */
korvane_core_runtime *detach_core(void)
{
    pthread_mutex_lock(&korvane_core_mutex);
    korvane_core_runtime *core = korvane_core.load(std::memory_order_relaxed);
    korvane_core.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&korvane_core_mutex);
    return core;
}

} // namespace

extern "C" KORVANE_EXPORT void korvane_core_shutdown(void)
{
    korvane_core_runtime *final_core = detach_core();
    if (!final_core) return;
    int def_count = 0;
    const korvane_module_def *const *defs = korvane_core_module_defs(&def_count);
    for (int i = 0; i < def_count; i++)
        if (defs[i]->stop) defs[i]->stop();

    shutdown_state st;
    st.w.core = final_core;
    st.comm = final_core->mpi_comm;
    if (using_mpi) PMPI_Barrier(st.comm);
    st.start_log_time = st.w.mark();
    final_core->log_job_p->end_time = time(nullptr);
    st.reduce_shared = korvane_setting("KORVANE_DISABLE_SHARED_REDUCTION") == nullptr;

    on_failure failure = on_failure::release;
    if (run_steps(st, &failure) == 0) {
        log_close(st.w);
        if (log_check_size(st.w) == 0) {
            korvane_log_finalize(st.w.logfile_name, st.start_log_time);
            for (int i = 0; i < def_count; i++)
                if (defs[i]->log_written) defs[i]->log_written();
        }
        if (korvane_setting("KORVANE_INTERNAL_TIMING") != nullptr) report_timing(st);
    } else if (failure == on_failure::remove_log) {
        /* Every process agreed on the failure, so all of them close the file
         * before rank 0 removes it. */
        log_close(st.w);
        remove_log_file(st.w.logfile_name);
    }
    free(st.host_names);
    free(st.shared_recs);
    free(st.mod_shared_recs);
    free(st.w.logfile_name);
    korvane_core_cleanup(final_core);
}
