/*
 * Process logs: what survives a job that is cut short.
 *
 * Batch systems end jobs at their time limit with a signal, programs crash
 * into MPI_Abort or return from main without MPI_Finalize; the job's log,
 * written collectively inside MPI_Finalize, is then never written. Instead,
 * each process writes the records it holds into a log of its own, marked as
 * partial, without any collective call; korvane-merge --join combines those
 * logs into the job's log afterwards.
 *
 * The writer may run inside a signal handler that interrupted any code, the
 * runtime's own included, so everything it needs is prepared at start-up: the
 * names (rank 0's job log name, broadcast while the processes still start
 * together), the signal actions, and static buffers. In the writer only
 * async-signal-safe means are used: raw system calls (open, write, lseek,
 * fchmod, close, renameat2/link, unlink), memcpy and our own number
 * formatting; no allocation, no stdio, no MPI, no lock that it could wait
 * for. The log is written uncompressed, which every reader accepts.
 *
 * What the writer reads without locks, and why that is sound:
 *   - the core state: published with a release store, never freed while a
 *     writer runs (shutdown calls korvane_emergency_stop right after it
 *     detaches the state, and that waits for a writer in flight);
 *   - the name records: an append-only buffer whose used size grows only
 *     after the new record is complete;
 *   - the record slices: records are handed out at a slice's end and never
 *     move. A counter that a thread was updating at the moment of the signal
 *     may be torn or one operation behind: accepted, and the log says that
 *     it is partial.
 * Data that moves (the trace layers' segment arrays) is written by the
 * module's own callback, which takes its lock by try-lock only.
 *
 * The process must end as it would have without us: our handler stands in
 * front of the application's action for each signal, and once the log is
 * written puts that action back and sends the signal again. The application
 * may change its actions later (sigaction and signal are wrapped below); we
 * keep what it sets as the action to pass on.
 */
#include "korvane-core-emergency.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "korvane-visibility.h"

using namespace korvane;

#define KORVANE_WRAP_TABLE "korvane-core-emergency-wraps.h"
#include "korvane-kit-wrapping.h"

/* This unit wraps sigaction and signal (below), and the library is linked
 * with its own wrap options, so its own calls must name the real function.
 * Weak, so that programs and tests that link the runtime without the wrap
 * options still link; then plain sigaction is not wrapped either. */
#pragma weak __real_sigaction
#pragma weak __real_signal
#pragma weak __real__exit
#pragma weak __real__Exit

namespace
{

int real_sigaction(int sig, const struct sigaction *act, struct sigaction *oldact)
{
    return __real_sigaction ? __real_sigaction(sig, act, oldact) : sigaction(sig, act, oldact);
}

sighandler_t real_signal(int sig, sighandler_t handler)
{
    return __real_signal ? __real_signal(sig, handler) : signal(sig, handler);
}

/* ---- raw system calls ----------------------------------------------------
 * The runtime's own I/O must never reach an instrumentation wrapper (a
 * POSIX module wraps open and write under either binding), and these are
 * async-signal-safe by nature. Each returns the kernel's result, -1 with
 * errno on failure. */

int sys_open_excl(const char *path)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

int write_all(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        long n = syscall(SYS_write, fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int seek_to(int fd, uint64_t offset)
{
    return syscall(SYS_lseek, fd, (off_t)offset, SEEK_SET) == (long)offset ? 0 : -1;
}

/* Moves from to to unless to exists (then -1 with EEXIST): renameat2 with
 * RENAME_NOREPLACE, or where the file system does not support that, a hard
 * link (which never replaces either) and the removal of the old name. */
int rename_noreplace(const char *from, const char *to)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    if (syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return -1;
    syscall(SYS_unlinkat, AT_FDCWD, from, 0);
    return 0;
}

/* ---- text without stdio ---------------------------------------------------- */

/* Appends s to the NUL-terminated text in dst (capacity cap); false (dst
 * unchanged) when it does not fit. */
bool append_text(char *dst, size_t cap, const char *s)
{
    size_t used = strlen(dst), len = strlen(s);
    if (used + len + 1 > cap) return false;
    memcpy(dst + used, s, len + 1);
    return true;
}

/* The decimal form of v in buf (at least 21 bytes). */
const char *decimal(int64_t v, char *buf)
{
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int at = 0;
    if (v < 0) buf[at++] = '-';
    while (n)
        buf[at++] = digits[--n];
    buf[at] = '\0';
    return buf;
}

/* The 20-digit decimal form of v, with leading zeros, in buf (at least 21
 * bytes). */
void decimal_padded(uint64_t v, char *buf)
{
    for (int i = 19; i >= 0; i--) {
        buf[i] = (char)('0' + v % 10);
        v /= 10;
    }
    buf[20] = '\0';
}

/* ---- signals ------------------------------------------------------------- */

struct signal_name {
    const char *name;
    int number;
};

/* The signals a process log may be written on: those that end a process
 * from outside or by the program's own request. Faults (SIGSEGV, SIGBUS...)
 * are left out: memory may be corrupt and a handler that faults again would
 * change how the process ends. */
constexpr signal_name catchable_signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"XCPU", SIGXCPU},
};

const char *signal_label(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGABRT:
        return "SIGABRT";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGALRM:
        return "SIGALRM";
    case SIGTERM:
        return "SIGTERM";
    case SIGXCPU:
        return "SIGXCPU";
    default:
        return "signal";
    }
}

constexpr const char *default_signals = "TERM,INT,USR1";
constexpr int max_signals = (int)(sizeof(catchable_signals) / sizeof(catchable_signals[0]));

/* The signal an item names (with or without "SIG", any case, or its
 * number), or 0. */
int signal_of(const char *item, size_t len)
{
    if (len >= 3 && strncasecmp(item, "SIG", 3) == 0) {
        item += 3;
        len -= 3;
    }
    if (len == 0) return 0;
    bool numeric = true;
    int number = 0;
    for (size_t i = 0; i < len; i++) {
        if (item[i] < '0' || item[i] > '9' || number > 1000) {
            numeric = false;
            break;
        }
        number = number * 10 + (item[i] - '0');
    }
    for (const signal_name &s : catchable_signals) {
        if (numeric ? s.number == number
                    : (strlen(s.name) == len && strncasecmp(s.name, item, len) == 0))
            return s.number;
    }
    return 0;
}

/* ---- state --------------------------------------------------------------- */

/* Who may write: 0 nobody yet, 1 a writer is at work, 2 done for this core
 * session (written, or shutdown has begun). A writer runs with our signals
 * blocked in its thread (by the handler's mask, or by
 * korvane_emergency_write), so it is never interrupted by our own handler:
 * a signal that arrives meanwhile waits until the log is complete. */
std::atomic<int> claim{2};

/* The process whose core armed the writer. The child of vfork shares our
 * memory, the claim included, but not our process id: it must not write our
 * log when it calls _exit. */
std::atomic<pid_t> armed_pid{0};

/* What every process takes from rank 0 at start-up: the job's log name and
 * the job id (which, without a resource manager, is rank 0's process id). */
struct job_identity {
    int64_t jobid;
    char log_name[KORVANE_LOG_NAME_SIZE];
};
job_identity job;

/* This process's log name less its ".korvane" (the job's stem and
 * "_rank<r>"), fixed at start-up; the names of the log and of the file it is
 * written under, made from it (with a fresh random part when a name is
 * taken); the first name, for the warning when the log moved. */
char process_log_base[KORVANE_LOG_NAME_SIZE];
char process_log_name[KORVANE_LOG_NAME_SIZE];
char process_log_temp[KORVANE_LOG_NAME_SIZE];
char process_log_first[KORVANE_LOG_NAME_SIZE];

/* Names tried before the writer gives up: the first one, then names with a
 * fresh random part (another user may have taken any number of names in a
 * shared directory, but cannot guess those). */
constexpr int process_log_name_attempts = 8;

/* The file the next process log is written into, prepared before any
 * signal so that the writer creates nothing and only writes and names it:
 * an unnamed file in the log directory (O_TMPFILE, close-on-exec, above
 * descriptor 63 where the limit allows), which vanishes with the process
 * unless the writer links it to its name. -1 where the file system has none;
 * the writer then creates the file by name, as it always did. Its device and
 * inode are kept: a descriptor that the application closed and reused for a
 * file of its own is never written. Owned by the claim's holder. */
int prepared_fd = -1;
dev_t prepared_dev;
ino_t prepared_ino;
char prepared_link[40]; /* "/proc/self/fd/<n>", for linkat */

/* process_log_name holds this process's latest snapshot: the next process
 * log (snapshot or final) replaces it in one rename, and the job's log
 * removes it. Owned by the claim's holder. */
bool snapshot_in_place = false;

/* The snapshot thread (KORVANE_SNAPSHOT_SECONDS): wakes every interval and,
 * when it gets the claim, writes the process log as a snapshot. It runs
 * with every signal blocked, so a signal never interrupts it while it holds
 * the claim. */
struct snapshot_control {
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    bool stop;
    bool running;
    bool warned;
    int seconds;
    pthread_t thread;
};
snapshot_control snapshots;

/* The ranks that share this host (at most max_local_peers, this one
 * included), fixed at start-up: a process that wrote its log on a signal
 * waits for theirs before it ends. Open MPI's daemon answers the first
 * death of a process it had sent SIGTERM with SIGKILL to all others on the
 * host, at once: a process still writing loses its log. */
constexpr int max_local_peers = 64;
int local_peers[max_local_peers];
int local_peer_count = 0;

/* How long a process waits for its peers' logs before it ends, at most. */
constexpr int peer_wait_ms = 2000;

/* Our signal actions and the application's actions they replaced. */
struct sigaction saved_actions[NSIG];
volatile sig_atomic_t installed[NSIG];
sigset_t our_signals;

/* Static scratch of the one writer (the claim keeps it to one). */
struct log_emitter {
    int fd;
    bool failed;
    uint64_t offset;
    size_t used;
    unsigned char buf[64 * 1024];
};
log_emitter emitter;
korvane_job job_copy;
korvane_header header_copy;

int flush(log_emitter *e)
{
    if (e->failed) return -1;
    if (e->used > 0 && write_all(e->fd, e->buf, e->used) != 0) e->failed = true;
    e->used = 0;
    return e->failed ? -1 : 0;
}

int emit(void *ctx, const void *buf, int64_t len)
{
    log_emitter *e = (log_emitter *)ctx;
    if (e->failed) return -1;
    if (len <= 0) return 0;
    if (e->used + (size_t)len > sizeof(e->buf)) {
        if (flush(e) != 0) return -1;
    }
    if ((size_t)len >= sizeof(e->buf)) {
        if (write_all(e->fd, buf, (size_t)len) != 0) {
            e->failed = true;
            return -1;
        }
    } else {
        memcpy(e->buf + e->used, buf, (size_t)len);
        e->used += (size_t)len;
    }
    e->offset += (uint64_t)len;
    return 0;
}

/* The job record of this process: its own start, the end now, and two
 * metadata lines that mark the log as one process's partial log. */
void fill_job_record(const korvane_core_runtime *core, korvane_emergency_reason reason, int sig)
{
    memcpy(&job_copy, core->log_job_p, sizeof(job_copy));
    job_copy.metadata[KORVANE_JOB_METADATA_SIZE - 1] = '\0';
    job_copy.jobid = job.jobid;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) job_copy.end_time = now.tv_sec;

    char number[24];
    const char *why = reason == KORVANE_EMERGENCY_SIGNAL       ? signal_label(sig)
                      : reason == KORVANE_EMERGENCY_ABORT      ? "MPI_Abort"
                      : reason == KORVANE_EMERGENCY_QUICK_EXIT ? "_exit"
                      : reason == KORVANE_EMERGENCY_SNAPSHOT   ? "snapshot"
                                                               : "exit";
    char lines[128] = "rank=";
    append_text(lines, sizeof(lines), decimal(my_rank, number));
    append_text(lines, sizeof(lines), "\npartial=");
    append_text(lines, sizeof(lines), why);
    append_text(lines, sizeof(lines), "\n");
    if (reason == KORVANE_EMERGENCY_SNAPSHOT) {
        /* When the records stop: what korvane-merge --join reports. */
        append_text(lines, sizeof(lines), "snapshot_time=");
        append_text(lines, sizeof(lines), decimal(job_copy.end_time, number));
        append_text(lines, sizeof(lines), "\n");
    }
    /* Without room the metadata loses its last lines until these fit: they
     * are what makes the log joinable. */
    char *meta = job_copy.metadata;
    while (!append_text(meta, KORVANE_JOB_METADATA_SIZE, lines)) {
        size_t len = strlen(meta);
        if (len == 0) break;
        meta[len - 1] = '\0';
        char *cut = strrchr(meta, '\n');
        if (cut)
            cut[1] = '\0';
        else
            meta[0] = '\0';
    }
}

/* Writes the regions and the header into the open file. 0 or -1. */
int write_regions(korvane_core_runtime *core, korvane_emergency_reason reason, int sig)
{
    log_emitter *e = &emitter;
    memset(&header_copy, 0, sizeof(header_copy));
    korvane_header *hdr = &header_copy;

    e->offset = KORVANE_HEADER_SIZE;
    if (seek_to(e->fd, KORVANE_HEADER_SIZE) != 0) return -1;

    fill_job_record(core, reason, sig);
    emit(e, &job_copy, sizeof(job_copy));
    emit(e, core->log_exemnt_p, (int64_t)strnlen(core->log_exemnt_p, KORVANE_EXE_TEXT_MAX));

    hdr->name_map.off = e->offset;
    const int name_bytes = ((const volatile int &)core->name_mem_used);
    emit(e, core->log_name_p, name_bytes);
    hdr->name_map.len = e->offset - hdr->name_map.off;

    uint32_t partial = core->log_hdr_p->partial_flag;
    for (int m = 0; m < KORVANE_MAX_MODULES; m++) {
        const korvane_core_module *mod = core->mod_array[m];
        if (!mod) continue;
        const char *start = (const char *)mod->rec_buf_start;
        const int64_t bytes = (const char *)mod->rec_buf_p - start;
        hdr->mod_map[m].off = e->offset;
        hdr->mod_ver[m] = core->log_hdr_p->mod_ver[m];
        /* Every module's data stops at the signal: its bit says so. */
        partial |= 1u << m;
        if (mod->def && mod->def->process_log)
            mod->def->process_log(start, bytes, emit, e);
        else
            emit(e, start, bytes);
        hdr->mod_map[m].len = e->offset - hdr->mod_map[m].off;
    }
    if (flush(e) != 0) return -1;

    memcpy(hdr->version_string, KORVANE_LOG_FORMAT_VERSION, sizeof(KORVANE_LOG_FORMAT_VERSION));
    hdr->magic_nr = KORVANE_LOG_MAGIC;
    hdr->comp_type = KORVANE_NO_COMP;
    hdr->partial_flag = partial;
    if (seek_to(e->fd, 0) != 0 || write_all(e->fd, hdr, sizeof(*hdr)) != 0) return -1;
    /* No fsync: the log must survive the process, not the node, and the
     * time until the batch system's SIGKILL is short. */
    return 0;
}

/* Sets the process log's names for attempt (0: the first name,
 * "<base>.korvane"; later: "<base>-<20 random digits>.korvane") and its
 * temporary name (+ "_partial"). Signal-safe; the buffers have room for
 * either form (korvane_emergency_log_name reserves it). */
void name_attempt(int attempt)
{
    char *name = process_log_name;
    const size_t base_len = strlen(process_log_base);
    memcpy(name, process_log_base, base_len + 1);
    if (attempt > 0) {
        char digits[24];
        decimal_padded(korvane_random64(), digits);
        append_text(name, KORVANE_LOG_NAME_SIZE, "-");
        append_text(name, KORVANE_LOG_NAME_SIZE, digits);
    }
    append_text(name, KORVANE_LOG_NAME_SIZE, ".korvane");
    memcpy(process_log_temp, name, strlen(name) + 1);
    append_text(process_log_temp, KORVANE_LOG_NAME_SIZE, "_partial");
}

/* Creates the temporary file at the first free name. The descriptor, or -1
 * (errno from the last attempt); *attempt is the attempt that got it. */
int create_at_free_name(int *attempt)
{
    for (; *attempt < process_log_name_attempts; (*attempt)++) {
        name_attempt(*attempt);
        const int fd = sys_open_excl(process_log_temp);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

/* Moves the complete temporary file to its final name or, where that is
 * taken, to the next free name. 0 or -1. */
int move_to_free_name(int attempt)
{
    char temp[KORVANE_LOG_NAME_SIZE];
    memcpy(temp, process_log_temp, strlen(process_log_temp) + 1);
    /* Our own snapshot at the name is replaced (in a shared sticky
     * directory nobody else can have removed or replaced it). */
    if (snapshot_in_place && syscall(SYS_renameat, AT_FDCWD, temp, AT_FDCWD, process_log_name) == 0)
        return 0;
    for (;;) {
        if (rename_noreplace(temp, process_log_name) == 0) return 0;
        if (errno != EEXIST || ++attempt >= process_log_name_attempts) break;
        name_attempt(attempt);
    }
    memcpy(process_log_temp, temp, strlen(temp) + 1);
    return -1;
}

/* Opens the file for the next process log (see prepared_fd) unless one is
 * ready. Not for signal handlers (it is only called before any writer may
 * run, or by the claim's holder outside a handler). */
void prepare_file(void)
{
    if (prepared_fd >= 0 || !process_log_base[0]) return;
    char dir[KORVANE_LOG_NAME_SIZE];
    memcpy(dir, process_log_base, strlen(process_log_base) + 1);
    char *slash = strrchr(dir, '/');
    if (!slash)
        memcpy(dir, ".", 2);
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    int fd = (int)syscall(SYS_openat, AT_FDCWD, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    const int high = (int)syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 64);
    if (high >= 0) {
        syscall(SYS_close, fd);
        fd = high;
    }
    struct stat st;
    if (syscall(SYS_fchmod, fd, S_IRUSR | S_IWUSR) != 0 || syscall(SYS_fstat, fd, &st) != 0) {
        syscall(SYS_close, fd);
        return;
    }
    char number[24];
    prepared_link[0] = '\0';
    append_text(prepared_link, sizeof(prepared_link), "/proc/self/fd/");
    append_text(prepared_link, sizeof(prepared_link), decimal(fd, number));
    prepared_dev = st.st_dev;
    prepared_ino = st.st_ino;
    prepared_fd = fd;
}

/* Whether the prepared descriptor still is our unnamed file. */
bool prepared_file_usable(void)
{
    struct stat st;
    return prepared_fd >= 0 && syscall(SYS_fstat, prepared_fd, &st) == 0 &&
           st.st_dev == prepared_dev && st.st_ino == prepared_ino && st.st_nlink == 0;
}

/* Drops the prepared descriptor (closing it only while it is still ours). */
void drop_prepared_file(void)
{
    if (prepared_file_usable()) syscall(SYS_close, prepared_fd);
    prepared_fd = -1;
}

/* Gives the complete prepared file its name: in place of our own snapshot
 * (linked to the temporary name, then renamed over it), or at the first
 * free name (a link never replaces anything). 0 or -1. */
int name_prepared_file(void)
{
    if (snapshot_in_place) {
        if (syscall(SYS_linkat, AT_FDCWD, prepared_link, AT_FDCWD, process_log_temp,
                    AT_SYMLINK_FOLLOW) == 0) {
            if (syscall(SYS_renameat, AT_FDCWD, process_log_temp, AT_FDCWD, process_log_name) == 0)
                return 0;
            syscall(SYS_unlinkat, AT_FDCWD, process_log_temp, 0);
        }
        /* The temporary name is taken: the log goes beside the snapshot,
         * which korvane-merge --join then passes over. */
    }
    for (int attempt = snapshot_in_place ? 1 : 0;;) {
        if (attempt > 0) name_attempt(attempt);
        if (syscall(SYS_linkat, AT_FDCWD, prepared_link, AT_FDCWD, process_log_name,
                    AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST || ++attempt >= process_log_name_attempts) return -1;
    }
}

/* Writes the log into the prepared file and names it, or (none prepared)
 * under its temporary name, makes it read-only and moves it to its final
 * name. Never over an existing file but our own snapshot: a name that is
 * taken (temporary or final) gives way to another one. 0 or -1; a failed
 * log is removed. */
int write_process_log(korvane_core_runtime *core, korvane_emergency_reason reason, int sig)
{
    log_emitter *e = &emitter;
    e->failed = false;
    e->used = 0;
    if (prepared_file_usable()) {
        e->fd = prepared_fd;
        prepared_fd = -1;
        int rc = write_regions(core, reason, sig);
        if (rc == 0 && syscall(SYS_fchmod, e->fd, S_IRUSR) != 0) rc = -1;
        if (rc == 0) rc = name_prepared_file();
        const int why = errno;
        syscall(SYS_close, e->fd);
        errno = rc != 0 && why == 0 ? EIO : why;
        return rc;
    }
    prepared_fd = -1;
    int attempt = 0;
    e->fd = create_at_free_name(&attempt);
    if (e->fd < 0) return -1;
    /* errno of the first failure, for the caller's warning (a short write
     * sets none: EIO). */
    int why = 0;
    int rc = write_regions(core, reason, sig);
    if (rc != 0) why = errno;
    if (rc == 0 && syscall(SYS_fchmod, e->fd, S_IRUSR) != 0) {
        rc = -1;
        why = errno;
    }
    if (syscall(SYS_close, e->fd) != 0 && errno != EINTR) {
        if (rc == 0) why = errno;
        rc = -1;
    }
    if (rc == 0 && move_to_free_name(attempt) != 0) {
        rc = -1;
        why = errno;
    }
    if (rc != 0) {
        syscall(SYS_unlinkat, AT_FDCWD, process_log_temp, 0);
        errno = why ? why : EIO;
    }
    return rc;
}

/* Puts the application's action for sig back and sends sig again, with its
 * original information where the kernel allows, so that the process goes on
 * (or ends) exactly as it would have without us: the signal stays blocked
 * until our handler returns and is then delivered to that action. */
void pass_on(int sig, const siginfo_t *info)
{
    if (installed[sig]) {
        real_sigaction(sig, &saved_actions[sig], nullptr);
        installed[sig] = 0;
    }
    const pid_t pid = getpid();
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    if (info) {
        siginfo_t copy;
        memcpy(&copy, info, sizeof(copy));
        if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, &copy) == 0) return;
    }
    syscall(SYS_tgkill, pid, tid, sig);
}

/* Takes the claim and writes the log unless another writer has it or it is
 * done; in_signal: print nothing. */
void claim_and_write(korvane_emergency_reason reason, int sig, bool in_signal)
{
    int expected = 0;
    while (!claim.compare_exchange_strong(expected, 1)) {
        if (expected == 2) return;
        /* Another thread is writing: let it finish before this one goes on
         * (and maybe ends the process), within about five seconds. When it
         * was a snapshot, this writer's log replaces it. */
        for (int i = 0; i < 5000 && claim.load() == 1; i++) {
            struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (claim.load() == 1) return;
        expected = 0;
    }
    korvane_core_runtime *core = korvane_core.load();
    int rc = 0;
    if (core && process_log_base[0]) rc = write_process_log(core, reason, sig);
    const int why = errno;
    if (rc == 0) snapshot_in_place = false;
    claim.store(2);
    if (in_signal || !process_log_base[0]) return;
    if (rc != 0)
        korvane_core_warn_why(strerror(why),
                              "korvane_library_warning: unable to write process log %s.\n",
                              process_log_first);
    else if (strcmp(process_log_name, process_log_first) != 0)
        korvane_core_fprintf(stderr,
                             "korvane_library_warning: process log name %s was taken; the "
                             "process log is %s.\n",
                             process_log_first, process_log_name);
}

/* Waits until the process log of every rank on this host is in place (by
 * its first name), within peer_wait_ms: whoever ends first must not end
 * before the others have written (see local_peers). Signal-safe. */
void wait_for_local_peers(void)
{
    if (local_peer_count <= 1 || !process_log_first[0]) return;
    const char *own = process_log_base + strlen(process_log_base);
    while (own > process_log_base && strncmp(own, "_rank", 5) != 0)
        own--;
    const size_t stem_len = (size_t)(own - process_log_base);
    static char peer_name[KORVANE_LOG_NAME_SIZE];
    for (int waited = 0; waited < peer_wait_ms; waited += 2) {
        bool all = true;
        for (int i = 0; i < local_peer_count && all; i++) {
            if (local_peers[i] == my_rank) continue;
            char number[24];
            memcpy(peer_name, process_log_base, stem_len);
            peer_name[stem_len] = '\0';
            append_text(peer_name, sizeof(peer_name), "_rank");
            append_text(peer_name, sizeof(peer_name), decimal(local_peers[i], number));
            append_text(peer_name, sizeof(peer_name), ".korvane");
            struct stat st;
            all = syscall(SYS_newfstatat, AT_FDCWD, peer_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        if (all) return;
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void on_signal(int sig, siginfo_t *info, void *)
{
    const int saved_errno = errno;
    claim_and_write(KORVANE_EMERGENCY_SIGNAL, sig, true);
    wait_for_local_peers();
    pass_on(sig, info);
    errno = saved_errno;
}

/* Our action in front of the application's action app: app's mask and
 * restart and stack behaviour, with all our signals blocked meanwhile. */
struct sigaction our_action_for(const struct sigaction &app)
{
    struct sigaction ours;
    memset(&ours, 0, sizeof(ours));
    ours.sa_sigaction = on_signal;
    ours.sa_mask = our_signals;
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&app.sa_mask, s) == 1) sigaddset(&ours.sa_mask, s);
    ours.sa_flags = SA_SIGINFO | (app.sa_flags & (SA_RESTART | SA_ONSTACK));
    return ours;
}

bool ignores(const struct sigaction &action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

void install_handlers(const int *signals, int count)
{
    sigemptyset(&our_signals);
    for (int i = 0; i < count; i++)
        sigaddset(&our_signals, signals[i]);
    for (int i = 0; i < count; i++) {
        const int sig = signals[i];
        struct sigaction old;
        if (real_sigaction(sig, nullptr, &old) != 0) continue;
        /* An application that ignores the signal is not ended by it: there
         * is nothing to save. */
        if (ignores(old)) continue;
        struct sigaction ours = our_action_for(old);
        saved_actions[sig] = old;
        installed[sig] = 1;
        if (real_sigaction(sig, &ours, nullptr) != 0) installed[sig] = 0;
    }
}

/* Puts back the application's actions where ours are still installed; an
 * action the application set since is left alone. */
void restore_handlers(void)
{
    for (int sig = 1; sig < NSIG; sig++) {
        if (!installed[sig]) continue;
        struct sigaction current;
        if (real_sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == on_signal)
            real_sigaction(sig, &saved_actions[sig], nullptr);
        installed[sig] = 0;
    }
}

/* Rank 0 builds the job's log name; in MPI mode the identity is broadcast
 * (always, so that the collective never depends on local settings). */
void agree_on_job_identity(korvane_core_runtime *core)
{
    memset(&job, 0, sizeof(job));
    job.jobid = core->log_job_p->jobid;
    if (my_rank == 0) korvane_get_logfile_name(job.log_name, core);
    if (using_mpi) PMPI_Bcast(&job, (int)sizeof(job), MPI_BYTE, 0, core->mpi_comm);
    job.log_name[KORVANE_LOG_NAME_SIZE - 1] = '\0';
    memcpy(core->job_log_name, job.log_name, sizeof(core->job_log_name));
}

/* The ranks on this host (collective in MPI mode, whatever the settings);
 * a host of more than max_local_peers keeps none: its processes wait for
 * nobody. */
void find_local_peers(korvane_core_runtime *core)
{
    local_peer_count = 0;
    if (!using_mpi) return;
    MPI_Comm local;
    if (PMPI_Comm_split_type(core->mpi_comm, MPI_COMM_TYPE_SHARED, my_rank, MPI_INFO_NULL,
                             &local) != MPI_SUCCESS)
        return;
    int size = 0;
    PMPI_Comm_size(local, &size);
    int all[max_local_peers];
    if (size <= max_local_peers &&
        PMPI_Allgather(&my_rank, 1, MPI_INT, all, 1, MPI_INT, local) == MPI_SUCCESS) {
        memcpy(local_peers, all, sizeof(int) * (size_t)size);
        local_peer_count = size;
    }
    PMPI_Comm_free(&local);
}

bool has_suffix(const char *s, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

/* One snapshot, when the claim is free (a process log being written, or
 * written, wins). The records are read as the signal writer reads them,
 * without the modules' locks, so a wrapper never waits for a snapshot but
 * for the trace layers' lock while their segments are copied. */
void take_snapshot(void)
{
    int expected = 0;
    if (!claim.compare_exchange_strong(expected, 1)) return;
    korvane_core_runtime *core = korvane_core.load();
    int rc = 0;
    if (core && process_log_base[0]) rc = write_process_log(core, KORVANE_EMERGENCY_SNAPSHOT, 0);
    const int why = errno;
    if (core && rc == 0) snapshot_in_place = true;
    prepare_file();
    claim.store(0);
    if (rc != 0 && !snapshots.warned) {
        snapshots.warned = true;
        korvane_core_warn_why(strerror(why),
                              "korvane_library_warning: unable to write snapshot %s.\n",
                              process_log_first);
    }
}

void *snapshot_main(void *)
{
    pthread_mutex_lock(&snapshots.mutex);
    while (!snapshots.stop) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += snapshots.seconds;
        while (!snapshots.stop &&
               pthread_cond_timedwait(&snapshots.wake, &snapshots.mutex, &deadline) != ETIMEDOUT) {
        }
        if (snapshots.stop) break;
        pthread_mutex_unlock(&snapshots.mutex);
        take_snapshot();
        pthread_mutex_lock(&snapshots.mutex);
    }
    pthread_mutex_unlock(&snapshots.mutex);
    return nullptr;
}

/* Starts the snapshot thread, with every signal blocked in it. */
void start_snapshots(int seconds)
{
    pthread_mutex_init(&snapshots.mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&snapshots.wake, &attr);
    pthread_condattr_destroy(&attr);
    snapshots.stop = false;
    snapshots.warned = false;
    snapshots.seconds = seconds;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    snapshots.running = pthread_create(&snapshots.thread, nullptr, snapshot_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

/* Ends the snapshot thread and waits for it (a snapshot in progress ends
 * first). */
void stop_snapshots(void)
{
    if (!snapshots.running) return;
    pthread_mutex_lock(&snapshots.mutex);
    snapshots.stop = true;
    pthread_cond_signal(&snapshots.wake);
    pthread_mutex_unlock(&snapshots.mutex);
    pthread_join(snapshots.thread, nullptr);
    snapshots.running = false;
}

} // namespace

/* ---- interface ------------------------------------------------------------ */

int korvane_emergency_parse_signals(const char *value, int *signals, int max, char *bad,
                                    size_t bad_sz)
{
    if (bad_sz) bad[0] = '\0';
    if (!value) value = default_signals;
    int count = 0;
    const char *item = value;
    while (*item) {
        const char *end = strchr(item, ',');
        size_t len = end ? (size_t)(end - item) : strlen(item);
        while (len && (*item == ' ' || *item == '\t')) {
            item++;
            len--;
        }
        while (len && (item[len - 1] == ' ' || item[len - 1] == '\t'))
            len--;
        if (len > 0) {
            int sig = signal_of(item, len);
            if (sig == 0) {
                size_t used = bad_sz ? strlen(bad) : 0;
                if (bad_sz && used + len + 2 <= bad_sz) {
                    if (used) bad[used++] = ',';
                    memcpy(bad + used, item, len);
                    bad[used + len] = '\0';
                }
            } else {
                bool seen = false;
                for (int i = 0; i < count; i++)
                    seen = seen || signals[i] == sig;
                if (!seen && count < max) signals[count++] = sig;
            }
        }
        if (!end) break;
        item = end + 1;
    }
    return count;
}

int korvane_emergency_log_name(const char *job_log_name, int rank, char *out, size_t out_sz)
{
    if (out_sz) out[0] = '\0';
    if (!job_log_name || !job_log_name[0]) return -1;
    size_t len = strlen(job_log_name);
    if (has_suffix(job_log_name, len, ".korvane_partial"))
        len -= strlen(".korvane_partial");
    else if (has_suffix(job_log_name, len, ".korvane"))
        len -= strlen(".korvane");
    char number[24];
    decimal(rank, number);
    /* Room for the temporary name too, also in its form for a taken name:
     * the final name + "-<20 digits>" + "_partial". */
    const size_t need =
        len + strlen("_rank") + strlen(number) + strlen("-") + 20 + strlen(".korvane_partial") + 1;
    if (need > out_sz || need > KORVANE_LOG_NAME_SIZE) return -1;
    memcpy(out, job_log_name, len);
    out[len] = '\0';
    append_text(out, out_sz, "_rank");
    append_text(out, out_sz, number);
    append_text(out, out_sz, ".korvane");
    return 0;
}

int korvane_emergency_snapshot_seconds(const char *value)
{
    if (!value || !*value) return 0;
    int64_t seconds = 0;
    for (const char *c = value; *c; c++) {
        if (*c < '0' || *c > '9' || seconds > 86400000) return 0;
        seconds = seconds * 10 + (*c - '0');
    }
    return seconds <= 86400000 ? (int)seconds : 0;
}

void korvane_emergency_start(korvane_core_runtime *core)
{
    /* The identity first: its broadcast is collective whatever the settings. */
    agree_on_job_identity(core);
    find_local_peers(core);

    process_log_base[0] = process_log_name[0] = process_log_temp[0] = '\0';
    process_log_first[0] = '\0';
    snapshot_in_place = false;
    prepared_fd = -1;
    if (korvane_getenv("KORVANE_DISABLE_PROCESS_LOGS")) {
        claim.store(2);
        return;
    }
    if (korvane_emergency_log_name(job.log_name, my_rank, process_log_first,
                                   sizeof(process_log_first)) == 0) {
        const size_t base_len = strlen(process_log_first) - strlen(".korvane");
        memcpy(process_log_base, process_log_first, base_len);
        process_log_base[base_len] = '\0';
        name_attempt(0);
    }

    static bool at_exit_registered = false;
    if (using_mpi && !at_exit_registered) {
        /* Registered after MPI_Init, so that it runs before the MPI
         * library's own exit handlers. */
        at_exit_registered = atexit(korvane_emergency_at_exit) == 0;
    }

    int signals[max_signals];
    char bad[256];
    int count = korvane_emergency_parse_signals(korvane_getenv("KORVANE_SIGNALS"), signals,
                                                max_signals, bad, sizeof(bad));
    if (bad[0] && my_rank == 0 && !forked_core)
        korvane_core_fprintf(stderr,
                             "korvane_library_warning: KORVANE_SIGNALS: not a signal a process "
                             "log can be written on, ignored: %s\n",
                             bad);
    prepare_file();
    armed_pid.store((pid_t)syscall(SYS_getpid));
    claim.store(0);
    install_handlers(signals, count);
    const int seconds =
        korvane_emergency_snapshot_seconds(korvane_getenv("KORVANE_SNAPSHOT_SECONDS"));
    if (seconds > 0 && process_log_base[0]) start_snapshots(seconds);
}

void korvane_emergency_job_log_written(void)
{
    if (snapshot_in_place && process_log_name[0])
        syscall(SYS_unlinkat, AT_FDCWD, process_log_name, 0);
    snapshot_in_place = false;
}

void korvane_emergency_stop(void)
{
    stop_snapshots();
    int expected = 0;
    while (!claim.compare_exchange_weak(expected, 2)) {
        if (expected == 2) break;
        /* A writer is at work on another thread (on this one it would have
         * finished before we got here). */
        if (expected == 1) {
            struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        expected = 0;
    }
    drop_prepared_file();
    restore_handlers();
}

void korvane_emergency_forget_in_child(void)
{
    /* A writer that was at work in another thread at the fork is gone with
     * it: nothing to wait for. */
    claim.store(2);
    armed_pid.store(0);
    /* The snapshot thread did not come along; the prepared file and the
     * snapshot are the parent's. */
    snapshots.running = false;
    snapshot_in_place = false;
    drop_prepared_file();
    restore_handlers();
}

void korvane_emergency_write(korvane_emergency_reason reason)
{
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &our_signals, &previous);
    claim_and_write(reason, 0, false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void korvane_emergency_at_exit(void)
{
    if (using_mpi && korvane_core.load()) korvane_emergency_write(KORVANE_EMERGENCY_EXIT);
}

/* The process logs take part in the lifecycle as a unit without records:
 * they start with every core, stop at its shutdown, give way to the job's
 * log once it is complete, and are dropped in a forked child. */
namespace
{
const korvane_module_def process_log_unit = {
    .mod_id = KORVANE_NO_MODULE,
    .start = korvane_emergency_start,
    .stop = korvane_emergency_stop,
    .fork_drop = [](int) { korvane_emergency_forget_in_child(); },
    .log_written = korvane_emergency_job_log_written,
};
__attribute__((constructor(101))) void process_log_define(void)
{
    korvane_core_define_module(&process_log_unit);
}
} // namespace

/* ---- the application's own signal actions ----------------------------------
 * While our action is installed for a signal, the application's sigaction and
 * signal calls for it change the action we pass the signal on to, and report
 * that one as the current action, so that a handler the application installs
 * after start-up (serial programs start the core before main) is still called
 * as before, after its process log is written. Setting SIG_IGN removes ours:
 * an ignored signal ends nothing. Our signals are blocked in the calling
 * thread meanwhile; another thread that receives one of them in that moment
 * may pass it on to the previous action. */

extern "C" int KORVANE_WRAPPER(sigaction)(int sig, const struct sigaction *act,
                                          struct sigaction *oldact)
{
    if (sig <= 0 || sig >= NSIG || !installed[sig]) return real_sigaction(sig, act, oldact);
    sigset_t all, previous_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_mask);
    int rc = 0;
    const struct sigaction previous = saved_actions[sig];
    if (act && ignores(*act)) {
        rc = real_sigaction(sig, act, nullptr);
        if (rc == 0) installed[sig] = 0;
    } else if (act) {
        struct sigaction ours = our_action_for(*act);
        rc = real_sigaction(sig, &ours, nullptr);
        if (rc == 0) saved_actions[sig] = *act;
    }
    if (rc == 0 && oldact) *oldact = previous;
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return rc;
}

extern "C" sighandler_t KORVANE_WRAPPER(signal)(int sig, sighandler_t handler)
{
    if (sig <= 0 || sig >= NSIG || !installed[sig]) return real_signal(sig, handler);
    /* What the C library's signal sets: its BSD semantics. */
    struct sigaction act, old;
    memset(&act, 0, sizeof(act));
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    if (KORVANE_WRAPPER(sigaction)(sig, &act, &old) != 0) return SIG_ERR;
    if (old.sa_flags & SA_SIGINFO) return (sighandler_t)(void (*)(void))old.sa_sigaction;
    return old.sa_handler;
}

/* ---- _exit and _Exit -----------------------------------------------------
 * They end the process at once: no exit handlers, no destructors, so neither
 * the serial mode's log at exit nor, without MPI_Finalize, the job's log is
 * written. Forked workers commonly end so (Python's multiprocessing workers
 * do, through os._exit); the process log keeps their records. Written by the
 * signal-safe writer and silently, since _exit is the call that signal
 * handlers and the children of vfork may make: such a child has another
 * process id than the one that armed the writer, and writes nothing. */

namespace
{

void write_before_quick_exit(void)
{
    const pid_t armed = armed_pid.load();
    if (armed == 0 || armed != (pid_t)syscall(SYS_getpid) || !korvane_core.load()) return;
    const int saved_errno = errno;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &our_signals, &previous);
    claim_and_write(KORVANE_EMERGENCY_QUICK_EXIT, 0, true);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
}

/* Where the real function is missing (the library linked without the wrap
 * options, or no next definition), the process ends all the same. */
[[noreturn]] void end_process(void (*real)(int), int status)
{
    if (real) real(status);
    for (;;)
        syscall(SYS_exit_group, status);
}

} // namespace

extern "C" void KORVANE_WRAPPER(_exit)(int status)
{
    write_before_quick_exit();
    end_process(KORVANE_REAL(_exit), status);
}

extern "C" void KORVANE_WRAPPER(_Exit)(int status)
{
    write_before_quick_exit();
    end_process(KORVANE_REAL(_Exit), status);
}
